import { describe, expect, it, vi } from 'vitest';
import { HealthWatcher, saveLabel, targetLine, type WatchedRecorder } from './health';
import { clockText } from './capture.svelte';

describe('recording bar and health watcher', () => {
  it.each([
    [90, 'Save last 2 min'],
    [45, 'Save last 45s'],
    [60, 'Save last 1 min']
  ])('save button for %d s', (s, label) => expect(saveLabel(s)).toBe(label));

  it.each([
    [6_000, '100:00'],
    [425, '07:05'],
    [0, '00:00']
  ])('elapsed %d s reads %s', (s, text) => expect(clockText(s)).toBe(text));

  it('the target line prefers the chosen session, then the night', () => {
    expect(targetLine({ groupId: 'g', sessionId: 's', sessionTitle: 'Raid', created: true }, null)).toBe('Started Raid');
    expect(targetLine({ groupId: 'g', sessionId: 'auto', sessionTitle: null, created: false }, { id: 'n', title: 'Night', opened: false, at: 0 })).toBe('Into Night');
    expect(targetLine(null, null)).toBeNull();
  });

  function watched(over: Partial<WatchedRecorder> = {}): WatchedRecorder {
    return { recording: true, run: 1, runStartedAtMs: 0, recordingFilePath: '/v/c.mp4', outputBytes: 0, audioNotices: [], exitReason: null, clearExitReason: vi.fn(), ...over };
  }

  it('warns once per run about no footage after 30 s and a stall after 120 s, and again for a new run', () => {
    let now = 0;
    const toasts: string[] = [];
    const events: [string, unknown][] = [];
    const w = new HealthWatcher({ toast: (_t, title) => void toasts.push(title), log_timeline_event: (e, d) => void events.push([e, d]), now: () => now });
    now = 29_999;
    w.check(watched());
    expect(toasts).toEqual([]);
    now = 30_000;
    w.check(watched());
    w.check(watched());
    expect(toasts).toEqual(['Recording is producing no footage']);
    now = 40_000;
    w.check(watched({ outputBytes: 1_000 }));
    now = 159_999;
    w.check(watched({ outputBytes: 1_000 }));
    now = 160_000;
    w.check(watched({ outputBytes: 1_000 }));
    w.check(watched({ outputBytes: 1_000 }));
    expect(toasts).toEqual(['Recording is producing no footage', 'Recording stopped growing']);
    expect(events).toEqual([
      ['sterile_recording_warned', { run: 1 }],
      ['stalled_recording_warned', { run: 1, bytes: 1_000 }]
    ]);
    w.check(watched({ run: 2, runStartedAtMs: 130_000 }));
    expect(toasts.length).toBe(3);
  });

  it('shows each new audio notice once, and a recorder that stopped on its own once', () => {
    const toasts: [string, string, string][] = [];
    const w = new HealthWatcher({ toast: (t, title, body) => void toasts.push([t, title, body]), log_timeline_event: () => undefined, now: () => 0 });
    w.check(watched({ audioNotices: ['Mic was lost'] }));
    w.check(watched({ audioNotices: ['Mic was lost', 'Mic is being recorded again'] }));
    const r = watched({ recording: false, exitReason: 'ffmpeg exited (exit code: 1).' });
    w.check(r);
    w.check({ ...r, clearExitReason: vi.fn() });
    expect(toasts).toEqual([
      ['error', 'Recording continues without some audio', 'Mic was lost'],
      ['info', 'Audio', 'Mic is being recorded again'],
      ['error', 'Recording stopped on its own', 'ffmpeg exited (exit code: 1). What was captured is saved to /v/c.mp4.']
    ]);
    expect(r.clearExitReason).toHaveBeenCalled();
  });
});
