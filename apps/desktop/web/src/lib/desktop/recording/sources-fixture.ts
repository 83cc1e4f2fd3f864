import type { RecordingSources } from './capture.svelte';

/** A machine's capture sources as the back end lists them: two displays, two windows, three sounds. */
export const catalog = (over: Partial<RecordingSources> = {}): RecordingSources => ({
  backend: 'wgc:windows',
  session_type: 'x11',
  video_sources: [
    { id: '10', label: 'Display DP-1', kind: 'monitor', note: '2560x1440', app: null },
    { id: '11', label: 'Display HDMI-1', kind: 'monitor', note: null, app: null },
    { id: '77', label: 'FINAL FANTASY XIV', kind: 'window', note: null, app: 'ffxiv_dx11.exe' },
    { id: '78', label: 'Chat (discord)', kind: 'window', note: null, app: 'discord' }
  ],
  audio_sources: [
    { id: 'win-loopback:default', label: 'Monitor of Built-in Audio', is_default: true, kind: 'device' },
    { id: 'win-input:default', label: 'Built-in Mic', is_default: true, kind: 'device' },
    { id: 'win-app:ffxiv_dx11.exe', label: 'FINAL FANTASY XIV', is_default: false, kind: 'application' }
  ],
  supports_region_picker: false,
  warnings: [],
  recommended_video_source_kind: 'monitor',
  recommended_video_source_id: '10',
  recommended_audio_source_ids: ['win-loopback:default'],
  ...over
});
