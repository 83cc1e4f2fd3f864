// The one instance of each recording store for the whole run of the interface.
import { api, auth } from '$lib/shared/api';
import * as commands from '$lib/shared/commands';
import { localFileUrl } from '$lib/shared/bridge';
import { mediaElementLength } from '$lib/shared/capture-info';
import { loadRecordingDefaults } from '$lib/shared/recording-defaults';
import { presenceStore } from '$lib/shared/stores/presence.svelte';
import { RecorderStore } from './recorder.svelte';
import { CaptureMemory, CaptureReadout, CaptureSourcesStore, RecordingTarget } from './capture.svelte';
import { PovUploadStore, xhrTransfer, type RoutineDeps } from './upload.svelte';
import { ExitGuard } from './exit-guard.svelte';
import { clockOffsetStore, sampleFrom } from './clock-offset';

export const recorder = new RecorderStore();
export const captureSources = new CaptureSourcesStore();
export const captureMemory = new CaptureMemory();
export const recordingTarget = new RecordingTarget();
export const captureReadout = new CaptureReadout();
export const povUploads = new PovUploadStore({ client: api, token: () => auth.tokens?.token || null, transfer: xhrTransfer });

presenceStore.onClockSample = (t0, t1, serverAt) => void clockOffsetStore.record(sampleFrom(t0, t1, serverAt));

// Live streams are not sent from this build yet, so only a running file upload holds the close.
export const exitGuard = new ExitGuard({
  needed: () => povUploads.isBusy,
  remaining: () => null,
  recording: () => recorder.recording,
  stop: () => recorder.stop(),
  now: () => Date.now()
});

export const routineDeps: RoutineDeps = {
  defaults: () => loadRecordingDefaults(),
  transcode_for_upload: commands.transcode_for_upload,
  file_size: commands.file_size,
  read_file_range: commands.read_file_range,
  get_recording_meta: commands.get_recording_meta,
  probe_media_duration: commands.probe_media_duration,
  delete_recording_file: commands.delete_recording_file,
  // The last way to a length when neither the sidecar nor ffprobe gives one.
  mediaLength: (path) => mediaElementLength(localFileUrl(path)),
  now: () => Date.now(),
  store: povUploads
};

/** Whether the source picker is open; the Sidebar's Record button opens it, the controls draw it. */
export const recordUi = $state({ pickerOpen: false, busy: false });
