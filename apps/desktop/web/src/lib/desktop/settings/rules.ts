/** The settings screen's pure rules: tabs, encoder entries, dirty checks, readouts and form checks. */
import type { EncoderInfo, EncoderOptions, ActStatus, GameProcessStatus } from '$lib/shared/types';
import { RECORDING_DEFAULTS_KEY, type RecordingDefaults } from '$lib/shared/recording-defaults';
import type { KeyValueStorage } from '$lib/shared/storage';
import { capabilities_of, type Game } from '$lib/shared/vocabulary';

export type TabId =
  | 'video' | 'content' | 'recording' | 'hotkeys' | 'overlay' | 'updates' | 'account'
  | 'sync' | 'notifications' | 'storage' | 'privacy';

export interface Tab {
  id: TabId;
  label: string;
  glyph: string;
  available: boolean;
}

export const TABS: readonly Tab[] = [
  { id: 'video', label: 'Video', glyph: 'V', available: true },
  { id: 'content', label: 'Content', glyph: 'C', available: true },
  { id: 'recording', label: 'Recording', glyph: 'R', available: true },
  { id: 'hotkeys', label: 'Hotkeys', glyph: 'K', available: true },
  { id: 'overlay', label: 'Overlay', glyph: 'O', available: true },
  { id: 'updates', label: 'Updates', glyph: 'U', available: true },
  { id: 'account', label: 'Account', glyph: 'A', available: true },
  { id: 'sync', label: 'Sync', glyph: 'S', available: false },
  { id: 'notifications', label: 'Notifications', glyph: 'N', available: false },
  { id: 'storage', label: 'Storage', glyph: 'D', available: false },
  { id: 'privacy', label: 'Privacy', glyph: 'P', available: false }
];

/** "01 · Resolution" for the first section of a pane. */
export const eyebrowText = (index: number, text: string) => `${String(index + 1).padStart(2, '0')} · ${text}`;

/** Plain field-by-field comparison over the keys of both records. */
export function defaultsDirty(saved: RecordingDefaults, working: RecordingDefaults): boolean {
  const keys = new Set([...Object.keys(saved), ...Object.keys(working)]);
  for (const k of keys) if (saved[k] !== working[k]) return true;
  return false;
}

export interface Option<T = string> {
  value: T;
  label: string;
}

interface EncoderOptionRecord {
  preference: string;
  available: boolean;
  choice: EncoderInfo;
}

function optionRecords(info: EncoderOptions | null): EncoderOptionRecord[] {
  const list = (info as { options?: unknown } | null)?.options;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (o): o is EncoderOptionRecord => !!o && typeof o === 'object' && typeof (o as EncoderOptionRecord).preference === 'string'
  );
}

export const VULKAN_LABEL = 'GPU · Vulkan (experimental)';
export const CPU_LABEL = 'CPU · x264';
export const GENERIC_ENCODER_HINT = 'Auto encodes on the GPU when it can. The CPU works everywhere but competes with your game.';

export function encoderChoices(info: EncoderOptions | null): Option[] {
  if (!info) {
    return [
      { value: 'auto', label: 'Auto' },
      { value: 'gpu', label: 'GPU' },
      { value: 'vulkan', label: VULKAN_LABEL },
      { value: 'cpu', label: CPU_LABEL }
    ];
  }
  const records = optionRecords(info);
  const usable = (p: string) => records.find((o) => o.preference === p && o.available === true);
  const out: Option[] = [{ value: 'auto', label: `Auto — ${info.auto?.label ?? ''}` }];
  const gpu = usable('gpu');
  if (gpu) out.push({ value: 'gpu', label: gpu.choice?.label || 'GPU' });
  if (usable('vulkan')) out.push({ value: 'vulkan', label: VULKAN_LABEL });
  out.push({ value: 'cpu', label: CPU_LABEL });
  return out;
}

