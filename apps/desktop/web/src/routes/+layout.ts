import { start_local_mode_at_start_up } from '$lib/local-mode';

// A single-page program: nothing is rendered or loaded on a server.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';

// Local mode comes back before any screen asks the service for anything. Once per run: a group switch
// reloads every page's data, and that must not start local mode over.
let atStartUp: Promise<boolean> | null = null;

export async function load(): Promise<{ localMode: boolean }> {
  atStartUp ??= start_local_mode_at_start_up();
  return { localMode: await atStartUp };
}
