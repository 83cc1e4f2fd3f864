/**
 * Where every take of every POV sits on the shared timeline, and which media time each player must show
 * for a shared playhead. Times on the shared timeline are ms (or s where named) from the segment's zero.
 */
import { capturedAtDiff, groupTakes, takeRoot, pullEndMs, recordingOverlapsPull } from '$lib/shared/placement';
import type { MemberName } from '$lib/shared/group-records';
import type { Marker, Pull, Video, VideoState } from '../types';

export const OFFSET_LIMIT_MS = 86_400_000;

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
const windowStartSec = (v: Video) => (typeof v.window_start_ms === 'number' && Number.isFinite(v.window_start_ms) ? v.window_start_ms / 1000 : 0);

export interface PlacedTake {
  video: Video;
  index: number;
  startMs: number;
  lengthMs: number | null;
  endMs: number;
}

export interface TakePlan {
  takes: Video[];
  lead: Video | null;
  povId: string;
  placed: PlacedTake[];
  unplaced: Video[];
  reachMs: number | null;
}

export type PlayheadPosition =
  | { kind: 'take'; take: PlacedTake; currentTimeSec: number }
  | { kind: 'gap'; previous: PlacedTake | null; next: PlacedTake | null }
  | { kind: 'unplaced' };

export type MediaSecs = Record<string, number>;
export type Offsets = Record<string, number>;

/** The length a take is known to have, in ms, or null. */
export function takeLengthMs(v: Video, mediaSecs: MediaSecs = {}): number | null {
  if (positive(v.duration_ms)) return v.duration_ms;
  if (v.state === 'uploading' && positive(v.playable_until_ms)) return v.playable_until_ms;
  const media = mediaSecs[v.id];
  if (v.state === 'ready' && typeof media === 'number' && Number.isFinite(media)) {
    const ms = Math.round((media - windowStartSec(v)) * 1000);
    if (ms > 0) return ms;
  }
  return null;
}

const indexOf = (v: Video) => v.take_index ?? 0;

export function planTakes(takes: Video[], mediaSecs: MediaSecs = {}): TakePlan {
  const sorted = [...takes].sort((a, b) => indexOf(a) - indexOf(b));
  const lead = sorted.find((v) => !v.take_of) ?? null;
  const povId = lead?.id ?? (sorted[0] ? takeRoot(sorted[0]) : '');
  const starts: { video: Video; startMs: number }[] = [];
  const unplaced: Video[] = [];
  for (const v of sorted) {
    const start = v === lead ? 0 : lead ? capturedAtDiff(v, lead) : null;
    if (start === null) unplaced.push(v);
    else starts.push({ video: v, startMs: start });
  }
  starts.sort((a, b) => a.startMs - b.startMs || indexOf(a.video) - indexOf(b.video));
  const placed: PlacedTake[] = starts.map(({ video, startMs }, i) => {
    const lengthMs = takeLengthMs(video, mediaSecs);
    let endMs = Infinity;
    if (lengthMs !== null) endMs = startMs + lengthMs;
    else {
      const later = starts.slice(i + 1).find((o) => o.startMs > startMs);
      if (later) endMs = later.startMs;
    }
    return { video, index: indexOf(video), startMs, lengthMs, endMs };
  });
  let reachMs: number | null = null;
  for (const p of placed) {
    const reach = p.startMs + (p.lengthMs ?? 0);
    if (reachMs === null || reach > reachMs) reachMs = reach;
  }
  return { takes: sorted, lead, povId, placed, unplaced, reachMs };
}

export function positionAt(plan: TakePlan, tMs: number): PlayheadPosition {
  let best: PlacedTake | null = null;
  for (const p of plan.placed) if (p.startMs <= tMs && tMs < p.endMs && (!best || p.index > best.index)) best = p;
  if (best) return { kind: 'take', take: best, currentTimeSec: (tMs - best.startMs) / 1000 + windowStartSec(best.video) };
  if (plan.placed.length === 0) return { kind: 'unplaced' };
  let previous: PlacedTake | null = null;
  let next: PlacedTake | null = null;
  for (const p of plan.placed) {
    if (p.endMs <= tMs && (!previous || p.endMs > previous.endMs)) previous = p;
    if (p.startMs > tMs && (!next || p.startMs < next.startMs)) next = p;
  }
  return { kind: 'gap', previous, next };
}

