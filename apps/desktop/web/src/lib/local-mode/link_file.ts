/** Linking a file on this machine as a POV: its metadata comes from the back end, its place in time
 * from the recording's own start and length where known, else from when it was saved. */
import { get_file_metadata } from '$lib/shared/commands';
import { placeRecording } from '$lib/shared/placement';
import type { LocalRecord } from './database';
import type { LocalVideoLink } from './povs';

export interface LinkFileRequest {
  sessionId: string;
  memberUserId: string;
  playerName: string;
  filePath: string;
  fightId?: string | null;
}

export interface VideoRegistrar {
  registerVideo(link: LocalVideoLink): Promise<{ video: LocalRecord; pull: LocalRecord | null }>;
}

export async function link_local_file(
  store: VideoRegistrar,
  request: LinkFileRequest,
  now: () => number = Date.now
): Promise<{ video: LocalRecord; pull: LocalRecord | null }> {
  const meta = await get_file_metadata(request.filePath);
  const seconds = meta.duration_secs;
  const modified = meta.modified_at_epoch_ms > 0 ? meta.modified_at_epoch_ms : null;
  const placement = placeRecording({
    recorderStartIso: meta.started_at_iso ?? null,
    durationMs: typeof seconds === 'number' ? seconds * 1000 : null,
    modifiedAtMs: modified,
    nowMs: now()
  });
  return store.registerVideo({
    sessionId: request.sessionId,
    memberUserId: request.memberUserId,
    playerName: request.playerName,
    filePath: meta.file_path || request.filePath,
    fileName: meta.file_name,
    sizeBytes: meta.size_bytes,
    modifiedAt: modified !== null ? new Date(modified).toISOString() : null,
    capturedAt: placement.capturedAt,
    durationMs: placement.durationMs,
    fightId: request.fightId ?? null,
    exists: true
  });
}
