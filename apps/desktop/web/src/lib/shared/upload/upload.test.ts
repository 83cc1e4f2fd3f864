import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RelayedReply } from '$lib/shared/api/client';
import { ApiClient } from '$lib/shared/api/client';
import { PovUploadStore, bridgeTransfer, uploadRecording, type RoutineDeps, type TransferRequest } from './upload.svelte';
import { BUILTIN_RECORDING_DEFAULTS } from '$lib/shared/recording-defaults';
import { startFakeService, type FakeService } from '../../../../tests/harness/fake-service';
import { installFakeBridge, uninstallFakeBridge } from '../../../../tests/harness/fake-bridge';

const ok: RelayedReply = { status: 200, statusText: 'OK', text: '' };

describe('PovUploadStore', () => {
  let svc: FakeService;
  let sent: TransferRequest[];
  beforeEach(async () => {
    svc = await startFakeService({ maxLifetimeMs: 30_000 });
    sent = [];
  });
  afterEach(() => svc.close());

  function store(reply: (req: TransferRequest) => RelayedReply | Promise<RelayedReply> = () => ok, token = 'tok-1') {
    const client = new ApiClient({ baseUrl: svc.url });
    return new PovUploadStore({
      client,
      token: () => token,
      transfer: async (req) => {
        sent.push(req);
        req.onProgress(50, 100);
        return reply(req);
      }
    });
  }
  const file = () => ({ path: '/v/saved/a/capture.mp4', name: 'capture.mp4', size: 3, type: 'video/mp4' });
  function initiate(upload_url: string, upload?: unknown) {
    svc.route('POST', '/api/sessions/s1/videos/initiate', () => ({ json: { video_id: 'v1', upload_url, upload } }));
    svc.route('POST', '/api/sessions/s1/videos/v1/complete', () => ({ json: {} }));
  }

  it('without a descriptor: a multipart POST to the service path with the bearer token, then complete', async () => {
    initiate('/storage/up/v1');
    const s = store();
    expect(await s.upload('s1', 'u1', 'Ayla', file(), { capturedAt: '2026-12-15T20:00:00.000Z' })).toBe('v1');
    expect(sent[0].url).toBe(`${svc.url}/storage/up/v1`);
    expect(sent[0].method).toBe('POST');
    expect(sent[0].headers.Authorization).toBe('Bearer tok-1');
    expect(sent[0].body).toBe('multipart');
    expect(sent[0].file).toEqual(file());
    expect([s.status, s.progress, s.error]).toEqual(['done', 100, null]);
    const init = svc.requests.find((r) => r.path.endsWith('/initiate'))!;
    expect(init.json).toMatchObject({ member_user_id: 'u1', filename: 'capture.mp4', file_size: 3, captured_at: '2026-12-15T20:00:00.000Z', zone_id: null });
  });

  it('the bearer token never goes to an upload address on another origin, even when asked', async () => {
    initiate('http://127.0.0.2:9/bucket/v1', { method: 'PUT', body: 'raw', auth: true, headers: { 'x-amz-acl': 'private', n: 5 } });
    await store().upload('s1', 'u1', 'Ayla', file());
    expect(sent[0].url).toBe('http://127.0.0.2:9/bucket/v1');
    expect(sent[0].headers).toEqual({ 'x-amz-acl': 'private' });
    expect(sent[0].body).toBe('raw');
  });

  it('storage that refuses names the status, code and message; the service is told the POV failed', async () => {
    initiate('http://127.0.0.2:9/bucket/v1', { method: 'PUT', body: 'raw', auth: false });
    svc.route('GET', '/api/sessions/s1/videos/v1/status', () => ({ json: { state: 'uploading' } }));
    svc.route('POST', '/api/sessions/s1/videos/v1/fail', () => ({ json: {} }));
    const s = store(() => ({ status: 403, statusText: 'Forbidden', text: '<Error><Code>AccessDenied</Code><Message> Request expired </Message></Error>' }));
    await expect(s.upload('s1', 'u1', 'Ayla', file())).rejects.toThrow('Storage refused the upload (403 AccessDenied: Request expired)');
    expect(s.status).toBe('error');
    const fail = svc.requests.find((r) => r.path.endsWith('/fail'))!;
    expect(fail.json).toEqual({ error_message: 'Storage refused the upload (403 AccessDenied: Request expired)' });
  });

  it('a transfer that fails while the service already has the POV ready counts as done', async () => {
    initiate('/storage/up/v1');
    svc.route('GET', '/api/sessions/s1/videos/v1/status', () => ({ json: { state: 'ready' } }));
    const s = store(() => Promise.reject(new Error('socket hang up')));
    expect(await s.upload('s1', 'u1', 'Ayla', file())).toBe('v1');
    expect(s.status).toBe('done');
  });

  it.each([
    [{ method: 'PATCH' }, 'The server asked for an upload this app cannot send (PATCH multipart). Update the app and try again.'],
    [{ body: 'chunks' }, 'The server asked for an upload this app cannot send (POST chunks). Update the app and try again.']
  ])('an upload it cannot send is refused: %j', async (upload, text) => {
    initiate('/storage/up/v1', upload);
    svc.route('GET', '/api/sessions/s1/videos/v1/status', () => ({ json: { state: 'failed', error_message: '' } }));
    await expect(store().upload('s1', 'u1', 'Ayla', file())).rejects.toThrow(text);
    expect(sent).toEqual([]);
  });

  it('an initiate reply that names no upload address fails in words, and nothing is sent anywhere', async () => {
    svc.route('POST', '/api/sessions/s1/videos/initiate', () => ({ json: { video_id: 'v1' } }));
    const s = store();
    await expect(s.upload('s1', 'u1', 'Ayla', file())).rejects.toThrow(/videos\/initiate: reply\.upload_url should be text, not undefined/);
    expect(sent).toEqual([]);
    expect(s.status).toBe('error');
  });

  it('a second upload while one runs is refused at once', async () => {
    initiate('/storage/up/v1');
    let release: (r: RelayedReply) => void = () => undefined;
    const s = store(() => new Promise((r) => (release = r)));
    const first = s.upload('s1', 'u1', 'Ayla', file());
    await vi.waitFor(() => expect(sent.length).toBe(1));
    await expect(s.upload('s1', 'u1', 'Ayla', file())).rejects.toThrow('An upload is already in progress.');
    expect(s.progress).toBe(50);
    release(ok);
    expect(await first).toBe('v1');
  });
});

