/**
 * Sending a recording to the web service as a POV: one upload at a time (initiate, transfer to the
 * storage address the service names, complete), and the shared routine that prepares the file.
 * The back end sends the file from disk as it reads it, so the page never holds its bytes.
 */
import type { ApiClient, RelayedReply } from '$lib/shared/api/client';
import { createEndpoints } from '$lib/shared/api/endpoints';
import type { UploadDescriptor } from '$lib/shared/api/records';
import { listen } from '$lib/shared/bridge';
import type { RecordingMeta, TranscodeResult } from '$lib/shared/types';
import { UPLOAD_PROGRESS_EVENT, upload_file, type TranscodeArgs, type UploadProgressPayload } from '$lib/shared/commands';
import { placeRecording, usableLength } from '$lib/shared/placement';
import type { RecordingDefaults } from '$lib/shared/recording-defaults';
import { uploadTranscodeSettings } from '$lib/shared/recording-defaults';
import { localChanges } from '$lib/shared/stores/local-changes.svelte';

export const BUSY_TEXT = 'An upload is already in progress.';
export const UPLOAD_FAILED_TEXT = 'Upload failed';

export type UploadStatus = 'idle' | 'initiating' | 'uploading' | 'completing' | 'done' | 'error';

export interface UploadMeta {
  fightId?: string | null;
  capturedAt?: string | null;
  durationMs?: number | null;
  zoneId?: string | null;
  zoneName?: string | null;
  segmentStatus?: string | null;
  segmentIndex?: number | null;
}

/** A file on disk as an upload sends it: its path, the name and type the service sees, its size. */
export interface UploadSource {
  path: string;
  name: string;
  size: number;
  type: string;
}

export interface TransferRequest {
  method: 'POST' | 'PUT';
  url: string;
  headers: Record<string, string>;
  /** multipart: one form field "file" holding the file; raw: the file's bytes are the body. */
  body: 'multipart' | 'raw';
  file: UploadSource;
  onProgress(sent: number, total: number | null): void;
}

export interface UploadDeps {
  client: ApiClient;
  token(): string | null;
  /** Resolves with the reply; rejects only when the request never got one. */
  transfer(req: TransferRequest): Promise<RelayedReply>;
}

let uploadCount = 0;
const uploadId = () => `pov-${Date.now().toString(36)}-${(++uploadCount).toString(36)}`;

/** The transfer through the back end, which reads the file from disk as the bytes leave. */
export async function bridgeTransfer(req: TransferRequest): Promise<RelayedReply> {
  const id = uploadId();
  // In place before the upload starts, so no progress event is missed.
  const stop = await listen<UploadProgressPayload>(UPLOAD_PROGRESS_EVENT, (e) => {
    if (e.payload?.uploadId === id) req.onProgress(e.payload.sent, e.payload.total || null);
  }).catch((err) => {
    console.warn('Upload progress is not shown', err);
    return null;
  });
  try {
    return await upload_file({
      uploadId: id,
      filePath: req.file.path,
      url: req.url,
      method: req.method,
      body: req.body,
      headers: req.headers,
      fieldName: 'file',
      fileName: req.file.name,
      contentType: req.file.type
    });
  } catch (err) {
    console.warn('The upload got no reply', err);
    throw new Error(UPLOAD_FAILED_TEXT);
  } finally {
    stop?.();
  }
}

const hasScheme = (url: string) => /^[A-Za-z][A-Za-z0-9+.-]*:/.test(url);

/** The first XML element of that name, 1 to 300 characters without "<", trimmed. */
function xmlElement(text: string, name: string): string | null {
  const m = new RegExp(`<${name}>([^<]{1,300})</${name}>`).exec(text);
  const v = m?.[1].trim();
  return v ? v : null;
}

function failureText(reply: RelayedReply, auth: boolean): string {
  if (auth) {
    try {
      const parsed = JSON.parse(reply.text) as { message?: unknown };
      if (typeof parsed?.message === 'string' && parsed.message.trim()) return parsed.message;
    } catch {
      if (reply.text.trim()) return reply.text.trim();
    }
    return reply.statusText || `Upload failed with status ${reply.status}`;
  }
  const code = xmlElement(reply.text, 'Code');
  const message = xmlElement(reply.text, 'Message');
  if (code && message) return `Storage refused the upload (${reply.status} ${code}: ${message})`;
  if (code || message) return `Storage refused the upload (${reply.status} ${code ?? message})`;
  return `Storage refused the upload (${reply.status})`;
}

const messageOf = (err: unknown, fallback: string): string =>
  err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : fallback;

export class PovUploadStore {
  status = $state<UploadStatus>('idle');
  progress = $state(0);
  error = $state<string | null>(null);
  fileName = $state<string | null>(null);
  playerName = $state<string | null>(null);

