import { describe, expect, it } from 'vitest';
import { authorName, buildThreads, canDelete, canSaveEdit, deleteTexts, postBody, type Comment } from './threads';

const c = (id: string, over: Partial<Comment> = {}): Comment => ({
  id,
  user_id: 'u1',
  parent_id: null,
  timestamp_ms: 0,
  body: id,
  created_at: '2026-01-01T00:00:00Z',
  ...over
});

describe('comment threads', () => {
  it('hangs replies of replies under the root, orphans start threads, loops do not hang', () => {
    const list = [
      c('r2', { parent_id: 'r1', created_at: '2026-01-01T00:00:03Z' }),
      c('root', { timestamp_ms: 5_000 }),
      c('r1', { parent_id: 'root', created_at: '2026-01-01T00:00:02Z' }),
      c('orphan', { parent_id: 'gone', timestamp_ms: 1_000 }),
      c('loopA', { parent_id: 'loopB', timestamp_ms: 9_000 }),
      c('loopB', { parent_id: 'loopA', timestamp_ms: 9_000, created_at: '2026-01-01T00:00:01Z' })
    ];
    const threads = buildThreads(list);
    expect(threads.map((t) => [t.comment.id, t.replies.map((r) => r.id)])).toEqual([
      ['orphan', []],
      ['root', ['r1', 'r2']],
      ['loopA', []],
      ['loopB', []]
    ]);
  });

  it('posts at the rounded playhead, and a reply with its root’s time and id', () => {
    expect(postBody('  hi ', 12.3456, null)).toEqual({ timestamp_ms: 12346, body: 'hi' });
    expect(postBody('x', -3, null)).toEqual({ timestamp_ms: 0, body: 'x' });
    expect(postBody('   ', 1, null)).toBeNull();
    const root = c('root', { timestamp_ms: 4_200 });
    expect(postBody('re', 99, root)).toEqual({ timestamp_ms: 4_200, body: 're', parent_id: 'root' });
  });

  it.each([
    ['own, no replies', 'me', [], false, true],
    ['own, own reply', 'me', ['me'], false, true],
    ['own, someone replied', 'me', ['me', 'bob'], false, false],
    ['someone else’s', 'bob', [], false, false],
    ['manager, someone else’s thread', 'bob', ['ann'], true, true]
  ])('delete rights: %s', (_n, author, replyAuthors, manager, allowed) => {
    const root = c('root', { user_id: author });
    const replies = replyAuthors.map((u, i) => c(`r${i}`, { user_id: u, parent_id: 'root' }));
    expect(canDelete(root, replies, 'me', manager)).toBe(allowed);
  });

  it('describes what a delete removes, counting other people’s replies', () => {
    const root = c('root', { user_id: 'me' });
    const r = (u: string, i: number) => c(`r${i}`, { user_id: u, parent_id: 'root' });
    expect(deleteTexts(root, [], 'me')).toEqual({ title: 'Delete this comment?', description: 'The comment will be permanently removed.' });
    expect(deleteTexts(root, [r('me', 0)], 'me').description).toBe('The comment and its 1 reply will be permanently removed.');
    expect(deleteTexts(root, [r('a', 0), r('b', 1)], 'me').description).toBe('The comment and its 2 replies, all from other people, will be permanently removed.');
    expect(deleteTexts(root, [r('a', 0), r('me', 1), r('b', 2)], 'me')).toEqual({
      title: 'Delete this comment and its replies?',
      description: 'The comment and its 3 replies, 2 of them from other people, will be permanently removed.'
    });
  });

  it('names authors and gates edits', () => {
    const members = [{ user_id: 'u1', character_name: '  Alice Doe ', username: 'al' }, { user_id: 'u2', username: 'bobby' }];
    const viewer = { id: 'me', username: 'myself' };
    expect(authorName(c('a', { user_id: 'u1' }), members, viewer)).toBe('Alice Doe');
    expect(authorName(c('a', { user_id: 'u2' }), members, viewer)).toBe('bobby');
    expect(authorName(c('a', { user_id: 'me' }), members, viewer)).toBe('myself');
    expect(authorName(c('a', { user_id: 'stranger' }), members, viewer)).toBe('Anonymous');
    expect(canSaveEdit('same', ' same  ', false)).toBe(false);
    expect(canSaveEdit('same', '   ', false)).toBe(false);
    expect(canSaveEdit('same', 'new', true)).toBe(false);
    expect(canSaveEdit('same', 'new', false)).toBe(true);
  });
});
