/**
 * The state every panel of the session review page shares, and the page's work: loading a session,
 * hydrating the chosen segment, the clocks, and the changes panels ask for. The service calls, the
 * clock and local mode are injected so the rules can be driven without a page.
 */
import { takeRoot } from '$lib/shared/placement';
import { createEndpoints, type EndpointCatalogue } from '$lib/shared/api/endpoints';
import type { ApiClient } from '$lib/shared/api/client';
import type {
  ActImport, Encounter, FightImportLink, Marker, MarkerPayload, MechanicEvent, PositionSample, Pull, ReviewTab, Session, SessionDetail, Video
} from '../types';
import type { DocumentListItem } from '$lib/shared/api/records';
import type { GroupDetail } from '$lib/shared/group-records';
import { defaultPovKey, placeLocalTakes, reviewDuration, resolveActivePov, type ActiveResolution } from '../stage/takes';
import type { CommitPreview } from '../cut-status';
import { segmentDraft } from '../segments/rules';
import { messageOf } from './dialog-state.svelte';
import { CommitDialogState } from './commit-dialog.svelte';
import { AddSegmentSheetState } from './add-segment-sheet.svelte';
import { CompareDialogState } from './compare-dialog.svelte';

export const SESSION_MUTATED_EVENT = 'lorvek:session-mutated';
export const LOAD_FAILED_TEXT = 'Failed to load session';
export const LOG_SWITCH_FAILED_TEXT = 'Could not switch log.';
export const INTERVAL_MS = 250;
export const UPLOAD_POLL_MS = 5_000;
export const COUNTDOWN_MS = 30_000;

export interface ReviewDeps {
  /** The service client; the page asks through the typed calls over it. */
  client: ApiClient;
  localMode: () => boolean;
  now?: () => number;
  setInterval?: (fn: () => void, ms: number) => unknown;
  /** A playable address for a take (for the export source). */
  resolveVideoUrl?: (v: Video) => string | null;
  clearInterval?: (id: unknown) => void;
}

export interface LoadOptions {
  pullId?: string | null;
  povId?: string | null;
  keepSelection?: boolean;
}


export class SessionReview {
  readonly #d: Required<ReviewDeps>;
  readonly #api: EndpointCatalogue;
  sessionId = $state('');
  detail = $state<SessionDetail | null>(null);
  group = $state<GroupDetail | null>(null);
  pulls = $state<Pull[]>([]);
  pull = $state<Pull | null>(null);
  encounter = $state<Encounter | null>(null);
  sessionVideos = $state<Video[]>([]);
  videos = $state<Video[]>([]);
  offsetMsByVideoId = $state<Record<string, number>>({});
  mediaSecsByVideoId = $state<Record<string, number>>({});
  // Replaced whole, never changed in place: a pull's thousands of markers are not made reactive one
  // by one (each read through a proxy of its own cost the own window hundreds of ms a load).
  markers = $state.raw<Marker[]>([]);
  positions = $state<PositionSample[]>([]);
  mechanicEvents = $state<MechanicEvent[]>([]);
  actImports = $state<ActImport[]>([]);
  fightImports = $state<FightImportLink[]>([]);
  documents = $state<DocumentListItem[]>([]);
  playhead = $state(0);
  playing = $state(false);
  activePovKey = $state('');
  tab = $state<ReviewTab>('video');
  stageDriving = $state(false);
  commentFocusSignal = $state(0);
  commitPreview = $state<CommitPreview | null>(null);
  nowMs = $state(0);
  readonly commitDialog = new CommitDialogState();
  readonly addSegmentSheet = new AddSegmentSheetState();
  readonly compareDialog = new CompareDialogState();
  pendingPovId = $state<string | null>(null);
  groupSessions = $state<Session[] | null>(null);
  loading = $state(true);
  loadError = $state<string | null>(null);
  logBusy = $state(false);
  logError = $state<string | null>(null);
  /** Counts hydrations so a late reply for a segment no longer selected is dropped. */
  #hydration = 0;
  #interval: unknown = null;
  #poll: unknown = null;
  #countdown: unknown = null;

