import { describe, expect, it } from 'vitest';
import { notificationTarget, notificationTone, panelBelowButton, readNotificationPage, unreadBadge } from './notifications';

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
