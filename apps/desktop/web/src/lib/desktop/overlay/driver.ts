/**
 * Every 250 ms: composes the HUD's frame and sends it to the overlay program only when it changed;
 * stops the program when it has nothing to show, and backs off, then gives up, when it will not draw.
 */
import type { OverlayFrame, OverlaySettings } from '$lib/shared/types';
import type { HotkeyFeed } from '../hotkeys/feed.svelte';
import {
  BACKOFF_MS,
  buildAlerts,
  composeFrame,
  effectiveMode,
  FAILURE_LIMIT,
  foldToasts,
  frameToasts,
  isEmptyFrame,
  newToastState,
  previewFrame,
  SAMPLES_KEPT_MS,
  STOP_DELAY_MS,
  trackAlerts,
  uploadBehind,
  visibleAlerts,
  type ToastState,
  type UploadSample
} from './compose';

export const GIVE_UP_TEXT = 'overlay: the helper would not draw; giving up';

export interface RecorderView {
  recording: boolean;
  recSecs: number;
  bufferMode: boolean;
  runStartedAtMs: number | null;
  captureKind: string | null;
  exitReason: string | null;
  onCpu: boolean;
  audioNotices: readonly string[];
}

export interface DriverDeps {
  store: {
    available: boolean;
    settings: OverlaySettings;
    excludedFromCapture: boolean;
    preview: { from: number; until: number } | null;
    status?: { running?: boolean } | null;
  };
  recorder(): RecorderView;
  /** Whether the running capture reads a window's own pixels (the HUD is then not in its frames). */
  readsWindowPixels(): boolean;
  feed: HotkeyFeed;
  uploadRemaining(): number | null;
  /** Tonight's session as the presence heartbeat last reported it (`at`: when that report came). */
  night(): { id: string; title: string | null; opened: boolean; at: number; recorders: number } | null;
  previewWords(): { segment: string; firstMarker: string | null };
  render(frame: OverlayFrame): Promise<unknown>;
  stop(): Promise<unknown>;
  now(): number;
  warn?(text: string): void;
}

export class OverlayDriver {
  running = false;
  gaveUp = false;
  failures = 0;
  #toasts: ToastState = newToastState();
  #firstSeen = new Map<string, number>();
  #samples: UploadSample[] = [];
  #lastSent: string | null = null;
  #lastNonEmpty = 0;
  #notBefore = 0;
  #sending = false;
  #staleChecked = false;
  // When each night was first reported opened: later heartbeats refresh the report, not the opening.
  #opened: { id: string; at: number } | null = null;

  constructor(private deps: DriverDeps) {
    // Outcomes already in the feed were reported before the driver ran.
    this.#toasts.lastId = deps.feed.latest?.id ?? 0;
  }

  /** Whether hotkey outcomes should go to the HUD instead of the page's toasts. */
  get active(): boolean {
    return this.deps.store.available && this.deps.store.settings.enabled && !this.gaveUp;
  }

  compose(now: number): OverlayFrame | null {
    const { store } = this.deps;
    const settings = store.settings;
    if (store.preview && now < store.preview.until) {
      const words = this.deps.previewWords();
      return previewFrame(settings, store.preview, words.segment, words.firstMarker);
    }
    if (!settings.enabled) return null;
    const r = this.deps.recorder();
    this.#toasts = foldToasts(this.#toasts, this.deps.feed.items, now, r.recording ? r.recSecs : null);
    const remaining = this.deps.uploadRemaining();
    if (typeof remaining === 'number') this.#samples.push({ at: now, remaining });
    this.#samples = this.#samples.filter((s) => now - s.at <= SAMPLES_KEPT_MS);
    const mode = effectiveMode({
      mode: settings.mode,
      excludedFromCapture: store.excludedFromCapture,
      captureKind: r.captureKind,
      readsWindowPixels: this.deps.readsWindowPixels()
    });
    const alerts = buildAlerts({
      recording: r.recording,
      exitReason: r.exitReason,
      onCpu: r.onCpu,
      behindBytes: uploadBehind(this.#samples, now),
      audioNotices: r.audioNotices
    });
    this.#firstSeen = trackAlerts(this.#firstSeen, alerts, now);
    return composeFrame({
      settings,
      mode,
      now,
      recording: r.recording,
      bufferMode: r.bufferMode,
      runStartedAtMs: r.runStartedAtMs,
      night: this.#night(),
      alerts: visibleAlerts(alerts, this.#firstSeen, mode, now),
      toasts: frameToasts(this.#toasts, now)
    });
  }

  #night(): { title: string | null; opened: boolean; openedAt: number | null; recorders: number } | null {
    const n = this.deps.night();
    if (!n) return null;
    if (n.opened && this.#opened?.id !== n.id) this.#opened = { id: n.id, at: n.at };
    const openedAt = n.opened && this.#opened?.id === n.id ? this.#opened.at : null;
    return { title: n.title, opened: n.opened, openedAt, recorders: n.recorders };
  }

  async tick(): Promise<void> {
    if (!this.deps.store.available || this.gaveUp || this.#sending) return;
    const now = this.deps.now();
    if (now < this.#notBefore) return;
    if (!this.#staleChecked) {
      this.#staleChecked = true;
      // A page that went away without its teardown (a reload) may have left its last frame on screen.
      if (this.deps.store.status?.running === true) await this.deps.stop().catch(() => undefined);
    }
    const frame = this.compose(now);
    const empty = !frame || isEmptyFrame(frame, now);
    if (!empty) this.#lastNonEmpty = now;
    const recording = this.deps.recorder().recording;
    if (!frame) {
      // Switched off: nothing may stay frozen on screen.
      if (this.running) await this.#stopOverlay();
      return;
    }
    if (empty && !this.running) return;
    const text = JSON.stringify(frame);
    if (text !== this.#lastSent) {
      this.#lastSent = text;
      this.running = true;
      this.#sending = true;
      try {
        await this.deps.render(frame);
        this.failures = 0;
      } catch {
        this.running = false;
        this.#lastSent = null;
        this.failures += 1;
        if (this.failures > FAILURE_LIMIT) {
          this.gaveUp = true;
          this.deps.warn?.(GIVE_UP_TEXT);
          // A helper that drew once may still show its last frame.
          await this.deps.stop().catch(() => undefined);
        } else {
          this.#notBefore = now + BACKOFF_MS * this.failures;
          this.deps.warn?.(`overlay: the helper would not draw (${this.failures}/${FAILURE_LIMIT})`);
        }
        return;
      } finally {
        this.#sending = false;
      }
    }
    if (empty && !recording && now - this.#lastNonEmpty > STOP_DELAY_MS) await this.#stopOverlay();
  }

  async #stopOverlay(): Promise<void> {
    this.running = false;
    this.#lastSent = null;
    await this.deps.stop().catch(() => undefined);
  }

  /** At teardown: the program stops with the driver. */
  async dispose(): Promise<void> {
    if (this.running) await this.#stopOverlay();
  }
}
