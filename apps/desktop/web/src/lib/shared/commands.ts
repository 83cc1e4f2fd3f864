/**
 * Typed wrappers of the back end's commands: one per command, named as the command. Each calls the
 * bridge once and settles with the command's result, or rejects with its error text unchanged.
 * Optional arguments go out as null unless noted; byte reads always give an ArrayBuffer.
 */
import { invoke } from './bridge';
import type { RelayedReply } from './api/client';
import type {
  ActStatus,
  AppSettings,
  ClockSample,
  EncoderOptions,
  FileMetadata,
  FinishedFile,
  GameProcessStatus,
  HotkeyBinding,
  HotkeyStatus,
  InstallKind,
  OverlayFrame,
  OverlaySettings,
  OverlayStatus,
  PendingAction,
  PendingStream,
  RecordingConfig,
  RecordingMeta,
  RecordingStatus,
  RemuxResult,
  StoredTokens,
  TranscodeResult
} from './types';

const opt = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

/** The bytes of a file read: an ArrayBuffer as it came, or a copy of an array of byte values. */
export function toArrayBuffer(value: unknown): ArrayBuffer {
  if (value instanceof ArrayBuffer) return value;
  if (ArrayBuffer.isView(value)) {
    const copy = new Uint8Array(value.byteLength);
    copy.set(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return copy.buffer;
  }
  if (Array.isArray(value)) return Uint8Array.from(value as number[]).buffer;
  throw 'The back end sent no file contents';
}

async function bytes(command: string, args: Record<string, unknown>): Promise<ArrayBuffer> {
  return toArrayBuffer(await invoke(command, args));
}

// Settings and tokens.
export const store_tokens = (token: string, refreshToken?: string | null) =>
  invoke<null>('store_tokens', { token, refreshToken: opt(refreshToken) });
export const get_stored_tokens = () => invoke<StoredTokens | null>('get_stored_tokens');
export const clear_token = () => invoke<null>('clear_token');
export const install_kind = () => invoke<InstallKind>('install_kind');
export const get_settings = () => invoke<AppSettings>('get_settings');
export const set_game_process_path = (path: string) => invoke<AppSettings>('set_game_process_path', { path });
export const set_act_log_dir = (path: string) => invoke<AppSettings>('set_act_log_dir', { path });
export const set_act_source = (source: string) => invoke<AppSettings>('set_act_source', { source });
export const set_active_game = (game: string) => invoke<AppSettings>('set_active_game', { game });
export const set_act_ws_url = (url: string) => invoke<AppSettings>('set_act_ws_url', { url });
export const clock_sample = () => invoke<ClockSample>('clock_sample', {});

// Recording.
export const start_recording = (config?: RecordingConfig | null) =>
  invoke<RecordingStatus>('start_recording', { config: opt(config) });
export const stop_recording = () => invoke<RecordingStatus>('stop_recording');
export const get_recording_status = () => invoke<RecordingStatus>('get_recording_status');

export interface SaveBufferOptions {
  label?: string | null;
  combatStartedAtUtc?: string | null;
  combatEndedAtUtc?: string | null;
  /** The game's zone id as the back end reads it: text (hexadecimal for some games). */
  zoneId?: string | null;
  zoneName?: string | null;
  outcome?: string | null;
  index?: number | null;
}
export const save_buffer = (seconds: number | null | undefined, options: SaveBufferOptions = {}) =>
  invoke<string>('save_buffer', {
    seconds: opt(seconds),
    label: opt(options.label),
    combatStartedAtUtc: opt(options.combatStartedAtUtc),
    combatEndedAtUtc: opt(options.combatEndedAtUtc),
    zoneId: opt(options.zoneId),
    zoneName: opt(options.zoneName),
    segmentOutcome: opt(options.outcome),
    segmentIndex: opt(options.index)
  });
export const probe_media_duration = (filePath: string) => invoke<number>('probe_media_duration', { filePath });
export const pick_recording_region = () => invoke<string>('pick_recording_region');

/** Writes one timeline line; never rejects, so logging cannot break the flow that logs. */
export async function log_timeline_event(event: string, detail?: Record<string, unknown> | null): Promise<void> {
  try {
    await invoke('log_timeline_event', { event, detail: opt(detail) });
  } catch {
    // The timeline is a diagnostic aid; a failed write changes nothing for the caller.
  }
}

export const get_encoder_info = () => invoke<EncoderOptions>('get_encoder_info');
export const get_recording_sources = <T = unknown>() => invoke<T>('get_recording_sources');

// Recordings library and media tools.
export const get_recent_recordings = <T = unknown>() => invoke<T[]>('get_recent_recordings');
export const get_file_metadata = (filePath: string) => invoke<FileMetadata>('get_file_metadata', { filePath });
export const get_recording_meta = (filePath: string) => invoke<RecordingMeta>('get_recording_meta', { filePath });
export const read_text_file = (filePath: string) => invoke<string>('read_text_file', { filePath });
export const read_recording_file = (filePath?: string | null) => bytes('read_recording_file', { filePath: opt(filePath) });
export const read_file_bytes = (filePath: string) => bytes('read_file_bytes', { filePath });
/** The range as the bridge delivers it; callers read its byteLength. */
export const read_file_range = (filePath: string, offset: number, len: number) =>
  invoke<ArrayBuffer>('read_file_range', { filePath, offset, len });
export const file_size = (filePath: string) => invoke<number | null>('file_size', { filePath });
export const delete_recording_file = (filePath: string) => invoke<null>('delete_recording_file', { filePath });
export const delete_file = (filePath: string) => invoke<null>('delete_file', { filePath });

export interface ExportClipArgs {
  inputUrl: string;
  startSecs: number;
  durationSecs: number;
  outputPath: string;
}
export const export_clip = (a: ExportClipArgs) =>
  invoke<string>('export_clip', {
    inputUrl: a.inputUrl,
    startSecs: a.startSecs,
    durationSecs: a.durationSecs,
    outputPath: a.outputPath
  });
export const remux_to_mp4 = (filePath: string) => invoke<RemuxResult>('remux_to_mp4', { filePath });
export const finish_recording_file = (filePath: string) => invoke<FinishedFile>('finish_recording_file', { filePath });

export interface TranscodeArgs {
  inputPath: string;
  crf?: number | null;
  maxHeight?: number | null;
  audioBitrateKbps?: number | null;
  encoder?: string | null;
}
export const transcode_for_upload = (a: TranscodeArgs) =>
  invoke<TranscodeResult>('transcode_for_upload', {
    inputPath: a.inputPath,
    crf: opt(a.crf),
    maxHeight: opt(a.maxHeight),
    audioBitrateKbps: opt(a.audioBitrateKbps),
    encoder: opt(a.encoder)
  });
/** A file sent from disk by the back end: `body` multipart (one file field) or raw. */
export interface UploadFileArgs {
  uploadId: string;
  filePath: string;
  url: string;
  method: 'POST' | 'PUT';
  body: 'multipart' | 'raw';
  headers?: Record<string, string>;
  fieldName?: string | null;
  fileName?: string | null;
  contentType?: string | null;
}
/** The reply, whatever its status; the call rejects only when no reply came. */
/** Sent while an upload runs, a few times a second, and once when every byte has gone. */
export const UPLOAD_PROGRESS_EVENT = 'upload-progress';
export interface UploadProgressPayload {
  uploadId: string;
  sent: number;
  total: number;
}
export const upload_file = (a: UploadFileArgs) =>
  invoke<RelayedReply>('upload_file', {
    uploadId: a.uploadId,
    filePath: a.filePath,
    url: a.url,
    method: a.method,
    body: a.body,
    headers: a.headers ?? {},
    fieldName: opt(a.fieldName),
    fileName: opt(a.fileName),
    contentType: opt(a.contentType)
  });
export interface SendStreamPartArgs {
  uploadId: string;
  filePath: string;
  /** The stream's video when the sidecar marks the file: the back end checks the file is still it. */
  videoId?: string | null;
  offset: number;
  len: number;
  url: string;
  headers?: Record<string, string>;
}
/** The service's reply to one part, and how many file bytes it carried (0: nothing at that offset, nothing sent). */
export interface SendStreamPartReply extends RelayedReply {
  bytes: number;
}
/** One part of a live stream, read from the file by the back end as the bytes leave. */
export const send_stream_part = (a: SendStreamPartArgs) =>
  invoke<SendStreamPartReply>('send_stream_part', {
    uploadId: a.uploadId,
    filePath: a.filePath,
    videoId: opt(a.videoId),
    offset: a.offset,
    len: a.len,
    url: a.url,
    headers: a.headers ?? {}
  });
/** True when that upload was running; it then rejects with "Upload cancelled". */
export const cancel_upload = (uploadId: string) => invoke<boolean>('cancel_upload', { uploadId });
export const mark_recording_stream = (filePath: string, videoId: string, sessionId: string) =>
  invoke<null>('mark_recording_stream', { filePath, videoId, sessionId });
/** Without a video id the key is left out, which clears whatever stream the sidecar names. */
export const clear_recording_stream = (filePath: string, videoId?: string | null) =>
  invoke<null>('clear_recording_stream', videoId == null ? { filePath } : { filePath, videoId });
export const read_stream_range = (filePath: string, videoId: string, offset: number, len: number) =>
  invoke<ArrayBuffer>('read_stream_range', { filePath, videoId, offset, len });
export const stream_file_size = (filePath: string, videoId: string) =>
  invoke<number | null>('stream_file_size', { filePath, videoId });
export const list_pending_streams = (outputDir?: string | null) =>
  invoke<PendingStream[]>('list_pending_streams', outputDir == null ? {} : { outputDir });

// Game integration.
export const get_game_process_status = () => invoke<GameProcessStatus>('get_game_process_status');
export const is_game_process_running = (hint: string) => invoke<boolean>('is_game_process_running', { hint });
export const get_act_status = () => invoke<ActStatus>('get_act_status');

// Hotkeys and their queue.
export const get_hotkey_status = () => invoke<HotkeyStatus>('get_hotkey_status');
export const set_hotkeys = (bindings: HotkeyBinding[]) => invoke<AppSettings>('set_hotkeys', { bindings });
export const queue_hotkey_action = (entry: PendingAction) => invoke<number>('queue_hotkey_action', { entry });
export const drain_hotkey_actions = () => invoke<PendingAction[]>('drain_hotkey_actions');
export const ack_hotkey_action = (clientRef: string) => invoke<number>('ack_hotkey_action', { clientRef });

// Overlay.
export const get_overlay_status = () => invoke<OverlayStatus>('get_overlay_status');
export const set_overlay_settings = (overlay: OverlaySettings) =>
  invoke<AppSettings>('set_overlay_settings', { overlay });
export const overlay_render = (frame: OverlayFrame) => invoke<null>('overlay_render', { frame });
export const overlay_stop = () => invoke<null>('overlay_stop');

/** Every wrapper by command name, for screens that take the set as one dependency. */
export const commands = {
  store_tokens,
  get_stored_tokens,
  clear_token,
  install_kind,
  get_settings,
  set_game_process_path,
  set_act_log_dir,
  set_act_source,
  set_active_game,
  set_act_ws_url,
  clock_sample,
  start_recording,
  stop_recording,
  get_recording_status,
  save_buffer,
  probe_media_duration,
  pick_recording_region,
  log_timeline_event,
  get_encoder_info,
  get_recording_sources,
  get_recent_recordings,
  get_file_metadata,
  get_recording_meta,
  read_text_file,
  read_recording_file,
  read_file_bytes,
  read_file_range,
  file_size,
  delete_recording_file,
  delete_file,
  export_clip,
  remux_to_mp4,
  finish_recording_file,
  transcode_for_upload,
  upload_file,
  send_stream_part,
  cancel_upload,
  mark_recording_stream,
  clear_recording_stream,
  read_stream_range,
  stream_file_size,
  list_pending_streams,
  get_game_process_status,
  is_game_process_running,
  get_act_status,
  get_hotkey_status,
  set_hotkeys,
  queue_hotkey_action,
  drain_hotkey_actions,
  ack_hotkey_action,
  get_overlay_status,
  set_overlay_settings,
  overlay_render,
  overlay_stop
} as const;

export type Commands = typeof commands;
/** The same wrappers under the name the review screens use. */