describe('the shared upload routine', () => {
  function routine(over: Partial<RoutineDeps> = {}) {
    const uploads: { file: unknown; meta: unknown }[] = [];
    const deps: RoutineDeps = {
      defaults: () => ({ ...BUILTIN_RECORDING_DEFAULTS, uploadQuality: 'review', encoder: 'cpu' }),
      transcode_for_upload: vi.fn(async () => ({ output_path: '/tmp/t.mp4', output_size_bytes: 25, transcoded: true })),
      file_size: vi.fn(async () => 25),
      get_recording_meta: vi.fn(async () => ({ started_at_iso: '2026-12-15T20:00:00Z', duration_secs: 300, zone_id: '3E5', zone_name: 'Arena' })),
      probe_media_duration: vi.fn(async () => 0),
      delete_recording_file: vi.fn(async () => null),
      now: () => Date.parse('2026-12-15T21:00:00Z'),
      store: { upload: vi.fn(async (_s: string, _u: string, _n: string, file: unknown, meta: unknown) => (uploads.push({ file, meta }), 'v9')) } as never,
      ...over
    };
    return { deps, uploads };
  }
  const req = { sessionId: 's1', userId: 'u1', playerName: 'Ayla', filePath: '/v/saved/a/capture.mp4', fileName: 'capture.mp4', stoppedAtEpochMs: Date.parse('2026-12-15T20:05:00Z') };

  it('sends the transcoded copy by its path under the recording’s name, then deletes the copy', async () => {
    const { deps, uploads } = routine();
    const onStart = vi.fn();
    const onEnd = vi.fn();
    expect(await uploadRecording(deps, { ...req, onTranscodeStart: onStart, onTranscodeEnd: onEnd })).toBe('v9');
    expect(deps.transcode_for_upload).toHaveBeenCalledWith({ inputPath: req.filePath, crf: 26, maxHeight: 1080, audioBitrateKbps: 128, encoder: 'cpu' });
    expect([onStart.mock.calls.length, onEnd.mock.calls.length]).toEqual([1, 1]);
    expect(deps.file_size).toHaveBeenCalledWith('/tmp/t.mp4');
    expect(uploads[0].file).toEqual({ path: '/tmp/t.mp4', name: 'capture.mp4', size: 25, type: 'video/mp4' });
    expect(uploads[0].meta).toMatchObject({ capturedAt: '2026-12-15T20:00:00.000Z', durationMs: 300_000, zoneId: '3E5', zoneName: 'Arena' });
    expect(deps.delete_recording_file).toHaveBeenCalledWith('/tmp/t.mp4');
  });

  it('a file that is gone fails before anything is sent; the copy is still deleted', async () => {
    const { deps, uploads } = routine({ file_size: vi.fn(async () => null) });
    await expect(uploadRecording(deps, req)).rejects.toThrow('The recording capture.mp4 could not be found.');
    expect(uploads).toEqual([]);
    expect(deps.delete_recording_file).toHaveBeenCalledWith('/tmp/t.mp4');
  });

  it('a combat start dates the POV and sends no length; raw sends the recording as it is', async () => {
    const { deps, uploads } = routine({ get_recording_meta: vi.fn(async () => ({ combat_started_at_utc: '2026-12-15T20:01:00Z', duration_secs: 30 })) });
    await uploadRecording(deps, { ...req, skipTranscode: true });
    expect(deps.transcode_for_upload).not.toHaveBeenCalled();
    expect(uploads[0].meta).toMatchObject({ capturedAt: '2026-12-15T20:01:00Z', durationMs: null });
  });

  it('a length of 0 or over a day goes on to ffprobe', async () => {
    const { deps, uploads } = routine({
      get_recording_meta: vi.fn(async () => ({ started_at_iso: null, duration_secs: 0 })),
      probe_media_duration: vi.fn(async () => 120)
    });
    await uploadRecording(deps, { ...req, skipTranscode: true });
    expect(uploads[0].meta).toMatchObject({ capturedAt: '2026-12-15T20:03:00.000Z', durationMs: 120_000 });
  });
});