export const isLivePlayable = (v: Video | null | undefined): boolean => !!v && v.state === 'uploading' && positive(v.playable_until_ms);
export const isPlayable = (v: Video | null | undefined): boolean =>
  !!v && (v.state === 'ready' || v.state === 'processing' || isLivePlayable(v));

export function chooseMediaTake(position: PlayheadPosition, plan: TakePlan): Video | null {
  if (position.kind === 'unplaced') return null;
  let next: PlacedTake | null;
  let previous: PlacedTake | null;
  if (position.kind === 'take') {
    if (isPlayable(position.take.video)) return position.take.video;
    const at = position.take.startMs;
    next = plan.placed.find((p) => p.startMs > at) ?? null;
    previous = [...plan.placed].reverse().find((p) => p.startMs < at) ?? null;
  } else {
    next = position.next;
    previous = position.previous;
  }
  for (const c of [next, previous]) if (c && isPlayable(c.video)) return c.video;
  return plan.placed.find((p) => isPlayable(p.video))?.video ?? null;
}

/** The offset that places a POV's lead take: the one in force on the stage, else the saved one. */
export function leadOffsetMs(takes: Video[], offsets: Offsets = {}): number {
  if (takes.length === 0) return 0;
  const lead = takes.find((v) => !v.take_of) ?? takes[0];
  const inForce = offsets[lead.id];
  if (typeof inForce === 'number' && Number.isFinite(inForce)) return inForce;
  return typeof lead.sync_offset_ms === 'number' && Number.isFinite(lead.sync_offset_ms) ? lead.sync_offset_ms : 0;
}

export interface TakeSegment {
  videoId: string;
  index: number;
  startSec: number;
  endSec: number;
  open: boolean;
}

export function takeSegments(plan: TakePlan, offsetMs: number, durationSec: number): TakeSegment[] {
  const out: TakeSegment[] = [];
  for (const p of plan.placed) {
    const start = Math.max(0, (offsetMs + p.startMs) / 1000);
    const end = Math.min(durationSec, Number.isFinite(p.endMs) ? (offsetMs + p.endMs) / 1000 : durationSec);
    if (end > start) out.push({ videoId: p.video.id, index: p.index, startSec: start, endSec: end, open: p.lengthMs === null });
  }
  return out;
}

export interface PovDescriptor {
  key: string;
  label: string;
  color: string;
  deathAt: number | null;
  state: VideoState;
  takes: Video[];
  unplacedTakes: number;
}

const STATE_RANK: Record<string, number> = { ready: 3, processing: 2, uploading: 1, failed: 0 };

export function describePovs(videos: Video[], members: MemberName[] = [], markers: Marker[] = []): PovDescriptor[] {
  return groupTakes(videos).map((g) => {
    const lead = g.lead ?? g.takes[0];
    const member = members.find((m) => m.user_id === lead?.uploader_id) ?? null;
    const label = member?.character_name?.trim() || member?.username || 'POV';
    const name = (member?.character_name ?? '').toLowerCase();
    const death = markers.find((m) => m.marker_type === 'death' && String(m.metadata?.target_name ?? '').toLowerCase() === name);
    let state: string = 'failed';
    for (const t of g.takes) {
      const r = STATE_RANK[String(t.state)];
      if (r !== undefined && r > STATE_RANK[state]) state = String(t.state);
    }
    return {
      key: g.id,
      label,
      color: memberColor(member?.character_name ?? null).color,
      deathAt: death ? death.timestamp_ms / 1000 : null,
      state,
      takes: g.takes,
      unplacedTakes: planTakes(g.takes).unplaced.length
    };
  });
}

export function videoByPov(videos: Video[]): Record<string, Video> {
  const out: Record<string, Video> = {};
  for (const g of groupTakes(videos)) out[g.id] = (g.lead ?? g.takes[0])!;
  return out;
}

/**
 * The POVs an aligned take can be compared with: the lead (else first take) of every other POV that has
 * a ready take, in POV order. The lead itself need not be ready: a later take may be.
 */
export function referenceCandidates(aligned: Video, videos: Video[]): Video[] {
  const own = takeRoot(aligned);
  return groupTakes(videos)
    .filter((g) => g.id !== own && g.takes.some((t) => t.state === 'ready'))
    .map((g) => (g.lead ?? g.takes[0])!);
}

