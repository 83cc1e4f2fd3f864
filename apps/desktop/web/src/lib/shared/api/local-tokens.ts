/** The local user's placeholder sign-in pair. Nothing checks it; it only makes the interface count
 * as signed in. It lives in memory: it is never handed to the back end's token store. */
export interface LocalTokens {
  token: string;
  refresh_token: string;
}

const LOCAL_TOKEN = 'local-mode-token';
const LOCAL_REFRESH_TOKEN = 'local-mode-refresh';

export function local_mode_tokens(): LocalTokens {
  return { token: LOCAL_TOKEN, refresh_token: LOCAL_REFRESH_TOKEN };
}

export function is_local_mode_token_pair(pair: { token?: unknown; refresh_token?: unknown } | null | undefined): boolean {
  return !!pair && pair.token === LOCAL_TOKEN && pair.refresh_token === LOCAL_REFRESH_TOKEN;
}
