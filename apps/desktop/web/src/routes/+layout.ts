import { start_local_mode_at_start_up } from '$lib/local-mode';

// A single-page program: nothing is rendered or loaded on a server.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';

// Local mode comes back before any screen asks the service for anything.
export async function load(): Promise<{ localMode: boolean }> {
  return { localMode: await start_local_mode_at_start_up() };
}
