/**
 * The review stage's players: which POVs keep a warm player (the pool), which one is presented, the
 * switch from one POV to another, and keeping every player on the shared playhead. The stage
 * component renders a `<video>` per entry and hands its events here.
 */
import { untrack } from 'svelte';
import type { Video } from '../types';
import { LiveStreams } from './live-streams';
import { drivesClock, followRate, seekPlayer, timelineAt } from './player-sync';
import { LOAD_ERROR_TEXT, playFailureText } from './stage-texts';
import {
  emptyPool,
  poolDrop,
  poolPresent,
  poolPrune,
  poolWarm,
  resolvePov,
  type PovDescriptor,
  type PovResolution,
  type WarmPool
} from './takes';

const SWITCH_TIMEOUT_MS = 1_200;
const HOVER_MS = 120;
const STALE_REPORT_MS = 10_000;

/** What the stage is given; read each time, so a getter per field keeps it current. */
export interface StageInputs {
  readonly povs: PovDescriptor[];
  readonly activePovKey: string;
  readonly offsetMsByVideoId: Record<string, number>;
  readonly mediaSecsByVideoId: Record<string, number>;
  readonly playhead: number;
  readonly duration: number;
  readonly playing: boolean;
  readonly resolveVideoUrl: (v: Video) => string | null;
  readonly liveBase: string;
  readonly warmPovKey: string | null;
  readonly poolKey: string;
  readonly poolSize: number;
  setPlayhead(s: number): void;
  setPlaying(f: boolean): void;
  onMediaDuration(videoId: string, seconds: number): void;
  onStaleLink(videoId: string): void;
  onDrivingChange(flag: boolean): void;
}

export interface StageEntry {
  key: string;
  role: 'presenting' | 'standby';
  rolling: boolean;
  res: PovResolution;
}

export class StagePlayback {
  readonly #in: StageInputs;
  pool = $state<WarmPool>(emptyPool());
  presentingKey = $state('');
  pendingKey = $state<string | null>(null);
  error = $state<string | null>(null);
  /** A Play was pressed (or the playing player ran dry) and its picture has not moved on since. */
  starting = $state(false);
  /** Which player `starting` waits on, and the media time it must pass. */
  #startFrom: { key: string; time: number } | null = null;
  /** Where the presenting player's file ends for it, while the playhead asks for a later moment. */
  beyondEnd = $state<number | null>(null);
  /** Where each standby that is not rolling was left, on the shared timeline (ms). */
  #parked = $state<Record<string, number>>({});
  /** Bumped on every player event that changes what the stage must do. */
  #tick = $state(0);
  readonly #players = new Map<string, HTMLVideoElement>();
  readonly #hoverTimers = new Map<string, ReturnType<typeof setTimeout>>();
  readonly #staleAt = new Map<string, number>();
  readonly #live = new LiveStreams();
  #switchTimer: ReturnType<typeof setTimeout> | null = null;
  #lastPoolKey: string | null = null;
  #driving = false;
  #lastHasSource: boolean | null = null;
  /** The playhead and play state the players were last brought to, and when (performance.now()). */
  #clockMark = { playhead: Number.NaN, playing: false, at: 0 };