export function defaultPovKey(videos: Video[]): string {
  const groups = groupTakes(videos);
  return (groups.find((g) => g.takes.some((t) => t.state === 'ready')) ?? groups[0])?.id ?? '';
}

export function reviewDuration(pull: Pull | null | undefined, videos: Video[], offsets: Offsets = {}, mediaSecs: MediaSecs = {}): number {
  if (pull && positive(pull.duration_ms)) return pull.duration_ms / 1000;
  let best = 0;
  for (const g of groupTakes(videos)) {
    const plan = planTakes(g.takes, mediaSecs);
    const offset = leadOffsetMs(g.takes, offsets);
    // Another day's recording would stretch the stage over the days between.
    if (plan.reachMs && !isAnotherDay(offset)) best = Math.max(best, (offset + plan.reachMs) / 1000);
  }
  return best > 0 ? best : 300;
}

export interface ActiveResolution {
  video: Video;
  offsetMs: number;
  currentTimeSec: number | null;
}

export function resolveActivePov(
  videos: Video[],
  o: { offsetMsByVideoId?: Offsets; mediaSecsByVideoId?: MediaSecs; playheadSeconds: number }
): ActiveResolution | null {
  if (videos.length === 0) return null;
  const offset = leadOffsetMs(videos, o.offsetMsByVideoId);
  const plan = planTakes(videos, o.mediaSecsByVideoId);
  const pos = positionAt(plan, o.playheadSeconds * 1000 - offset);
  if (pos.kind === 'take') return { video: pos.take.video, offsetMs: offset + pos.take.startMs, currentTimeSec: pos.currentTimeSec };
  return { video: plan.lead ?? plan.takes[0], offsetMs: offset, currentTimeSec: null };
}

/** What one player should load and show for shared time tMs. */
export interface PovResolution {
  offsetMs: number;
  plan: TakePlan;
  position: PlayheadPosition;
  media: Video | null;
  liveUrl: string | null;
  videoUrl: string | null;
  hasSource: boolean;
  holdsTake: boolean;
  hasLaterTake: boolean;
  mediaTimeSec: number | null;
}

export function resolvePov(
  takes: Video[],
  tMs: number,
  offsets: Offsets,
  mediaSecs: MediaSecs,
  resolveUrl: (v: Video) => string | null,
  liveBase: string
): PovResolution {
  const offsetMs = leadOffsetMs(takes, offsets);
  const plan = planTakes(takes, mediaSecs);
  const position = positionAt(plan, tMs - offsetMs);
  const media = chooseMediaTake(position, plan);
  const liveUrl = media && isLivePlayable(media) ? livePlaylistUrl(media, liveBase) : null;
  const videoUrl = media && !liveUrl ? resolveUrl(media) : null;
  const holdsTake = position.kind === 'take' && !!media && position.take.video.id === media.id;
  const mediaPlaced = media ? plan.placed.find((p) => p.video.id === media.id) : undefined;
  const hasLaterTake = !!mediaPlaced && plan.placed.some((p) => p.startMs > mediaPlaced.startMs);
  let mediaTimeSec: number | null = null;
  if (holdsTake && position.kind === 'take') mediaTimeSec = position.currentTimeSec;
  else if (position.kind === 'gap' && media && position.next?.video.id === media.id) mediaTimeSec = windowStartSec(media);
  return { offsetMs, plan, position, media, liveUrl, videoUrl, hasSource: !!(liveUrl || videoUrl), holdsTake, hasLaterTake, mediaTimeSec };
}

const ABSOLUTE = /^https?:\/\//i;

function joinBase(base: string, path: string): string {
  return base.replace(/\/+$/, '') + (path.startsWith('/') ? path : '/' + path);
}

