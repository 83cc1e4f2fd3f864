// What the scripted back end answers in the recording browser tests: one screen, system audio, and
// the recorder's status idle or running into one capture file.
export const CAPTURE_FILE = '/home/p/Videos/Lorvek/saved/session_20261215_210000/capture.mp4';

// The back end's identifier for its capture, as the program sends it (a key kept from the first design).
export const BACKEND = 'wgc:windows';

export const SOURCES = {
  backend: BACKEND,
  session_type: 'x11',
  video_sources: [
    { id: '1', label: 'Display screen-0', kind: 'monitor', note: '1280x720', app: null },
    { id: '4194311', label: 'Terminal', kind: 'window', note: null, app: 'xterm' }
  ],
  audio_sources: [
    { id: 'win-loopback:default', label: 'Monitor of Null Output', is_default: true, kind: 'device' },
    { id: 'win-input:default', label: 'Null Output monitor', is_default: true, kind: 'device' }
  ],
  supports_region_picker: false,
  warnings: [],
  recommended_video_source_kind: 'monitor',
  recommended_video_source_id: '1',
  recommended_audio_source_ids: ['win-loopback:default']
};

export const IDLE = { recording: false, file_path: null, session_dir: null, segment_count: 0, duration_secs: 0, backend: null };

export const running = (d: number, buffer = false) => ({
  recording: true,
  file_path: buffer ? '/home/p/Videos/Lorvek/buffer/buffer.mp4' : CAPTURE_FILE,
  session_dir: '/home/p/Videos/Lorvek/saved/session_20261215_210000',
  segment_count: 1,
  duration_secs: d,
  output_bytes: 1000 * (d + 1),
  backend: BACKEND
});
