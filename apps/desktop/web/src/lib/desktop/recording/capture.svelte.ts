/**
 * What to record: the back end's catalogue of screens, windows and sound sources, the choice kept per
 * group across restarts, the session picked per group for this run, and the rule that turns a kept
 * choice into one that fits the catalogue of today.
 */
import { get_recording_sources } from '$lib/shared/commands';
import { readKey, writeKey, type KeyValueStorage, localStore } from '$lib/shared/storage';

export const CAPTURE_MEMORY_KEY = 'lorvek.capture.v1';
export const SYSTEM_AUDIO = 'win-loopback:default';
export const DEFAULT_MIC = 'win-input:default';
export const WGC_BACKEND = 'wgc:windows';

/** The capture back end as a person reads it. Its identifier is a key kept from the first design and
 * names a platform this program does not run on; what records here is the screen capture. */
export function captureBackendText(backend: string | null | undefined): string {
  if (backend === WGC_BACKEND) return 'Screen capture';
  return backend ?? '';
}

/** The desktop session as a person reads it ("x11" → "X11 session"). */
export function sessionTypeText(sessionType: string | null | undefined): string {
  switch (sessionType) {
    case 'x11':
      return 'X11 session';
    case 'wayland':
      return 'Wayland session';
    default:
      return sessionType ? `${sessionType} session` : '';
  }
}

export type CaptureKind = 'monitor' | 'window' | 'portal' | 'region';
const KINDS: readonly string[] = ['monitor', 'window', 'portal', 'region'];

export interface VideoSource {
  id: string;
  label: string;
  kind: string;
  note: string | null;
  app: string | null;
}
export interface AudioSourceItem {
  id: string;
  label: string;
  is_default: boolean;
  kind: 'device' | 'application' | string;
}
export interface RecordingSources {
  backend: string;
  session_type: string;
  video_sources: VideoSource[];
  audio_sources: AudioSourceItem[];
  supports_region_picker: boolean;
  warnings: string[];
  recommended_video_source_kind: string | null;
  recommended_video_source_id: string | null;
  recommended_audio_source_ids: string[];
}

export interface CaptureChoice {
  kind: CaptureKind;
  id: string | null;
  app: string | null;
  label: string | null;
  audio: string[];
}

const errorText = (err: unknown): string => (err instanceof Error ? err.message : String(err));

export class CaptureSourcesStore {
  catalog = $state<RecordingSources | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  #inflight: Promise<RecordingSources | null> | null = null;
  readonly #load: () => Promise<RecordingSources>;

  constructor(load: () => Promise<RecordingSources> = () => get_recording_sources<RecordingSources>()) {
    this.#load = load;
  }

  ensure(): Promise<RecordingSources | null> {
    if (this.catalog) return Promise.resolve(this.catalog);
    return this.refresh();
  }

  refresh(): Promise<RecordingSources | null> {
    if (this.#inflight) return this.#inflight;
    this.loading = true;
    const p = (async () => {
      try {
        this.catalog = await this.#load();
        this.error = null;
      } catch (err) {
        this.error = errorText(err);
      } finally {
        this.loading = false;
        this.#inflight = null;
      }
      return this.catalog;
    })();
    this.#inflight = p;
    return p;
  }
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** One stored entry as kept, or null when it does not hold up. */
export function readChoice(raw: unknown): CaptureChoice | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.kind !== 'string' || !KINDS.includes(r.kind)) return null;
  if (!Array.isArray(r.audio) || !r.audio.every((a) => typeof a === 'string')) return null;
  const choice: CaptureChoice = { kind: r.kind as CaptureKind, id: text(r.id), app: text(r.app), label: text(r.label), audio: [...(r.audio as string[])] };
  if (choice.kind === 'window' && !choice.app) return null;
  if ((choice.kind === 'monitor' || choice.kind === 'portal') && !choice.id) return null;
  return choice;
}

export class CaptureMemory {
  #map = $state<Record<string, CaptureChoice>>({});
  readonly #storage: KeyValueStorage | null;

