/**
 * The signed-in state: user, token pair, a busy flag and the last error, with sign-in, registration,
 * renewal and sign-out. The pair is persisted only through the back end's token store, never in
 * browser storage; `logout` leaves the persisted pair to its callers.
 */
import { ApiError, type ApiClient } from './client';
import { ReplyShapeError } from './checks';
import { createEndpoints, type Credentials, type EndpointCatalogue, type Registration } from './endpoints';
import type { IssuedPair } from './records';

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
const incomplete = (fallback: string) =>
  new ApiError(INCOMPLETE_REPLY_STATUS, { error: 'unknown', message: fallback, status: INCOMPLETE_REPLY_STATUS });

/** The pair to hold from one the service issued, or null when it carries no token. */
function heldPair(issued: IssuedPair, fallbackRefresh: string): TokenPair | null {
  if (!issued.token) return null;
  return { token: issued.token, refresh_token: issued.refresh_token ?? fallbackRefresh };
}

export class AuthStore {
  user = $state<User | null>(null);
  tokens = $state<TokenPair | null>(null);
  loading = $state(false);
  error = $state<string | null>(null);
  readonly #calls: EndpointCatalogue['authApi'];

  constructor(client: ApiClient) {
    this.#calls = createEndpoints(client).authApi;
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

  login(credentials: Credentials): Promise<AuthReply> {
    return this.#signIn(() => this.#calls.login(credentials), LOGIN_FAILED_TEXT);
  }

  register(details: Registration): Promise<AuthReply> {
    return this.#signIn(() => this.#calls.register(details), REGISTRATION_FAILED_TEXT);
  }

  async #signIn(ask: () => Promise<{ user: User; tokens: IssuedPair }>, fallback: string): Promise<AuthReply> {
    this.loading = true;
    this.error = null;
    try {
      const reply = await ask().catch((e: unknown) => {
        // A 2xx that lacks the user or the pair is a failed sign-in, told as one.
        throw e instanceof ReplyShapeError ? incomplete(fallback) : e;
      });
      const pair = heldPair(reply.tokens, '');
      if (!pair) throw incomplete(fallback);
      this.user = reply.user;
      this.tokens = pair;
      return { user: reply.user, tokens: pair };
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
    let reply: IssuedPair;
    try {
      reply = await this.#calls.refresh(sent);
    } catch (e) {
      const refused = e instanceof ApiError && e.status >= 400 && e.status <= 499 && e.status !== 429;
      if (refused && this.tokens?.refresh_token === sent) this.logout();
      return false;
    }
    // A sign-out or another sign-in meanwhile wins over this reply.
    if (this.tokens?.refresh_token !== sent) return false;
    const pair = heldPair(reply, sent);
    if (!pair) return false;
    this.tokens = pair;
    return true;
  }

  logout(): void {
    this.user = null;
    this.tokens = null;
  }
}
