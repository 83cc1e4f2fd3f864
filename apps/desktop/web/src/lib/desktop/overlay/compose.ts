/**
 * The HUD's frames: settings normalisation, the effective mode, and the composition of one frame from
 * the recording, the night, alerts and hotkey toasts. Pure; the driver calls it every tick.
 */
import { formatByteSize } from '$lib/shared/format';
import type { OverlayAnchor, OverlayFrame, OverlayMode, OverlaySettings } from '$lib/shared/types';
import type { FeedItem } from '../hotkeys/feed.svelte';
import { keyLabel } from '../hotkeys/actions';

export const PALETTE: Record<string, string> = {
  '--lv-bg': '#0d0d11',
  '--lv-line': '#26262e',
  '--lv-ink': '#f2f2f5',
  '--lv-ink-soft': '#c9c9d2',
  '--lv-ink-dim': '#8b8b96',
  '--lv-ink-faint': '#5c5c68',
  '--lv-accent': '#c8ff00',
  '--lv-crystal': '#6aa8ff',
  '--lv-danger': '#ff2e55',
  '--lv-success': '#4fbf87',
  '--lv-marker-death': '#e05263',
  '--lv-marker-ability': '#6aa8ff',
  '--lv-marker-phase': '#b98cf0',
  '--lv-marker-pull': '#9aa4c8',
  '--lv-marker-wipe': '#ff8a3d'
};
const P = (name: string) => PALETTE[name];

