/**
 * How the running interface wires the service client to the signed-in state and the back end's token
 * store: the refresher, the start-up restore of a stored sign-in, and keeping the pair on disk.
 */
import { clear_token, get_stored_tokens, store_tokens } from '../commands';
import { ApiError, type ApiClient } from './client';
import type { AuthStore, User } from './auth.svelte';
import { is_local_mode_token_pair } from '$lib/local-mode/tokens';

export const AUTH_HYDRATION_FAILED_TEXT = 'Auth hydration failed';

/** Saves the held pair in the back end's token store; a failure changes nothing for the interface. */
export async function persistTokens(auth: AuthStore): Promise<void> {
  const pair = auth.tokens;
  // Local mode's placeholder pair lives in memory only.
  if (!pair || is_local_mode_token_pair(pair)) return;
  try {
    await store_tokens(pair.token, pair.refresh_token || null);
  } catch {
    // The pair in memory is what the running interface uses.
  }
}

export async function forgetStoredTokens(): Promise<void> {
  try {
    await clear_token();
  } catch {
    // Nothing to undo: the interface is signed out regardless.
  }
}

/** The refresher the root layout installs: renew, then keep the token store in step. */
export function createRefresher(auth: AuthStore): () => Promise<boolean> {
  return async () => {
    const ok = await auth.refresh();
    if (ok && auth.tokens) await persistTokens(auth);
    else if (!ok && !auth.tokens) await forgetStoredTokens();
    return ok;
  };
}

/** Points the client at the service and at the store's token, with the refresher above. */
export function configureServiceClient(client: ApiClient, auth: AuthStore, baseUrl?: string): void {
  if (baseUrl !== undefined) client.setBaseUrl(baseUrl);
  client.setTokenSource(() => auth.tokens?.token ?? null);
  client.setRefresher(createRefresher(auth));
}

/**
 * Start-up restore of a stored sign-in (not run in local mode): the stored pair, then the user behind
 * it. A refused "me" signs out, and a 401 also drops the stored pair. Never rejects.
 */
export async function restoreSignIn(client: ApiClient, auth: AuthStore): Promise<boolean> {
  let stored;
  try {
    stored = await get_stored_tokens();
  } catch (e) {
    console.error(AUTH_HYDRATION_FAILED_TEXT, e);
    return false;
  }
  if (!stored?.token) return false;
  auth.setTokens({ token: stored.token, refresh_token: stored.refresh_token ?? '' });
  try {
    const me = await client.get<User>('/api/auth/me');
    auth.setUser(me ?? null);
    return true;
  } catch (e) {
    auth.logout();
    if (e instanceof ApiError && e.status === 401) await forgetStoredTokens();
    return false;
  }
}
