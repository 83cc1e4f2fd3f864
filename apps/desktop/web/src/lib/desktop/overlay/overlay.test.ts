import { describe, expect, it, vi } from 'vitest';
import type { OverlayFrame, OverlaySettings } from '$lib/shared/types';
import type { Outcome } from '../hotkeys/actions';
import { HotkeyFeed } from '../hotkeys/feed.svelte';
import {
  DEFAULT_OVERLAY,
  effectiveMode,
  foldToasts,
  frameToasts,
  hudInFootage,
  modeLine,
  newToastState,
  readsWindowPixels,
  normaliseSettings,
  resolveColour,
  uploadBehind,
  type ModeInputs
} from './compose';
import { OverlayDriver, type RecorderView } from './driver';
import { OverlayStore } from './store.svelte';

describe('settings normalisation', () => {
  it.each<[unknown, Partial<OverlaySettings>]>([
    [undefined, DEFAULT_OVERLAY],
    [{ offset: 200, scale: 5 }, { offset: 96, scale: 2 }],
    [{ offset: -3.6, scale: 0.1 }, { offset: 0, scale: 0.75 }],
    [{ offset: 'x', scale: 0 }, { offset: 0, scale: 1 }],
    [{ offset: 10.5, scale: 1.5 }, { offset: 11, scale: 1.5 }],
    [{ mode: 'always', anchor: 'middle' }, { mode: 'auto', anchor: 'bottom-right' }],
    [{ mode: 'flash', anchor: 'top-left', enabled: false, show_night_title: true }, { mode: 'flash', anchor: 'top-left', enabled: false, show_night_title: true }]
  ])('%j', (raw, expected) => expect(normaliseSettings(raw)).toMatchObject(expected));

  it.each([
    ['#ABCDEF', '#abcdef'],
    ['var(--lv-marker-death)', '#e05263'],
    ['var(--lv-nope)', '#c9c9d2'],
    ['red', '#c9c9d2'],
    [null, '#c9c9d2']
  ])('colour %j', (c, hex) => expect(resolveColour(c)).toBe(hex));
});

describe('modes', () => {
  const m = (over: Partial<ModeInputs>): ModeInputs => ({ mode: 'auto', excludedFromCapture: false, captureKind: 'monitor', readsWindowPixels: false, ...over });
  it.each<[Partial<ModeInputs>, 'hud' | 'flash', boolean, string]>([
    // X11 draws the HUD into the screen's pixels: auto falls back to flash.
    [{}, 'flash', false, 'Flash — you are capturing a screen, so a HUD would be recorded'],
    [{ captureKind: 'window' }, 'flash', false, 'Flash — this window is captured by its place on screen, so a HUD would be recorded'],
    [{ captureKind: null }, 'flash', false, 'Flash — a bar on each key press; the source is chosen when you record'],
    [{ mode: 'hud' }, 'hud', true, 'You are capturing a whole screen — the HUD will be in every frame you record'],
    [{ mode: 'hud', captureKind: 'window' }, 'hud', true, 'You are capturing a window by its place on screen — the HUD will be in every frame you record'],
    [{ mode: 'hud', captureKind: null }, 'hud', false, 'HUD — shown while you record'],
    // A capture that reads the window's own pixels keeps the HUD out of it.
    [{ captureKind: 'window', readsWindowPixels: true, label: 'FFXIV' }, 'hud', false, 'HUD — you are capturing a window (FFXIV)'],
    [{ excludedFromCapture: true }, 'hud', false, 'HUD — kept out of what you record, so it can stay on screen'],
    [{ mode: 'flash', excludedFromCapture: true }, 'flash', false, 'Flash — you are capturing a screen, so a HUD would be recorded']
  ])('%j', (over, mode, inFootage, line) => {
    expect(effectiveMode(m(over))).toBe(mode);
    expect(hudInFootage(m(over))).toBe(inFootage);
    expect(modeLine(m(over))).toBe(line);
  });

  // The HUD mode's line follows the session type the hotkey status reports: in an X11 session a
  // window capture reads the window's own pixels, whatever the capture path.
  it.each<[string | null, string | null, boolean, string]>([
    ['window', 'x11', false, 'HUD — you are capturing a window'],
    ['window', null, true, 'You are capturing a window by its place on screen — the HUD will be in every frame you record'],
    ['window', 'unknown', true, 'You are capturing a window by its place on screen — the HUD will be in every frame you record'],
    ['window', 'wayland', true, 'You are capturing a window by its place on screen — the HUD will be in every frame you record'],
    ['monitor', 'x11', true, 'You are capturing a whole screen — the HUD will be in every frame you record'],
    ['region', 'x11', true, 'You are capturing a whole screen — the HUD will be in every frame you record']
  ])('a %s capture in a %s session', (captureKind, sessionType, inFootage, line) => {
    const inputs = m({ mode: 'hud', captureKind, readsWindowPixels: readsWindowPixels(captureKind, sessionType) });
    expect(hudInFootage(inputs)).toBe(inFootage);
    expect(modeLine(inputs)).toBe(line);
    expect(effectiveMode({ ...inputs, mode: 'auto' })).toBe(inFootage ? 'flash' : 'hud');
  });
});

