/**
 * Sends the recording being made to the service while it grows: one loop per run reads the capture in
 * ranges and appends them to a POV, follows the file when the back end moves it, and completes once
 * the recorder is done with it. At start-up, the tails of streams an earlier run left unfinished go too.
 */
import { ApiError } from '$lib/shared/api/client';
import type { SendStreamPartArgs, SendStreamPartReply } from '$lib/shared/commands';
import type { EndpointCatalogue } from '$lib/shared/api/endpoints';
import type { StoredPart, VideoStatus } from '$lib/shared/api/records';
import type { ActStatus, ClockSample, PendingStream, RecordingMeta } from '$lib/shared/types';
import { capabilities_of, vocabulary_of, type Game } from '$lib/shared/vocabulary';
import type { ClockOffsetSample } from '../recording/clock-offset';
import { LiveStreamRegistry, StreamPathRegistry, UploadTracker } from './registries.svelte';
import {
  FOLLOW_WAITS,
  FOLLOW_WAIT_MS,
  IDLE_WAIT_MS,
  MAX_PART,
  NO_FOOTAGE_FAIL_TEXT,
  PART_RETRIES,
  NO_FOOTAGE_TOAST,
  SIDECAR_READS,
  SIDECAR_WAIT_MS,
  STREAM_FAILED_TEXT,
  capturedAtFor,
  checkedSize,
  gateLevel,
  initiateClock,
  partClock,
  partLength,
  resumePlan,
  resumeToast,
  storedSizeOf,
  streamFileName,
  streamGate,
  type Gate
} from './rules';

/** Where a part's bytes come from: the back end reads them from the file as they leave. */
export interface PartSource {
  path: string;
  /** The stream's video when the sidecar marks the file (the back end then checks it is still that file). */
  videoId: string | null;
  len: number;
}
/** The service's reply to a part and how many bytes it carried; 0 bytes: nothing at that offset yet, nothing sent. */
export interface SentPart {
  bytes: number;
  reply: StoredPart | null | undefined;
}

type VideoCalls = EndpointCatalogue['videosApi'];

export interface StreamClient {
  videos: Pick<VideoCalls, 'initiateStream' | 'complete' | 'fail' | 'list' | 'status'>;
  /** Appends up to `from.len` bytes of the file at `offset`; rejects with an ApiError when the service refused it. */
  sendPart(sid: string, vid: string, offset: number, from: PartSource, extra: [string, string | number][]): Promise<SentPart>;
}

/** The back end's sender behind the service's part call: the client adds its token and reads the reply. */
export function backEndPartSender(
  videos: Pick<VideoCalls, 'relayPart'>,
  send: (a: SendStreamPartArgs) => Promise<SendStreamPartReply>,
  newId: () => string = () => `stream-${Math.random().toString(36).slice(2, 12)}`
): StreamClient['sendPart'] {
  return async (sid, vid, offset, from, extra) => {
    let bytes = 0;
    const reply = await videos.relayPart(sid, vid, offset, extra, async (url, headers) => {
      const r = await send({ uploadId: newId(), filePath: from.path, videoId: from.videoId, offset, len: from.len, url, headers });
      bytes = typeof r?.bytes === 'number' ? r.bytes : 0;
      // Nothing at that offset: the service was not asked.
      if (bytes === 0) throw NOTHING_SENT;
      return r;
    }).catch((err) => {
      if (err === NOTHING_SENT) return null;
      throw err;
    });
    return { bytes, reply };
  };
}
const NOTHING_SENT = Symbol('nothing sent');

export interface StreamCommands {
  get_act_status(): Promise<ActStatus>;
  get_recording_meta(path: string): Promise<RecordingMeta>;
  mark_recording_stream(path: string, videoId: string, sessionId: string): Promise<unknown>;
  clear_recording_stream(path: string, videoId?: string | null): Promise<unknown>;
  stream_file_size(path: string, videoId: string): Promise<number | null>;
  file_size(path: string): Promise<number | null>;
  list_pending_streams(outputDir?: string | null): Promise<PendingStream[]>;
  clock_sample(): Promise<ClockSample>;
  log_timeline_event(event: string, detail?: Record<string, unknown> | null): Promise<void>;
}

