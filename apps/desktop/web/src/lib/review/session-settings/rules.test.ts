import { describe, expect, it } from 'vitest';
import { vocabulary_of } from '$lib/shared/vocabulary';
import {
  EMPTY_SESSION_FORM,
  from_datetime_local,
  session_form_changes,
  session_form_of,
  session_patch_body,
  session_state_explanation,
  session_state_line,
  started_source_text,
  to_datetime_local
} from './form';
import { initials_of, job_role_of, sort_members } from './roster';
import { leave_question } from './leave';

const vocab = vocabulary_of(null);
// A local wall-clock time as the instant it names, whatever the machine's zone.
const local = (y: number, mo: number, d: number, h: number, mi: number, s = 0) => new Date(y, mo - 1, d, h, mi, s).toISOString();

describe('datetime-local conversions', () => {
  it.each([
    [local(2026, 3, 7, 9, 5, 41), '2026-03-07T09:05'],
    [local(2026, 12, 31, 23, 59), '2026-12-31T23:59'],
    [null, ''],
    ['', ''],
    ['not a date', '']
  ])('to_datetime_local(%s) is %j', (instant, text) => {
    expect(to_datetime_local(instant)).toBe(text);
  });

  it.each([
    ['2026-03-07T09:05', local(2026, 3, 7, 9, 5)],
    ['2026-03-07T00:00', local(2026, 3, 7, 0, 0)],
    ['', null],
    ['2026-02-31T10:00', null],
    ['2026-03-07T24:00', null],
    ['2026-03-07 09:05', null]
  ])('from_datetime_local(%j) is %s', (text, instant) => {
    expect(from_datetime_local(text)).toBe(instant);
  });

  it('writes UTC with milliseconds and Z', () => {
    expect(from_datetime_local('2026-03-07T09:05')).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:00\.000Z$/);
  });
});

describe('session form, changes and body', () => {
  const saved = {
    id: 's1',
    title: 'Prog night',
    description: null,
    scheduled_for: local(2026, 3, 7, 20, 0),
    started_at: local(2026, 3, 7, 20, 3, 17),
    is_public: false
  };
  const base = session_form_of(saved);

  it('reads an absent description as empty, drops seconds, and an unchanged form has no changes', () => {
    expect(base).toEqual({ title: 'Prog night', description: '', scheduledFor: '2026-03-07T20:00', startedAt: '2026-03-07T20:03', isPublic: false });
    expect(session_form_changes({ ...base }, base)).toEqual([]);
    expect(session_form_of({ id: 'x', scheduled_for: 'garbage' }).scheduledFor).toBe('');
    expect(EMPTY_SESSION_FORM).toEqual({ title: '', description: '', scheduledFor: '', startedAt: '', isPublic: false });
  });

  it.each([
    ['a trailing space is a change, sent trimmed', { title: 'Prog night ' }, ['title'], { title: 'Prog night' }],
    ['typing the title back removes it', { title: 'Prog night' }, [], {}],
    ['a cleared time is sent as null', { scheduledFor: '' }, ['scheduled_for'], { scheduled_for: null }],
    ['an emptied description is the empty text', { description: '   ' }, ['description'], { description: '' }],
    ['the flag', { isPublic: true }, ['is_public'], { is_public: true }],
    ['a new start as UTC', { startedAt: '2026-03-07T19:45' }, ['started_at'], { started_at: local(2026, 3, 7, 19, 45) }]
  ])('%s', (_name, edit, changes, body) => {
    const form = { ...base, ...edit };
    expect(session_form_changes(form, base)).toEqual(changes);
    expect(session_patch_body(form, session_form_changes(form, base))).toEqual(body);
  });

  it('lists every changed field in the service order, whatever order they were edited in', () => {
    const form = { isPublic: true, startedAt: '', scheduledFor: '', description: 'x', title: 'y' };
    expect(session_form_changes(form, base)).toEqual(['title', 'description', 'scheduled_for', 'started_at', 'is_public']);
  });
});