  constructor(private deps: UploadDeps) {}

  get isBusy(): boolean {
    return this.status === 'initiating' || this.status === 'uploading' || this.status === 'completing';
  }

  reset(): void {
    this.status = 'idle';
    this.progress = 0;
    this.error = null;
    this.fileName = null;
    this.playerName = null;
  }
  resetIfNotBusy(): void {
    if (!this.isBusy) this.reset();
  }

  async upload(sessionId: string, memberUserId: string, playerName: string, file: UploadSource, meta: UploadMeta = {}): Promise<string> {
    if (this.isBusy) {
      this.error = BUSY_TEXT;
      throw new Error(BUSY_TEXT);
    }
    this.status = 'initiating';
    this.progress = 0;
    this.error = null;
    this.fileName = file.name;
    this.playerName = playerName;
    const videos = createEndpoints(this.deps.client).videosApi;
    let videoId: string | null = null;
    let completed = false;
    try {
      const reply = await videos.initiate(sessionId, {
        member_user_id: memberUserId,
        filename: file.name,
        file_size: file.size,
        fight_id: meta.fightId ?? null,
        captured_at: meta.capturedAt ?? null,
        duration_ms: meta.durationMs ?? null,
        zone_id: meta.zoneId ?? null,
        zone_name: meta.zoneName ?? null,
        segment_status: meta.segmentStatus ?? null,
        segment_index: meta.segmentIndex ?? null
      });
      videoId = reply.video_id;
      this.status = 'uploading';
      await this.#transfer(reply.upload_url, reply.upload ?? null, file);
      this.status = 'completing';
      this.progress = 100;
      await videos.complete(sessionId, videoId);
      completed = true;
      this.#done();
      return videoId;
    } catch (err) {
      let text = messageOf(err, UPLOAD_FAILED_TEXT);
      if (videoId !== null && !completed) {
        const after = await this.#settleFailure(sessionId, videoId, text);
        if (after === 'ready') {
          this.#done();
          return videoId;
        }
        text = after;
      }
      this.status = 'error';
      this.error = text;
      throw new Error(text);
    }
  }

  #done(): void {
    this.status = 'done';
    this.progress = 100;
    this.error = null;
    // A POV landed: the lists that show POVs read again.
    localChanges.changed();
  }

  /** What the service says of a POV whose upload failed; "ready" means it arrived after all. */
  async #settleFailure(sessionId: string, videoId: string, text: string): Promise<string> {
    const videos = createEndpoints(this.deps.client).videosApi;
    const fail = () => videos.fail(sessionId, videoId, text).catch(() => undefined);
    try {
      const s = await videos.status(sessionId, videoId);
      if (s.state === 'ready') return 'ready';
      if (s.state === 'failed') return s.error_message || text;
      if (s.state === 'uploading' || s.state === 'processing') await fail();
      return text;
    } catch {
      await fail();
      return text;
    }
  }

  async #transfer(uploadUrl: string, descriptor: UploadDescriptor | null, file: UploadSource): Promise<void> {
    const d = descriptor ?? { method: 'POST', body: 'multipart', auth: true, headers: {} };
    const method = d.method ?? 'POST';
    const bodyKind = d.body ?? 'multipart';
    if ((method !== 'POST' && method !== 'PUT') || (bodyKind !== 'multipart' && bodyKind !== 'raw')) {
      throw new Error(`The server asked for an upload this app cannot send (${String(method)} ${String(bodyKind)}). Update the app and try again.`);
    }
    const base = this.deps.client.baseUrl();
    const url = hasScheme(uploadUrl) ? uploadUrl : new URL(uploadUrl, base + '/').toString();
    const auth = d.auth === true;
    // The bearer token belongs to the service: a storage address on another origin never sees it.
    const sameOrigin = new URL(url).origin === new URL(base + '/').origin;
    const extra: Record<string, string> = {};
    if (d.headers && typeof d.headers === 'object') {
      for (const [k, v] of Object.entries(d.headers)) if (typeof v === 'string') extra[k] = v;
    }
    const send = (token: string | null) => {
      const headers: Record<string, string> = {};
      if (auth && sameOrigin && token) headers['Authorization'] = `Bearer ${token}`;
      Object.assign(headers, extra);
      return this.deps
        .transfer({
          method,
          url,
          headers,
          body: bodyKind,
          file,
          onProgress: (sent, total) => {
            if (total) this.progress = Math.round((sent / total) * 100);
          }
        })
        .catch(() => {
          throw new Error(UPLOAD_FAILED_TEXT);
        });
    };
    let token = auth && sameOrigin ? this.deps.token() : null;
    let reply = await send(token);
    if (auth && sameOrigin && reply.status === 401 && (await this.deps.client.refreshAfterUnauthorized(token))) {
      token = this.deps.token();
      this.progress = 0;
      reply = await send(token);
    }
    if (reply.status < 200 || reply.status > 299) throw new Error(failureText(reply, auth));
  }
}

