import { describe, expect, it } from 'vitest';

describe('navigation between groups', () => {
  function recorder() {
    const went: [string, unknown][] = [];
    return { went, nav: { goto: (url: string, opts?: unknown) => void went.push([url, opts]) } };
  }

  it('switches, opens and follows notifications with the group in the query', async () => {
    const { openGroupHome, openNotificationTarget, switchGroup } = await import('$lib/groups/sidebar/navigation');
    const { went, nav } = recorder();
    switchGroup(nav, 'g1', 'g1');
    switchGroup(nav, 'g 2', 'g1');
    openGroupHome(nav, 'g3');
    openNotificationTarget(nav, { kind: 'group', group: 'g1' });
    openNotificationTarget(nav, { kind: 'session', session: 's/9', group: 'g1' });
    openNotificationTarget(nav, { kind: 'session', session: 's9', group: null });
    expect(went).toEqual([
      ['/?group=g%202', { invalidateAll: true }],
      ['/?group=g3', { invalidateAll: true }],
      ['/static/g1?group=g1', { invalidateAll: true }],
      ['/static/g1/session/s%2F9?group=g1', { invalidateAll: true }],
      ['/session/s9', { invalidateAll: false }]
    ]);
  });
});