describe('session type', () => {
  const status = { available: true, running: false, probe: null, settings: DEFAULT_OVERLAY };
  it.each<[string, () => Promise<unknown>, string]>([
    ['reported', async () => ({ session_type: 'x11' }), 'x11'],
    ['refused', async () => Promise.reject(new Error('Command get_hotkey_status not found')), 'unknown'],
    ['malformed', async () => ({ session_type: 7 }), 'unknown']
  ])('the store takes the hotkey status\'s session type when %s', async (_n, get_hotkey_status, want) => {
    const store = new OverlayStore({
      get_overlay_status: async () => status as never,
      set_overlay_settings: async () => ({}) as never,
      get_hotkey_status: get_hotkey_status as never
    });
    expect(store.sessionType).toBe('unknown');
    await store.load();
    await vi.waitFor(() => expect(store.sessionType).toBe(want));
  });

  it.each<[string, string, unknown, string | null]>([
    ['a layer surface on Wayland', 'wayland', { backend: 'wayland', layer_shell: true }, 'layer-shell'],
    ['the X11 window under XWayland', 'wayland', { backend: 'x11', layer_shell: false }, 'xwayland'],
    ['no probe answer yet', 'wayland', null, null],
    ['an X11 session', 'x11', { backend: 'x11', layer_shell: false }, null]
  ])('the Wayland route reads %s from the probe', async (_n, session_type, probe, want) => {
    const store = new OverlayStore({
      get_overlay_status: async () => ({ ...status, probe }) as never,
      set_overlay_settings: async () => ({}) as never,
      get_hotkey_status: async () => ({ session_type }) as never
    });
    await store.load();
    await vi.waitFor(() => expect(store.sessionType).toBe(session_type));
    expect(store.waylandRoute).toBe(want);
  });
});

const sent = (label: string, atSecs: number | null, tone = 'var(--lv-marker-death)'): Outcome => ({ kind: 'sent', action: 'lorvek.marker.x', label, tone, atSecs, late: false });

describe('toasts', () => {
  it('merges three marker presses within the window into one ×3 toast with the range of positions', () => {
    const feed = new HotkeyFeed(() => 0);
    let now = 10_000;
    const at = () => now;
    const f = new HotkeyFeed(at);
    f.push(sent('Death', 61));
    now += 1_000;
    f.push(sent('Death', 62));
    now += 1_000;
    f.push(sent('Phase', 63, 'var(--lv-marker-phase)'));
    const state = foldToasts(newToastState(), f.items, now, 63);
    const toasts = frameToasts(state, now);
    expect(toasts).toEqual([
      expect.objectContaining({ id: 'r1', kind: 'marker', count: '×3', title: 'PHASE', tick: '#b98cf0', time: '1:01–1:03', time_color: '#8b8b96', dies: now + 900 })
    ]);
    expect(feed.items).toEqual([]);
  });

  it('starts a new toast after the merge window, keeps three, and orders callers first', () => {
    let now = 0;
    const f = new HotkeyFeed(() => now);
    f.push(sent('Death', 1));
    now = 3_500;
    f.push(sent('Death', 4));
    f.push({ kind: 'queued', action: 'a', label: 'Death', waiting: 2 });
    f.push({ kind: 'caller-started', action: 'a', label: 'x', noun: 'pull', index: 7, late: false });
    const state = foldToasts(newToastState(), f.items, now, 4);
    const toasts = frameToasts(state, now);
    expect(toasts.map((t) => [t.id, t.title])).toEqual([
      ['r4', 'PULL STARTED'],
      ['r3', 'DEATH · QUEUED'],
      ['r2', 'DEATH']
    ]);
    expect(toasts[1]).toMatchObject({ detail: 'offline · sends when you are back · 2 waiting', dies: 3_500 + 2_700 });
    expect(toasts[0]).toMatchObject({ index: '07', kind: 'caller', dies: 3_500 + 1_400 });
    // The queued toast outlives the marker.
    expect(frameToasts(state, 3_500 + 1_000).map((t) => t.id)).toEqual(['r4', 'r3']);
    expect(frameToasts(state, 3_500 + 2_000).map((t) => t.id)).toEqual(['r3']);
  });
});