/** A frame colour: "#rrggbb" lower-cased, a palette reference resolved, anything else soft ink. */
export function resolveColour(c: unknown): string {
  if (typeof c === 'string') {
    if (/^#[0-9a-fA-F]{6}$/.test(c)) return c.toLowerCase();
    const m = /^var\((--lv-[a-z-]+)\)$/.exec(c.trim());
    if (m && Object.hasOwn(PALETTE, m[1])) return PALETTE[m[1]];
  }
  return P('--lv-ink-soft');
}

export const TICK_MS = 250;
export const MARKER_TOAST_MS = 900;
export const NOTICE_TOAST_MS = 2_700;
export const CALLER_TOAST_MS = 1_400;
export const MERGE_MS = 3_000;
export const FLASH_ALERT_MS = 6_000;
export const OPENED_BANNER_MS = 6_000;
export const MAX_TOASTS = 3;
export const MAX_ALERTS = 4;
export const STOP_DELAY_MS = 30_000;
export const FAILURE_LIMIT = 3;
export const BACKOFF_MS = 5_000;
export const PREVIEW_MS = 30_000;
export const SAMPLES_KEPT_MS = 70_000;
export const BEHIND_WINDOW_MS = 60_000;
export const BEHIND_COVER_MS = 54_000;
export const BEHIND_BYTES = 500_000_000;

export const DEFAULT_OVERLAY: Readonly<OverlaySettings> = Object.freeze({
  enabled: true,
  mode: 'auto',
  anchor: 'bottom-right',
  offset: 24,
  scale: 1,
  show_state: true,
  show_presence: true,
  show_night_title: false
});

const MODES: OverlayMode[] = ['auto', 'hud', 'flash'];
const ANCHORS: OverlayAnchor[] = ['top-left', 'top-right', 'bottom-left', 'bottom-right'];

export function normaliseSettings(raw: unknown): OverlaySettings {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const flag = (k: keyof OverlaySettings) => (typeof r[k] === 'boolean' ? (r[k] as boolean) : (DEFAULT_OVERLAY[k] as boolean));
  const offsetNum = typeof r.offset === 'number' && Number.isFinite(r.offset) ? Math.round(r.offset) : 0;
  const scaleNum = typeof r.scale === 'number' && Number.isFinite(r.scale) && r.scale !== 0 ? r.scale : 1;
  return {
    enabled: flag('enabled'),
    mode: MODES.includes(r.mode as OverlayMode) ? (r.mode as OverlayMode) : 'auto',
    anchor: ANCHORS.includes(r.anchor as OverlayAnchor) ? (r.anchor as OverlayAnchor) : 'bottom-right',
    offset: r.offset === undefined ? DEFAULT_OVERLAY.offset : Math.min(96, Math.max(0, offsetNum)),
    scale: r.scale === undefined ? DEFAULT_OVERLAY.scale : Math.min(2, Math.max(0.75, scaleNum)),
    show_state: flag('show_state'),
    show_presence: flag('show_presence'),
    show_night_title: flag('show_night_title')
  };
}

export interface ModeInputs {
  mode: OverlayMode;
  /** The overlay program keeps its window out of screen captures (never on X11). */
  excludedFromCapture: boolean;
  /** The capture kind of the running or chosen recording, when known. */
  captureKind: string | null;
  /** The capture reads a window's own pixels (not the screen where it sits), so a window drawn over it stays out. */
  readsWindowPixels: boolean;
  label?: string | null;
}

/**
 * Whether the recording reads a captured window's own pixels, so the overlay drawn over it stays out
 * of the recording: in an X11 session every capture path does (ffmpeg's window grab reads the window
 * itself, the frame pipe its Composite pixmap). Screens are read from the screen's pixels, so they
 * hold the HUD. The session type is the one the hotkey status reports.
 */
export function readsWindowPixels(captureKind: string | null, sessionType: string | null): boolean {
  return captureKind === 'window' && sessionType === 'x11';
}

export function outsideCapture(m: ModeInputs): boolean {
  return m.excludedFromCapture || (m.captureKind === 'window' && m.readsWindowPixels);
}

export function effectiveMode(m: ModeInputs): 'hud' | 'flash' {
  if (m.mode === 'auto') return outsideCapture(m) ? 'hud' : 'flash';
  return m.mode;
}

export function hudInFootage(m: ModeInputs): boolean {
  return effectiveMode(m) === 'hud' && !outsideCapture(m) && !!m.captureKind;
}

/** The settings pane's line on what the HUD does to the recording. */
export function modeLine(m: ModeInputs): string {
  if (hudInFootage(m))
    return m.captureKind === 'window'
      ? 'You are capturing a window by its place on screen — the HUD will be in every frame you record'
      : 'You are capturing a whole screen — the HUD will be in every frame you record';
  if (effectiveMode(m) === 'hud') {
    if (m.excludedFromCapture) return 'HUD — kept out of what you record, so it can stay on screen';
    if (outsideCapture(m)) return `HUD — you are capturing a window${m.label ? ` (${m.label})` : ''}`;
    return 'HUD — shown while you record';
  }
  if (!m.captureKind) return 'Flash — a bar on each key press; the source is chosen when you record';
  if (m.captureKind === 'window') return 'Flash — this window is captured by its place on screen, so a HUD would be recorded';
  return 'Flash — you are capturing a screen, so a HUD would be recorded';
}

/** m:ss, or h:mm:ss from one hour. */
export function clock(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const h = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(mm).padStart(2, '0')}:${ss}` : `${mm}:${ss}`;
}
/** mm:ss, or h:mm:ss from one hour. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s >= 3600 ? clock(s) : `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

/** The text up to its first ";", ".", line break or " — ", cut to `limit` characters with "…". */
export function shorten(text: string, limit = 48): string {
  const end = /;|\.|\r|\n| — /.exec(text);
  let t = (end ? text.slice(0, end.index) : text).trim();
  if (t.length > limit) t = `${t.slice(0, limit - 1).trimEnd()}…`;
  return t;
}

// ---- Toasts ----

export interface ToastItem {
  id: string;
  kind: 'marker' | 'caller' | 'same';
  priority: number;
  born: number;
  dies: number;
  title: string;
  tick?: string;
  title_color?: string;
  count?: string | null;
  time?: string | null;
  time_color?: string;
  detail?: string | null;
  detail_color?: string;
  index?: string;
  // Merging of repeated marker presses.
  merge?: { presses: number; lastAt: number; firstPos: number | null };
}

export interface ToastState {
  items: ToastItem[];
  lastId: number;
}
export const newToastState = (): ToastState => ({ items: [], lastId: 0 });

const idx = (i: number | null) => (i === null ? '—' : String(i).padStart(2, '0'));
const upper = (s: string) => s.toUpperCase();

/** Folds new feed outcomes into the toasts; `recSecs` is the recorded time while recording. */
export function foldToasts(state: ToastState, feed: readonly FeedItem[], now: number, recSecs: number | null): ToastState {
  let items = state.items.filter((t) => t.dies > now);
  let lastId = state.lastId;
  const rec = recSecs === null ? null : clock(recSecs);
  for (const o of feed) {
    if (o.id <= lastId) continue;
    lastId = o.id;
    const born = o.at;
    const id = `r${o.id}`;
    const base = { id, born, priority: 3, kind: 'marker' as const };
    let item: ToastItem | null = null;
    switch (o.kind) {
      case 'sent': {
        const newest = items[items.length - 1];
        const pos = o.atSecs;
        if (newest?.merge && born - newest.merge.lastAt <= MERGE_MS) {
          const presses = newest.merge.presses + 1;
          const first = newest.merge.firstPos;
          items = items.slice(0, -1);
          item = {
            ...newest,
            dies: born + MARKER_TOAST_MS,
            count: `×${presses}`,
            tick: resolveColour(o.tone),
            title: upper(o.label),
            time: first !== null && pos !== null ? `${clock(first)}–${clock(pos)}` : null,
            time_color: P('--lv-ink-dim'),
            merge: { presses, lastAt: born, firstPos: first }
          };
        } else {
          item = {
            ...base,
            dies: born + MARKER_TOAST_MS,
            tick: resolveColour(o.tone),
            title: upper(o.label),
            title_color: P('--lv-ink'),
            count: null,
            time: pos === null ? null : clock(pos),
            time_color: P('--lv-accent'),
            detail: null,
            merge: { presses: 1, lastAt: born, firstPos: pos }
          };
        }
        break;
      }
      case 'saved':
      case 'stopped':
        item = { ...base, dies: born + MARKER_TOAST_MS, tick: P('--lv-accent'), title: upper(o.label), title_color: P('--lv-ink'), time: rec, time_color: P('--lv-accent') };
        break;
      case 'queued':
        item = {
          ...base,
          dies: born + NOTICE_TOAST_MS,
          tick: P('--lv-ink-dim'),
          title: `${upper(o.label)} · QUEUED`,
          title_color: P('--lv-ink-soft'),
          time: rec,
          time_color: P('--lv-ink-soft'),
          detail: `offline · sends when you are back · ${o.waiting} waiting`,
          detail_color: P('--lv-ink-dim')
        };
        break;
      case 'refused':
        item = {
          ...base,
          dies: born + NOTICE_TOAST_MS,
          tick: P('--lv-danger'),
          title: `${upper(o.label)} REFUSED`,
          title_color: P('--lv-danger'),
          time: rec,
          time_color: P('--lv-danger'),
          detail: shorten(o.message),
          detail_color: P('--lv-ink-soft')
        };
        break;
      case 'inert':
        item = {
          ...base,
          dies: born + NOTICE_TOAST_MS,
          tick: P('--lv-ink-faint'),
          title: 'KEY DOES NOTHING',
          title_color: P('--lv-ink-dim'),
          detail: shorten(`${o.detector} is live — ${o.nounPlural} are cut automatically tonight`, 56),
          detail_color: P('--lv-ink-dim')
        };
        break;
      case 'caller-started':
        item = { id, born, priority: 2, kind: 'caller', dies: born + CALLER_TOAST_MS, index: idx(o.index), title: `${upper(o.noun)} STARTED`, time: null };
        break;
      case 'caller-ended':
        item = {
          id,
          born,
          priority: 2,
          kind: 'caller',
          dies: born + CALLER_TOAST_MS,
          index: idx(o.index),
          title: o.status ? `ENDED · ${upper(o.status.replace(/_/g, ' '))}` : `${upper(o.noun)} ENDED`,
          time: rec
        };
        break;
      case 'same':
        item = {
          id,
          born,
          priority: 2,
          kind: 'same',
          dies: born + CALLER_TOAST_MS,
          index: idx(o.index),
          title: `SAME ${upper(o.noun)}`,
          detail: o.who ? `${o.who} called it` : null
        };
        break;
    }
    if (item) items = [...items, item];
    while (items.length > MAX_TOASTS) {
      let earliest = 0;
      for (let i = 1; i < items.length; i++) if (items[i].born < items[earliest].born) earliest = i;
      items = items.filter((_, i) => i !== earliest);
    }
  }
  return { items, lastId };
}

/** The frame's toasts: alive, callers before markers, newest first. */
export function frameToasts(state: ToastState, now: number): Record<string, unknown>[] {
  // Items are kept in arrival order, so among toasts born together the later one counts as newer.
  return state.items
    .map((t, i) => ({ t, i }))
    .filter(({ t }) => t.dies > now)
    .sort((a, b) => a.t.priority - b.t.priority || b.t.born - a.t.born || b.i - a.i)
    .map(({ t: { merge: _merge, priority: _p, ...rest } }) => rest);
}

// ---- Alerts ----

export interface Alert {
  id: string;
  bar: string;
  title: string;
  title_color: string;
  detail: string;
  detail_color: string;
}

export interface UploadSample {
  at: number;
  remaining: number;
}

/** The bytes behind when an upload has kept at least 500 MB waiting for the last minute without shrinking. */
export function uploadBehind(samples: readonly UploadSample[], now: number): number | null {
  const recent = samples.filter((s) => now - s.at <= BEHIND_WINDOW_MS);
  if (recent.length < 2) return null;
  const first = recent[0];
  const last = recent[recent.length - 1];
  if (last.at - first.at < BEHIND_COVER_MS) return null;
  if (recent.some((s) => s.remaining <= BEHIND_BYTES)) return null;
  return last.remaining >= first.remaining ? last.remaining : null;
}

export function sizeText(bytes: number): string {
  return formatByteSize(bytes, { units: ['M', 'G'], decimals: { M: 0 } });
}

export interface AlertInputs {
  recording: boolean;
  exitReason: string | null;
  onCpu: boolean;
  behindBytes: number | null;
  audioNotices: readonly string[];
}

export function buildAlerts(a: AlertInputs): Alert[] {
  const out: Alert[] = [];
  if (a.exitReason)
    out.push({ id: 'recorder-stopped', bar: P('--lv-danger'), title: 'RECORDER STOPPED', title_color: P('--lv-danger'), detail: shorten(a.exitReason, 24), detail_color: P('--lv-ink-soft') });
  if (a.recording && a.onCpu)
    out.push({ id: 'on-cpu', bar: P('--lv-marker-wipe'), title: 'ON CPU', title_color: P('--lv-marker-wipe'), detail: 'may lag the game', detail_color: P('--lv-ink-soft') });
  if (a.behindBytes !== null)
    out.push({ id: 'upload-behind', bar: P('--lv-marker-wipe'), title: 'UPLOAD BEHIND', title_color: P('--lv-marker-wipe'), detail: `${sizeText(a.behindBytes)} to send`, detail_color: P('--lv-ink-soft') });
  for (const notice of a.audioNotices) {
    const name = notice.split(':')[0].trim();
    out.push({ id: `audio-${name}`, bar: P('--lv-ink-dim'), title: upper(name).slice(0, 24), title_color: P('--lv-ink-soft'), detail: 'recording continues', detail_color: P('--lv-ink-dim') });
  }
  return out;
}

/** Keeps first-seen times for the alerts present now; an alert that left and returns is new. */
export function trackAlerts(firstSeen: Map<string, number>, alerts: readonly Alert[], now: number): Map<string, number> {
  const next = new Map<string, number>();
  for (const a of alerts) next.set(a.id, firstSeen.get(a.id) ?? now);
  return next;
}

export function visibleAlerts(alerts: readonly Alert[], firstSeen: Map<string, number>, mode: 'hud' | 'flash', now: number): Alert[] {
  return alerts
    .filter((a) => mode === 'hud' || now - (firstSeen.get(a.id) ?? now) < FLASH_ALERT_MS)
    .map((a, i) => ({ a, i, seen: firstSeen.get(a.id) ?? now }))
    .sort((x, y) => y.seen - x.seen || x.i - y.i)
    .slice(0, MAX_ALERTS)
    .map((x) => x.a);
}

// ---- Frames ----

export interface FrameInputs {
  settings: OverlaySettings;
  mode: 'hud' | 'flash';
  now: number;
  recording: boolean;
  bufferMode: boolean;
  runStartedAtMs: number | null;
  night: { title: string | null; opened: boolean; openedAt: number | null; recorders: number } | null;
  alerts: Alert[];
  toasts: Record<string, unknown>[];
}

export function composeFrame(f: FrameInputs): OverlayFrame {
  const s = f.settings;
  const hudShown = f.mode === 'hud' && f.recording;
  const dot = f.bufferMode ? P('--lv-accent') : P('--lv-danger');
  const hud =
    hudShown && s.show_state
      ? {
          dot,
          state: f.bufferMode ? 'BUF' : 'REC',
          state_color: dot,
          elapsed: elapsedText(f.runStartedAtMs === null ? 0 : f.now - f.runStartedAtMs),
          presence: s.show_presence && f.night && f.night.recorders > 0 ? `${f.night.recorders} REC` : null
        }
      : null;
  const n = f.night;
  const recentlyOpened = !!n?.opened && n.openedAt !== null && f.now - n.openedAt < OPENED_BANNER_MS;
  const night = hudShown && n?.title && (s.show_night_title || recentlyOpened) ? { tag: n.opened ? 'OPENED' : 'TONIGHT', title: n.title.toUpperCase() } : null;
  return { v: 1, anchor: s.anchor, offset: s.offset, scale: s.scale, monitor: null, hud, night, alerts: f.alerts as unknown as Record<string, unknown>[], toasts: f.toasts };
}

export function isEmptyFrame(frame: OverlayFrame, now: number): boolean {
  const toasts = frame.toasts ?? [];
  return !frame.hud && !frame.night && (frame.alerts ?? []).length === 0 && !toasts.some((t) => typeof t.dies === 'number' && t.dies > now);
}

export function previewFrame(settings: OverlaySettings, preview: { from: number; until: number }, segmentNoun: string, firstMarker: string | null): OverlayFrame {
  const danger = P('--lv-danger');
  return {
    v: 1,
    anchor: settings.anchor,
    offset: settings.offset,
    scale: settings.scale,
    monitor: null,
    hud: { dot: danger, state: 'REC', state_color: danger, elapsed: '12:04', presence: settings.show_presence ? '4 REC' : null },
    night: settings.show_night_title ? { tag: 'TONIGHT', title: 'PREVIEW' } : null,
    alerts: [],
    toasts: [
      { id: 'preview-caller', kind: 'caller', born: preview.from, dies: preview.until, index: '07', title: `${segmentNoun.toUpperCase()} STARTED`, time: null },
      {
        id: 'preview-marker',
        kind: 'marker',
        born: preview.from,
        dies: preview.until,
        tick: P('--lv-marker-wipe'),
        title: (firstMarker ? keyLabel(firstMarker) : 'highlight').toUpperCase(),
        title_color: P('--lv-ink'),
        count: null,
        time: '4:12',
        time_color: P('--lv-accent'),
        detail: null,
        detail_color: P('--lv-ink-dim')
      }
    ]
  };
}
