/**
 * The one HTTP client of the web service. It adds the bearer token, renews an access token shortly
 * before it expires (one renewal at a time), retries once after a 401, and turns every reply outside
 * 2xx into an `ApiError`. With a local adapter set, nothing goes over the network: the adapter answers.
 * A reply comes back as `unknown`; its shape is the catalogue's to check (`endpoints.ts`).
 */
import { untrack } from 'svelte';

/** The development default; a build sets VITE_LORVEK_SERVICE_URL to the service's public origin. */
export const DEFAULT_BASE_URL: string =
  (import.meta.env?.VITE_LORVEK_SERVICE_URL as string | undefined) || 'http://localhost:3000';

/** Shown when a 2xx reply cannot be read as JSON. */
export const UNREADABLE_REPLY_TEXT = 'The service sent a reply that could not be read';

export const authPaths: readonly string[] = [
  '/api/auth/login',
  '/api/auth/register',
  '/api/auth/refresh',
  '/api/auth/forgot-password',
  '/api/auth/reset-password'
];

export const noRetryRequests: readonly string[] = [
  'POST /api/users/me/password',
  'POST /api/users/me/email',
  'DELETE /api/users/me'
];

/** Renew this long before the token's `exp`. */
const EXPIRY_MARGIN_MS = 30_000;

/** A reply that reached the page by another way than fetch. */
export interface RelayedReply {
  status: number;
  statusText: string;
  text: string;
}
export const RELAY_IN_LOCAL_MODE_TEXT = 'Local mode answers in the page; nothing is sent through the back end.';

export interface ApiErrorBody {
  error: string;
  message: string;
  status: number;
  [key: string]: unknown;
}

