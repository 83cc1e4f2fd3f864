/** The root layout's navigation between groups and into sessions; the active group is stored first. */
import { writeActiveGroup } from '$lib/shared/stores/active-group';
import type { NotificationTarget } from './notifications';

export interface Navigator {
  goto(url: string, opts?: { invalidateAll?: boolean; replaceState?: boolean }): Promise<unknown> | unknown;
}

const enc = encodeURIComponent;

export function groupHome(id: string): string {
  return `/?group=${enc(id)}`;
}

export function groupPage(id: string): string {
  return `/static/${enc(id)}?group=${enc(id)}`;
}

export function sessionPage(session: string, group: string | null): string {
  return group
    ? `/static/${enc(group)}/session/${enc(session)}?group=${enc(group)}`
    : `/session/${enc(session)}`;
}

/** Switching groups reloads every page's data; no navigation when it is already active. */
export function switchGroup(nav: Navigator, id: string, activeId: string | null): void {
  writeActiveGroup(id);
  if (id === activeId) return;
  void nav.goto(groupHome(id), { invalidateAll: true });
}

/** Opens a group that was just created or joined. */
export function openGroupHome(nav: Navigator, id: string): void {
  writeActiveGroup(id);
  void nav.goto(groupHome(id), { invalidateAll: true });
}

export function openNotificationTarget(nav: Navigator, target: NonNullable<NotificationTarget>): void {
  if (target.kind === 'group') {
    writeActiveGroup(target.group);
    void nav.goto(groupPage(target.group), { invalidateAll: true });
    return;
  }
  if (target.group) writeActiveGroup(target.group);
  void nav.goto(sessionPage(target.session, target.group), { invalidateAll: !!target.group });
}
