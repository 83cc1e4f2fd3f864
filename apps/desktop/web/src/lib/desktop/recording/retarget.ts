/** Moving the running recording to another session: the new target, the remembered pick, and a beat
 * at once so the service learns where the recording now goes. */
import type { RecordingTarget } from './capture.svelte';

export const CHANGE_FAILED_TEXT = 'Could not change where this recording goes.';

export interface RetargetDeps {
  sessionTitle(sessionId: string): Promise<string | null>;
  beatNow(): void;
}

export async function retarget(deps: RetargetDeps, target: RecordingTarget, groupId: string, sessionId: string, title?: string | null): Promise<void> {
  let name = title ?? null;
  if (!name) {
    try {
      name = (await deps.sessionTitle(sessionId)) || null;
    } catch {
      name = null;
    }
  }
  const group = target.current?.groupId ?? groupId;
  target.set({ groupId: group, sessionId, sessionTitle: name ?? '', created: false });
  if (group) target.rememberPick(group, { id: sessionId, title: name });
  deps.beatNow();
}
