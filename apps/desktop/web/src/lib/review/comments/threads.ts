/** Comment threads of a session: one level of replies, ordering, authorship and delete rights. */
import type { MemberName } from '$lib/shared/group-records';
import type { Comment } from '$lib/shared/api/records';
export type { Comment };

export interface CommentThread {
  comment: Comment;
  replies: Comment[];
}

/** The root a comment hangs under; a missing parent stops at the last one found, a loop makes it its own root. */
export function rootOf(c: Comment, byId: Map<string, Comment>): Comment {
  const seen = new Set<string>([c.id]);
  let cur = c;
  while (cur.parent_id) {
    if (seen.has(cur.parent_id)) return c;
    const parent = byId.get(cur.parent_id);
    if (!parent) return cur;
    seen.add(parent.id);
    cur = parent;
  }
  return cur;
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function buildThreads(list: Comment[]): CommentThread[] {
  const byId = new Map(list.map((c) => [c.id, c]));
  const threads = new Map<string, CommentThread>();
  const rootIds = new Map<string, string>();
  for (const c of list) rootIds.set(c.id, rootOf(c, byId).id);
  for (const c of list) if (rootIds.get(c.id) === c.id) threads.set(c.id, { comment: c, replies: [] });
  for (const c of list) {
    const root = rootIds.get(c.id)!;
    if (root !== c.id) threads.get(root)?.replies.push(c);
  }
  const out = [...threads.values()];
  for (const t of out) t.replies.sort((a, b) => byText(a.created_at, b.created_at) || byText(a.id, b.id));
  out.sort(
    (a, b) =>
      a.comment.timestamp_ms - b.comment.timestamp_ms || byText(a.comment.created_at, b.comment.created_at) || byText(a.comment.id, b.comment.id)
  );
  return out;
}

/** The body of a new comment; a reply takes its root's time and id. */
export function postBody(text: string, playheadSec: number, target: Comment | null): Record<string, unknown> | null {
  const body = text.trim();
  if (!body) return null;
  if (target) return { timestamp_ms: target.timestamp_ms, body, parent_id: target.id };
  return { timestamp_ms: Math.max(0, Math.round(playheadSec * 1000)), body };
}

export function authorName(c: Comment, members: MemberName[], viewer: { id: string | null; username?: string | null }): string {
  const m = members.find((x) => x.user_id === c.user_id);
  const name = m?.character_name?.trim() || m?.username || (viewer.id && c.user_id === viewer.id ? viewer.username : null);
  return name || 'Anonymous';
}

export function firstWord(name: string): string {
  return name.trim().split(/\s+/)[0] ?? name;
}

/** A manager deletes anything; an author only while every reply shown under it is theirs too. */
export function canDelete(c: Comment, replies: Comment[], viewerId: string | null, manager: boolean): boolean {
  if (manager) return true;
  if (!viewerId || c.user_id !== viewerId) return false;
  return replies.every((r) => r.user_id === viewerId);
}

export function deleteTexts(root: Comment, replies: Comment[], viewerId: string | null): { title: string; description: string } {
  const n = replies.length;
  if (n === 0) return { title: 'Delete this comment?', description: 'The comment will be permanently removed.' };
  const me = viewerId ?? root.user_id;
  const others = replies.filter((r) => r.user_id !== me).length;
  const who = others === n ? ', all from other people,' : others > 0 ? `, ${others} of them from other people,` : '';
  return {
    title: 'Delete this comment and its replies?',
    description: `The comment and its ${n} ${n === 1 ? 'reply' : 'replies'}${who} will be permanently removed.`
  };
}

export function canSaveEdit(original: string, text: string, saving: boolean): boolean {
  const t = text.trim();
  return !saving && t.length > 0 && t !== original;
}
