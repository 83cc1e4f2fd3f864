/**
 * The words and rules of the Hotkeys pane: the bindable actions of a game, their labels, key capture
 * into accelerator texts, accelerator normalisation and the notes on conflicting or risky keys.
 */
import type { HotkeyBinding } from '$lib/shared/types';
import type { Game } from '$lib/shared/vocabulary';
import { capabilities_of, capitalise, vocabulary_of } from '$lib/shared/vocabulary';
import { markerTone } from '$lib/shared/marker-tone';
import { keyLabel, parseAction, withArticle } from './actions';

export type Section = 'recording' | 'markers' | 'caller';

export interface CatalogueEntry {
  id: string;
  section: Section;
  label: string;
  hint: string;
  tone?: string;
}

/** "minute", "{n} minutes" or "{n} seconds". */
export function saveLengthText(seconds: number): string {
  if (seconds === 60) return 'minute';
  if (seconds > 60 && seconds % 60 === 0) return `${seconds / 60} minutes`;
  return `${seconds} seconds`;
}

export function actionCatalogue(game: Game | null, canCallSegments: boolean, defaultSaveSeconds: number): CatalogueEntry[] {
  const v = vocabulary_of(game);
  const caps = capabilities_of(game);
  const out: CatalogueEntry[] = [
    { id: 'lorvek.save-buffer', section: 'recording', label: 'Save buffer', hint: `Clips the last ${saveLengthText(defaultSaveSeconds)} into tonight.` },
    { id: 'lorvek.stop', section: 'recording', label: 'Stop recording', hint: 'Ends the capture and finishes the upload.' }
  ];
  for (const type of caps.marker_types) {
    out.push({
      id: `lorvek.marker.${type}`,
      section: 'markers',
      label: keyLabel(type),
      hint: type === 'death' ? 'Marks the moment, not the body.' : 'Marks the moment you press it.',
      tone: markerTone(type)
    });
  }
  if (canCallSegments) {
    const cut = 'Cut lands 3 seconds after the press.';
    out.push({
      id: 'lorvek.segment.start',
      section: 'caller',
      label: `${capitalise(v.segment)} start`,
      hint: `A second ${v.caller} within 5s joins the same ${v.segment}.`
    });
    for (const status of caps.segment_statuses)
      out.push({ id: `lorvek.segment.end.${status}`, section: 'caller', label: `End ${v.segment} · ${keyLabel(status)}`, hint: cut });
    out.push({ id: 'lorvek.segment.end', section: 'caller', label: `End ${v.segment}`, hint: `${cut} No status.` });
  }
  return out;
}

/** The label of any identifier; one that names no action is shown as it is. */
export function actionLabel(id: string, catalogue: CatalogueEntry[] = []): string {
  const listed = catalogue.find((e) => e.id === id);
  if (listed) return listed.label;
  const a = parseAction(id);
  if (!a) return id;
  switch (a.kind) {
    case 'save-buffer':
      return 'Save buffer';
    case 'stop':
      return 'Stop recording';
    case 'marker':
      return keyLabel(a.type);
    case 'segment-start':
      return 'Segment start';
    case 'segment-end':
      return a.status ? `End · ${keyLabel(a.status)}` : 'End';
  }
}

/** Sets fields of an action's binding, or appends one for it. */
export function setBinding(list: HotkeyBinding[], action: string, fields: Partial<Omit<HotkeyBinding, 'action'>>): HotkeyBinding[] {
  const i = list.findIndex((b) => b.action === action);
  if (i < 0) return [...list, { action, accelerator: null, label: null, ...fields }];
  return list.map((b, j) => (j === i ? { ...b, ...fields } : b));
}
export function removeBinding(list: HotkeyBinding[], action: string): HotkeyBinding[] {
  return list.filter((b) => b.action !== action);
}
export function sameBindings(a: HotkeyBinding[], b: HotkeyBinding[]): boolean {
  const norm = (s: string | null) => (s === null || s === undefined ? null : s.trim() || null);
  return a.length === b.length && a.every((x, i) => x.action === b[i].action && norm(x.accelerator) === norm(b[i].accelerator) && norm(x.label) === norm(b[i].label));
}

// ---- Key capture ----

const MODIFIER_KEYS = new Set(['AltGraph', 'CapsLock', 'Fn', 'FnLock']);
const MODIFIER_STEMS = ['Control', 'Alt', 'Shift', 'Meta', 'OS', 'Super', 'Hyper'];
const KEPT_KEYS = new Set(
  (
    'Backquote Backslash BracketLeft BracketRight Pause Comma Equal Minus Period Quote Semicolon Slash Backspace Enter Space Tab ' +
    'Delete End Home Insert PageDown PageUp PrintScreen ScrollLock ArrowDown ArrowLeft ArrowRight ArrowUp NumLock NumpadAdd ' +
    'NumpadDecimal NumpadDivide NumpadEnter NumpadEqual NumpadMultiply NumpadSubtract Escape AudioVolumeDown AudioVolumeUp ' +
    'AudioVolumeMute MediaPlayPause MediaStop MediaTrackNext MediaTrackPrevious'
  ).split(' ')
);

export interface KeyPress {
  key?: string;
  code?: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
}

