/** Sending a picked file as a member's POV: transcoded when the upload quality asks, sent from disk by the back end. */
import { formatByteSize } from '$lib/shared/format';
import type { TranscodeArgs } from '$lib/shared/commands';
import type { TranscodeResult } from '$lib/shared/types';
import { uploadTranscodeSettings } from '$lib/shared/recording-defaults';
import { uploadSource, type UploadMeta, type UploadSource } from '$lib/shared/upload/upload.svelte';

export interface PovSendDeps {
  uploadQuality(): string;
  encoder(): string;
  transcode_for_upload(a: TranscodeArgs): Promise<TranscodeResult>;
  file_size(path: string): Promise<number | null>;
  delete_file(path: string): Promise<unknown>;
  upload(sessionId: string, memberUserId: string, playerName: string, file: UploadSource, meta: UploadMeta): Promise<string>;
  onTranscoding?(on: boolean): void;
}

export interface PovSendRequest {
  sessionId: string;
  memberUserId: string;
  playerName: string;
  filePath: string;
  fileName: string;
  fightId: string | null;
  capturedAt: string | null;
  durationMs: number | null;
}

export async function sendPov(deps: PovSendDeps, req: PovSendRequest): Promise<string> {
  const settings = uploadTranscodeSettings(deps.uploadQuality());
  let sendPath = req.filePath;
  let temporary: string | null = null;
  try {
    if (settings) {
      deps.onTranscoding?.(true);
      try {
        const r = await deps.transcode_for_upload({
          inputPath: req.filePath,
          crf: settings.crf,
          maxHeight: settings.maxHeight,
          audioBitrateKbps: settings.audioBitrateKbps,
          encoder: deps.encoder()
        });
        sendPath = r.output_path;
        if (r.transcoded) temporary = r.output_path;
      } finally {
        deps.onTranscoding?.(false);
      }
    }
    const file = await uploadSource(deps, sendPath, req.fileName);
    // With a chosen segment the service files it there; only auto-assign needs the capture time.
    const meta: UploadMeta = req.fightId ? { fightId: req.fightId } : { fightId: null, capturedAt: req.capturedAt, durationMs: req.durationMs };
    return await deps.upload(req.sessionId, req.memberUserId, req.playerName, file, meta);
  } finally {
    if (temporary) await Promise.resolve(deps.delete_file(temporary)).catch((e) => console.warn('Failed to clean up transcoded upload copy', e));
  }
}

export const needsRemux = (name: string) => /\.(mkv|avi)$/i.test(name);
export const sizeMb = (bytes: number) => formatByteSize(bytes, { units: ['M'], base: 1024 });
