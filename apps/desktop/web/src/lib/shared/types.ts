// Records that cross the command bridge, as the back end writes them (snake_case keys).

export interface HotkeyBinding {
  action: string;
  accelerator: string | null;
  label: string | null;
}

export type OverlayMode = 'auto' | 'hud' | 'flash';
export type OverlayAnchor = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right';

export interface OverlaySettings {
  enabled: boolean;
  mode: OverlayMode;
  anchor: OverlayAnchor;
  offset: number;
  scale: number;
  show_state: boolean;
  show_presence: boolean;
  show_night_title: boolean;
}

export interface AppSettings {
  game_process_path: string | null;
  act_log_dir: string | null;
  event_source: string | null;
  active_game: string | null;
  act_ws_url: string | null;
  hotkeys: HotkeyBinding[];
  overlay: OverlaySettings;
}

export interface StoredTokens {
  token: string | null;
  refresh_token: string | null;
}

export interface ClockSample {
  mono_ms: number;
  wall_ms: number;
  mono_basis: string;
}

export type EncoderPreference = 'auto' | 'gpu' | 'vulkan' | 'cpu';
export type VideoScale = 'source' | 'r1440' | 'r1080' | 'r720' | 'r480';
export type VideoSourceKind = 'monitor' | 'window' | 'portal' | 'region';

/** Argument of `start_recording`; every missing key takes the back end's default. */
export interface RecordingConfig {
  encoder?: EncoderPreference | string;
  crf?: number;
  encoder_preset?: string;
  framerate?: number;
  capture_cursor?: boolean;
  video_scale?: VideoScale | string;
  audio_bitrate_kbps?: number;
  video_source_kind?: VideoSourceKind | string;
  video_source_id?: string | null;
  audio_sources?: string[];
  buffer_mode?: boolean;
  output_dir?: string | null;
  /** A start by hand: the desktop's screen-share dialog may open for a portal source. */
  portal_chooser?: boolean;
}

export interface EncoderInfo {
  kind: string;
  label: string;
  reason: string;
  codec: string;
  on_cpu: boolean;
}

export interface RecordingStatus {
  recording: boolean;
  file_path: string | null;
  session_dir: string | null;
  segment_count: number;
  duration_secs: number | null;  // null once the recorder is not running
  output_bytes?: number;
  backend: string | null;
  exit_reason?: string;
  kept_previous?: string;
  encoder?: EncoderInfo;
  audio_notices?: string[];
  [key: string]: unknown;
}

export interface RecordingMeta {
  started_at_iso?: string | null;
  duration_secs?: number | null;
  combat_started_at_utc?: string | null;
  zone_id?: string | null;
  zone_name?: string | null;
  segment_outcome?: string | null;
  segment_index?: number | null;
  started_at_mono_ms?: number | null;
  started_at_mono_basis?: string | null;
  [key: string]: unknown;
}

export interface EncoderOptions {
  backend: string;
  auto: EncoderInfo;
  options: Record<string, unknown>;
}

export interface FileMetadata {
  file_path: string;
  file_name: string;
  size_bytes: number;
  modified_at_epoch_ms: number;
  started_at_iso?: string | null;
  duration_secs?: number | null;
}

/** A recording in the recordings folder, with the session folder it sits in. */
export interface RecentRecording extends FileMetadata {
  session_name?: string | null;
}

export interface PendingStream {
  file_path: string;
  video_id: string;
  session_id: string;
  size: number | null;
  fragmented: boolean;
  live: boolean;
}

export interface RemuxResult {
  output_path: string;
  remuxed: boolean;
}

/** A recording whose length the back end wrote into its header (`finish_recording_file`). */
export interface FinishedFile {
  /** True when this call wrote it. */
  finished: boolean;
  /** What the header says now; null for a file with nothing to measure. */
  duration_secs: number | null;
}

export interface TranscodeResult {
  output_path: string;
  output_size_bytes: number;
  transcoded: boolean;
}

export interface GameProcessStatus {
  running: boolean;
  pid: number | null;
  configured: boolean;
  process_path: string | null;
}

export interface ActStatus {
  active: boolean;
  using_default: boolean;
  dir: string | null;
  source_pref: string | null;
  active_source: 'file' | 'websocket' | 'gsi' | null;
  ws_url: string | null;
  ws_connected: boolean;
  game_pref: string;
  active_game: string | null;
  pending_games: string | null;
  receiving: boolean;
}

export interface HotkeyFailure {
  action: string;
  accelerator: string | null;
  error: string;
}

export interface HotkeyStatus {
  session_type: string;
  compositor: string | null;
  grabs_keys: boolean;
  socket_path: string | null;
  last_action_at_ms: number | null;
  cli: unknown;
  failed: HotkeyFailure[];
}

export interface PendingAction {
  client_ref: string;
  action: string;
  pressed_at_ms: number;
  session_id: string | null;
  /** Who pressed it; a queued press is sent only while that user is signed in. */
  user_id?: string | null;
}

export interface OverlayStatus {
  available: boolean;
  running: boolean;
  probe: Record<string, unknown> | null;
  settings: OverlaySettings;
}

/** One overlay frame; every key may be left out. */
export interface OverlayFrame {
  v?: number;
  anchor?: OverlayAnchor;
  offset?: number;
  scale?: number;
  monitor?: null;
  hud?: Record<string, unknown> | null;
  night?: { tag: string; title: string } | null;
  alerts?: Record<string, unknown>[];
  toasts?: Record<string, unknown>[];
  [key: string]: unknown;
}

export type InstallKind = 'appimage' | 'nsis' | 'system' | 'dev';

// Event payloads pushed by the back end.
export interface GameProcessChanged extends GameProcessStatus {}
export interface SegmentStarted {
  zone_id: string | null;
  zone_name: string | null;
  at_epoch: number;
}
export interface SegmentEnded extends SegmentStarted {
  outcome: string | null;
  index: number | null;
}
export interface HotkeyActionEvent {
  action: string;
  pressed_at_ms: number;
}