describe('upload behind', () => {
  const S = (at: number, remaining: number) => ({ at, remaining });
  it.each([
    [[S(0, 9e8), S(55_000, 9e8)], 55_000, 9e8],
    [[S(0, 9e8), S(55_000, 1.2e9)], 55_000, 1.2e9],
    [[S(0, 9e8), S(55_000, 8e8)], 55_000, null], // shrinking: it catches up
    [[S(0, 9e8), S(50_000, 9e8)], 50_000, null], // not a minute of samples yet
    [[S(0, 9e8), S(30_000, 4e8), S(58_000, 9e8)], 58_000, null], // it was small meanwhile
    [[S(0, 9e8)], 0, null]
  ])('%j at %d', (samples, now, expected) => expect(uploadBehind(samples, now)).toBe(expected));
});

function driverRig(over: { settings?: Partial<OverlaySettings>; available?: boolean } = {}) {
  const state = {
    now: 100_000,
    recording: true,
    onCpu: false,
    exitReason: null as string | null,
    night: { id: 's1', title: 'Thursday prog', opened: false, at: 90_000, recorders: 3 }
  };
  const store = { available: over.available ?? true, settings: normaliseSettings({ mode: 'hud', ...over.settings }), excludedFromCapture: false, preview: null as { from: number; until: number } | null };
  const feed = new HotkeyFeed(() => state.now);
  const render = vi.fn(async (_f: OverlayFrame) => null);
  const stop = vi.fn(async () => null);
  const warn = vi.fn();
  const recorder = (): RecorderView => ({
    recording: state.recording,
    recSecs: 65,
    bufferMode: true,
    runStartedAtMs: state.now - 65_000,
    captureKind: 'monitor',
    exitReason: state.exitReason,
    onCpu: state.onCpu,
    audioNotices: []
  });
  const driver = new OverlayDriver({
    store,
    recorder,
    readsWindowPixels: () => false,
    feed,
    uploadRemaining: () => null,
    night: () => state.night,
    previewWords: () => ({ segment: 'pull', firstMarker: 'death' }),
    render,
    stop,
    now: () => state.now,
    warn
  });
  const advance = async (ms: number) => {
    for (let t = 0; t < ms; t += 250) {
      state.now += 250;
      await driver.tick();
    }
  };
  return { state, store, feed, render, stop, warn, driver, advance };
}

