import { afterEach, describe, expect, it, vi } from 'vitest';
import { captureInfo, recordingLength, PROBE_FAILED_TEXT } from './capture-info';
import { installFakeBridge, uninstallFakeBridge } from '../../../tests/harness/fake-bridge';

afterEach(() => uninstallFakeBridge());

const meta = (over: Record<string, unknown> = {}) => ({
  file_path: '/rec/recording_1/capture.mp4',
  file_name: 'capture.mp4',
  size_bytes: 10,
  modified_at_epoch_ms: Date.UTC(2026, 11, 15, 19, 0, 0),
  ...over
});

describe('recording length', () => {
  it.each([
    ['the sidecar', { duration_secs: 90 }, { ok: 5 }, 7, 90_000, 0],
    ['ffprobe when the sidecar has none', { duration_secs: null }, { ok: 120.5 }, 7, 120_500, 1],
    ['ffprobe when the sidecar length is unusable', { duration_secs: 0 }, { ok: 3 }, 7, 3_000, 1],
    ['the media element when ffprobe fails', {}, { err: 'ffprobe failed' }, 7_000, 7_000, 1],
    ['nothing when every source fails', {}, { err: 'x' }, null, null, 1]
  ])('from %s', async (_w, over, probeReply, element, expected, probes) => {
    const fake = installFakeBridge({ probe_media_duration: probeReply });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const elementLength = vi.fn(async () => element);
    await expect(recordingLength(meta(over), { elementLength })).resolves.toBe(expected);
    expect(fake.callsOf('probe_media_duration').map((c) => c.args)).toEqual(Array(probes).fill({ filePath: '/rec/recording_1/capture.mp4' }));
    if ('err' in probeReply) expect(warn).toHaveBeenCalledWith(PROBE_FAILED_TEXT, probeReply.err);
    warn.mockRestore();
  });
});

describe('captureInfo', () => {
  it('places by the sidecar start when there is one, else by the file time less the length', async () => {
    installFakeBridge({ probe_media_duration: { ok: 600 } });
    const now = Date.UTC(2026, 11, 15, 20, 0, 0);
    await expect(captureInfo(meta({ started_at_iso: '2026-12-15T18:30:00Z', duration_secs: 60 }), now)).resolves.toMatchObject({
      basis: 'recorder', capturedAt: '2026-12-15T18:30:00.000Z', durationMs: 60_000
    });
    await expect(captureInfo(meta(), now)).resolves.toMatchObject({
      basis: 'saved-less-length', capturedAt: '2026-12-15T18:50:00.000Z', durationMs: 600_000
    });
    await expect(captureInfo(meta({ started_at_iso: '2026-12-15T18:30:00Z' }), now, { clockOffsetMs: 4, clockRttMs: 30 })).resolves.toMatchObject({
      basis: 'recorder-checked', clockErrorMs: 15
    });
  });
});
