import { describe, expect, it } from 'vitest';
import { MAX_PART, capturedAtFor, checkedSize, initiateClock, partClock, partLength, resumeToast, storedSizeOf, streamGate, streamSession, type GateInput } from './rules';

const MiB = 1024 * 1024;

const T0 = Date.parse('2026-12-15T20:00:00.000Z');

const PATH = '/rec/2026-12-15/capture.mp4';

function bytes(n: number, seed = 0): Uint8Array {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (i * 7 + seed) & 0xff;
  return out;
}

// ---- Pure rules ----

describe('stream rules', () => {
  const base: GateInput = { recording: true, filePath: PATH, armedBefore: false, localMode: false, signedIn: true, sessionId: 's1', liveUpload: 'transcode' };
  it.each<[Partial<GateInput>, string]>([
    [{ recording: false }, 'not-recording'],
    [{ filePath: null }, 'not-recording'],
    [{ armedBefore: true, localMode: true }, 'already-armed'],
    [{ localMode: true, signedIn: false }, 'local-mode'],
    [{ signedIn: false, sessionId: null }, 'signed-out'],
    [{ sessionId: null, liveUpload: 'after' }, 'no-session'],
    [{ liveUpload: 'after' }, 'upload-after'],
    [{ liveUpload: 'raw' }, 'armed']
  ])('gate %j → %s (the first rule that applies wins)', (over, gate) => {
    expect(streamGate({ ...base, ...over })).toBe(gate);
  });

  it('the session: the chosen one, the route when the groups agree, a night only when learned during the run', () => {
    const none = { targetSessionId: null, targetGroupId: null, routeSessionId: null, routeGroupId: null, night: null, runStartedAtMs: T0 };
    expect(streamSession({ ...none, targetSessionId: 's1', routeSessionId: 's2' })).toBe('s1');
    expect(streamSession({ ...none, routeSessionId: 's2', routeGroupId: 'g2', targetGroupId: 'g1' })).toBeNull();
    expect(streamSession({ ...none, routeSessionId: 's2', routeGroupId: 'g1', targetGroupId: 'g1' })).toBe('s2');
    expect(streamSession({ ...none, night: { id: 'n', at: T0 - 1 } })).toBeNull();
    expect(streamSession({ ...none, night: { id: 'n', at: T0 } })).toBe('n');
  });

  it.each([
    [1.5 * MiB, 0, true, 0],
    [1.5 * MiB, 0, false, 1.5 * MiB],
    [2 * MiB, 0, true, 2 * MiB],
    [30 * MiB, 4 * MiB, true, MAX_PART],
    [30 * MiB, 22 * MiB, false, MAX_PART],
    [5, 9, false, 0]
  ])('part of size %d from %d (live %s) is %d bytes', (size, sent, live, len) => {
    expect(partLength(size, sent, live)).toBe(len);
  });

  it('reads the stored size of a 409 and refuses sizes that would loop or break the offsets', () => {
    expect(storedSizeOf('Offset 0 does not match, but 6291456 bytes are stored')).toBe(6_291_456);
    expect(storedSizeOf('conflict')).toBeNull();
    expect(checkedSize(10, 10, 4, 'x')).toBe(10);
    for (const bad of [NaN, 4, 3, 11, 4.5, '8', null, -1]) expect(() => checkedSize(bad, 10, 4, 'after a part')).toThrow(/does not fit the 10 bytes/);
  });

  it('captured_at keeps a plausible sidecar time, else the run start; clock fields are rounded and checked', () => {
    const iso = '2026-12-15T19:59:00.000Z';
    expect(capturedAtFor(iso, T0, T0 + 1000)).toBe(iso);
    expect(capturedAtFor('2026-12-15T19:50:00.000Z', T0, T0 + 1000)).toBe(new Date(T0).toISOString());
    expect(capturedAtFor('garbage', null, T0)).toBe(new Date(T0).toISOString());
    const offset = { offsetMs: -41.6, rttMs: 12.2, atMs: T0 };
    expect(initiateClock(offset, { started_at_iso: iso, started_at_mono_ms: 10.6, started_at_mono_basis: 'instant' }, iso)).toEqual({
      offset_ms: -42, rtt_ms: 12, mono_ms: 11, mono_basis: 'instant', wall_ms: Date.parse(iso)
    });
    expect(initiateClock(null, { started_at_iso: iso, started_at_mono_ms: 10, started_at_mono_basis: 'tsc' }, iso)).toBeNull();
    expect(partClock({ mono_ms: -1, wall_ms: 5, mono_basis: 'boottime' }, null)).toEqual([]);
    expect(partClock({ mono_ms: 1.4, wall_ms: 5.6, mono_basis: 'boottime' }, offset)).toEqual([
      ['mono_ms', 1], ['wall_ms', 6], ['mono_basis', 'boottime'], ['clock_offset_ms', -42], ['rtt_ms', 12]
    ]);
    expect(resumeToast(1, 3_456_789)).toEqual({ title: 'Finished an interrupted upload', body: 'Lorvek closed before a recording finished uploading. The last 3.5 MB are on the server now.' });
    expect(resumeToast(2, 0).title).toBe('Finished 2 interrupted uploads');
  });
});
