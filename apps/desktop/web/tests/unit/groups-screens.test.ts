import { describe, expect, it, vi } from 'vitest';
import { formatInviteCode, parseInviteCode } from '$lib/groups/invite-code';
import { notificationTarget, notificationTone, panelBelowButton, readNotificationPage, unreadBadge } from '$lib/groups/notifications';
import { JoinFlow, memberCountText, readInvitePreview, type JoinFlowDeps } from '$lib/groups/join-flow.svelte';
import { BellModel, POLL_MS } from '$lib/groups/bell.svelte';

describe('invite codes', () => {
  it.each([
    ['https://lorvek.example/invite/t7mw-3rzc?from=chat', 'T7MW3RZC'],
    ['HTTPS://X.EXAMPLE/INVITE/t7mw3rzc#top', 'T7MW3RZC'],
    ['t7mw-3rzc', 'T7MW3RZC'],
    ['T7MW3RZC', 'T7MW3RZC'],
    ['  t7mw 3rzc\n', 'T7MW3RZC'],
    ['https://x.example/invite/ab%2Dcd', 'ABCD'],
    ['https://x.example/invite/ab%E0%A4cd', 'ABE0A4CD'],
    ['lorvek:T7MW3RZC', null],
    ['https://x.example/join/T7MW3RZC', null],
    ['a/b', null],
    ['', null],
    ['   ', null],
    ['-- --', null],
    ['A'.repeat(32), 'A'.repeat(32)],
    ['A1'.repeat(16) + 'B', null]
  ])('%j parses to %j', (text, code) => {
    expect(parseInviteCode(text)).toBe(code);
  });

  it.each([
    ['t7mw3rzc', 'T7MW-3RZC'],
    ['T7MW-3RZC', 'T7MW-3RZC'],
    ['abcdefgh1234', 'ABCDEFGH1234'],
    ['abc', 'ABC']
  ])('%j is shown as %j', (code, shown) => {
    expect(formatInviteCode(code)).toBe(shown);
  });
});