describe('the transfer through the back end', () => {
  afterEach(() => uninstallFakeBridge());
  const request = (onProgress: TransferRequest['onProgress']): TransferRequest => ({
    method: 'PUT',
    url: 'http://127.0.0.2:9/bucket/v1',
    headers: { 'x-amz-acl': 'private' },
    body: 'raw',
    file: { path: '/v/capture.mp4', name: 'capture.mp4', size: 300, type: 'video/mp4' },
    onProgress
  });

  it('sends the file by path and passes on its own progress only, listening for the whole upload', async () => {
    const fake = installFakeBridge({
      upload_file: (args) => {
        const id = String(args?.uploadId);
        fake.emit('upload-progress', { uploadId: 'someone-else', sent: 7, total: 9 });
        fake.emit('upload-progress', { uploadId: id, sent: 100, total: 300 });
        fake.emit('upload-progress', { uploadId: id, sent: 300, total: 300 });
        return { status: 201, statusText: 'Created', text: 'ok' };
      }
    });
    const seen: [number, number | null][] = [];
    expect(await bridgeTransfer(request((sent, total) => seen.push([sent, total])))).toEqual({ status: 201, statusText: 'Created', text: 'ok' });
    expect(seen).toEqual([[100, 300], [300, 300]]);
    const [call] = fake.callsOf('upload_file');
    expect(call.args).toMatchObject({ filePath: '/v/capture.mp4', url: 'http://127.0.0.2:9/bucket/v1', method: 'PUT', body: 'raw', headers: { 'x-amz-acl': 'private' }, fileName: 'capture.mp4', contentType: 'video/mp4' });
    expect(fake.listenerCount('upload-progress')).toBe(0);
  });

  it('no reply rejects with the upload failure text and still stops listening', async () => {
    const fake = installFakeBridge({ upload_file: { err: 'Upload failed: no reply from http://127.0.0.2:9/bucket/v1: refused' } });
    await expect(bridgeTransfer(request(() => undefined))).rejects.toThrow('Upload failed');
    expect(fake.listenerCount('upload-progress')).toBe(0);
  });
});
