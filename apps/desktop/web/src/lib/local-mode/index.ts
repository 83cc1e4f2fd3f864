/** Local mode as the rest of the interface uses it: the one `LocalModeStore`, wired to the service
 * client and the signed-in state. */
import { auth, setLocalAdapter } from '$lib/shared/api';
import { toasts } from '$lib/shared/stores/toasts.svelte';
import { LocalModeSwitch } from './switch.svelte';
import { ModeCapabilities } from './capabilities';

export const LOCAL_MODE_HYDRATION_FAILED_TEXT = 'Local mode hydration failed';

export const LocalModeStore = new LocalModeSwitch({
  setLocalAdapter,
  auth,
  tellKeptAside(title, body, notice) {
    console.warn(`${title}: ${body}`, notice.key);
    toasts.error(title, body);
  }
});

/** What the screens may do, decided from the one switch. */
export const modeCapabilities = new ModeCapabilities(LocalModeStore);

/** Start-up: brings local mode back when it was on. True means the interface is signed in as the
 * local user and the stored sign-in must not be restored. A failure is logged and counts as off. */
export async function start_local_mode_at_start_up(store: LocalModeSwitch = LocalModeStore): Promise<boolean> {
  try {
    return await store.hydrate();
  } catch (err) {
    console.warn(LOCAL_MODE_HYDRATION_FAILED_TEXT, err);
    return false;
  }
}

export { LocalAdapter } from './adapter';
export { LocalModeError } from './errors';
export { default_local_storage, type LocalModeStorage } from './storage';
export { local_mode_tokens, is_local_mode_token_pair } from '$lib/shared/api/local-tokens';
export { LocalModeSwitch } from './switch.svelte';
export { ModeCapabilities } from './capabilities';
export { link_local_file, type LinkFileRequest } from './link_file';
export { is_local_video_key, local_video_key, local_video_path, povs_of_pull, is_sync_aligned, type LocalVideoLink, type PovOnPull } from './povs';