describe('notifications', () => {
  it.each([
    [{ id: 1, kind: 'pulls_pending', group_id: 'g1', metadata: { session_id: 's1' } }, { kind: 'session', session: 's1', group: 'g1' }],
    [{ id: 1, kind: 'recordings_cut', metadata: { session_id: 's1' } }, { kind: 'session', session: 's1', group: null }],
    [{ id: 1, kind: 'pulls_pending', group_id: 'g1', metadata: { session_id: '' } }, { kind: 'group', group: 'g1' }],
    [{ id: 1, kind: 'storage_hard_warning', group_id: 'g1', metadata: { session_id: 's1' } }, { kind: 'group', group: 'g1' }],
    [{ id: 1, kind: 'welcome' }, null]
  ])('%j opens %j', (n, target) => {
    expect(notificationTarget(n)).toEqual(target);
  });

  it('tones and the unread badge', () => {
    expect(['storage_hard_warning', 'recordings_cut_failed', 'storage_soft_scheduled', 'pulls_pending', 'pulls_commit_soon', 'welcome'].map(notificationTone)).toEqual([
      'danger',
      'danger',
      'warn',
      'warn',
      'warn',
      'neutral'
    ]);
    expect([0, 1, 9, 10, 250].map(unreadBadge)).toEqual([null, '1', '9', '9+', '9+']);
  });

  it.each([
    [{ bottom: 420, left: 100 }, { width: 1400, height: 500 }, { top: 426, left: 100, maxHeight: 160 }],
    [{ bottom: 60, left: 100 }, { width: 1400, height: 1000 }, { top: 66, left: 100, maxHeight: 420 }],
    [{ bottom: 60, left: 100 }, { width: 1400, height: 400 }, { top: 66, left: 100, maxHeight: 326 }],
    [{ bottom: 60, left: 2 }, { width: 1400, height: 900 }, { top: 66, left: 8, maxHeight: 420 }],
    [{ bottom: 60, left: 1300 }, { width: 1400, height: 900 }, { top: 66, left: 1052, maxHeight: 420 }]
  ])('a button at %j in a window %j puts the panel at %j', (button, size, place) => {
    expect(panelBelowButton(button, size)).toEqual(place);
  });

  it('reads the unread count from the reply, else from the items', () => {
    expect(readNotificationPage({ items: [{ id: 'a', kind: 'k' }], unread_count: 12 })).toMatchObject({ unread: 12 });
    expect(readNotificationPage([{ id: 'a', kind: 'k' }, { id: 'b', kind: 'k', read_at: 'x' }, { nope: 1 }])).toEqual({
      items: [{ id: 'a', kind: 'k' }, { id: 'b', kind: 'k', read_at: 'x' }],
      unread: 1
    });
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function joinDeps(over: Partial<JoinFlowDeps> = {}): JoinFlowDeps & { opened: string[] } {
  const opened: string[] = [];
  return {
    opened,
    preview: async () => ({ group: { id: 'g2', name: 'Owls', game_key: 'cs2', member_count: 4 }, inviter: { username: 'rook' } }),
    redeem: async () => ({}),
    reloadGroups: async () => undefined,
    groupIds: () => ['g1'],
    games: () => [{ key: 'cs2', display_name: 'Counter-Strike 2', vocabulary: { group: 'team' } }],
    openGroup: (id) => opened.push(id),
    ...over
  };
}

describe('join flow', () => {
  it('looks up, shows the preview, joins and opens the group; editing returns to idle', async () => {
    const redeemed: string[] = [];
    const deps = joinDeps({ redeem: async (c) => redeemed.push(c) });
    const flow = new JoinFlow(deps);
    expect(flow.submitDisabled).toBe(true);
    flow.field = 'https://x/invite/t7mw-3rzc';
    expect(flow.state).toBe('idle');
    await flow.submit();
    expect(flow.state).toBe('valid-authed');
    expect(flow.noun).toBe('team');
    flow.field = 'T7MW3RZX';
    expect(flow.state).toBe('idle');
    flow.field = 'T7MW3RZC';
    expect(flow.state).toBe('valid-authed');
    await flow.submit();
    expect(redeemed).toEqual(['T7MW3RZC']);
    expect(deps.opened).toEqual(['g2']);
  });

  it('drops a lookup reply once the field holds another code, and a failed lookup counts as closed', async () => {
    const pending = deferred<unknown>();
    const flow = new JoinFlow(joinDeps({ preview: () => pending.promise }));
    flow.field = 'AAAA1111';
    const looking = flow.submit();
    expect(flow.state).toBe('loading');
    expect(flow.submitDisabled).toBe(true);
    flow.field = 'BBBB2222';
    pending.resolve({ group: { id: 'g9', name: 'Late' } });
    await looking;
    expect(flow.preview).toBeNull();
    expect(flow.state).toBe('idle');

    const failing = new JoinFlow(joinDeps({ preview: async () => Promise.reject(new Error('404')) }));
    failing.field = 'CCCC3333';
    await failing.submit();
    expect(failing.state).toBe('dead');
  });

  it('a group the viewer is on is opened, not joined; a failed join shows its text', async () => {
    const member = joinDeps({ preview: async () => ({ group: { id: 'g1', name: 'Kanso' } }), redeem: vi.fn() });
    const flow = new JoinFlow(member);
    flow.field = 'AAAA1111';
    await flow.submit();
    expect(flow.state).toBe('already-member');
    await flow.submit();
    expect(member.opened).toEqual(['g1']);
    expect(member.redeem).not.toHaveBeenCalled();

    const refused = new JoinFlow(joinDeps({ redeem: async () => Promise.reject(new Error('')) }));
    refused.field = 'AAAA1111';
    await refused.submit();
    await refused.submit();
    expect(refused.error).toBe('Could not join that team');
    expect(refused.joining).toBe(false);
  });

  it('reads preview replies and member counts', () => {
    expect(readInvitePreview({ group_name: 'x' })).toBeNull();
    expect(readInvitePreview({ group: { id: 7, name: 'N' }, inviter_username: 'amy', role: 'caller' })).toMatchObject({
      group: { id: '7', name: 'N' },
      inviter: 'amy',
      role: 'caller'
    });
    expect([4, 12, 0, -1, 'x', null, 3.7].map(memberCountText)).toEqual(['04', '12', '00', '00', '00', '00', '03']);
  });
});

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
