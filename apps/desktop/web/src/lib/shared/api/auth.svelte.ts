/**
 * The signed-in state: user, token pair, a busy flag and the last error, with sign-in, registration,
 * renewal and sign-out. The pair is persisted only through the back end's token store, never in
 * browser storage; `logout` leaves the persisted pair to its callers.
 */
import { ApiError, type ApiClient } from './client';

export interface User {
  id: string;
  username: string;
  email?: string;
  timezone?: string | null;
  [key: string]: unknown;
}

export interface TokenPair {
  token: string;
  refresh_token: string;
}

export interface AuthReply {
  user: User;
  tokens: TokenPair;
}

export const LOGIN_FAILED_TEXT = 'Login failed';
export const REGISTRATION_FAILED_TEXT = 'Registration failed';

/** The HTTP status given to a 2xx reply that lacks what it must carry. */
const INCOMPLETE_REPLY_STATUS = 502;

function readPair(v: unknown, fallbackRefresh: string | null): TokenPair | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.token !== 'string' || !r.token) return null;
  const refresh = typeof r.refresh_token === 'string' ? r.refresh_token : fallbackRefresh;
  return refresh === null ? null : { token: r.token, refresh_token: refresh };
}

export class AuthStore {
  user = $state<User | null>(null);
  tokens = $state<TokenPair | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  readonly #client: ApiClient;

  constructor(client: ApiClient) {
    this.#client = client;
  }

  get isAuthenticated(): boolean {
    return !!this.tokens?.token;
  }

  setTokens(pair: TokenPair | null): void {
    this.tokens = pair ? { token: pair.token, refresh_token: pair.refresh_token ?? '' } : null;
  }
  setUser(user: User | null): void {
    this.user = user;
  }
  clearError(): void {
    this.error = null;
  }

  login(credentials: { email: string; password: string }): Promise<AuthReply> {
    return this.#signIn('/api/auth/login', credentials, LOGIN_FAILED_TEXT);
  }

  register(details: { email: string; username: string; password: string }): Promise<AuthReply> {
    return this.#signIn('/api/auth/register', details, REGISTRATION_FAILED_TEXT);
  }

  async #signIn(path: string, body: unknown, fallback: string): Promise<AuthReply> {
    this.loading = true;
    this.error = null;
    try {
      const reply = await this.#client.post<unknown>(path, body);
      const r = (reply ?? {}) as Record<string, unknown>;
      const pair = readPair(r.tokens, '');
      if (!pair || !r.user || typeof r.user !== 'object') {
        throw new ApiError(INCOMPLETE_REPLY_STATUS, { error: 'unknown', message: fallback, status: INCOMPLETE_REPLY_STATUS });
      }
      this.user = r.user as User;
      this.tokens = pair;
      return { user: r.user as User, tokens: pair };
    } catch (e) {
      const message = e instanceof Error && e.message ? e.message : fallback;
      this.error = message;
      throw e;
    } finally {
      this.loading = false;
    }
  }

  /** Renews the pair with the held refresh token; true when a new token is in place. */
  async refresh(): Promise<boolean> {
    const sent = this.tokens?.refresh_token;
    if (!sent) return false;
    let reply: unknown;
    try {
      reply = await this.#client.post('/api/auth/refresh', { refresh_token: sent });
    } catch (e) {
      const refused = e instanceof ApiError && e.status >= 400 && e.status <= 499 && e.status !== 429;
      if (refused && this.tokens?.refresh_token === sent) this.logout();
      return false;
    }
    // A sign-out or another sign-in meanwhile wins over this reply.
    if (this.tokens?.refresh_token !== sent) return false;
    const pair = readPair(reply, sent);
    if (!pair) return false;
    this.tokens = pair;
    return true;
  }

  logout(): void {
    this.user = null;
    this.tokens = null;
  }
}
