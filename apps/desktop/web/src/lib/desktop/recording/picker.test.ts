import { describe, expect, it, vi } from 'vitest';
import { RecordingTarget, captureSummary, displayLabel, fallbackLine, rememberedSummary, resolveChoice, type CaptureChoice, type RecordingSources } from './capture.svelte';
import { PickerSessions, automaticSession, keptPlace, newSessionTitle, openSessions, sessionChoices, sessionOptionLabel, startSequence, type StartDeps } from './picker.svelte';
import { vocabulary_of, type Game } from '$lib/shared/vocabulary';
import type { RecordingStatus } from '$lib/shared/types';
import { catalog } from './sources-fixture';


describe('choice resolution', () => {
  const hint = 'ffxiv_dx11.exe';
  const mon = (id: string, audio: string[] = []): CaptureChoice => ({ kind: 'monitor', id, app: null, label: null, audio });

  it.each([
    ['nothing remembered, the game window wins, game audio replaces system audio', null, hint, 'window', '77', ['win-app:ffxiv_dx11.exe'], null],
    ['nothing remembered, no game: the recommended screen', null, null, 'monitor', '10', ['win-loopback:default'], null],
    ['a hint under 3 characters never matches', null, 'ff.exe', 'monitor', '10', ['win-loopback:default'], null],
    ['a remembered empty audio list records no sound', mon('11'), null, 'monitor', '11', [], null],
    ['a remembered monitor that is gone falls back with its id', mon('99', ['win-input:default']), null, 'monitor', '10', ['win-input:default'], '99'],
    [
      'a remembered window whose program is not running falls back to the screen',
      { kind: 'window', id: null, app: 'obs', label: 'Studio', audio: ['win-app:obs.exe'] } as CaptureChoice,
      null,
      'monitor',
      '10',
      ['win-app:obs.exe'],
      'the Studio window'
    ],
    [
      'a remembered window is found by program, case-insensitively',
      { kind: 'window', id: null, app: 'FFXIV_DX11.EXE', label: 'other', audio: ['gone:x'] } as CaptureChoice,
      null,
      'window',
      '77',
      ['win-loopback:default'],
      null
    ]
  ])('%s', (_n, remembered, h, kind, id, audio, note) => {
    const r = resolveChoice(catalog(), remembered as CaptureChoice | null, h as string | null);
    expect([r.choice.kind, r.choice.id, r.choice.audio, r.fallbackNote]).toEqual([kind, id, audio, note]);
  });

  it('a remembered program that is not playing stays chosen only on the back end that follows programs', () => {
    const remembered = mon('10', ['win-app:obs.exe']);
    expect(resolveChoice(catalog(), remembered, null).choice.audio).toEqual(['win-app:obs.exe']);
    expect(resolveChoice(catalog({ backend: 'other' }), remembered, null).choice.audio).toEqual(['win-loopback:default']);
  });

  it('an empty catalogue gives a monitor without id; fall-back lines name what replaced it', () => {
    const r = resolveChoice(catalog({ video_sources: [], recommended_video_source_id: null }), null, null);
    expect(r.choice).toEqual({ kind: 'monitor', id: null, app: null, label: null, audio: ['win-loopback:default'] });
    expect(fallbackLine('the Studio window', { ...r.choice, label: 'DP-1' })).toBe('The Studio window is not available, so DP-1 is selected instead.');
    expect(fallbackLine('99', r.choice)).toBe('99 is not available, so the recommended screen is selected instead.');
  });

  it.each([
    [{ id: '10', label: 'Display DP-1', kind: 'monitor', app: null }, 'DP-1'],
    [{ id: '10', label: 'Display ', kind: 'monitor', app: null }, '10'],
    [{ id: '5', label: 'Raid (discord)', kind: 'window', app: 'discord' }, 'Raid'],
    [{ id: '5', label: 'Raid', kind: 'window', app: 'discord' }, 'Raid']
  ])('display label %#', (src, label) => expect(displayLabel(src)).toBe(label));

  it('summary names the source and counts the sound, with the time while recording', () => {
    const c = catalog();
    const choice = resolveChoice(c, null, null).choice;
    expect(captureSummary(c, choice)).toBe('DP-1 · 1 audio');
    expect(captureSummary(c, { ...choice, audio: [] }, 125)).toBe('REC 02:05 · DP-1 · no audio');
  });
});

