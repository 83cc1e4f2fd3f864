/**
 * How the running interface wires the service client to the signed-in state and the back end's token
 * store: the refresher, the start-up restore of a stored sign-in, and keeping the pair on disk.
 */
import { clear_token, get_stored_tokens, store_tokens } from '../commands';
import { ApiError, type ApiClient } from './client';
import { createEndpoints } from './endpoints';
import type { AuthStore } from './auth.svelte';
import { is_local_mode_token_pair } from './local-tokens';
import { writeKeptAccount } from '../stores/kept-account';

export const AUTH_HYDRATION_FAILED_TEXT = 'Auth hydration failed';

/**
 * How long asking the service who holds the kept pair may take. A service that takes the connection
 * and never answers counts as unreachable after this: the pair is kept and asked about again later.
 */
export const SIGN_IN_CHECK_LIMIT_MS = 15_000;

/** Saves the held pair in the back end's token store; a failure changes nothing for the interface. */
export async function persistTokens(auth: AuthStore): Promise<void> {
  const pair = auth.tokens;
  // Local mode's placeholder pair lives in memory only.
  if (!pair || is_local_mode_token_pair(pair)) return;
  if (auth.user) writeKeptAccount(String(auth.user.id ?? ''));
  try {
    await store_tokens(pair.token, pair.refresh_token || null);
  } catch {
    // The pair in memory is what the running interface uses.
  }
}

export async function forgetStoredTokens(): Promise<void> {
  writeKeptAccount(null);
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

/** How a start-up restore ended: a confirmed user, nobody, or a kept pair the service could not confirm. */
export type RestoreResult = 'signed-in' | 'signed-out' | 'unreachable';

/**
 * Asks the service who holds the pair in `auth`. Only a refusal signs out: a 401 (after the client's
 * own renewal attempt) drops the pair here and in the token store, and a refused renewal has already
 * dropped it. Any other failure (no connection, a service error) keeps the pair for a later try, so
 * starting offline does not sign anyone out. Never rejects.
 */
export async function confirmSignIn(client: ApiClient, auth: AuthStore): Promise<RestoreResult> {
  const held = auth.tokens;
  if (!held?.token) return 'signed-out';
  try {
    const me = await createEndpoints(client).authApi.me({ timeLimitMs: SIGN_IN_CHECK_LIMIT_MS });
    if (!auth.tokens) return 'signed-out';
    auth.setUser(me ?? null);
    if (me && !is_local_mode_token_pair(auth.tokens)) writeKeptAccount(String(me.id ?? ''));
    return 'signed-in';
  } catch (e) {
    if (!auth.tokens) return 'signed-out';
    if (e instanceof ApiError && e.status === 401) {
      auth.logout();
      await forgetStoredTokens();
      return 'signed-out';
    }
    console.warn(AUTH_UNCONFIRMED_TEXT, e);
    return 'unreachable';
  }
}

export const AUTH_UNCONFIRMED_TEXT = 'Could not confirm the stored sign-in; keeping it for a later try';

/** Start-up restore of a stored sign-in (not run in local mode): the stored pair, then the user behind it. */
export async function restoreSignIn(client: ApiClient, auth: AuthStore): Promise<RestoreResult> {
  let stored;
  try {
    stored = await get_stored_tokens();
  } catch (e) {
    console.error(AUTH_HYDRATION_FAILED_TEXT, e);
    return 'signed-out';
  }
  if (!stored?.token) return 'signed-out';
  auth.setTokens({ token: stored.token, refresh_token: stored.refresh_token ?? '' });
  return confirmSignIn(client, auth);
}
