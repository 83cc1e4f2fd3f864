/** Who may edit a session's segments, from the group reply. */
import type { GroupDetail } from '../types';

export function may_edit_segments(group: GroupDetail | null | undefined): boolean {
  if (!group) return false;
  const can = group.group.entitlements?.can_call_segments;
  if (typeof can === 'boolean') return can;
  return ['owner', 'manager', 'caller'].includes(String(group.group.role ?? ''));
}