export type Capture =
  | { kind: 'wait' }
  | { kind: 'cancel' }
  | { kind: 'clear' }
  | { kind: 'unsupported'; key: string }
  | { kind: 'accelerator'; accelerator: string };

function isModifier(code: string, key: string): boolean {
  if (MODIFIER_KEYS.has(code) || MODIFIER_KEYS.has(key)) return true;
  return MODIFIER_STEMS.some((m) => code === m || code === `${m}Left` || code === `${m}Right` || key === m);
}

function keyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (/^Numpad[0-9]$/.test(code) || /^F([1-9]|1[0-9]|2[0-4])$/.test(code) || KEPT_KEYS.has(code)) return code;
  return null;
}

export function captureKey(e: KeyPress): Capture {
  const code = e.code ?? '';
  const key = e.key ?? '';
  if (!code || isModifier(code, key)) return { kind: 'wait' };
  const anyModifier = !!(e.ctrlKey || e.altKey || e.shiftKey || e.metaKey);
  if (!anyModifier && code === 'Escape') return { kind: 'cancel' };
  if (!anyModifier && (code === 'Backspace' || code === 'Delete')) return { kind: 'clear' };
  const name = keyName(code);
  if (!name) return { kind: 'unsupported', key: key || code };
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  parts.push(name);
  return { kind: 'accelerator', accelerator: parts.join('+') };
}

// ---- Normalisation and checks ----

const MODIFIER_WORDS: Record<string, string> = {
  CTRL: 'CTRL',
  CONTROL: 'CTRL',
  ALT: 'ALT',
  OPTION: 'ALT',
  SHIFT: 'SHIFT',
  SUPER: 'SUPER',
  CMD: 'SUPER',
  COMMAND: 'SUPER',
  META: 'SUPER'
};
const MODIFIER_ORDER = ['CTRL', 'ALT', 'SHIFT', 'SUPER'];

export interface Accelerator {
  modifiers: string[];
  key: string;
}

/** The parts of an accelerator text, or null when it names no key. */
export function normaliseAccelerator(text: string | null | undefined): Accelerator | null {
  const parts = (text ?? '')
    .split('+')
    .map((p) => p.trim())
    .filter(Boolean);
  const mods = new Set<string>();
  let key: string | null = null;
  for (const raw of parts) {
    const upper = raw.toUpperCase();
    if (parts.length > 1 && key === null && Object.hasOwn(MODIFIER_WORDS, upper)) {
      mods.add(MODIFIER_WORDS[upper]);
      continue;
    }
    key = /^KEY[A-Z]$/.test(upper) ? upper.slice(3) : /^DIGIT[0-9]$/.test(upper) ? upper.slice(5) : upper;
  }
  if (key === null) return null;
  return { modifiers: MODIFIER_ORDER.filter((m) => mods.has(m)), key };
}
export const canonicalAccelerator = (a: Accelerator) => [...a.modifiers, a.key].join('+');
export const displayAccelerator = (a: Accelerator) => [...a.modifiers, a.key].join(' + ');

/** One note per action: conflicts first, then a failed grab, then a bare key. */
export function bindingNotes(list: HotkeyBinding[], failed: { action: string; error: string }[] = [], catalogue: CatalogueEntry[] = []): Record<string, string> {
  const notes: Record<string, string> = {};
  const conflict = new Set<string>();
  const seen = new Map<string, string>();
  for (const b of list) {
    const acc = normaliseAccelerator(b.accelerator);
    if (!acc || Object.hasOwn(notes, b.action)) continue;
    const canon = canonicalAccelerator(acc);
    const earlier = seen.get(canon);
    if (earlier !== undefined) {
      notes[b.action] = `Also bound to ${actionLabel(earlier, catalogue)} — one of them will win.`;
      conflict.add(b.action);
    } else {
      seen.set(canon, b.action);
      if (acc.modifiers.length === 0) notes[b.action] = `A bare key fires in game — games use ${displayAccelerator(acc)} too.`;
    }
  }
  for (const f of failed) {
    if (!conflict.has(f.action)) notes[f.action] = `Lorvek could not grab this key: ${f.error}`;
  }
  return notes;
}

/** "You are a caller for {group}." or what the viewer's role lets them do. */
export function callerRoleLine(game: Game | null, groupName: string | null, role: string | null, isCaller: boolean): string {
  const v = vocabulary_of(game);
  const group = groupName || `this ${v.group}`;
  const detector = capabilities_of(game).event_sources.some((s) => s === 'logfile' || s === 'websocket' || s === 'gsi');
  const first = isCaller
    ? `You are ${withArticle(v.caller)} for ${group}.`
    : `As ${role === 'owner' ? 'the owner' : 'a manager'} of ${group} you can call ${v.segment_plural}.`;
  const name = capabilities_of(game).event_sources.some((s) => s === 'logfile' || s === 'websocket') ? 'ACT' : 'Game State Integration';
  const second = detector
    ? `These keys only do anything on nights without a detector — where ${name} is live, ${v.segment_plural} cut themselves.`
    : `${game?.display_name || 'This game'} has no detector, so these keys cut every ${v.segment}.`;
  return `${first} ${second}`;
}
