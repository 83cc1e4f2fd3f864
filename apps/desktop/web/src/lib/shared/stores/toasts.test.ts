import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastStore } from './toasts.svelte';

describe('ToastStore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    (globalThis as { window?: unknown }).window = {};
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (globalThis as { window?: unknown }).window;
  });

  it('an info toast goes after 5 s and an error after 8 s; ids count up', () => {
    const t = new ToastStore(() => 1234);
    const a = t.info('Saved');
    const b = t.error('Upload failed', 'Disk full');
    expect([a, b]).toEqual([1, 2]);
    expect(t.items[1]).toEqual({ id: 2, tone: 'error', title: 'Upload failed', body: 'Disk full', createdAt: 1234 });
    vi.advanceTimersByTime(5000);
    expect(t.items.map((x) => x.id)).toEqual([2]);
    vi.advanceTimersByTime(3000);
    expect(t.items).toEqual([]);
  });

  it.each([
    [new Error('Boom'), undefined, 'Boom'],
    [new Error(''), 'Could not save', 'Could not save'],
    ['Not recording', undefined, 'Not recording'],
    ['', undefined, 'Something went wrong'],
    [{ message: 'not an Error' }, undefined, 'Something went wrong']
  ])('fromError(%j) is titled %s', (err, fallback, title) => {
    const t = new ToastStore();
    t.fromError(err, fallback);
    expect(t.items[0].title).toBe(title);
    expect(t.items[0].tone).toBe('error');
  });

  it('dismissing an id that is gone changes nothing', () => {
    const t = new ToastStore();
    t.success('a');
    const before = t.items;
    t.dismiss(99);
    expect(t.items).toBe(before);
  });
});