export function encoderHint(info: EncoderOptions | null, preference: string): string {
  if (!info) return GENERIC_ENCODER_HINT;
  const choice = optionRecords(info).find((o) => o.preference === preference)?.choice ?? info.auto;
  if (!choice) return GENERIC_ENCODER_HINT;
  if (choice.on_cpu) return `${choice.label} — may lag your game.${choice.reason ? ` ${choice.reason}` : ''}`;
  return choice.reason ? `${choice.label}. ${choice.reason}` : `${choice.label}.`;
}

/** The auto-record switch shows on only while buffer mode is on too. */
export const autoRecordShown = (d: RecordingDefaults) => d.autoRecordOnFfxiv === true && d.bufferMode === true;

export const RELATIVE_FOLDER_TEXT =
  'Type a full path starting with "/", or use Browse… to pick the folder.';

export const UNCONFIRMED_FOLDER_TEXT =
  'Not used yet: confirm it in the folder dialog (Use this folder…). Lorvek records only into a folder picked there.';

/** Null when the typed output folder may be kept (empty means the default), else why not. */
export function outputFolderProblem(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  return t.startsWith('/') ? null : RELATIVE_FOLDER_TEXT;
}

/**
 * What the output-folder field does with its text. The recorder takes only the default folder or one
 * picked in the folder dialog, so a typed path is never saved as typed: empty restores the default,
 * the saved path stays as it is, and any other full path waits to be confirmed through the dialog.
 */
export type FolderField =
  | { kind: 'saved' }
  | { kind: 'default' }
  | { kind: 'invalid'; message: string }
  | { kind: 'confirm'; path: string; message: string };

export function folderField(text: string, saved: string): FolderField {
  const t = text.trim();
  if (t === saved.trim()) return { kind: 'saved' };
  if (!t) return { kind: 'default' };
  const problem = outputFolderProblem(t);
  if (problem) return { kind: 'invalid', message: problem };
  return { kind: 'confirm', path: t, message: UNCONFIRMED_FOLDER_TEXT };
}

// Content and Recording panes.

export type ContentMode = 'classifier' | 'adapter';
export type SourceKind = 'act' | 'gsi' | 'none';

export const contentMode = (game: Game | null): ContentMode =>
  game && capabilities_of(game).has_content_catalog ? 'classifier' : 'adapter';

export function sourceKind(game: Game | null): SourceKind {
  const sources = game ? (capabilities_of(game).event_sources ?? []) : [];
  if (sources.includes('logfile') || sources.includes('websocket')) return 'act';
  if (sources.includes('gsi')) return 'gsi';
  return 'none';
}

export const gameName = (game: Game | null) => game?.display_name || 'This game';

export const GSI_FILE_NAME = 'gamestate_integration_lorvek.cfg';
export const GSI_DEFAULT_ADDRESS = 'http://127.0.0.1:37019';

export function gsiConfigText(address: string = GSI_DEFAULT_ADDRESS): string {
  const kv = (indent: string, key: string, value: string) => `${indent}${`"${key}"`.padEnd(12, ' ')}"${value}"`;
  return [
    '"Lorvek"',
    '{',
    kv('\t', 'uri', address),
    kv('\t', 'timeout', '5.0'),
    kv('\t', 'buffer', '0.1'),
    kv('\t', 'throttle', '0.5'),
    kv('\t', 'heartbeat', '30.0'),
    '\t"data"',
    '\t{',
    kv('\t\t', 'provider', '1'),
    kv('\t\t', 'map', '1'),
    kv('\t\t', 'round', '1'),
    kv('\t\t', 'player_id', '1'),
    '\t}',
    '}'
  ].join('\n') + '\n';
}

export type Tone = 'idle' | 'healthy' | 'degraded';