export interface StreamDeps {
  client: StreamClient;
  commands: StreamCommands;
  paths: StreamPathRegistry;
  streams: LiveStreamRegistry;
  tracker: UploadTracker;
  /** The recorder as it is now (read at every pass). */
  recorder(): { recording: boolean; run: number };
  /** The session the recording target names now, if any. */
  targetSessionId(): string | null;
  /** Moves the running recording to a session; resolves with that session's title when known. */
  retarget(groupId: string | null, sessionId: string): Promise<string | null>;
  clockOffset(): ClockOffsetSample | null;
  outputDir(): string | null;
  toast(tone: 'info' | 'error', title: string, body?: string | null): void;
  now(): number;
  sleep(ms: number): Promise<void>;
  warn?(message: string, err?: unknown): void;
}

/** Everything the gate and the start need to know about the current run. */
export interface ArmInput {
  run: number;
  recording: boolean;
  filePath: string | null;
  runStartedAtMs: number | null;
  localMode: boolean;
  userId: string | null;
  sessionId: string | null;
  groupId: string | null;
  game: Game | null;
  liveUpload: string;
}

interface Stream {
  run: number;
  path: string;
  videoId: string;
  sessionId: string;
  groupId: string | null;
  game: Game | null;
  marked: boolean;
  sent: number;
}

type LookUp = { gone: true } | { gone: false; sessionId: string; state: string | null; size: unknown };

export type ResumeResult = { kind: 'completed'; sent: number } | { kind: 'dropped' } | { kind: 'kept' };

const messageOf = (err: unknown, fallback: string): string =>
  err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : fallback;
const statusOf = (err: unknown): number | null => (err instanceof ApiError ? err.status : null);

export class LiveStreamController {
  #armed = new Set<number>();
  #lastLogged: string | null = null;
  #torn = false;
  #resumed = false;
  #loops = new Set<Promise<void>>();

  constructor(private deps: StreamDeps) {}

  /** Evaluated whenever the run, the recording, the file, local mode, the user or the session changes. */
  evaluate(i: ArmInput): Gate {
    const gate = streamGate({
      recording: i.recording,
      filePath: i.filePath,
      armedBefore: this.#armed.has(i.run),
      localMode: i.localMode,
      signedIn: !!i.userId,
      sessionId: i.sessionId,
      liveUpload: i.liveUpload
    });
    if (gate !== 'armed') {
      const key = `${i.run}:${gate}`;
      if (gate !== 'not-recording' && gate !== 'already-armed' && key !== this.#lastLogged) {
        this.#lastLogged = key;
        this.#log('stream_not_armed', { run: i.run, gate, level: gateLevel(gate) });
      }
      return gate;
    }
    this.#armed.add(i.run);
    this.#track(this.#start(i));
    return gate;
  }

