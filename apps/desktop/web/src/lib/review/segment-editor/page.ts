/** Who may edit a session's segments, from the group reply. */
import type { GroupRecord } from '$lib/shared/group-records';
import type { Entitlements } from '$lib/shared/stores/groups.svelte';

/** The part of the group reply the answer reads; the service may leave any of it out. */
type SegmentRights = { group: Pick<GroupRecord, 'role'> & { entitlements?: Partial<Entitlements> | null } };

export function may_edit_segments(group: SegmentRights | null | undefined): boolean {
  if (!group) return false;
  const can = group.group.entitlements?.can_call_segments;
  if (typeof can === 'boolean') return can;
  return ['owner', 'manager', 'caller'].includes(String(group.group.role ?? ''));
}