  // Derived with `.by`: the inputs are only set in the constructor, which runs after the field initialisers.
  readonly byKey = $derived.by(() => Object.fromEntries(this.#in.povs.map((p) => [p.key, p])));
  readonly #keys = $derived.by(() => this.#in.povs.map((p) => p.key));

  readonly entries = $derived.by<StageEntry[]>(() => {
    const out: StageEntry[] = [];
    for (const slot of this.pool.slots) {
      if (!this.byKey[slot.povKey]) continue;
      const role = slot.povKey === this.presentingKey ? 'presenting' : 'standby';
      const rolling = role === 'standby' && slot.presented;
      const tMs = role === 'presenting' || rolling ? this.#in.playhead * 1000 : (this.#parked[slot.povKey] ?? this.#in.playhead * 1000);
      const res = this.resolveAt(slot.povKey, tMs);
      if (res) out.push({ key: slot.povKey, role, rolling, res });
    }
    return out;
  });
  readonly presenting = $derived(this.entries.find((e) => e.role === 'presenting') ?? null);
  readonly shownKey = $derived.by(() => (this.presentingKey && this.byKey[this.presentingKey] ? this.presentingKey : (this.#in.povs[0]?.key ?? '')));
  readonly shown = $derived(this.byKey[this.shownKey] ?? null);
  readonly shownRes = $derived.by(() => (this.shownKey ? this.resolveAt(this.shownKey, this.#in.playhead * 1000) : null));
  readonly showsVideo = $derived(!!(this.shownKey === this.presentingKey && this.presenting?.res.holdsTake && this.presenting.res.hasSource));

  /** Sets up the stage's effects; construct it while the stage component initialises. */
  constructor(inputs: StageInputs) {
    this.#in = inputs;

    // A new segment starts from an empty pool.
    $effect(() => {
      const key = inputs.poolKey;
      untrack(() => {
        if (key === this.#lastPoolKey) return;
        this.#lastPoolKey = key;
        this.pool = emptyPool();
        this.#parked = {};
        this.#clearPending();
        this.presentingKey = inputs.activePovKey;
      });
    });

    // Keep the pool to the current POVs.
    $effect(() => {
      const current = this.#keys;
      untrack(() => {
        this.pool = poolPrune(this.pool, current, this.presentingKey || inputs.activePovKey, inputs.poolSize);
        if (this.presentingKey && !current.includes(this.presentingKey)) this.presentingKey = '';
      });
    });

    // Loading is told of the player that was pressed, and only while the stage plays on.
    $effect(() => {
      const key = this.presentingKey;
      const playing = inputs.playing;
      untrack(() => {
        if (this.#startFrom && (this.#startFrom.key !== key || !playing)) this.#stopLoading();
      });
    });

    $effect(() => {
      const target = inputs.activePovKey;
      void this.#keys;
      untrack(() => this.#switchTo(target));
    });

    $effect(() => {
      const key = inputs.warmPovKey;
      untrack(() => {
        if (key && key !== this.presentingKey && this.byKey[key]) this.warm(key);
      });
    });

    // Bring every player in line with what it should show.
    $effect(() => {
      void this.#tick;
      const list = this.entries;
      const isPlaying = inputs.playing;
      const pendingNow = this.pendingKey;
      untrack(() => this.#syncPlayers(list, isPlaying, pendingNow));
    });

    // The error belongs to what the presenting POV shows; it goes when that changes.
    $effect(() => {
      const has = this.presenting?.res.hasSource ?? false;
      untrack(() => {
        if (this.#lastHasSource !== null && has !== this.#lastHasSource) this.error = null;
        this.#lastHasSource = has;
      });
    });
  }

  resolveAt(key: string, tMs: number): PovResolution | null {
    const pov = this.byKey[key];
    const i = this.#in;
    return pov ? resolvePov(pov.takes, tMs, i.offsetMsByVideoId, i.mediaSecsByVideoId, i.resolveVideoUrl, i.liveBase) : null;
  }

  /** Whether the POV keeps a warm player. */
  pooled(key: string): boolean {
    return this.pool.slots.some((s) => s.povKey === key);
  }

  /** A player event changed what the stage must do. */
  changed(): void {
    this.#tick++;
  }

  #clearPending(): void {
    if (this.#switchTimer) clearTimeout(this.#switchTimer);
    this.#switchTimer = null;
    this.pendingKey = null;
  }

  #switchTo(wanted: string): void {
    const { povs, playhead, poolSize } = this.#in;
    // A key that names no POV (an arena actor without one) shows the first POV.
    const target = this.byKey[wanted] ? wanted : (povs[0]?.key ?? '');
    if (!target || target === this.pendingKey) return;
    // Back to the POV still on screen before the pending one loaded: that switch is off.
    if (target === this.presentingKey) return this.#clearPending();
    this.#clearPending();
    const previous = this.presentingKey;
    if (previous) this.#parked = { ...this.#parked, [previous]: playhead * 1000 };
    const wasPooled = this.pooled(target);
    this.pool = poolPresent(this.pool, target, poolSize, previous || null);
    const res = this.resolveAt(target, playhead * 1000);
    const el = this.#players.get(target);
    if (!previous || !this.byKey[previous] || !res?.hasSource || (wasPooled && el && el.readyState >= 1)) {
      this.presentingKey = target;
      return;
    }
    // The old POV stays on screen until the new one can show a frame.
    this.pendingKey = target;
    this.#switchTimer = setTimeout(() => this.#finishPending(target), SWITCH_TIMEOUT_MS);
  }

  #finishPending(key: string): void {
    if (this.pendingKey !== key) return;
    this.#clearPending();
    this.presentingKey = key;
  }

  /** Gives the POV a warm player, parked at the playhead. */
  warm(key: string): void {
    if (!this.pooled(key)) this.#parked = { ...this.#parked, [key]: this.#in.playhead * 1000 };
    this.pool = poolWarm(this.pool, key, this.#in.poolSize, this.presentingKey || null);
  }

  /** A POV's chip is pointed at or focused: after a short hover its player is warmed. */
  hoverStart(key: string): void {
    if (key === this.presentingKey || this.#hoverTimers.has(key)) return;
    this.#hoverTimers.set(
      key,
      setTimeout(() => {
        this.#hoverTimers.delete(key);
        this.warm(key);
      }, HOVER_MS)
    );
  }

  hoverEnd(key: string): void {
    const t = this.#hoverTimers.get(key);
    if (t) clearTimeout(t);
    this.#hoverTimers.delete(key);
  }

  /** A POV's chip is pressed: its player warms before the click selects it. */
  press(key: string): void {
    this.hoverEnd(key);
    if (key !== this.presentingKey) this.warm(key);
  }

  /** The action of each POV's `<video>`. */
  register = (el: HTMLVideoElement, key: string) => {
    this.#players.set(key, el);
    el.muted = true;
    this.#tick++;
    return {
      destroy: () => {
        if (this.#players.get(key) === el) this.#players.delete(key);
        this.#live.release(key, el);
        el.removeAttribute('src');
        el.load();
      }
    };
  };

  ready(entry: StageEntry, el: HTMLVideoElement): void {
    const media = entry.res.media;
    if (media && Number.isFinite(el.duration) && el.duration > 0) this.#in.onMediaDuration(media.id, el.duration);
    if (entry.key === this.presentingKey || entry.key === this.pendingKey) this.error = null;
    this.#tick++;
  }

  playerError(entry: StageEntry): void {
    const media = entry.res.media;
    if (media) {
      const now = Date.now();
      if (now - (this.#staleAt.get(media.id) ?? -Infinity) >= STALE_REPORT_MS) {
        this.#staleAt.set(media.id, now);
        this.#in.onStaleLink(media.id);
      }
    }
    if (entry.key === this.presentingKey) {
      this.error = LOAD_ERROR_TEXT;
      this.#in.setPlaying(false);
    } else if (entry.key === this.pendingKey) {
      this.error = LOAD_ERROR_TEXT;
      this.#finishPending(entry.key);
    } else this.pool = poolDrop(this.pool, entry.key);
  }

  /** The presenting player's time moves the shared playhead while it plays. */
  timeUpdate(entry: StageEntry, el: HTMLVideoElement): void {
    const from = this.#startFrom;
    if (from && (from.key !== this.presentingKey || (from.key === entry.key && !el.paused && el.currentTime > from.time + 0.1)))
      this.#stopLoading();
    const { playing, duration, playhead } = this.#in;
    if (entry.key !== this.presentingKey || !playing || !entry.res.holdsTake || entry.res.position.kind !== 'take') return;
    if (el.seeking || el.readyState < 2) return;
    const want = entry.res.mediaTimeSec;
    if (want === null) return;
    const stood = (performance.now() - this.#clockMark.at) / 1000;
    if (!drivesClock(el.currentTime - want, stood, el.playbackRate)) return;
    const next = Math.min(duration, timelineAt(entry.res, el.currentTime) ?? 0);
    if (Math.abs(next - playhead) > 0.05) this.#in.setPlayhead(next);
  }

  ended(entry: StageEntry): void {
    if (entry.key === this.presentingKey) this.#stopLoading();
    if (entry.key === this.presentingKey && !entry.res.hasLaterTake) this.#in.setPlaying(false);
  }

  /** The playing player ran out of data: the stage says it is loading until its picture moves again. */
  waiting(entry: StageEntry, el: HTMLVideoElement): void {
    if (entry.key !== this.presentingKey || !this.#in.playing || el.paused) return;
    this.#startLoading(entry.key, el.currentTime);
  }

  #startLoading(key: string, time: number): void {
    this.#startFrom = { key, time };
    this.starting = true;
  }

  #stopLoading(): void {
    this.#startFrom = null;
    this.starting = false;
  }

  /** The playhead the presenting player shows, when it holds a take. */
  #presentingPlayhead(): number | null {
    const e = this.presenting;
    const el = e ? this.#players.get(e.key) : undefined;
    if (!e || !el || el.readyState < 2) return null;
    return timelineAt(e.res, el.currentTime);
  }

  #syncPlayers(list: StageEntry[], isPlaying: boolean, pendingNow: string | null): void {
    const mark = this.#clockMark;
    if (mark.playhead !== this.#in.playhead || mark.playing !== isPlaying)
      this.#clockMark = { playhead: this.#in.playhead, playing: isPlaying, at: performance.now() };
    const live$ = this.#presentingPlayhead();
    const liveMs = isPlaying && live$ !== null ? live$ * 1000 : null;
    const liveKeys = new Set<string>();
    let presentingBeyond: number | null = null;
    for (const e of list) {
      const el = this.#players.get(e.key);
      if (!el) continue;
      const { res } = e;
      if (res.liveUrl) {
        liveKeys.add(e.key);
        this.#live.follow(e.key, res.liveUrl, el, (message) => {
          if (e.key === this.presentingKey) {
            this.error = message;
            this.#in.setPlaying(false);
          }
        });
      } else if (res.videoUrl && el.getAttribute('src') !== res.videoUrl) {
        el.src = res.videoUrl;
      } else if (!res.videoUrl && !res.liveUrl && el.getAttribute('src')) {
        el.removeAttribute('src');
        el.load();
      }
      el.muted = !(e.role === 'presenting' && res.holdsTake);
      // Past the end of its file a player does not play (playing an ended file starts it over).
      const beyond = seekPlayer(el, res, isPlaying);
      if (beyond !== null && e.role === 'presenting' && res.holdsTake) presentingBeyond = beyond;
      const shouldPlay = isPlaying && beyond === null && res.holdsTake && res.hasSource && (e.role === 'presenting' || e.rolling);
      // A rolling standby follows the presenting player itself (the shared playhead trails it by a
      // time update): small drift is taken up by a slightly faster or slower rate, not by a seek.
      let rate = 1;
      if (shouldPlay && e.rolling && liveMs !== null && el.readyState >= 2 && !el.seeking) {
        const target = this.resolveAt(e.key, liveMs)?.mediaTimeSec ?? null;
        rate = followRate(target === null ? 0 : el.currentTime - target);
      }
      if (el.playbackRate !== rate) el.playbackRate = rate;
      if (shouldPlay && el.paused) {
        el.play().catch((err: unknown) => {
          if (e.key !== this.presentingKey) return;
          if (err instanceof DOMException && err.name === 'AbortError') return;
          this.error = playFailureText(err);
          this.#in.setPlaying(false);
        });
      } else if (!shouldPlay && !el.paused) el.pause();
      // A pending POV is presented once its player has metadata.
      if (e.key === pendingNow && el.readyState >= 1) queueMicrotask(() => this.#finishPending(e.key));
    }
    if (this.beyondEnd !== presentingBeyond) this.beyondEnd = presentingBeyond;
    this.#live.keepOnly(liveKeys);
    const p = list.find((e) => e.role === 'presenting');
    const nowDriving = !!(isPlaying && p && p.res.holdsTake && p.res.hasSource);
    if (nowDriving !== this.#driving) {
      this.#driving = nowDriving;
      this.#in.onDrivingChange(nowDriving);
    }
  }

  togglePlay(): void {
    const { playing, duration, setPlayhead, setPlaying } = this.#in;
    if (playing) {
      const at = this.#presentingPlayhead();
      const el = this.presenting ? this.#players.get(this.presenting.key) : undefined;
      el?.pause();
      this.#stopLoading();
      // Stop on the frame shown, so every POV is brought to exactly that moment.
      if (at !== null) setPlayhead(Math.max(0, Math.min(duration, at)));
      setPlaying(false);
      return;
    }
    const p = this.presenting;
    const el = p ? this.#players.get(p.key) : undefined;
    if (!p || !el || !p.res.holdsTake || !p.res.hasSource) {
      if (this.shown) setPlaying(true);
      return;
    }
    this.error = null;
    // The first play of a player may stand a long while after it reports playing: the desktop's
    // engine holds a file it is still fetching until it thinks it has enough. The clock holds until
    // the picture moves, and the stage says it is loading until then.
    this.#startLoading(p.key, el.currentTime);
    el.play().then(
      () => setPlaying(true),
      (err: unknown) => {
        this.#stopLoading();
        this.error = playFailureText(err);
        setPlaying(false);
      }
    );
  }

  dispose(): void {
    for (const t of this.#hoverTimers.values()) clearTimeout(t);
    this.#hoverTimers.clear();
    this.#clearPending();
    this.#live.clear();
  }
}