// ---- The shared routine ----

export interface RoutineDeps {
  defaults(): RecordingDefaults;
  transcode_for_upload(a: TranscodeArgs): Promise<TranscodeResult>;
  file_size(path: string): Promise<number | null>;
  get_recording_meta(path: string): Promise<RecordingMeta>;
  probe_media_duration(path: string): Promise<number>;
  delete_recording_file(path: string): Promise<unknown>;
  /** The webview's own idea of a video's length, or null. */
  mediaLength?(path: string): Promise<number | null>;
  now(): number;
  store: PovUploadStore;
}

export function mediaTypeOf(name: string): string {
  const ext = name.toLowerCase().split('.').pop();
  if (ext === 'mp4') return 'video/mp4';
  if (ext === 'mov') return 'video/quicktime';
  if (ext === 'webm') return 'video/webm';
  return 'video/x-matroska';
}

/** The file to send: its size now (what the service is told) and the name and type it goes under. */
export async function uploadSource(deps: Pick<RoutineDeps, 'file_size'>, path: string, name: string): Promise<UploadSource> {
  const size = await deps.file_size(path);
  if (size === null || !Number.isFinite(size) || size < 0) throw new Error(`The recording ${name} could not be found.`);
  return { path, name, size, type: mediaTypeOf(name) };
}

export interface RoutineRequest {
  sessionId: string;
  userId: string;
  playerName: string;
  filePath: string;
  fileName: string;
  stoppedAtEpochMs: number;
  skipTranscode?: boolean;
  onTranscodeStart?(): void;
  onTranscodeEnd?(): void;
}

async function lengthMs(deps: RoutineDeps, path: string, meta: RecordingMeta | null): Promise<number | null> {
  const fromMeta = usableLength(typeof meta?.duration_secs === 'number' ? meta.duration_secs * 1000 : null);
  if (fromMeta !== null) return fromMeta;
  try {
    const probed = usableLength((await deps.probe_media_duration(path)) * 1000);
    if (probed !== null) return probed;
  } catch (err) {
    console.warn('ffprobe could not read the video length', err);
  }
  const media = deps.mediaLength ? await deps.mediaLength(path).catch(() => null) : null;
  return usableLength(media);
}

export async function uploadRecording(deps: RoutineDeps, req: RoutineRequest): Promise<string> {
  const settings = req.skipTranscode ? null : uploadTranscodeSettings(deps.defaults().uploadQuality);
  let sendPath = req.filePath;
  let temporary: string | null = null;
  try {
    if (settings) {
      req.onTranscodeStart?.();
      try {
        const r = await deps.transcode_for_upload({
          inputPath: req.filePath,
          crf: settings.crf,
          maxHeight: settings.maxHeight,
          audioBitrateKbps: settings.audioBitrateKbps,
          encoder: deps.defaults().encoder
        });
        sendPath = r.output_path;
        if (r.transcoded) temporary = r.output_path;
      } finally {
        req.onTranscodeEnd?.();
      }
    }
    const file = await uploadSource(deps, sendPath, req.fileName);
    let meta: RecordingMeta | null = null;
    try {
      meta = await deps.get_recording_meta(req.filePath);
    } catch (err) {
      console.warn('Failed to read recording sidecar', err);
    }
    let capturedAt: string | null = null;
    let durationMs: number | null = null;
    if (typeof meta?.combat_started_at_utc === 'string' && meta.combat_started_at_utc) {
      capturedAt = meta.combat_started_at_utc;
    } else {
      const placement = placeRecording({
        recorderStartIso: meta?.started_at_iso ?? null,
        durationMs: await lengthMs(deps, req.filePath, meta),
        modifiedAtMs: req.stoppedAtEpochMs,
        nowMs: deps.now()
      });
      capturedAt = placement.capturedAt;
      durationMs = placement.durationMs;
    }
    return await deps.store.upload(req.sessionId, req.userId, req.playerName, file, {
      capturedAt,
      durationMs,
      zoneId: meta?.zone_id ?? null,
      zoneName: meta?.zone_name ?? null,
      segmentStatus: meta?.segment_outcome ?? null,
      segmentIndex: meta?.segment_index ?? null
    });
  } finally {
    if (temporary) {
      await deps.delete_recording_file(temporary).catch((err) => console.warn('Failed to clean up transcoded upload copy', err));
    }
  }
}
