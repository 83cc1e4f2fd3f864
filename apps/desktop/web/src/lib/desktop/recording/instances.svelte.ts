// The one instance of each recording store for the whole run of the interface.
import { sessionsApi, videosApi } from '$lib/shared/api';
import * as commands from '$lib/shared/commands';
import { localFileUrl } from '$lib/shared/bridge';
import { mediaElementLength } from '$lib/shared/capture-info';
import { loadRecordingDefaults } from '$lib/shared/recording-defaults';
import { presenceStore } from '$lib/shared/stores/presence.svelte';
import { RecorderStore } from './recorder.svelte';
import { CaptureMemory, CaptureReadout, CaptureSourcesStore, RecordingTarget } from './capture.svelte';
import type { RoutineDeps } from '$lib/shared/upload/upload.svelte';
import { povUploads } from '$lib/shared/upload/instance';
import { ExitGuard } from './exit-guard.svelte';
import { clockOffsetStore, sampleFrom } from './clock-offset';
import { retarget } from './retarget';
import { toasts } from '$lib/shared/stores/toasts.svelte';
import { LiveStreamRegistry, StreamPathRegistry, UploadTracker } from '../live-stream/registries.svelte';
import { LiveStreamController, backEndPartSender } from '../live-stream/stream.svelte';

export const streamPaths = new StreamPathRegistry();
export const liveStreams = new LiveStreamRegistry();
export const uploadTracker = new UploadTracker();

// A file the live stream claimed or finished is not offered for upload again.
export const recorder = new RecorderStore({ covers: (path, run) => streamPaths.covers(path, run) });
export const captureSources = new CaptureSourcesStore();
export const captureMemory = new CaptureMemory();
export const recordingTarget = new RecordingTarget();
export const captureReadout = new CaptureReadout();

presenceStore.onClockSample = (t0, t1, serverAt) => void clockOffsetStore.record(sampleFrom(t0, t1, serverAt));

export const liveStream = new LiveStreamController({
  client: {
    videos: videosApi,
    // The back end sends each part straight from the file; the page never holds the bytes.
    sendPart: backEndPartSender(videosApi, commands.send_stream_part)
  },
  commands,
  paths: streamPaths,
  streams: liveStreams,
  tracker: uploadTracker,
  recorder: () => recorder,
  targetSessionId: () => recordingTarget.chosenSessionId,
  retarget: async (groupId, sessionId) => {
    const sessionTitle = async (id: string) => (await sessionsApi.detail(id)).session.title ?? null;
    await retarget({ sessionTitle, beatNow: () => presenceStore.beatNow() }, recordingTarget, groupId ?? '', sessionId);
    return recordingTarget.current?.sessionTitle || null;
  },
  clockOffset: () => clockOffsetStore.snapshot(),
  outputDir: () => loadRecordingDefaults().outputDir || null,
  toast: (tone, title, body) => (tone === 'info' ? toasts.info(title, body) : toasts.error(title, body)),
  now: () => Date.now(),
  sleep: (ms) => new Promise((ok) => setTimeout(ok, ms))
});

// Closing waits for the live streams' last parts, and for a file upload that runs.
export const exitGuard = new ExitGuard({
  needed: () => povUploads.isBusy || uploadTracker.active,
  fileUploading: () => povUploads.isBusy,
  remaining: () => (uploadTracker.active ? uploadTracker.remaining : null),
  recording: () => recorder.recording,
  stop: () => recorder.stop(),
  now: () => Date.now()
});

export const routineDeps: RoutineDeps = {
  defaults: () => loadRecordingDefaults(),
  transcode_for_upload: commands.transcode_for_upload,
  file_size: commands.file_size,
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
