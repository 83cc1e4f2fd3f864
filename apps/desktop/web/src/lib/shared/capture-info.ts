/**
 * The length of a recording file and its placement in time, from what the back end knows of the file.
 * Length: the sidecar's, else ffprobe's, else what the webview's media element reports.
 */
import { localFileUrl } from './bridge';
import { probe_media_duration } from './commands';
import { placeRecording, usableLength, type Placement } from './placement';
import type { FileMetadata } from './types';

export const PROBE_FAILED_TEXT = 'ffprobe could not read the video length';
export const MEDIA_LENGTH_TIMEOUT_MS = 4_000;

/**
 * The length in milliseconds that a muted, metadata-only media element reports for `url` within the
 * timeout (MEDIA_LENGTH_TIMEOUT_MS), or null. A first infinite length (a growing file) is answered by
 * seeking to the end. Self-contained, so browser tests can run it in a page as it is.
 */
export function mediaElementLength(url: string, timeoutMs = 4_000): Promise<number | null> {
  if (typeof document === 'undefined') return Promise.resolve(null);
  return new Promise((resolve) => {
    const video = document.createElement('video');
    let done = false;
    const finish = (ms: number | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      video.removeAttribute('src');
      video.load();
      resolve(ms);
    };
    const timer = setTimeout(() => finish(null), timeoutMs);
    const check = () => {
      const d = video.duration;
      if (Number.isFinite(d) && d > 0) finish(Math.round(d * 1000));
      else if (d === Infinity) video.currentTime = Number.MAX_SAFE_INTEGER;
    };
    video.muted = true;
    video.preload = 'metadata';
    video.addEventListener('loadedmetadata', check);
    video.addEventListener('durationchange', check);
    video.addEventListener('error', () => finish(null));
    video.src = url;
  });
}

export interface LengthSources {
  probe?: (filePath: string) => Promise<number>;
  elementLength?: (filePath: string) => Promise<number | null>;
}

/** The recording's usable length in milliseconds, or null when no source gives one. */
export async function recordingLength(meta: Pick<FileMetadata, 'file_path' | 'duration_secs'>, sources: LengthSources = {}): Promise<number | null> {
  const fromSidecar = typeof meta.duration_secs === 'number' ? usableLength(meta.duration_secs * 1000) : null;
  if (fromSidecar !== null) return fromSidecar;
  try {
    const secs = await (sources.probe ?? probe_media_duration)(meta.file_path);
    const fromProbe = typeof secs === 'number' ? usableLength(secs * 1000) : null;
    if (fromProbe !== null) return fromProbe;
  } catch (e) {
    console.warn(PROBE_FAILED_TEXT, e);
  }
  const element = sources.elementLength ?? ((p: string) => mediaElementLength(localFileUrl(p)));
  return usableLength((await element(meta.file_path).catch(() => null)) ?? null);
}

/** Where a local file lands in time: its placement from the sidecar start, length and file time. */
export async function captureInfo(
  meta: FileMetadata,
  now: number = Date.now(),
  opts: LengthSources & { clockOffsetMs?: number | null; clockRttMs?: number | null } = {}
): Promise<Placement> {
  const durationMs = await recordingLength(meta, opts);
  return placeRecording({
    recorderStartIso: meta.started_at_iso ?? null,
    durationMs,
    modifiedAtMs: meta.modified_at_epoch_ms,
    nowMs: now,
    clockOffsetMs: opts.clockOffsetMs ?? null,
    clockRttMs: opts.clockRttMs ?? null
  });
}