describe('overlay driver', () => {
  it('shows the OPENED banner once, for 6 s after the night opened, across later heartbeats', async () => {
    const d = driverRig();
    const banner = () => d.render.mock.calls.at(-1)![0].night;
    // Three heartbeats, 1.5 s apart, each reporting the opened night afresh.
    const shown: (string | null)[] = [];
    for (let beat = 0; beat < 3; beat++) {
      d.state.night = { ...d.state.night, opened: true, at: d.state.now };
      await d.advance(1_500);
      shown.push(banner()?.tag ?? null);
    }
    expect(shown).toEqual(['OPENED', 'OPENED', 'OPENED']);
    await d.advance(2_000); // 6.5 s after the first report
    expect(banner()).toBeNull();
    for (let beat = 0; beat < 3; beat++) {
      d.state.night = { ...d.state.night, at: d.state.now };
      await d.advance(2_000);
      expect(banner()).toBeNull();
    }
    // Another night opened later shows its own banner.
    d.state.night = { id: 's2', title: 'Friday reclear', opened: true, at: d.state.now, recorders: 1 };
    await d.advance(250);
    expect(banner()).toEqual({ tag: 'OPENED', title: 'FRIDAY RECLEAR' });
  });

  it('sends the HUD once and nothing more while nothing changes within a second', async () => {
    const d = driverRig();
    await d.driver.tick();
    expect(d.render).toHaveBeenCalledTimes(1);
    expect(d.render.mock.calls[0][0].hud).toEqual({ dot: '#c8ff00', state: 'BUF', state_color: '#c8ff00', elapsed: '01:05', presence: '3 REC' });
    await d.driver.tick();
    expect(d.render).toHaveBeenCalledTimes(1);
    d.state.onCpu = true;
    await d.driver.tick();
    expect(d.render).toHaveBeenCalledTimes(2);
    expect(d.render.mock.calls[1][0].alerts).toEqual([expect.objectContaining({ id: 'on-cpu', title: 'ON CPU' })]);
  });

  it('shows an alert for 6 s in flash mode and keeps it in hud mode', async () => {
    const d = driverRig({ settings: { mode: 'flash' } });
    d.state.exitReason = 'ffmpeg exited; exit code: 1';
    await d.driver.tick();
    const first = d.render.mock.calls.at(-1)![0];
    expect(first.hud).toBeNull();
    expect(first.alerts).toEqual([expect.objectContaining({ id: 'recorder-stopped', detail: 'ffmpeg exited' })]);
    await d.advance(6_000);
    expect(d.render.mock.calls.at(-1)![0].alerts).toEqual([]);

    const h = driverRig();
    h.state.exitReason = 'gone';
    await h.advance(10_000);
    expect(h.render.mock.calls.at(-1)![0].alerts).toHaveLength(1);
  });

  it('stops the program 30 s after the last toast when nothing records', async () => {
    const d = driverRig({ settings: { mode: 'flash' } });
    d.state.recording = false;
    await d.driver.tick();
    expect(d.render).not.toHaveBeenCalled(); // an empty frame starts nothing
    d.feed.push(sent('Death', null));
    await d.driver.tick();
    expect(d.render).toHaveBeenCalledTimes(1);
    await d.advance(29_000);
    expect(d.stop).not.toHaveBeenCalled();
    await d.advance(2_500);
    expect(d.stop).toHaveBeenCalledTimes(1);
    expect(d.driver.running).toBe(false);
  });

  it('clears the HUD at once when the overlay is switched off', async () => {
    const d = driverRig();
    await d.driver.tick();
    expect(d.driver.running).toBe(true);
    d.store.settings = normaliseSettings({ mode: 'hud', enabled: false });
    await d.driver.tick();
    expect(d.stop).toHaveBeenCalledTimes(1);
    await d.driver.tick();
    expect(d.stop).toHaveBeenCalledTimes(1);
    expect(d.render).toHaveBeenCalledTimes(1);
  });

  it('backs off 5, 10 and 15 s, then gives up and clears what it drew', async () => {
    const d = driverRig();
    d.render.mockRejectedValue(new Error('broken pipe'));
    const sendTimes: number[] = [];
    d.render.mockImplementation(async () => {
      sendTimes.push(d.state.now);
      throw new Error('broken pipe');
    });
    await d.driver.tick();
    await d.advance(40_000);
    expect(sendTimes.map((t) => t - sendTimes[0])).toEqual([0, 5_000, 15_000, 30_000]);
    expect(d.driver.gaveUp).toBe(true);
    expect(d.driver.active).toBe(false);
    expect(d.stop).toHaveBeenCalledTimes(1);
    expect(d.warn).toHaveBeenCalledWith('overlay: the helper would not draw; giving up');
  });

  it('runs the preview even when switched off', async () => {
    const d = driverRig({ settings: { enabled: false, show_night_title: true } });
    d.store.preview = { from: d.state.now, until: d.state.now + 30_000 };
    await d.driver.tick();
    const frame = d.render.mock.calls[0][0];
    expect(frame.night).toEqual({ tag: 'TONIGHT', title: 'PREVIEW' });
    expect(frame.toasts!.map((t) => t.title)).toEqual(['PULL STARTED', 'DEATH']);
    await d.advance(31_000);
    expect(d.stop).toHaveBeenCalledTimes(1);
  });

  it('clears a frame an earlier page left on screen before drawing its own', async () => {
    const d = driverRig({ settings: { enabled: false } });
    (d.store as { status?: { running: boolean } }).status = { running: true };
    await d.driver.tick();
    await d.driver.tick();
    expect(d.stop).toHaveBeenCalledTimes(1);
    expect(d.render).not.toHaveBeenCalled();
  });

  it('sends nothing while the program is unavailable', async () => {
    const d = driverRig({ available: false });
    await d.advance(2_000);
    expect(d.render).not.toHaveBeenCalled();
    expect(d.driver.active).toBe(false);
  });
});
