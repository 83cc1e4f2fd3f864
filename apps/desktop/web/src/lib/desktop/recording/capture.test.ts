import { describe, expect, it, vi } from 'vitest';
import { CAPTURE_MEMORY_KEY, CaptureMemory, CaptureSourcesStore, type RecordingSources } from './capture.svelte';
import type { KeyValueStorage } from '$lib/shared/storage';
import { catalog } from './sources-fixture';

function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => data[k] ?? null, setItem: (k, v) => void (data[k] = v), removeItem: (k) => void delete data[k] };
}


describe('capture memory', () => {
  it('keeps only entries that hold up, with exactly their five fields', () => {
    const stored = {
      a: { kind: 'window', app: null, audio: [] },
      b: { kind: 'monitor', id: '', audio: [] },
      c: { kind: 'monitor', id: '10', audio: [1] },
      d: { kind: 'tablet', id: '1', audio: [] },
      e: { kind: 'window', id: '77', app: 'ffxiv_dx11.exe', label: '', audio: ['win-app:ffxiv_dx11.exe'], extra: 1 },
      f: { kind: 'monitor', id: '10', label: 'DP-1', audio: [] }
    };
    const memory = new CaptureMemory(memoryStorage({ [CAPTURE_MEMORY_KEY]: JSON.stringify(stored) }));
    expect(Object.keys(memory.all).sort()).toEqual(['e', 'f']);
    expect(memory.for('e')).toEqual({ kind: 'window', id: '77', app: 'ffxiv_dx11.exe', label: null, audio: ['win-app:ffxiv_dx11.exe'] });
    expect(memory.for('')).toBeNull();
  });

  it.each(['not json', '[1,2]', 'null'])('unreadable text %s gives an empty memory', (text) => {
    expect(new CaptureMemory(memoryStorage({ [CAPTURE_MEMORY_KEY]: text })).all).toEqual({});
  });

  it('remembering drops a window id, refuses a window without program, and survives a failing store', () => {
    const storage = memoryStorage();
    const memory = new CaptureMemory(storage);
    memory.remember('g', { kind: 'window', id: '77', app: 'ffxiv_dx11.exe', label: 'FINAL FANTASY XIV', audio: [] });
    memory.remember('h', { kind: 'window', id: '78', app: null, label: 'x', audio: [] });
    expect(JSON.parse(storage.data[CAPTURE_MEMORY_KEY])).toEqual({ g: { kind: 'window', id: null, app: 'ffxiv_dx11.exe', label: 'FINAL FANTASY XIV', audio: [] } });
    const broken = new CaptureMemory({ getItem: () => null, setItem: () => { throw new Error('quota'); }, removeItem: () => undefined });
    broken.remember('g', { kind: 'monitor', id: '10', app: null, label: null, audio: [] });
    expect(broken.for('g')?.id).toBe('10');
  });
});

describe('capture sources', () => {
  it('one load at a time; a failed refresh keeps the old catalogue and says why', async () => {
    let n = 0;
    const load = vi.fn(async () => {
      n++;
      if (n === 2) throw new Error('display gone');
      return catalog();
    });
    const store = new CaptureSourcesStore(load);
    const [a, b] = await Promise.all([store.ensure(), store.refresh()]);
    expect(a).toBe(b);
    expect(load).toHaveBeenCalledTimes(1);
    expect(await store.refresh()).toBe(a);
    expect([store.error, store.loading]).toEqual(['display gone', false]);
  });
});