describe('state texts', () => {
  const NOW = Date.UTC(2026, 2, 8, 12, 0, 0);
  const ago = (ms: number) => new Date(NOW - ms).toISOString();

  it.each([
    ['not started', {}, 'not started'],
    ['set by hand', { started_at: ago(1000), started_at_source: 'manual' }, 'set by hand'],
    ['from recordings', { started_at: ago(1000), started_at_source: 'derived' }, 'auto · from recordings']
  ])('started source: %s', (_n, s, text) => {
    expect(started_source_text({ id: 's', ...s })).toBe(text);
  });

  it.each([
    ['running', { started_at: ago(60_000) }, 'In progress', /^Ends on its own when the last person stops recording\. .* moves the session to Finished\.$/],
    ['upcoming', { scheduled_for: new Date(NOW + 3_600_000).toISOString() }, 'In progress', /^Ends on its own/],
    ['idle', { ended_at: ago(2 * 3_600_000), finished: false }, 'Idle · last recorded 2 hours ago', /^The last recording stopped\. Until the session finishes/],
    ['finished by hand', { ended_at: ago(3_600_000), ended_at_source: 'manual', finished: true }, /^Finished · /, /^Set by hand, so recordings leave it alone\./],
    ['finished on its own, finished absent', { ended_at: ago(3_600_000) }, /^Finished · /, /^Ended on its own a while after/],
    ['finished without an end', { finished: true }, 'In progress', /^Ends on its own/]
  ])('%s', (_n, s, line, explanation) => {
    const session = { id: 's', ...s };
    const got = session_state_line(session, NOW);
    if (typeof line === 'string') expect(got).toBe(line);
    else expect(got).toMatch(line);
    expect(session_state_explanation(session, vocab, NOW)).toMatch(explanation);
  });

  it('is empty without a session', () => {
    expect(session_state_line(null)).toBe('');
    expect(session_state_explanation(null, vocab)).toBe('');
  });
});

describe('member order, initials and jobs', () => {
  const m = (user_id: string, role: string, character_name: string | null, username = user_id) => ({ user_id, role, character_name, username });

  it('sorts by role rank, then display name, without touching the input', () => {
    const input = [m('z', 'member', 'Zed'), m('a', 'manager', 'Amy'), m('b', 'owner', 'Bo'), m('c', 'manager', 'Cy'), m('k', 'caller', 'Kit')];
    const before = input.map((x) => x.user_id);
    expect(sort_members(input).map((x) => x.character_name)).toEqual(['Bo', 'Amy', 'Cy', 'Kit', 'Zed']);
    expect(input.map((x) => x.user_id)).toEqual(before);
  });

  it('falls back to the username for a blank character name', () => {
    const list = [m('1', 'member', 'Yuna'), m('2', 'member', '   ', 'abe'), m('3', 'member', null, 'mo')];
    expect(sort_members(list).map((x) => x.user_id)).toEqual(['2', '3', '1']);
  });

  it.each([
    ['aria blackwood', 'AB'],
    ['Aria', 'A'],
    ['  mary  jane watson ', 'MJ'],
    ['', '··'],
    [null, '··'],
    ['   ', '··']
  ])('initials of %j are %j', (name, initials) => {
    expect(initials_of(name)).toBe(initials);
  });

  it.each([
    ['WAR', 'tank', '#c44b4b'], ['war', 'tank', '#c44b4b'], ['PLD', 'tank', '#5a8fc7'], ['DRK', 'tank', '#8a64a3'], ['GNB', 'tank', '#9a7950'],
    ['WHM', 'heal', '#e3c66d'], ['SCH', 'heal', '#7e8acb'], ['AST', 'heal', '#b07ecf'], ['sge', 'heal', '#7fc99a'],
    ['MNK', 'dps', '#d4a14b'], ['DRG', 'dps', '#5871c3'], ['NIN', 'dps', '#c54a4a'], ['SAM', 'dps', '#d97757'], ['RPR', 'dps', '#86628a'], ['VPR', 'dps', '#5fb09f'],
    ['BRD', 'dps', '#9a8d4d'], ['MCH', 'dps', '#7fbfd6'], ['DNC', 'dps', '#f0a3c8'],
    ['BLM', 'dps', '#9a7bd9'], ['SMN', 'dps', '#c47844'], ['RDM', 'dps', '#d4546a'], ['PCT', 'dps', '#cf78b5'], ['BLU', 'dps', '#5fa3d6'],
    ['XYZ', 'unknown', '#888'], ['constructor', 'unknown', '#888'], ['', 'unknown', '#777'], [null, 'unknown', '#777']
  ])('job %j is %s in %s', (job, role, color) => {
    expect(job_role_of(job)).toEqual({ role, color });
  });
});

describe('leave question', () => {
  const here = new URL('http://app.test/static/g/session/s/settings');
  it.each([
    [0, 'http://app.test/', null],
    [2, 'http://app.test/', 'Discard 2 unsaved changes?'],
    [1, 'http://app.test/static/g', 'Discard 1 unsaved change?'],
    [2, 'http://app.test/static/g/session/s/settings?x=1', null],
    [2, null, 'Discard 2 unsaved changes?']
  ])('%i unsaved, going to %s', (n, to, question) => {
    expect(leave_question(n, here, to ? new URL(to) : null)).toBe(question);
  });
});