  constructor(deps: ReviewDeps) {
    this.#d = {
      now: () => Date.now(),
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
      resolveVideoUrl: () => null,
      ...deps
    };
    this.#api = createEndpoints(deps.client);
    this.nowMs = this.#d.now();
  }

  get duration(): number {
    return reviewDuration(this.pull, this.videos, this.offsetMsByVideoId, this.mediaSecsByVideoId);
  }

  get activeResolution(): ActiveResolution | null {
    return resolveActivePov(
      this.videos.filter((v) => takeRoot(v) === this.activePovKey),
      { offsetMsByVideoId: this.offsetMsByVideoId, mediaSecsByVideoId: this.mediaSecsByVideoId, playheadSeconds: this.playhead }
    );
  }

  /** What "Export clip" cuts from: the active POV's take at the playhead, when it is ready. */
  get exportSource(): string | null {
    const v = this.activeResolution?.video;
    if (!v || v.state !== 'ready') return null;
    return typeof v.s3_key === 'string' && v.s3_key.startsWith('local:') ? v.s3_key.slice('local:'.length) : this.#d.resolveVideoUrl(v);
  }

  /** Takes (local mode) or POVs per segment, for the segment lists. */
  get povCountBySegment(): Record<string, number> {
    const out: Record<string, number> = {};
    if (this.#d.localMode()) {
      for (const p of this.pulls) out[p.id] = placeLocalTakes(p, this.sessionVideos).length;
      return out;
    }
    const keys: Record<string, Set<string>> = {};
    this.sessionVideos.forEach((v, i) => {
      if (!v.fight_id) return;
      (keys[v.fight_id] ??= new Set()).add(v.take_of || v.id || `row-${i}`);
    });
    for (const [k, set] of Object.entries(keys)) out[k] = set.size;
    return out;
  }

  /** Streamed takes, recordings linked from this machine, or windowed segments can be edited as lanes. */
  get editorAvailable(): boolean {
    return (
      this.sessionVideos.some((v) => v.origin === 'stream' || (typeof v.s3_key === 'string' && v.s3_key.startsWith('local:'))) ||
      this.detail?.session.pulls_windowed === true
    );
  }

  get canManage(): boolean {
    const role = this.group?.group.role;
    return role === 'owner' || role === 'manager';
  }
  get canManageSession(): boolean {
    return this.group?.group.entitlements?.can_manage_sessions === true;
  }
  get canCallSegments(): boolean {
    const v = this.group?.group.entitlements?.can_call_segments;
    if (typeof v === 'boolean') return v;
    return ['owner', 'manager', 'caller'].includes(String(this.group?.group.role));
  }

  /** Loads the session; `first` when the route changed to it (query keys apply only then). */
  async load(sid: string, opts: LoadOptions = {}, first = false): Promise<void> {
    const c = this.#api;
    this.loading = true;
    this.loadError = null;
    const firstLoad = first || !this.detail || this.detail.session.id !== sid;
    this.sessionId = sid;
    try {
      const [detail, pulls] = await Promise.all([
        c.sessionsApi.detail(sid),
        c.pullsApi.list(sid),
        this.#loadImports(sid),
        c.documentsApi.forSession(sid).then(
          (d) => (this.documents = d),
          () => (this.documents = [])
        )
      ]);
      this.detail = detail;
      this.pulls = pulls;
      const s = detail.session;
      if (s.pulls_windowed || s.pulls_commit_mode || s.cut_state) {
        this.commitPreview = await c.pullsApi.commitPreview(sid).catch(() => null);
      } else this.commitPreview = null;

      let wanted = opts.pullId ?? null;
      if (firstLoad && opts.povId) {
        this.pendingPovId = opts.povId;
        if (!wanted) {
          const all = await c.videosApi.list(sid).catch((): Video[] => []);
          wanted = all.find((v) => v.id === opts.povId)?.fight_id ?? null;
        }
      }
      const before = this.pull;
      const chosen =
        (wanted ? this.pulls.find((p) => p.id === wanted) : undefined) ??
        (opts.keepSelection && before ? this.pulls.find((p) => p.id === before.id) : undefined) ??
        this.pulls[this.pulls.length - 1] ??
        null;
      // Another pull's markers are not drawn on this one while its own load.
      if (chosen?.id !== before?.id) this.markers = [];
      this.pull = chosen;

      if (detail.group_id) {
        this.group = await c.groupsApi.detail(detail.group_id);
        const ent = this.group.group.entitlements?.can_manage_sessions;
        const mayManage = typeof ent === 'boolean' ? ent : this.canManage;
        this.groupSessions = mayManage ? await c.sessionsApi.list(detail.group_id).catch(() => null) : null;
      } else {
        this.group = null;
        this.groupSessions = null;
      }
    } catch (e) {
      this.loadError = messageOf(e, LOAD_FAILED_TEXT);
    } finally {
      this.loading = false;
    }
    this.syncTimers();
    if (this.pull) await this.hydrate(this.pull);
    else this.#clearSegment();
  }

  async #loadImports(sid: string): Promise<void> {
    const c = this.#api;
    try {
      const [imports, links] = await Promise.all([c.actImportsApi.list(sid), c.actImportsApi.fightImports(sid)]);
      this.actImports = imports;
      this.fightImports = links;
    } catch {
      this.actImports = [];
      this.fightImports = [];
    }
  }

  #clearSegment(): void {
    this.videos = [];
    this.sessionVideos = [];
    this.markers = [];
    this.offsetMsByVideoId = {};
    this.activePovKey = '';
    this.encounter = null;
    this.playhead = 0;
    this.playing = false;
  }

  /** Reload after something changed the session, keeping (or choosing) the segment. */
  async reload(pullId?: string | null): Promise<void> {
    await this.load(this.sessionId, { pullId: pullId ?? this.pull?.id ?? null, keepSelection: false });
    this.tab = 'video';
  }

  async hydrate(pull: Pull): Promise<void> {
    const c = this.#api;
    const sid = this.sessionId;
    const run = ++this.#hydration;
    const current = () => run === this.#hydration;
    this.playhead = 0;
    this.playing = false;
    this.mediaSecsByVideoId = {};
    const videos = c.videosApi.list(sid, { includeWindows: true }).then(
      (rows) => {
        if (!current()) return;
        this.#applyVideos(pull, rows, false);
      },
      () => {
        if (!current()) return;
        this.videos = [];
        this.sessionVideos = [];
        this.offsetMsByVideoId = {};
        this.activePovKey = '';
      }
    );
    const markers = c.markersApi.list(sid).then(
      (rows) => current() && (this.markers = rows.filter((m) => m.fight_id === pull.id).sort((a, b) => a.timestamp_ms - b.timestamp_ms)),
      () => current() && (this.markers = [])
    );
    const positions = c.pullsApi.positions(sid, pull.id).then(
      (rows) => current() && (this.positions = rows),
      () => current() && (this.positions = [])
    );
    const events = c.pullsApi.mechanicEvents(sid, pull.id).then(
      (rows) => current() && (this.mechanicEvents = rows),
      () => current() && (this.mechanicEvents = [])
    );
    const encounter = pull.encounter_key
      ? c.encountersApi.get(pull.encounter_key).then(
          (r) => current() && (this.encounter = r?.encounter ?? null),
          () => current() && (this.encounter = null)
        )
      : Promise.resolve((this.encounter = null));
    try {
      await Promise.all([videos, markers, positions, events, encounter]);
    } catch (e) {
      console.warn('Failed to hydrate pull extras', e);
    }
    this.syncTimers();
  }

  /** The session's POVs placed on `pull`. A refresh keeps the offsets already in force (a draft
   * being aligned) and the POV shown while it is still there; a hydration starts afresh. */
  #applyVideos(pull: Pull, rows: Video[], refresh: boolean): void {
    const all = rows.filter((v) => v.split !== true);
    this.sessionVideos = all;
    let offsets: Record<string, number>;
    if (this.#d.localMode()) {
      const placed = placeLocalTakes(pull, all);
      this.videos = placed.map((p) => ({ ...p.video, sync_offset_ms: p.offsetMs }));
      offsets = Object.fromEntries(placed.map((p) => [p.video.id, p.offsetMs]));
    } else {
      this.videos = all.filter((v) => !v.fight_id || v.fight_id === pull.id);
      offsets = Object.fromEntries(this.videos.map((v) => [v.id, Number(v.sync_offset_ms) || 0]));
    }
    if (refresh) {
      const before = this.offsetMsByVideoId;
      for (const id of Object.keys(offsets)) if (Object.hasOwn(before, id)) offsets[id] = before[id];
    }
    this.offsetMsByVideoId = offsets;
    const pending = this.pendingPovId ? this.videos.find((v) => v.id === this.pendingPovId) : undefined;
    const kept = refresh && this.videos.some((v) => takeRoot(v) === this.activePovKey);
    if (pending) this.activePovKey = takeRoot(pending);
    else if (!kept) this.activePovKey = defaultPovKey(this.videos);
    this.pendingPovId = null;
  }

  /** Fresh rows for the stage (an upload finished, a link went stale, a POV landed from the bar),
   * read without moving the playhead or stopping playback. */
  async refreshVideos(): Promise<void> {
    const pull = this.pull;
    const run = this.#hydration;
    if (pull) {
      try {
        const rows = await this.#api.videosApi.list(this.sessionId, { includeWindows: true });
        // A segment opened or reloaded meanwhile has read them itself.
        if (run === this.#hydration && this.pull === pull) this.#applyVideos(pull, rows, true);
      } catch {
        // The next poll tries again.
      }
    }
    this.syncTimers();
  }

  select(pull: Pull): void {
    if (pull.id !== this.pull?.id) this.markers = [];
    this.pull = pull;
    this.tab = 'video';
    void this.hydrate(pull);
  }

  seek(seconds: number): void {
    this.playhead = seconds;
    this.tab = 'video';
  }

  /** Starts or stops the interval clock and the upload poll to match the state. */
  syncTimers(): void {
    const d = this.#d;
    const wantInterval = this.playing && !this.stageDriving;
    if (wantInterval && this.#interval === null) {
      this.#interval = d.setInterval(() => {
        const end = this.duration;
        this.playhead = Math.min(end, this.playhead + INTERVAL_MS / 1000);
        if (this.playhead >= end) {
          this.playing = false;
          this.syncTimers();
        }
      }, INTERVAL_MS);
    } else if (!wantInterval && this.#interval !== null) {
      d.clearInterval(this.#interval);
      this.#interval = null;
    }
    // The callout's texts change by the minute; a tick every 30 s keeps them within one.
    const st = this.commitPreview?.state;
    const wantCountdown = !!(st && (st.auto_commit_at || st.cut_state));
    if (wantCountdown && this.#countdown === null) this.#countdown = d.setInterval(() => (this.nowMs = d.now()), COUNTDOWN_MS);
    else if (!wantCountdown && this.#countdown !== null) {
      d.clearInterval(this.#countdown);
      this.#countdown = null;
    }
    const wantPoll = this.videos.some((v) => v.state === 'uploading');
    if (wantPoll && this.#poll === null) this.#poll = d.setInterval(() => void this.refreshVideos(), UPLOAD_POLL_MS);
    else if (!wantPoll && this.#poll !== null) {
      d.clearInterval(this.#poll);
      this.#poll = null;
    }
  }

  setPlaying(flag: boolean): void {
    this.playing = flag;
    this.syncTimers();
  }
  setDriving(flag: boolean): void {
    this.stageDriving = flag;
    this.syncTimers();
  }

  async saveOffset(videoId: string, ms: number): Promise<void> {
    const r = await this.#api.videosApi.setSyncOffset(this.sessionId, videoId, ms);
    const key = takeRoot(r);
    this.videos = this.videos.map((v) => {
      if (v.id === r.id) return { ...v, ...r, playback_url: r.playback_url ?? v.playback_url };
      if (takeRoot(v) === key) return { ...v, sync_offset_ms: r.sync_offset_ms, sync_aligned: r.sync_aligned };
      return v;
    });
    this.offsetMsByVideoId = { ...this.offsetMsByVideoId, [videoId]: Number(r.sync_offset_ms) || 0 };
  }

  setOffsetMs(videoId: string, ms: number): void {
    this.offsetMsByVideoId = { ...this.offsetMsByVideoId, [videoId]: ms };
  }

  setMediaDuration(videoId: string, seconds: number): void {
    if (this.mediaSecsByVideoId[videoId] === seconds) return;
    this.mediaSecsByVideoId = { ...this.mediaSecsByVideoId, [videoId]: seconds };
  }

  async createMarker(payload: MarkerPayload): Promise<void> {
    const m = await this.#api.markersApi.create(this.sessionId, payload);
    this.markers = [...this.markers, m].sort((a, b) => a.timestamp_ms - b.timestamp_ms);
  }

  async deleteMarker(marker: Marker): Promise<void> {
    await this.#api.markersApi.remove(this.sessionId, marker.id);
    this.markers = this.markers.filter((m) => m.id !== marker.id);
  }

  pullUpdated(pull: Pull): void {
    this.pulls = this.pulls.map((p) => (p.id === pull.id ? pull : p));
    if (this.pull?.id === pull.id) this.pull = pull;
  }

  pullDeleted(pullId: string): void {
    this.pulls = this.pulls.filter((p) => p.id !== pullId);
    if (this.pull?.id === pullId) {
      this.pull = this.pulls[this.pulls.length - 1] ?? null;
      if (this.pull) void this.hydrate(this.pull);
      else this.#clearSegment();
    }
  }

  async pickLog(importId: string, scope: 'night' | 'pull'): Promise<void> {
    const pull = this.pull;
    if (!pull || this.logBusy) return;
    const c = this.#api;
    this.logBusy = true;
    this.logError = null;
    try {
      let updated: Pull;
      if (scope === 'night') {
        const s = await c.sessionsApi.update(this.sessionId, { primary_act_import_id: importId });
        if (this.detail) this.detail = { ...this.detail, session: s };
        updated = await c.pullsApi.update(this.sessionId, pull.id, { primary_act_import_id: null });
      } else {
        updated = await c.pullsApi.update(this.sessionId, pull.id, { primary_act_import_id: importId });
      }
      this.pullUpdated(updated);
      await Promise.all([this.#loadImports(this.sessionId), this.hydrate(updated)]);
    } catch (e) {
      this.logError = messageOf(e, LOG_SWITCH_FAILED_TEXT);
    } finally {
      this.logBusy = false;
    }
  }

  async setEnded(ended: boolean): Promise<void> {
    const s = this.detail?.session;
    if (!s) return;
    const body = { ended_at: ended ? (s.ended_at ?? new Date(this.#d.now()).toISOString()) : null };
    const r = await this.#api.sessionsApi.update(this.sessionId, body);
    if (this.detail) this.detail = { ...this.detail, session: r };
  }

  /** Opens the add-segment sheet, drafted from the playhead over the POV on screen. */
  openAddSegment(): void {
    const res = this.activeResolution;
    this.addSegmentSheet.showDraft(segmentDraft(this.pull, res?.video ?? null, res?.offsetMs ?? 0, this.playhead, this.#d.now()));
  }

  async addSegment(payload: Record<string, unknown>, segmentNoun: string): Promise<void> {
    let created: Pull | undefined;
    const added = await this.addSegmentSheet.submit(async () => {
      created = await this.#api.pullsApi.create(this.sessionId, payload);
    }, segmentNoun);
    if (!added) return;
    // The load hydrates the new segment, also when none was open before.
    await this.load(this.sessionId, { pullId: created?.id ?? null, keepSelection: false });
  }

  openCommit(): void {
    if (this.commitPreview) this.commitDialog.show();
  }

  /** The commit dialog confirmed: the reply is the new preview, then the session reloads. */
  async commit(keepWhole: boolean): Promise<void> {
    const committed = await this.commitDialog.confirm(async () => {
      this.commitPreview = await this.#api.pullsApi.commit(this.sessionId, keepWhole);
    });
    if (committed) await this.reload(this.pull?.id ?? null);
  }

  /** The window event sent after a POV was uploaded or linked. */
  onSessionMutated(detail: unknown): void {
    const d = (detail ?? {}) as { sessionId?: unknown; pullId?: unknown };
    if (d.sessionId !== this.sessionId || !this.sessionId) return;
    void this.reload(typeof d.pullId === 'string' && d.pullId !== '' ? d.pullId : null);
  }

  dispose(): void {
    this.#hydration++;
    if (this.#interval !== null) this.#d.clearInterval(this.#interval);
    if (this.#poll !== null) this.#d.clearInterval(this.#poll);
    if (this.#countdown !== null) this.#d.clearInterval(this.#countdown);
    this.#interval = this.#poll = this.#countdown = null;
  }
}