export function playbackUrl(video: Video, base: string): string | null {
  const url = video.playback_url;
  if (typeof url === 'string' && url !== '') return ABSOLUTE.test(url) ? url : joinBase(base, url);
  if (typeof video.s3_key === 'string' && video.s3_key !== '') {
    return base.replace(/\/+$/, '') + '/storage/' + video.s3_key.replace(/^\/?storage\//, '');
  }
  return null;
}

export function livePlaylistUrl(video: Video, base: string): string | null {
  const url = video.live_playlist_url;
  if (typeof url !== 'string' || url === '') return null;
  return ABSOLUTE.test(url) ? url : joinBase(base, url);
}

/**
 * Local mode: which takes belong to a pull, and at which offset. A take assigned by hand belongs to
 * its pull; any other belongs when the pull's start lies inside its recording's window.
 */
export function placeLocalTakes(pull: Pull, videos: Video[]): { video: Video; offsetMs: number }[] {
  const start = Date.parse(String(pull.started_at || pull.created_at || ''));
  if (!Number.isFinite(start)) return [];
  const end = pullEndMs(pull, start);
  const out: { video: Video; offsetMs: number; i: number }[] = [];
  videos.forEach((v, i) => {
    const captured = Date.parse(String(v.captured_at ?? ''));
    let belongs: boolean;
    if (v.fight_assigned_by === 'manual') belongs = v.fight_id === pull.id;
    else if (!Number.isFinite(captured)) belongs = false;
    else belongs = recordingOverlapsPull(captured, v.duration_ms, start, end);
    if (!belongs) return;
    const offsetMs = v.sync_offset_manual === true ? Number(v.sync_offset_ms) || 0 : Number.isFinite(captured) ? captured - start : 0;
    out.push({ video: v, offsetMs, i });
  });
  return out.sort((a, b) => b.offsetMs - a.offsetMs || a.i - b.i).map(({ video, offsetMs }) => ({ video, offsetMs }));
}

// ---- warm pool -------------------------------------------------------------------------------------

export interface PoolSlot {
  povKey: string;
  touched: number;
  presented: boolean;
}
export interface WarmPool {
  slots: PoolSlot[];
  seq: number;
}
export const emptyPool = (): WarmPool => ({ slots: [], seq: 0 });

/** The pool size from the page's "?pool=" value: 3 by default, 1 to 8. */
export function poolSizeFrom(value: string | null | undefined): number {
  if (value === null || value === undefined) return 3;
  const m = /^\s*[+-]?\d+/.exec(value);
  if (!m) return 3;
  const n = parseInt(m[0], 10);
  if (n < 1) return 3;
  return Math.min(n, 8);
}

export function poolTouch(pool: WarmPool, key: string, presented = false): WarmPool {
  const seq = pool.seq + 1;
  return { seq, slots: pool.slots.map((s) => (s.povKey === key ? { povKey: key, touched: seq, presented: s.presented || presented } : s)) };
}

export function poolAdd(pool: WarmPool, key: string, size: number, spareKey: string | null, presented: boolean): WarmPool {
  if (pool.slots.some((s) => s.povKey === key)) return poolTouch(pool, key, presented);
  let slots = pool.slots;
  if (slots.length >= size) {
    let victim: PoolSlot | null = null;
    for (const s of slots) if (s.povKey !== spareKey && (!victim || s.touched < victim.touched)) victim = s;
    if (!victim) return pool;
    slots = slots.filter((s) => s !== victim);
  }
  return { seq: pool.seq + 1, slots: [...slots, { povKey: key, touched: pool.seq + 1, presented }] };
}

export const poolWarm = (pool: WarmPool, key: string, size: number, spareKey: string | null) => poolAdd(pool, key, size, spareKey, false);

export function poolPresent(pool: WarmPool, key: string, size: number, previousKey: string | null): WarmPool {
  let p = pool;
  if (previousKey && previousKey !== key && p.slots.some((s) => s.povKey === previousKey)) p = poolTouch(p, previousKey);
  return poolAdd(p, key, size, null, true);
}

export const poolDrop = (pool: WarmPool, key: string): WarmPool => ({ ...pool, slots: pool.slots.filter((s) => s.povKey !== key) });

export function poolPrune(pool: WarmPool, keys: string[], activeKey: string, size: number): WarmPool {
  const p = { ...pool, slots: pool.slots.filter((s) => keys.includes(s.povKey)) };
  if (activeKey && keys.includes(activeKey) && !p.slots.some((s) => s.povKey === activeKey)) return poolWarm(p, activeKey, size, null);
  return p;
}

// ---- texts -----------------------------------------------------------------------------------------

/** Whole minutes and two-digit seconds, floored; minutes are not split into hours. */
export function mmss(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '0:00';
  const s = Math.floor(seconds);
  const ss = String(s % 60).padStart(2, '0');
  // Past an hour in hours: "1:02:03", never "62:03".
  if (s >= 3600) return `${Math.floor(s / 3600)}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${ss}`;
  return `${Math.floor(s / 60)}:${ss}`;
}

/** "mm:ss.mmm" of a time in ms. */
export function mmssmmm(ms: number): string {
  const v = Math.max(0, Math.round(Number.isFinite(ms) ? ms : 0));
  const m = Math.floor(v / 60_000);
  const s = Math.floor((v % 60_000) / 1000);
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${String(v % 1000).padStart(3, '0')}`;
}

const DAY_MS = 86_400_000;

/** A POV whose lead take begins a day or more from the segment's zero was recorded on another day:
 * it is said so in words, and it stretches no clock. */
export const isAnotherDay = (offsetMs: number): boolean => Number.isFinite(offsetMs) && Math.abs(offsetMs) >= DAY_MS;

/** The day a take was recorded on, in the reader's own words ("1 Jun 2019"), or null without a time. */
export function recordedDayText(capturedAt: unknown): string | null {
  const ms = typeof capturedAt === 'string' && capturedAt !== '' ? Date.parse(capturedAt) : NaN;
  if (!Number.isFinite(ms)) return null;
  return new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

/** A POV chip's offset: the offset format, or for another day's recording the day it was made on. */
export function povOffsetText(offsetMs: number, lead: Video | null | undefined): string {
  const day = isAnotherDay(offsetMs) ? recordedDayText(lead?.captured_at) : null;
  return day ? `another day · ${day}` : offsetText(offsetMs);
}

/** "+1 250 ms", "−2 000 ms", "0 ms"; past a minute "+4:12.250", past an hour "+1:04:12.250"; a day
 * or more apart is a recording of another day, said in words ("another day · 3 days later"). */
export function offsetText(ms: number): string {
  const r = Math.round(ms);
  const sign = r < 0 ? '\u2212' : r > 0 ? '+' : '';
  const a = Math.abs(r);
  if (a >= DAY_MS) {
    const days = Math.floor(a / DAY_MS);
    const count = String(days).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
    return `another day · ${count} ${days === 1 ? 'day' : 'days'} ${r < 0 ? 'earlier' : 'later'}`;
  }
  if (a < 60_000) return sign + String(a).replace(/\B(?=(\d{3})+(?!\d))/g, ' ') + ' ms';
  const frac = `${String(Math.floor(a / 1000) % 60).padStart(2, '0')}.${String(a % 1000).padStart(3, '0')}`;
  const minutes = Math.floor(a / 60_000);
  return sign + (minutes >= 60 ? `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, '0')}:${frac}` : `${minutes}:${frac}`);
}

export function clampOffset(ms: number): number {
  return Math.max(-OFFSET_LIMIT_MS, Math.min(OFFSET_LIMIT_MS, Math.round(ms)));
}

export const STATE_WORDS: Record<string, string> = { uploading: 'uploading', processing: 'processing', ready: 'ready', failed: 'upload failed' };
export const stateWord = (s: string | null | undefined) => STATE_WORDS[String(s)] ?? String(s ?? '');

// ---- member colours --------------------------------------------------------------------------------

const JOBS: Record<string, [string, string]> = {
  WAR: ['tank', '#c44b4b'], PLD: ['tank', '#5a8fc7'], DRK: ['tank', '#8a64a3'], GNB: ['tank', '#9a7950'],
  WHM: ['heal', '#e3c66d'], SCH: ['heal', '#7e8acb'], AST: ['heal', '#b07ecf'], SGE: ['heal', '#7fc99a'],
  MNK: ['dps', '#d4a14b'], DRG: ['dps', '#5871c3'], NIN: ['dps', '#c54a4a'], SAM: ['dps', '#d97757'],
  RPR: ['dps', '#86628a'], VPR: ['dps', '#5fb09f'], BRD: ['dps', '#9a8d4d'], MCH: ['dps', '#7fbfd6'],
  DNC: ['dps', '#f0a3c8'], BLM: ['dps', '#9a7bd9'], SMN: ['dps', '#c47844'], RDM: ['dps', '#d4546a'],
  PCT: ['dps', '#cf78b5'], BLU: ['dps', '#5fa3d6']
};

export function memberColor(text: string | null | undefined): { role: string; color: string } {
  if (!text) return { role: 'unknown', color: '#777' };
  const job = JOBS[text.toUpperCase()];
  return job ? { role: job[0], color: job[1] } : { role: 'unknown', color: '#888' };
}

export function initials(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
  if (words.length === 0) return '··';
  return words.map((w) => String.fromCodePoint(w.codePointAt(0)!).toUpperCase()).join('');
}