  /** Resolves when every loop started so far has ended (for tests and teardown). */
  async settled(): Promise<void> {
    while (this.#loops.size) await Promise.allSettled([...this.#loops]);
  }

  dispose(): void {
    this.#torn = true;
  }

  #track(p: Promise<void>): void {
    const q = p.catch((err) => this.#warn('A live stream ended unexpectedly', err)).finally(() => this.#loops.delete(q));
    this.#loops.add(q);
  }

  #log(event: string, detail: Record<string, unknown>): void {
    this.deps.commands.log_timeline_event(event, detail).catch(() => undefined);
  }
  #warn(message: string, err?: unknown): void {
    (this.deps.warn ?? ((m, e) => console.warn(m, e)))(message, err);
  }

  async #start(i: ArmInput): Promise<void> {
    const { commands, client, paths, streams, tracker } = this.deps;
    const path = i.filePath!;
    const sessionId = i.sessionId!;
    const act = await commands.get_act_status().catch(() => null);
    if (capabilities_of(i.game).event_sources.length > 0 && act?.receiving === true) return;
    if (!paths.take(path, i.run)) return;

    let meta: RecordingMeta | null = null;
    for (let n = 0; n < SIDECAR_READS; n++) {
      try {
        meta = await commands.get_recording_meta(path);
        if (typeof meta?.started_at_iso === 'string' && meta.started_at_iso) break;
      } catch {
        meta = null;
      }
      // The recorder writes the sidecar shortly after the file appears.
      if (n + 1 < SIDECAR_READS) await this.deps.sleep(SIDECAR_WAIT_MS);
    }

    let s: Stream | null = null;
    let completed = false;
    try {
      const capturedAt = capturedAtFor(meta?.started_at_iso, i.runStartedAtMs, this.deps.now());
      const clock = initiateClock(this.deps.clockOffset(), meta, capturedAt);
      const reply = await client.videos.initiateStream(sessionId, {
        member_user_id: i.userId,
        filename: streamFileName(path),
        file_size: 0,
        captured_at: capturedAt,
        origin: 'stream',
        ...(clock ? { clock } : {})
      });
      const videoId = reply.video_id;
      if (!videoId) throw new Error('The server did not name the new POV.');
      const replied = reply.session_id || null;
      s = { run: i.run, path, videoId, sessionId, groupId: i.groupId, game: i.game, marked: false, sent: 0 };
      streams.begin(videoId, sessionId, i.run);
      tracker.begin(videoId);
      const takeOf = reply.take_of || null;
      this.#log('stream_initiated', { run: i.run, video_id: videoId, session: sessionId, take_of: takeOf });
      try {
        await commands.mark_recording_stream(path, videoId, sessionId);
        s.marked = true;
      } catch (err) {
        this.#warn('Could not record the stream beside the recording', err);
      }
      if (replied && replied !== sessionId) await this.#moveSession(s, replied, true);
      const vocab = vocabulary_of(i.game);
      this.deps.toast(
        'info',
        'Uploading as you play',
        `Nothing is detecting ${vocab.segment_plural || 'segments'}, so this recording streams to the server as it is made.` +
          (takeOf ? ' It continues your earlier recording as the same POV.' : '')
      );

      if ((await this.#loop(s)) === 'abandoned') return;

      if (s.sent === 0) {
        this.#log('stream_failed', { run: s.run, video_id: s.videoId, reason: 'empty' });
        await client.videos.fail(s.sessionId, s.videoId, NO_FOOTAGE_FAIL_TEXT).catch(() => undefined);
        await commands.clear_recording_stream(s.path, s.videoId).catch(() => undefined);
        this.deps.toast('error', NO_FOOTAGE_TOAST);
        return;
      }
      this.#log('stream_completed', { run: s.run, video_id: s.videoId, bytes: s.sent });
      const done = await client.videos.complete(s.sessionId, s.videoId);
      completed = true;
      const movedTo = done?.session_id || null;
      if (movedTo && movedTo !== s.sessionId) await this.#moveSession(s, movedTo, true);
      await commands.clear_recording_stream(s.path, s.videoId).catch((err) => this.#warn('Could not clear the finished stream beside the recording', err));
    } catch (err) {
      if (completed) return;
      const message = messageOf(err, STREAM_FAILED_TEXT);
      this.deps.toast('error', message);
      this.#log('stream_failed', { run: i.run, video_id: s?.videoId ?? null, reason: message });
      if (s) {
        await client.videos.fail(s.sessionId, s.videoId).catch(() => undefined);
        await commands.clear_recording_stream(s.path, s.videoId).catch(() => undefined);
      }
    } finally {
      if (s) {
        tracker.end(s.videoId);
        streams.end(s.videoId);
      }
      paths.release(i.run, completed ? 'sent' : 'abandoned');
    }
  }

  /** The streaming loop; returns when the file is fully sent (or lost), or when torn down. */
  async #loop(s: Stream): Promise<'finished' | 'abandoned'> {
    const { commands, client, paths, streams, tracker } = this.deps;
    let waits = 0;
    let misses = 0;
    let first = true;
    let last409: number | null = null;
    for (;;) {
      if (this.#torn) return 'abandoned';
      const owner = streams.sessionOf(s.videoId);
      if (owner && owner !== s.sessionId) await this.#moveSession(s, owner, false);
      const rec = this.deps.recorder();
      const live = rec.recording && rec.run === s.run;

      // An unmarked stream reads its file by path only while its run is the current one (recording,
      // or stopped with the recorder finishing the tail): once another run started, the same path
      // may hold the new recording.
      const current = rec.run === s.run;
      if (!s.marked && !current) break;
      let size: number | null = null;
      let failed = false;
      try {
        const v = s.marked ? await commands.stream_file_size(s.path, s.videoId) : await commands.file_size(s.path);
        size = typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : null;
      } catch {
        failed = true;
      }

      if (s.marked && (failed || (size === null && (s.sent > 0 || !live)))) {
        let entry: PendingStream | undefined;
        try {
          const list = await commands.list_pending_streams(this.deps.outputDir() || null);
          entry = (Array.isArray(list) ? list : []).find((e) => e?.video_id === s.videoId);
        } catch {
          entry = undefined;
        }
        if (!entry) break;
        if (entry.file_path === s.path) {
          if (++waits > FOLLOW_WAITS) break;
          await this.deps.sleep(FOLLOW_WAIT_MS);
          continue;
        }
        if (entry.size === null || entry.size === undefined || !entry.fragmented) break;
        s.path = entry.file_path;
        paths.move(s.run, s.path);
        waits = 0;
        continue;
      }
      if (!s.marked && size === null && !live) break;
      waits = 0;

      const have = size ?? 0;
      tracker.report(s.videoId, have, s.sent);
      if (!live && !(have > s.sent)) break;
      const len = partLength(have, s.sent, live);
      if (len === 0) {
        await this.deps.sleep(IDLE_WAIT_MS);
        continue;
      }

      const sample = await commands.clock_sample().catch(() => null);
      const offset = s.sent;
      let part: SentPart;
      try {
        part = await client.sendPart(s.sessionId, s.videoId, offset, { path: s.path, videoId: s.marked ? s.videoId : null, len }, partClock(sample, this.deps.clockOffset()));
      } catch (err) {
        if (statusOf(err) === 409) {
          const n = storedSizeOf(messageOf(err, ''));
          if (n === null) throw err;
          if (n === offset || n === last409) throw new Error(`The server refused the part at ${offset} bytes again; the upload stopped so it does not loop.`);
          s.sent = checkedSize(n, have, null, 'stored');
          last409 = n;
          continue;
        }
        if (statusOf(err) !== null) throw err;
        // No reply (the service took the part and went quiet, or the network dropped), or the file
        // could not be read: the same offset goes again after the wait; a part the service did store
        // comes back as a 409 naming its size.
        if (++misses > PART_RETRIES) throw err;
        this.#warn('A live-stream part got no reply; it goes again', err);
        await this.deps.sleep(IDLE_WAIT_MS);
        continue;
      }
      misses = 0;
      if (part.bytes === 0) {
        await this.deps.sleep(IDLE_WAIT_MS);
        continue;
      }
      const reply = part.reply;
      s.sent = checkedSize(reply?.size, offset + part.bytes, offset, 'after a part');
      last409 = null;
      if (first) {
        first = false;
        this.#log('stream_first_part', { run: s.run, video_id: s.videoId, bytes: s.sent });
      }
      const movedTo = reply?.session_id || null;
      if (movedTo && movedTo !== s.sessionId) await this.#moveSession(s, movedTo, true);
    }
    return 'finished';
  }

  async #moveSession(s: Stream, sessionId: string, notice: boolean): Promise<void> {
    s.sessionId = sessionId;
    this.deps.streams.move(s.videoId, sessionId);
    if (s.marked) {
      await this.deps.commands
        .mark_recording_stream(s.path, s.videoId, sessionId)
        .catch((err) => this.#warn('Could not rewrite the moved stream beside the recording', err));
    }
    if (!notice) return;
    const rec = this.deps.recorder();
    if (!rec.recording || rec.run !== s.run || this.deps.targetSessionId() === sessionId) return;
    let title: string | null = null;
    try {
      title = await this.deps.retarget(s.groupId, sessionId);
    } catch (err) {
      this.#warn('Could not follow the moved recording', err);
    }
    const where = title || `another ${vocabulary_of(s.game).session || 'session'}`;
    this.deps.toast('info', 'Recording moved', `A manager moved this recording to ${where}. It keeps uploading there.`);
  }

  // ---- Resume at start-up ----

  /** Once per program run, when signed in with local mode off. */
  resume(): Promise<void> {
    if (this.#resumed) return Promise.resolve();
    this.#resumed = true;
    const p = this.#resumeAll();
    this.#track(p);
    return p;
  }

  async #resumeAll(): Promise<void> {
    let list: PendingStream[];
    try {
      const got = await this.deps.commands.list_pending_streams(this.deps.outputDir() || null);
      list = Array.isArray(got) ? got : [];
    } catch (err) {
      this.#warn('Could not look for unfinished uploads', err);
      return;
    }
    let count = 0;
    let bytes = 0;
    for (const e of list) {
      if (this.#torn) return;
      if (!e || e.live) continue;
      const r = await this.resumeOne(e);
      if (r.kind === 'completed') {
        count += 1;
        bytes += r.sent;
      }
    }
    if (count > 0) {
      const t = resumeToast(count, bytes);
      this.deps.toast('info', t.title, t.body);
    }
  }

  /** The service's view of an interrupted POV: its session, state and stored size, or gone. */
  async #lookUp(e: PendingStream): Promise<LookUp> {
    const { client, commands } = this.deps;
    const povs = await client.videos.list(e.session_id);
    const pov = povs.find((v) => v.id === e.video_id);
    if (pov) return { gone: false, sessionId: e.session_id, state: pov.state ?? null, size: pov.file_size_bytes ?? 0 };
    let st: VideoStatus;
    try {
      st = await client.videos.status(e.session_id, e.video_id);
    } catch (err) {
      if (statusOf(err) === 404) return { gone: true };
      throw err;
    }
    const moved = st.session_id || null;
    if (!moved || moved === e.session_id) return { gone: true };
    await commands.mark_recording_stream(e.file_path, e.video_id, moved).catch((err) => this.#warn('Could not rewrite a moved stream beside its recording', err));
    return { gone: false, sessionId: moved, state: st.state ?? null, size: st.file_size_bytes ?? 0 };
  }

  async resumeOne(e: PendingStream): Promise<ResumeResult> {
    const { client, commands, tracker } = this.deps;
    const clear = () => commands.clear_recording_stream(e.file_path, e.video_id).catch((err) => this.#warn('Could not clear a finished stream from its sidecar', err));
    let found: LookUp;
    try {
      found = await this.#lookUp(e);
    } catch (err) {
      // Only a 404 says the POV is gone; a 403 is another account on this machine, whose entry stays.
      if (statusOf(err) !== 404) return { kind: 'kept' };
      found = { gone: true };
    }
    const local = typeof e.size === 'number' && Number.isSafeInteger(e.size) && e.size >= 0 ? e.size : null;
    let serverSize = 0;
    if (!found.gone) {
      try {
        serverSize = checkedSize(found.size, local ?? Number.MAX_SAFE_INTEGER, null, 'stored');
      } catch (err) {
        this.#warn(`Could not finish the interrupted upload ${e.video_id}`, err);
        return { kind: 'kept' };
      }
    }
    const plan = resumePlan(found.gone, found.gone ? null : found.state, serverSize, local, e.fragmented === true);
    if (plan.kind === 'drop') {
      await clear();
      return { kind: 'dropped' };
    }
    const sessionId = found.gone ? e.session_id : found.sessionId;
    tracker.begin(e.video_id);
    let held = serverSize;
    let sent = 0;
    try {
      if (plan.kind === 'tail') {
        let offset = plan.from;
        let last409: number | null = null;
        while (offset < plan.to) {
          if (this.#torn) return { kind: 'kept' };
          tracker.report(e.video_id, plan.to, offset);
          try {
            const part = await client.sendPart(sessionId, e.video_id, offset, { path: e.file_path, videoId: e.video_id, len: Math.min(MAX_PART, plan.to - offset) }, []);
            if (part.bytes === 0) break;
            const size = checkedSize(part.reply?.size, offset + part.bytes, offset, 'after a part');
            sent += size - offset;
            offset = size;
            held = size;
            last409 = null;
          } catch (err) {
            const n = statusOf(err) === 409 ? storedSizeOf(messageOf(err, '')) : null;
            if (n === null) throw err;
            if (n === offset || n === last409) throw new Error(`The server refused the part at ${offset} bytes again.`);
            offset = checkedSize(n, plan.to, null, 'stored');
            held = offset;
            last409 = n;
          }
        }
      }
      await client.videos.complete(sessionId, e.video_id);
      await commands.clear_recording_stream(e.file_path, e.video_id).catch(() => undefined);
      this.#log('stream_resume_completed', { video_id: e.video_id, sent });
      return { kind: 'completed', sent };
    } catch (err) {
      const status = statusOf(err);
      if (status === 409) {
        // Failing the POV is right only when nothing of it is on the service.
        if (held > 0) {
          this.#warn(`Could not finish the interrupted upload ${e.video_id}`, err);
          return { kind: 'kept' };
        }
        this.#log('stream_resume_failed', { video_id: e.video_id, reason: 'empty' });
        await client.videos.fail(sessionId, e.video_id, NO_FOOTAGE_FAIL_TEXT).catch(() => undefined);
        await clear();
        return { kind: 'dropped' };
      }
      if (status === 400 || status === 404) {
        await clear();
        return { kind: 'dropped' };
      }
      this.#warn(`Could not finish the interrupted upload ${e.video_id}`, err);
      return { kind: 'kept' };
    } finally {
      tracker.end(e.video_id);
    }
  }
}
