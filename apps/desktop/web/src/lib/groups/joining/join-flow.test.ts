import { describe, expect, it, vi } from 'vitest';
import { JoinFlow, memberCountText, readInvitePreview, type JoinFlowDeps } from './join-flow.svelte';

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
