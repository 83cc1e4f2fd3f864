/** Runs inside Chromium as soon as it loads: a POV upload through the app's own path (ranged reads, the upload store, the
 * XMLHttpRequest transfer) against the loopback stand-in of the web service, which also answers the
 * ranged reads from the file on disk. */
import { ApiClient } from '$lib/shared/api/client';
import { sendPov } from '$lib/review/pov-dialogs/upload';
import { PovUploadStore, xhrTransfer } from '$lib/desktop/recording/upload.svelte';

export interface UploadRun {
  videoId: string;
  ranges: number;
  /** From the first ranged read to the last one's answer. */
  readMs: number;
  /** Of that, the time spent in the reads themselves. */
  inReadsMs: number;
  progress: number;
  error: string | null;
}

export async function run(size: number): Promise<UploadRun> {
  const client = new ApiClient({ baseUrl: location.origin });
  const store = new PovUploadStore({ client, token: () => null, transfer: xhrTransfer });
  let ranges = 0;
  let first = 0;
  let last = 0;
  let inReads = 0;
  try {
    const videoId = await sendPov(
      {
        uploadQuality: () => 'original',
        encoder: () => 'libx264',
        transcode_for_upload: () => Promise.reject(new Error('no transcode in this bench')),
        file_size: async () => size,
        read_file_range: async (_path, offset, len) => {
          const t0 = performance.now();
          if (ranges++ === 0) first = t0;
          const r = await fetch('/file', { headers: { Range: `bytes=${offset}-${offset + len - 1}` } });
          if (r.status !== 206) throw new Error(`range read: ${r.status}`);
          const bytes = await r.arrayBuffer();
          last = performance.now();
          inReads += last - t0;
          return bytes;
        },
        delete_file: async () => null,
        upload: (...a) => store.upload(...a)
      },
      { sessionId: 's1', memberUserId: 'u1', playerName: 'Bench', filePath: '/bench/pov.mp4', fileName: 'pov.mp4', fightId: 'p1', capturedAt: null, durationMs: null }
    );
    return { videoId, ranges, readMs: last - first, inReadsMs: inReads, progress: store.progress, error: store.error };
  } catch (e) {
    return { videoId: '', ranges, readMs: last - first, inReadsMs: inReads, progress: store.progress, error: String(e instanceof Error ? e.message : e) };
  }
}

// Driven by the server alone, with no debugging protocol attached: a browser watched through it keeps
// copies of what the page fetches. The server answers /ready once it has taken the idle figures.
void (async () => {
  const size = Number(new URLSearchParams(location.search).get('size'));
  await fetch('/ready');
  const result = await run(size);
  await fetch('/result', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(result) });
})();
