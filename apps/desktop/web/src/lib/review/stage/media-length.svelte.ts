/**
 * Recordings made before the program wrote a capture's length into its header say 0 there, and a
 * media element then counts only the fragments it has indexed: it reports the file a fragment or so
 * short and clamps every seek to that point. When the page knows a take's length (`duration_ms`) and
 * its player reports clearly less, such a local file is finished once through the back end and its
 * player loads it again; a file that cannot be finished is reported on the stage, never clamped in
 * silence.
 */
import type { FinishedFile } from '$lib/shared/types';
import type { Video } from '../types';

/** How much shorter than the known length a player may report before the file counts as short. */
export const SHORT_MEDIA_TOLERANCE_S = 0.25;

const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

/** The local path of a take linked from this machine, or null. */
export function localPathOf(v: Video): string | null {
  return typeof v.s3_key === 'string' && v.s3_key.startsWith('local:') ? v.s3_key.slice('local:'.length) : null;
}

/** Whether a player that reports `elementSecs` for this take reads less of it than the take holds. */
export function isShortMedia(v: Video, elementSecs: number): boolean {
  if (!positive(v.duration_ms) || !Number.isFinite(elementSecs) || elementSecs <= 0) return false;
  const windowStart = typeof v.window_start_ms === 'number' && Number.isFinite(v.window_start_ms) ? v.window_start_ms / 1000 : 0;
  return elementSecs - windowStart + SHORT_MEDIA_TOLERANCE_S < v.duration_ms / 1000;
}

export interface MediaLengthDeps {
  /** The back end's finishing of a local recording (`finish_recording_file`). */
  finish: (filePath: string) => Promise<FinishedFile>;
  warn?: (message: string, detail: unknown) => void;
}

/** One per review page: which short takes were finished, and the reload mark of their addresses. */
export class MediaLengthRepair {
  readonly #d: Required<MediaLengthDeps>;
  /** Per video id: bumped once its file was finished, so its player loads the file again. */
  versions = $state<Record<string, number>>({});
  readonly #tried = new Set<string>();

  constructor(deps: MediaLengthDeps) {
    this.#d = { warn: (m, d) => console.warn(m, d), ...deps };
  }

  /** A take's address with its reload mark; the media server ignores the query. */
  address(v: Video, url: string | null): string | null {
    const n = this.versions[v.id];
    if (!url || !n) return url;
    return url + (url.includes('?') ? '&' : '?') + 'finished=' + n;
  }

  /**
   * Called when a player reported `elementSecs` for a take. Finishes a short local file once; true
   * when its player should load it again.
   */
  async onElementLength(v: Video, elementSecs: number): Promise<boolean> {
    if (!isShortMedia(v, elementSecs) || this.#tried.has(v.id)) return false;
    const path = localPathOf(v);
    if (!path) return false;
    this.#tried.add(v.id);
    try {
      const done = await this.#d.finish(path);
      if (!done.finished) return false;
      this.versions = { ...this.versions, [v.id]: (this.versions[v.id] ?? 0) + 1 };
      return true;
    } catch (e) {
      this.#d.warn('Could not write the length into the recording', e);
      return false;
    }
  }
}
