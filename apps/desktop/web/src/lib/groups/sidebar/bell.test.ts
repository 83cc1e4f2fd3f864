import { describe, expect, it, vi } from 'vitest';
import { BellModel, POLL_MS } from './bell.svelte';

describe('bell', () => {
  const NOW = Date.UTC(2026, 11, 15, 21, 0, 0);
  const items = () => [
    { id: 'a', kind: 'pulls_pending', group_id: 'g1', metadata: { session_id: 's1' }, read_at: null },
    { id: 'b', kind: 'storage_hard_warning', group_id: 'g1', read_at: null },
    { id: 'c', kind: 'welcome', read_at: '2026-12-01T00:00:00.000Z' }
  ];

  it('marks a chosen item read at once and opens what it points to', async () => {
    const opened: unknown[] = [];
    const markRead = vi.fn(async () => Promise.reject(new Error('offline')));
    const bell = new BellModel({ list: async () => ({ items: items(), unread_count: 2 }), markRead, markAllRead: async () => ({}), now: () => NOW, open: (t) => opened.push(t) });
    bell.toggle();
    await vi.waitFor(() => expect(bell.items).toHaveLength(3));
    bell.choose(bell.items[0]);
    expect(bell.unread).toBe(1);
    expect(bell.items[0].read_at).toBe(new Date(NOW).toISOString());
    expect(bell.open).toBe(false);
    expect(markRead).toHaveBeenCalledWith('a');
    bell.choose(bell.items[1]);
    expect(opened).toEqual([
      { kind: 'session', session: 's1', group: 'g1' },
      { kind: 'group', group: 'g1' }
    ]);
    // Reading an item already read lowers nothing.
    bell.choose(bell.items[2]);
    expect(bell.unread).toBe(0);
  });

  it('"Mark all read" restores only the count when the service refuses', async () => {
    const bell = new BellModel({
      list: async () => ({ items: items(), unread_count: 2 }),
      markRead: async () => ({}),
      markAllRead: async () => Promise.reject(new Error('no')),
      now: () => NOW,
      open: () => undefined
    });
    bell.toggle();
    await vi.waitFor(() => expect(bell.items).toHaveLength(3));
    await bell.markAll();
    expect(bell.unread).toBe(2);
    expect(bell.items.every((n) => n.read_at)).toBe(true);
  });

  it('polls the count every two minutes only while the panel is closed, and shows the load failure', async () => {
    vi.useFakeTimers();
    try {
      const list = vi.fn(async (opts: { limit: number }) => (opts.limit === 20 ? Promise.reject(new Error('')) : { items: [], unread_count: 3 }));
      const bell = new BellModel({ list, markRead: async () => ({}), markAllRead: async () => ({}), open: () => undefined });
      const stop = bell.start();
      await vi.advanceTimersByTimeAsync(POLL_MS);
      expect(list.mock.calls.map((c) => c[0].limit)).toEqual([1, 1]);
      bell.toggle();
      await vi.advanceTimersByTimeAsync(2 * POLL_MS);
      expect(list.mock.calls.map((c) => c[0].limit)).toEqual([1, 1, 20]);
      expect(bell.error).toBe('Failed to load notifications');
      stop();
      bell.close();
      await vi.advanceTimersByTimeAsync(2 * POLL_MS);
      expect(list).toHaveBeenCalledTimes(3);
      expect(bell.unread).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