describe('kept choices', () => {
  it.each([
    [{ kind: 'window', id: null, app: 'ffxiv_dx11.exe', label: 'FINAL FANTASY XIV', audio: [] }, 'FINAL FANTASY XIV window'],
    [{ kind: 'window', id: null, app: 'obs', label: null, audio: [] }, 'obs window'],
    [{ kind: 'monitor', id: '10', app: null, label: 'old', audio: [] }, 'DP-1 · 2560×1440'],
    [{ kind: 'monitor', id: '99', app: null, label: 'Gone', audio: [] }, 'Gone'],
    [{ kind: 'monitor', id: '99', app: null, label: null, audio: [] }, '99']
  ])('%j reads %s', (choice, text) => {
    expect(rememberedSummary(catalog(), choice as CaptureChoice)).toBe(text);
  });
});

describe('picker sessions and start', () => {
  const now = Date.parse('2026-12-15T21:00:00Z');
  const sessions = [
    { id: 's1', title: 'Old', created_at: '2026-12-01T00:00:00Z', finished: false },
    { id: 's2', title: 'Tonight', created_at: '2026-12-15T18:00:00Z', started_at: '2026-12-15T19:00:00Z' },
    { id: 's0', title: 'Done', created_at: '2026-12-16T00:00:00Z', finished: true },
    { id: 's3', title: 'Later', created_at: 'garbage' }
  ];

  it('open sessions newest first; auto is the route, else a live one, else the latest started tonight', () => {
    const open = openSessions(sessions);
    expect(open.map((s) => s.id)).toEqual(['s2', 's1', 's3']);
    expect(automaticSession(open, 's1', {}, now)?.id).toBe('s1');
    expect(automaticSession(open, null, { s3: 1 }, now)?.id).toBe('s3');
    expect(automaticSession(open, null, {}, now)?.id).toBe('s2');
    expect(automaticSession(open, null, {}, now + 7 * 3_600_000)).toBeNull();
    expect(newSessionTitle(vocabulary_of(null), now)).toMatch(/ 2026-12-15$/);
  });

  it('a pick whose session has finished turns back into auto; replies for an earlier group are dropped', async () => {
    const target = new RecordingTarget();
    target.rememberPick('g1', { id: 's0', title: 'Done' });
    let release: (v: unknown) => void = () => undefined;
    const listSessions = vi.fn((id: string) => (id === 'g1' ? Promise.resolve(sessions) : new Promise<never>((r) => (release = r as never))));
    const picker = new PickerSessions({ listSessions: listSessions as never, createSession: vi.fn() }, target);
    await picker.selectGroup('g1');
    expect(picker.pick).toBe('auto');
    const slow = picker.selectGroup('g2');
    await picker.selectGroup('g1');
    release([{ id: 'x' }]);
    await slow;
    expect(picker.sessions).toBe(sessions);
  });

  it('the remembered pick stays offered after the list arrives without it, and can be chosen again', async () => {
    const target = new RecordingTarget();
    target.rememberPick('g1', { id: 's9', title: 'Last week' });
    const picker = new PickerSessions({ listSessions: async () => sessions, createSession: vi.fn() }, target);
    await picker.selectGroup('g1');
    expect(picker.pick).toBe('auto');
    const open = picker.open;
    const choices = (canManage: boolean, remembered = target.pickFor('g1')) =>
      sessionChoices({ open, auto: automaticSession(open, null, {}, now), remembered, recorders: { s1: 2 }, canManage, sessionNoun: 'raid night', now });
    expect(choices(true)).toEqual([
      { value: 'auto', label: 'Auto · Tonight' },
      { value: 's9', label: 'Last week' },
      { value: 's2', label: sessionOptionLabel(open[0], 0, now) },
      { value: 's1', label: sessionOptionLabel(open[1], 2, now) },
      { value: 's3', label: sessionOptionLabel(open[2], 0, now) },
      { value: 'new', label: 'New raid night' }
    ]);
    // Offered once when it is open after all, and by its id when no title was kept.
    expect(choices(false, { id: 's1', title: 'Old' }).map((c) => c.value)).toEqual(['auto', 's2', 's1', 's3']);
    expect(choices(false, { id: 's8', title: null })[1]).toEqual({ value: 's8', label: 's8' });

    picker.pick = 's9';
    expect(await picker.targetFor(vocabulary_of(null), now)).toEqual({ groupId: 'g1', sessionId: 's9', sessionTitle: 'Last week', created: false });
  });

  it('a new session that cannot be made keeps the picker open with the reason', async () => {
    const picker = new PickerSessions({ listSessions: async () => [], createSession: async () => Promise.reject(new Error('Quota reached')) }, new RecordingTarget());
    await picker.selectGroup('g');
    picker.pick = 'new';
    expect(await picker.targetFor(vocabulary_of(null), now)).toBeNull();
    expect(picker.error).toBe('Quota reached');
  });

  const game: Game = { key: 'ffxiv', display_name: 'Final Fantasy XIV', default_process_hint: 'ffxiv_dx11.exe', capabilities: { event_sources: ['act'] }, vocabulary: { segment: 'pull', segment_plural: 'pulls' } };
  const status = (over: Partial<RecordingStatus> = {}): RecordingStatus => ({ recording: true, file_path: 'f', session_dir: 'd', segment_count: 0, duration_secs: 0, backend: 'b', ...over });
  function startDeps(over: Partial<StartDeps> = {}): StartDeps & { toasts: [string, string, string | null | undefined][] } {
    const toasts: [string, string, string | null | undefined][] = [];
    return {
      toasts,
      defaultsConfig: () => ({ buffer_mode: true, framerate: 60 }),
      saveSeconds: () => 60,
      is_game_process_running: async () => true,
      start: vi.fn(async () => status()),
      recording: () => false,
      toast: (tone, title, body) => void toasts.push([tone, title, body]),
      ...over
    };
  }
  const choice: CaptureChoice = { kind: 'monitor', id: '10', app: null, label: 'DP-1', audio: ['win-loopback:default'] };

  it('starts with the defaults plus the capture, and explains a recovered recording, the CPU and the start', async () => {
    const d = startDeps({
      is_game_process_running: async () => false,
      start: vi.fn(async () =>
        status({ kept_previous: '/v/saved/recovered_2026/capture.mp4', encoder: { kind: 'x264', label: 'x', reason: 'No GPU encoder works.', codec: 'h264', on_cpu: true } })
      )
    });
    const target = new RecordingTarget();
    expect(await startSequence(d, target, { groupId: 'g', sessionId: 's2', sessionTitle: 'Tonight', created: false }, choice, game)).toBe(true);
    expect(d.start).toHaveBeenCalledWith({ buffer_mode: true, framerate: 60, audio_sources: ['win-loopback:default'], video_source_kind: 'monitor', video_source_id: '10' });
    expect(d.toasts).toEqual([
      ['info', 'Your last recording was recovered', 'It never stopped cleanly — Lorvek closed while it was running. It is in saved/recovered_2026.'],
      ['info', 'Recording on the CPU', 'This can lag your game. No GPU encoder works.'],
      ['info', 'Buffering started', 'Final Fantasy XIV is not running, so pulls will not be clipped automatically — use “Save last 1 min” in the recording bar.']
    ]);
    expect(target.chosenSessionId).toBe('s2');
  });

  it.each([
    [true, 30, 'Final Fantasy XIV is not running, so pulls will not be clipped automatically — use “Save last 30s” in the recording bar.'],
    [false, 60, 'Final Fantasy XIV is not running, so pulls will not be clipped automatically.']
  ])('a start while the game is not running names the save button as the bar shows it (buffer %s)', async (buffer, seconds, body) => {
    const d = startDeps({ defaultsConfig: () => ({ buffer_mode: buffer, framerate: 60 }), saveSeconds: () => seconds, is_game_process_running: async () => false });
    expect(await startSequence(d, new RecordingTarget(), { groupId: 'g', sessionId: 's2', sessionTitle: 'Tonight', created: false }, choice, game)).toBe(true);
    expect(d.toasts.at(-1)?.[2]).toBe(body);
  });

  it('a failed start restores the earlier target and shows the reason', async () => {
    const target = new RecordingTarget();
    target.set({ groupId: 'g', sessionId: 'auto', sessionTitle: null, created: false });
    const d = startDeps({ start: vi.fn(async () => Promise.reject('')) });
    expect(await startSequence(d, target, { groupId: 'g', sessionId: 's9', sessionTitle: null, created: false }, null, null)).toBe(false);
    expect(target.current?.sessionId).toBe('auto');
    expect(d.toasts).toEqual([['error', 'Failed to start recording', undefined]]);
    expect(keptPlace('capture.mp4')).toBe('capture.mp4');
  });
});
