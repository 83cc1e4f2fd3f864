import { describe, expect, it } from 'vitest';
import type { Pull } from '../types';
import { compareChoices, compareSide, optionLabel } from './compare';

const pull = (id: string, over: Partial<Pull> = {}): Pull => ({ id, sort_order: Number(id.slice(1)) - 1, ...over });
const three = [pull('p1'), pull('p2'), pull('p3')];

describe('compare picks', () => {
  it.each([
    ['opens on the active one and the first other', null, null, 'p2', ['p2', 'p1']],
    ['without an active one, the first and the second', null, null, null, ['p1', 'p2']],
    ['keeps earlier picks', 'p3', 'p1', 'p2', ['p3', 'p1']],
    ['drops a pick that is gone', 'gone', 'p3', 'p2', ['p2', 'p3']]
  ])('%s', (_n, left, right, active, want) => {
    const c = compareChoices(three, active, left, right);
    expect([c.left, c.right]).toEqual(want);
  });

  it('with one segment both sides show it; with none, neither', () => {
    expect(compareChoices([pull('p1')], 'p1', null, null)).toEqual({ left: 'p1', right: 'p1' });
    expect(compareChoices([], null, 'p1', null)).toEqual({ left: null, right: null });
  });
});

describe('compare rows', () => {
  it('labels options by number, status and note', () => {
    expect(optionLabel(pull('p4', { status: 'mid_pull_restart', note: ' tank swap ' }))).toBe('#4 · Mid-pull restart · tank swap');
    expect(optionLabel(pull('p2'))).toBe('#2');
  });

  it.each([
    ['a clear beside a bare segment shows boss HP on both', pull('p1', { status: 'clear', duration_ms: 61_900 }), pull('p2'), ['ok', '1:01', '0% (clear)', '—']],
    ['the bare side of that pair', pull('p2'), pull('p1', { status: 'clear' }), ['neutral', '—', '—', '—']],
    ['a wipe at 12.6 % beside a bare segment', pull('p1', { status: 'wipe', boss_hp_remaining_pct: 12.6 }), pull('p2'), ['error', '—', '13%', '—']],
    ['no boss HP on either side hides the row', pull('p1', { status: 'reset' }), pull('p2', { status: 'mid_pull_restart' }), ['warning', '—', null, '—']]
  ])('%s', (_n, p, other, [tone, duration, hp, note]) => {
    const s = compareSide(p, other);
    expect([s.status.tone, s.duration, s.bossHp, s.note]).toEqual([tone, duration, hp, note]);
  });

  it('shows phase on both sides once either has one, and the report link only where linked', () => {
    const a = pull('p1', { phase_reached_key: 'P3', fflogs_report_id: 'aB7', fflogs_fight_index: 5 });
    const b = pull('p2', { fflogs_report_id: 'cD9' });
    expect([compareSide(a, b).phase, compareSide(b, a).phase]).toEqual(['P3', '—']);
    expect([compareSide(a, b).fflogs, compareSide(b, a).fflogs, compareSide(pull('p3'), a).fflogs]).toEqual(['aB7 · fight 5', 'cD9 · fight 1', null]);
    expect(compareSide(pull('p3'), pull('p4')).phase).toBeNull();
  });
});
