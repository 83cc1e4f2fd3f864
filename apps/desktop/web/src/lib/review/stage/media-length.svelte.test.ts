import { describe, expect, it } from 'vitest';
import type { Video } from '../types';
import { isShortMedia, MediaLengthRepair } from './media-length.svelte';

const take = (over: Partial<Video> = {}): Video =>
  ({ id: 'v1', state: 'ready', duration_ms: 6_000, s3_key: 'local:/home/me/Videos/lorvek/recording_1/capture.mp4', ...over }) as Video;

describe('isShortMedia', () => {
  it.each([
    ['a fragment short', take(), 4.03, true],
    ['the whole file', take(), 6.02, false],
    ['within the tolerance', take(), 5.8, false],
    ['no known length', take({ duration_ms: null }), 1, false],
    ['no reported length', take(), Number.NaN, false],
    ['a live playback window', take({ window_start_ms: 2_000 }), 7.9, false]
  ])('%s', (_name, v, secs, short) => expect(isShortMedia(v, secs)).toBe(short));
});

describe('MediaLengthRepair', () => {
  it('finishes a short local file once and marks its address for a reload', async () => {
    const calls: string[] = [];
    const repair = new MediaLengthRepair({ finish: async (p) => (calls.push(p), { finished: true, duration_secs: 6.02 }) });
    const v = take();
    expect(repair.address(v, 'http://127.0.0.1:1/t/%2Fa.mp4')).toBe('http://127.0.0.1:1/t/%2Fa.mp4');
    expect(await repair.onElementLength(v, 4.03)).toBe(true);
    expect(calls).toEqual(['/home/me/Videos/lorvek/recording_1/capture.mp4']);
    expect(repair.address(v, 'http://127.0.0.1:1/t/%2Fa.mp4')).toBe('http://127.0.0.1:1/t/%2Fa.mp4?finished=1');
    // Once is enough: a file still short after its reload is not asked for again.
    expect(await repair.onElementLength(v, 4.03)).toBe(false);
    expect(calls).toHaveLength(1);
  });

  it('leaves whole, remote and unfinishable files as they are', async () => {
    const warnings: unknown[] = [];
    let calls = 0;
    const repair = new MediaLengthRepair({
      finish: async (p) => {
        calls++;
        if (p.includes('outside')) throw new Error('Only recordings inside the Lorvek recording directory can be finished.');
        return { finished: false, duration_secs: null };
      },
      warn: (_m, e) => warnings.push(e)
    });
    expect(await repair.onElementLength(take(), 6.0)).toBe(false);
    expect(await repair.onElementLength(take({ id: 'remote', s3_key: 'videos/remote.mp4' }), 4)).toBe(false);
    expect(calls).toBe(0);
    expect(await repair.onElementLength(take({ id: 'plain' }), 4)).toBe(false);
    expect(await repair.onElementLength(take({ id: 'out', s3_key: 'local:/tmp/outside.mp4' }), 4)).toBe(false);
    expect(calls).toBe(2);
    expect(warnings).toHaveLength(1);
    expect(repair.versions).toEqual({});
  });
});