  constructor(storage: KeyValueStorage | null = localStore()) {
    this.#storage = storage;
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(readKey(CAPTURE_MEMORY_KEY, storage) ?? 'null');
    } catch {
      parsed = null;
    }
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const kept: Record<string, CaptureChoice> = {};
      for (const [group, entry] of Object.entries(parsed)) {
        const c = readChoice(entry);
        if (c) kept[group] = c;
      }
      this.#map = kept;
    }
  }

  for(groupId: string | null | undefined): CaptureChoice | null {
    if (!groupId) return null;
    return Object.hasOwn(this.#map, groupId) ? this.#map[groupId] : null;
  }
  get all(): Record<string, CaptureChoice> {
    return this.#map;
  }

  remember(groupId: string, choice: CaptureChoice): void {
    if (!groupId) return;
    if (choice.kind === 'window' && !choice.app) return;
    if (choice.kind === 'region') return;
    // A window's id changes every launch; it is found again by its program and label.
    const stored: CaptureChoice = {
      kind: choice.kind,
      id: choice.kind === 'window' ? null : choice.id,
      app: choice.app,
      label: choice.label,
      audio: [...choice.audio]
    };
    this.#map = { ...this.#map, [groupId]: stored };
    writeKey(CAPTURE_MEMORY_KEY, JSON.stringify(this.#map), this.#storage);
  }
}

export interface TargetRecord {
  groupId: string | null;
  sessionId: string;
  sessionTitle: string | null;
  created: boolean;
}
export interface SessionPick {
  id: string;
  title: string | null;
}

export class RecordingTarget {
  current = $state<TargetRecord | null>(null);
  #picks = $state<Record<string, SessionPick>>({});

  get chosenSessionId(): string | null {
    const c = this.current;
    return c && c.sessionId !== 'auto' ? c.sessionId : null;
  }
  set(target: TargetRecord | null): void {
    this.current = target ? { ...target } : null;
  }
  pickFor(groupId: string | null | undefined): SessionPick | null {
    if (!groupId) return null;
    return Object.hasOwn(this.#picks, groupId) ? this.#picks[groupId] : null;
  }
  rememberPick(groupId: string, pick: SessionPick | null): void {
    const next = { ...this.#picks };
    if (pick) next[groupId] = { ...pick };
    else delete next[groupId];
    this.#picks = next;
  }
}

/** A choice's summary in parts, as the Sidebar's readout panel shows it. */
export interface SummaryParts {
  name: string;
  detail: string | null;
  audio: string[];
}

export class CaptureReadout {
  subtitle = $state('');
  live = $state(false);
  /** The active group's resolved choice in parts; null when it cannot be summarised. */
  parts = $state<SummaryParts | null>(null);
  set(v: { subtitle: string; live: boolean; parts?: SummaryParts | null }): void {
    this.subtitle = v.subtitle;
    this.live = v.live;
    this.parts = v.parts ?? null;
  }
}

// ---- Labels and the resolution rule ----

/** The label a source is shown by. */
export function displayLabel(src: Pick<VideoSource, 'id' | 'label' | 'kind' | 'app'>): string {
  if (src.kind === 'monitor') {
    const rest = src.label.replace(/^Display\s*/, '');
    return rest || src.id;
  }
  if (src.kind === 'window' && src.app) {
    const suffix = ` (${src.app})`;
    if (src.label.endsWith(suffix)) return src.label.slice(0, -suffix.length);
  }
  return src.label;
}

/** "W×H" for a size note, else nothing. */
export function sizeNote(note: string | null | undefined): string | null {
  const m = /^(\d+)x(\d+)$/.exec(note ?? '');
  return m ? `${m[1]}×${m[2]}` : null;
}

const bareExe = (s: string) => s.toLowerCase().replace(/\.exe$/, '');

/** Whether a window belongs to the game: its "{app} {label}" holds the hint (3 characters or more). */
export function matchesGame(src: VideoSource, hint: string | null | undefined): boolean {
  if (src.kind !== 'window' || !hint) return false;
  const h = bareExe(hint);
  if (h.length < 3) return false;
  return `${src.app ?? ''} ${src.label}`.toLowerCase().includes(h);
}

/** The catalogue's audio source of the game's own program, if listed. */
/** A program's audio source is the game's when its program matches the hint, ".exe" and case aside. */
export function isGameAudio(id: string, hint: string | null | undefined): boolean {
  return !!hint && id.startsWith('win-app:') && bareExe(id.slice('win-app:'.length)) === bareExe(hint);
}

export function gameAudioSource(catalog: RecordingSources, hint: string | null | undefined): AudioSourceItem | null {
  if (!hint) return null;
  const h = bareExe(hint);
  return catalog.audio_sources.find((a) => a.id.startsWith('win-app:') && bareExe(a.id.slice('win-app:'.length)) === h) ?? null;
}

export function recommendedAudio(catalog: RecordingSources, hint: string | null | undefined): string[] {
  const listed = new Set(catalog.audio_sources.map((a) => a.id));
  const list = catalog.recommended_audio_source_ids.filter((id) => listed.has(id));
  const game = gameAudioSource(catalog, hint);
  return game ? list.map((id) => (id === SYSTEM_AUDIO ? game.id : id)) : list;
}

export function resolveAudio(catalog: RecordingSources, remembered: CaptureChoice | null, hint: string | null | undefined): string[] {
  const recommended = recommendedAudio(catalog, hint);
  if (!remembered) return recommended;
  if (remembered.audio.length === 0) return [];
  const listed = new Set(catalog.audio_sources.map((a) => a.id));
  // A program that is not playing yet has no source, but stays chosen on the back end that follows programs.
  const keepApps = catalog.backend === WGC_BACKEND;
  const kept = remembered.audio.filter((id) => listed.has(id) || (keepApps && id.startsWith('win-app:')));
  return kept.length ? kept : recommended;
}

export function choiceFromSource(src: VideoSource, audio: string[]): CaptureChoice {
  return { kind: src.kind as CaptureKind, id: src.id, app: src.kind === 'window' ? src.app : null, label: displayLabel(src), audio };
}

export interface Resolution {
  choice: CaptureChoice;
  fallbackNote: string | null;
}

export function resolveChoice(catalog: RecordingSources, remembered: CaptureChoice | null, hint: string | null | undefined): Resolution {
  const audio = resolveAudio(catalog, remembered, hint);
  const sources = catalog.video_sources;
  const recommended =
    sources.find((s) => s.kind === catalog.recommended_video_source_kind && s.id === catalog.recommended_video_source_id) ??
    sources.find((s) => s.kind === 'monitor');
  const fallback: CaptureChoice = recommended ? choiceFromSource(recommended, audio) : { kind: 'monitor', id: null, app: null, label: null, audio };

  if (remembered?.kind === 'window') {
    const app = (remembered.app ?? '').toLowerCase();
    const same = sources.filter((s) => s.kind === 'window' && (s.app ?? '').toLowerCase() === app);
    const hit = same.find((s) => displayLabel(s) === remembered.label) ?? same[0];
    if (hit) return { choice: choiceFromSource(hit, audio), fallbackNote: null };
    return { choice: fallback, fallbackNote: remembered.label ? `the ${remembered.label} window` : 'that window' };
  }
  if (remembered && (remembered.kind === 'monitor' || remembered.kind === 'portal')) {
    const hit = sources.find((s) => s.kind === remembered.kind && s.id === remembered.id);
    if (hit) return { choice: choiceFromSource(hit, audio), fallbackNote: null };
    return { choice: fallback, fallbackNote: remembered.label ?? remembered.id };
  }
  if (!remembered) {
    const game = sources.find((s) => matchesGame(s, hint));
    if (game) return { choice: choiceFromSource(game, audio), fallbackNote: null };
  }
  return { choice: fallback, fallbackNote: null };
}

/** The fall-back sentence of the picker, or nothing. */
export function fallbackLine(note: string | null, chosen: CaptureChoice): string | null {
  if (!note) return null;
  const what = note.charAt(0).toUpperCase() + note.slice(1);
  return `${what} is not available, so ${chosen.label ?? 'the recommended screen'} is selected instead.`;
}

/** Minutes and seconds, each at least two digits; minutes keep counting past 99. */
export function clockText(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

const appName = (id: string) => bareExe(id.slice('win-app:'.length));

/** The names of the chosen sound sources, in catalogue order, then programs not playing yet. */
export function audioNames(catalog: RecordingSources, audio: string[]): string[] {
  const chosen = new Set(audio);
  const names = catalog.audio_sources
    .filter((a) => chosen.has(a.id))
    .map((a) => (a.kind === 'application' ? a.label : a.label.replace(/^Monitor of /, '')));
  const listed = new Set(catalog.audio_sources.map((a) => a.id));
  for (const id of audio) if (id.startsWith('win-app:') && !listed.has(id)) names.push(`${appName(id)} audio`);
  return names;
}

/** The one-line summary of a choice: "{name} · {audio}", with the time in front while recording. */
export function summaryParts(catalog: RecordingSources, choice: CaptureChoice): SummaryParts {
  const src =
    choice.kind === 'window'
      ? catalog.video_sources.find((s) => s.kind === 'window' && s.app === choice.app && displayLabel(s) === choice.label)
      : catalog.video_sources.find((s) => s.kind === choice.kind && s.id === choice.id);
  const detail = !src ? null : src.kind === 'window' ? 'window' : sizeNote(src.note);
  return { name: src ? displayLabel(src) : (choice.label ?? 'No source'), detail, audio: audioNames(catalog, choice.audio) };
}

export function captureSummary(catalog: RecordingSources, choice: CaptureChoice, recSecs: number | null = null): string {
  const { name, audio } = summaryParts(catalog, choice);
  const n = audio.length;
  const line = `${name} · ${n ? `${n} audio` : 'no audio'}`;
  return recSecs === null ? line : `REC ${clockText(recSecs)} · ${line}`;
}

/** How a group's kept choice reads in the picker's list of kept choices. */
export function rememberedSummary(catalog: RecordingSources | null, choice: CaptureChoice): string {
  if (choice.kind === 'window') return `${choice.label || choice.app || 'A'} window`;
  const src = catalog?.video_sources.find((s) => s.kind === choice.kind && s.id === choice.id);
  const name = (src && displayLabel(src)) || choice.label || choice.id || 'Screen';
  const size = sizeNote(src?.note);
  return size ? `${name} · ${size}` : name;
}