export class ApiError extends Error {
  readonly status: number;
  readonly body: ApiErrorBody;
  constructor(status: number, body: ApiErrorBody) {
    super(body.message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

/** The service's error record, with each field it lacks filled from the reply itself. */
export function errorBodyOf(status: number, statusText: string, parsed: unknown): ApiErrorBody {
  const fallback = statusText || `HTTP ${status}`;
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) {
    return { error: 'unknown', message: fallback, status };
  }
  const rec = parsed as Record<string, unknown>;
  return {
    ...rec,
    error: typeof rec.error === 'string' && rec.error ? rec.error : 'unknown',
    message: typeof rec.message === 'string' && rec.message ? rec.message : fallback,
    status: typeof rec.status === 'number' ? rec.status : status
  };
}

export interface LocalAdapter {
  request(method: string, path: string, body?: unknown): Promise<unknown>;
}

export type TokenSource = () => string | null | undefined;
export type Refresher = () => Promise<boolean>;

export interface ApiClientOptions {
  baseUrl?: string;
  fetch?: typeof fetch;
  now?: () => number;
}

type Payload = { kind: 'json'; value: unknown } | { kind: 'bytes'; value: BodyInit } | { kind: 'raw'; value: unknown };

/** Per-request options. */
export interface RequestOptions {
  /**
   * Give up on a reply after this many ms: each attempt (and a retry after a renewal) rejects with the
   * runtime's abort error, as a request that got no reply. Without it a request waits as long as the
   * connection does.
   */
  timeLimitMs?: number;
}

function withoutQuery(path: string): string {
  const q = path.search(/[?#]/);
  return q < 0 ? path : path.slice(0, q);
}

/** A reply rebuilt from its read text (statuses that carry no body get none). */
function textReply(status: number, statusText: string, text: string): Response {
  const empty = status === 204 || status === 205 || status === 304;
  return new Response(empty ? null : text, { status, statusText });
}

/** The `exp` claim of a JWT in milliseconds, or null when the token carries none that can be read. */
export function tokenExpiryMs(token: string): number | null {
  const piece = token.split('.')[1];
  if (!piece) return null;
  try {
    let b64 = piece.replace(/-/g, '+').replace(/_/g, '/');
    b64 += '='.repeat((4 - (b64.length % 4)) % 4);
    const claims = JSON.parse(atob(b64)) as { exp?: unknown };
    return typeof claims?.exp === 'number' && Number.isFinite(claims.exp) ? claims.exp * 1000 : null;
  } catch {
    return null;
  }
}

export class ApiClient {
  #base: string;
  #fetch: typeof fetch | undefined;
  #now: () => number;
  #tokenSource: TokenSource | null = null;
  #refresher: Refresher | null = null;
  #local: LocalAdapter | null = null;
  #inflight: Promise<boolean> | null = null;

  constructor(opts: ApiClientOptions = {}) {
    this.#base = ApiClient.#trim(opts.baseUrl ?? DEFAULT_BASE_URL);
    this.#fetch = opts.fetch;
    this.#now = opts.now ?? (() => Date.now());
  }

  static #trim(url: string): string {
    return url.replace(/\/+$/, '');
  }

  setBaseUrl(url: string): void {
    this.#base = ApiClient.#trim(url);
  }
  baseUrl(): string {
    return this.#base;
  }
  setTokenSource(source: TokenSource | null): void {
    this.#tokenSource = source;
  }
  setRefresher(refresher: Refresher | null): void {
    this.#refresher = refresher;
  }
  setLocalAdapter(adapter: LocalAdapter | null): void {
    this.#local = adapter;
  }
  localAdapter(): LocalAdapter | null {
    return this.#local;
  }

  /** A media path of the service ("/storage/…") as a full address; anything else unchanged. */
  mediaUrl(path: string): string {
    return path.startsWith('/storage/') ? this.#base + path : path;
  }

  get(path: string, opts: RequestOptions = {}): Promise<unknown> {
    return this.#send('GET', path, { kind: 'json', value: undefined }, opts);
  }
  post(path: string, body?: unknown): Promise<unknown> {
    return this.#send('POST', path, { kind: 'json', value: body });
  }
  patch(path: string, body?: unknown): Promise<unknown> {
    return this.#send('PATCH', path, { kind: 'json', value: body });
  }
  put(path: string, body?: unknown): Promise<unknown> {
    return this.#send('PUT', path, { kind: 'json', value: body });
  }
  delete(path: string, body?: unknown): Promise<unknown> {
    return this.#send('DELETE', path, { kind: 'json', value: body });
  }
  postBytes(path: string, bytes: ArrayBuffer | ArrayBufferView | Blob): Promise<unknown> {
    return this.#send('POST', path, { kind: 'bytes', value: bytes as BodyInit });
  }
  /** The body (a multipart form) goes as it is, without a content type, so the form sets its boundary. */
  sendRaw(method: string, path: string, body: unknown): Promise<unknown> {
    return this.#send(method.toUpperCase(), path, { kind: 'raw', value: body });
  }

  /**
   * A request whose body another party sends (the back end, reading a file as the bytes leave): it
   * gets the full address and the headers this client would add, and hands back the reply. Renewing
   * the token and reading the reply work as for every other request.
   */
  async sendVia(path: string, send: (url: string, headers: Record<string, string>) => Promise<RelayedReply>): Promise<unknown> {
    if (this.#local) throw new Error(RELAY_IN_LOCAL_MODE_TEXT);
    let token = this.#token();
    if (token && this.#refresher && this.#expiresSoon(token)) {
      await this.#refreshOnce();
      token = this.#token();
    }
    const once = async (t: string | null) => {
      const r = await send(this.#base + path, t ? { Authorization: `Bearer ${t}` } : {});
      if (!(r.status >= 200 && r.status <= 599)) throw new Error(`The service answered with status ${r.status}`);
      return textReply(r.status, r.statusText, r.text);
    };
    let reply = await once(token);
    if (reply.status === 401 && (await this.refreshAfterUnauthorized(token))) reply = await once(this.#token());
    return await this.#read(reply);
  }

  // Read outside any reactive context: a request started by an effect must not make that effect
  // depend on the sign-in, or every renewal of the token would run the effect (and its load) again.
  #token(): string | null {
    const t = untrack(() => this.#tokenSource?.());
    return typeof t === 'string' && t ? t : null;
  }

  #expiresSoon(token: string): boolean {
    const exp = tokenExpiryMs(token);
    return exp !== null && exp - EXPIRY_MARGIN_MS <= this.#now();
  }

  /** Joins the renewal in flight or starts one; a rejected refresher counts as false. */
  #refreshOnce(): Promise<boolean> {
    if (this.#inflight) return this.#inflight;
    const refresher = this.#refresher;
    if (!refresher) return Promise.resolve(false);
    const p = (async () => {
      try {
        return (await refresher()) === true;
      } catch {
        return false;
      }
    })();
    this.#inflight = p;
    // Empty the slot once settled, so the next expiry starts a new renewal.
    void p.then(() => {
      if (this.#inflight === p) this.#inflight = null;
    });
    return p;
  }

  /**
   * After a 401 on a request that carried `usedToken`: true when a newer token is in place, either
   * because another request renewed it meanwhile or because this call's renewal succeeded.
   */
  async refreshAfterUnauthorized(usedToken: string | null | undefined): Promise<boolean> {
    const current = this.#token();
    if (current && current !== usedToken) return true;
    if (!usedToken || !this.#refresher) return false;
    return this.#refreshOnce();
  }

  async #send(method: string, path: string, payload: Payload, opts: RequestOptions = {}): Promise<unknown> {
    if (this.#local) {
      return await this.#local.request(method, path, payload.value);
    }
    const bare = withoutQuery(path);
    const isAuth = authPaths.includes(bare);
    let token = this.#token();
    if (token && this.#refresher && !isAuth && this.#expiresSoon(token)) {
      await this.#refreshOnce();
      token = this.#token();
    }
    const limit = opts.timeLimitMs;
    let reply = await this.#fetchOnce(method, path, payload, token, limit);
    if (reply.status === 401 && !isAuth && !noRetryRequests.includes(`${method} ${bare}`)) {
      if (await this.refreshAfterUnauthorized(token)) {
        reply = await this.#fetchOnce(method, path, payload, this.#token(), limit);
      }
    }
    return await this.#read(reply);
  }

  async #fetchOnce(method: string, path: string, payload: Payload, token: string | null, limitMs?: number): Promise<Response> {
    const headers: Record<string, string> = {};
    let body: BodyInit | undefined;
    if (payload.kind === 'json') {
      headers['Content-Type'] = 'application/json';
      if (payload.value) body = JSON.stringify(payload.value);
    } else if (payload.kind === 'bytes') {
      headers['Content-Type'] = 'application/octet-stream';
      body = payload.value;
    } else if (payload.value) {
      body = payload.value as BodyInit;
    }
    if (token) headers['Authorization'] = `Bearer ${token}`;
    const doFetch = this.#fetch ?? globalThis.fetch;
    if (limitMs === undefined) return doFetch(this.#base + path, { method, headers, body });
    // The limit covers the reply's body too: a service that sends headers and then stalls is no answer.
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(new DOMException(`No reply within ${limitMs} ms`, 'TimeoutError')), limitMs);
    try {
      const reply = await doFetch(this.#base + path, { method, headers, body, signal: abort.signal });
      return textReply(reply.status, reply.statusText, await reply.text());
    } finally {
      clearTimeout(timer);
    }
  }

  async #read(reply: Response): Promise<unknown> {
    if (reply.status === 204) return undefined;
    const text = await reply.text();
    if (!reply.ok) {
      let parsed: unknown = null;
      try {
        parsed = text ? JSON.parse(text) : null;
      } catch {
        parsed = null;
      }
      throw new ApiError(reply.status, errorBodyOf(reply.status, reply.statusText, parsed));
    }
    if (text.trim() === '') return undefined;
    try {
      return JSON.parse(text);
    } catch {
      throw new ApiError(reply.status, { error: 'unknown', message: UNREADABLE_REPLY_TEXT, status: reply.status });
    }
  }
}
