/** What a notification opens, how it looks, and where the bell's panel goes. */

export interface AppNotification {
  id: string | number;
  kind: string;
  title?: string | null;
  body?: string | null;
  created_at?: string | null;
  read_at?: string | null;
  group_id?: string | null;
  metadata?: Record<string, unknown> | null;
  [key: string]: unknown;
}

export type NotificationTarget =
  | { kind: 'session'; session: string; group: string | null }
  | { kind: 'group'; group: string }
  | null;

const SESSION_KINDS = new Set([
  'recordings_cut',
  'recordings_cut_failed',
  'pulls_pending',
  'pulls_commit_soon',
  'pulls_auto_committed'
]);

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

function groupOf(n: AppNotification): string | null {
  return text(n.group_id) ?? text(n.metadata?.group_id);
}

export function notificationTarget(n: AppNotification): NotificationTarget {
  const session = text(n.metadata?.session_id);
  if (SESSION_KINDS.has(n.kind) && session) return { kind: 'session', session, group: groupOf(n) };
  const group = groupOf(n);
  return group ? { kind: 'group', group } : null;
}

export type NotificationTone = 'danger' | 'warn' | 'neutral';

export function notificationTone(kind: string): NotificationTone {
  if (kind === 'storage_hard_warning' || kind === 'recordings_cut_failed') return 'danger';
  if (kind === 'storage_soft_scheduled' || kind === 'pulls_pending' || kind === 'pulls_commit_soon') return 'warn';
  return 'neutral';
}

/** The unread badge: hidden (null) at 0, "9+" above 9. */
export function unreadBadge(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 9 ? '9+' : String(Math.floor(count));
}

export const PANEL_WIDTH = 340;
const EDGE = 8;
const GAP = 6;
const MIN_HEIGHT = 160;
const MAX_HEIGHT = 420;

export interface PanelPlace {
  top: number;
  left: number;
  maxHeight: number;
}

/** The panel below its button, kept inside the window. */
export function panelBelowButton(
  button: { bottom: number; left: number },
  windowSize: { width: number; height: number }
): PanelPlace {
  const top = button.bottom + GAP;
  const left = Math.max(EDGE, Math.min(button.left, windowSize.width - PANEL_WIDTH - EDGE));
  const maxHeight = Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, windowSize.height - top - EDGE));
  return { top, left, maxHeight };
}

export interface NotificationPage {
  items: AppNotification[];
  unread: number;
}

/** The service's list reply: the items and the unread count (counted from the items when absent). */
export function readNotificationPage(reply: unknown): NotificationPage {
  const r = (reply ?? {}) as Record<string, unknown>;
  const raw = Array.isArray(reply) ? reply : Array.isArray(r.items) ? r.items : Array.isArray(r.notifications) ? r.notifications : [];
  const items = raw.filter(
    (n): n is AppNotification => !!n && typeof n === 'object' && (typeof n.id === 'string' || typeof n.id === 'number')
  );
  const count = Number(r.unread_count ?? r.unread);
  const unread = Number.isFinite(count) && count >= 0 ? count : items.filter((n) => !n.read_at).length;
  return { items, unread };
}
