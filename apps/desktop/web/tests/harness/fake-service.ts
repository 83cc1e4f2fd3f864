/**
 * A stand-in for the group web service, on a loopback port, for tests of code that talks to it.
 *
 *   const svc = await startFakeService({ origin: app.origin });   // CORS for the app's origin
 *   svc.route('GET', '/api/groups', () => [{ id: 'g1' }]);          // plain value → 200 JSON
 *   svc.route('GET', '/api/v/s', () => ({ json: { status: 'ready' } }));  // `json` to be explicit
 *   svc.route('POST', '/api/auth/refresh', (req) => ({ status: 200, json: { token: 't2' } }));
 *   svc.route('GET', '/api/sessions/:sid', (req) => ({ json: { id: req.params.sid } }));
 *   svc.route('GET', '/api/broken', () => ({ status: 500, text: '<html>', statusText: 'Boom' }));
 *   // point the client at svc.url, run the code, then:
 *   svc.requests           // every request: method, path (with query), params, headers, json/bytes
 *   svc.count('POST', '/api/auth/refresh');
 *   await svc.close();
 *
 * Unknown routes answer 404 {error, message, status}. Replies may add `delayMs` (capped at 10 s).
 * Bodies above 64 MiB are refused. The service closes itself after `maxLifetimeMs` (default 2 min).
 * `fakeJwt(expSeconds)` makes an unsigned token whose payload carries that `exp`.
 */
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';

export interface FakeRequest {
  method: string;
  path: string;
  pathname: string;
  query: URLSearchParams;
  params: Record<string, string>;
  headers: IncomingHttpHeaders;
  authorization: string | null;
  bytes: Buffer;
  text: string;
  json: unknown;
}

export interface FakeResponse {
  status?: number;
  statusText?: string;
  json?: unknown;
  text?: string;
  bytes?: Uint8Array;
  headers?: Record<string, string>;
  delayMs?: number;
}

export type FakeRoute = (req: FakeRequest) => FakeResponse | unknown | Promise<FakeResponse | unknown>;

export interface FakeService {
  url: string;
  requests: FakeRequest[];
  route(method: string, pattern: string, handler: FakeRoute): void;
  count(method: string, pathname: string): number;
  close(): Promise<void>;
}

const MAX_BODY = 64 * 1024 * 1024;
const MAX_DELAY = 10_000;

function isResponse(v: unknown): v is FakeResponse {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const keys = Object.keys(v);
  const status = (v as { status?: unknown }).status;
  // A reply body such as {status: "ready"} is data, not a response description.
  return (
    keys.length > 0 &&
    keys.every((k) => ['status', 'statusText', 'json', 'text', 'bytes', 'headers', 'delayMs'].includes(k)) &&
    (status === undefined || typeof status === 'number')
  );
}

function match(pattern: string, pathname: string): Record<string, string> | null {
  const p = pattern.split('/');
  const s = pathname.split('/');
  if (p.length !== s.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i].startsWith(':')) params[p[i].slice(1)] = decodeURIComponent(s[i]);
    else if (p[i] !== s[i]) return null;
  }
  return params;
}

export function fakeJwt(expSeconds: number | null, extra: Record<string, unknown> = {}): string {
  const enc = (o: unknown) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const payload = expSeconds === null ? { ...extra } : { exp: expSeconds, ...extra };
  return `${enc({ alg: 'none', typ: 'JWT' })}.${enc(payload)}.sig`;
}

export async function startFakeService(opts: { origin?: string; maxLifetimeMs?: number } = {}): Promise<FakeService> {
  const routes: { method: string; pattern: string; handler: FakeRoute }[] = [];
  const requests: FakeRequest[] = [];
  const allowOrigin = opts.origin ?? '*';

  const cors = {
    'access-control-allow-origin': allowOrigin,
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type',
    'access-control-max-age': '600',
    vary: 'Origin'
  };

  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let refused = false;
    req.on('data', (c: Buffer) => {
      size += c.length;
      if (size > MAX_BODY) {
        refused = true;
        res.writeHead(413, cors).end();
        req.destroy();
      } else chunks.push(c);
    });
    req.on('end', async () => {
      if (refused) return;
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const bytes = Buffer.concat(chunks);
      const text = bytes.toString('utf8');
      let json: unknown = undefined;
      if (String(req.headers['content-type'] ?? '').includes('application/json') && text) {
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
      }
      const method = (req.method ?? 'GET').toUpperCase();
      const record: FakeRequest = {
        method,
        path: url.pathname + url.search,
        pathname: url.pathname,
        query: url.searchParams,
        params: {},
        headers: req.headers,
        authorization: (req.headers.authorization as string | undefined) ?? null,
        bytes,
        text,
        json
      };
      requests.push(record);
      let out: FakeResponse;
      try {
        let hit: (typeof routes)[number] | undefined;
        for (const r of routes) {
          const params = r.method === method ? match(r.pattern, url.pathname) : null;
          if (params) {
            hit = r;
            record.params = params;
            break;
          }
        }
        if (!hit) {
          out = { status: 404, json: { error: 'not_found', message: `No route for ${method} ${url.pathname}`, status: 404 } };
        } else {
          const v = await hit.handler(record);
          out = isResponse(v) ? v : v === undefined ? { status: 204 } : { json: v };
        }
      } catch (e) {
        out = { status: 500, json: { error: 'fake_failure', message: String(e), status: 500 } };
      }
      const delay = Math.min(Math.max(out.delayMs ?? 0, 0), MAX_DELAY);
      if (delay) await new Promise((ok) => setTimeout(ok, delay));
      const status = out.status ?? (out.json === undefined && out.text === undefined && !out.bytes ? 204 : 200);
      const headers: Record<string, string> = { ...cors, ...(out.headers ?? {}) };
      let body: string | Uint8Array | undefined;
      if (out.bytes) {
        body = out.bytes;
        headers['content-type'] ??= 'application/octet-stream';
      } else if (out.text !== undefined) {
        body = out.text;
        headers['content-type'] ??= 'text/html; charset=utf-8';
      } else if (out.json !== undefined) {
        body = JSON.stringify(out.json);
        headers['content-type'] ??= 'application/json';
      }
      if (!res.destroyed) {
        res.writeHead(status, out.statusText ?? '', headers);
        res.end(body);
      }
    });
  });

  await new Promise<void>((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => ok());
  });
  const addr = server.address();
  if (!addr || typeof addr === 'string') throw new Error('fake service has no port');

  let closing: Promise<void> | null = null;
  const close = (): Promise<void> => {
    clearTimeout(timer);
    closing ??= new Promise<void>((ok) => {
      server.closeAllConnections();
      server.close(() => ok());
    });
    return closing;
  };
  const timer = setTimeout(() => void close(), opts.maxLifetimeMs ?? 120_000);
  timer.unref();

  return {
    url: `http://127.0.0.1:${addr.port}`,
    requests,
    route(method, pattern, handler) {
      // A later route for the same method and pattern replaces the earlier one.
      const m = method.toUpperCase();
      const i = routes.findIndex((r) => r.method === m && r.pattern === pattern);
      if (i >= 0) routes.splice(i, 1);
      routes.unshift({ method: m, pattern, handler });
    },
    count(method, pathname) {
      const m = method.toUpperCase();
      return requests.filter((r) => r.method === m && r.pathname === pathname).length;
    },
    close
  };
}