export function detectionReadout(status: GameProcessStatus | null): { value: string; tone: Tone } {
  if (!status) return { value: 'Checking…', tone: 'idle' };
  if (!status.configured) return { value: 'No path configured', tone: 'idle' };
  if (status.running) return { value: `Attached · pid ${status.pid ?? ''}`, tone: 'healthy' };
  return { value: 'Game is not running', tone: 'idle' };
}

export function watcherReadout(s: ActStatus | null): { value: string; tone: Tone } {
  if (!s) return { value: 'Checking…', tone: 'idle' };
  const tone: Tone = s.receiving ? 'healthy' : 'idle';
  const value = (() => {
    if (s.active_source === 'websocket' && s.receiving) return `Receiving · ${s.ws_url ?? ''}`;
    if (s.active_source === 'file' && s.receiving) return `Receiving · ${s.dir ?? ''}${s.using_default ? ' (auto-detected)' : ''}`;
    if (s.active_source === 'file' && s.active) return `Watching ${s.dir ?? ''} — no new lines yet. Is ACT running?`;
    if (s.source_pref === 'websocket') return `Waiting for IINACT / OverlayPlugin at ${s.ws_url ?? ''}`;
    if (s.source_pref === 'file') return 'No Network_*.log found — set the directory above';
    return 'Waiting — no websocket and no log file yet';
  })();
  return { value, tone };
}

export function detectorReadout(s: ActStatus | null, name: string): { value: string; tone: Tone } {
  if (!s) return { value: 'Checking…', tone: 'idle' };
  if (s.active_source === 'gsi' && s.receiving) return { value: `Receiving round data · ${GSI_DEFAULT_ADDRESS}`, tone: 'healthy' };
  if (s.active_source === 'gsi')
    return {
      value: `Listening on ${GSI_DEFAULT_ADDRESS} — nothing received yet. Is the file in place, and was the game restarted?`,
      tone: s.receiving ? 'healthy' : 'idle'
    };
  return { value: `Idle — starts listening when ${name} is running`, tone: s.receiving ? 'healthy' : 'idle' };
}

// Account pane.

export const codePoints = (s: string) => [...s].length;

export function passwordProblem(current: string, next: string, confirmation: string): string | null {
  if (!current) return 'Enter your current password.';
  if (codePoints(next) < 10) return 'New password must be at least 10 characters.';
  if (next !== confirmation) return 'The new passwords do not match.';
  return null;
}

export function displayNameProblem(name: string, current: string): string | null {
  const t = name.trim();
  if (!t) return 'Display name cannot be empty.';
  if (t === current) return 'That is already your display name.';
  return null;
}

export function emailProblem(email: string, password: string): string | null {
  const t = email.trim();
  if (!t || !t.includes('@')) return 'Enter a valid email address.';
  if (!password) return 'Enter your current password.';
  return null;
}

/** Only web and inline image addresses are shown; anything else falls back to the initial. */
export function avatarAddress(url: unknown, baseUrl: string): string | null {
  if (typeof url !== 'string' || !url) return null;
  if (url.startsWith('/storage/')) return `${baseUrl.replace(/\/+$/, '')}${url}`;
  if (/^https?:\/\//i.test(url) || /^data:image\//i.test(url)) return url;
  return null;
}

export const initialOf = (name: string | null | undefined) => (name ? [...name][0].toUpperCase() : '?');

/** The error's own message when it has one, else the form's fallback. */
export function failureText(e: unknown, fallback: string): string {
  const m = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return m ? m : fallback;
}

export const NO_STORAGE_TEXT = 'Settings could not be saved: this window has no browser storage.';

/** Stores the defaults or throws, so a save that did not happen never reads as saved. */
export function storeDefaults(record: RecordingDefaults, storage: KeyValueStorage | null): void {
  if (!storage) throw new Error(NO_STORAGE_TEXT);
  try {
    storage.setItem(RECORDING_DEFAULTS_KEY, JSON.stringify(record));
  } catch (e) {
    throw new Error(`Settings could not be saved: ${e instanceof Error ? e.message : String(e)}`);
  }
}
