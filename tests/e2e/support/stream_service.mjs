// A stand-in for the group web service that the whole-program tests sign in to: one user, one group
// with tonight's session, POVs whose parts are appended to files in a folder (so a test can hash and
// probe what the service holds), live markers and live ACT imports.
//
//   node stream_service.mjs <port> <folder>
//
// Listens on 127.0.0.1:<port>; writes <folder>/ready once listening, <folder>/<video id>.bin per POV
// and one JSON line per request to <folder>/requests.jsonl. While <folder>/markers-503 exists, live
// markers are answered 503. While <folder>/parts-held exists, a part is received but not taken: it
// waits until the file is gone, and one whose sender went away meanwhile is dropped, as if it were
// lost on the way. When <folder>/parts-swallow exists, the next part is stored but never answered
// (its connection stays open), and the file is removed, so the sender's next try finds the bytes
// already there. A port in use (another run's stand-in) is waited for, up to 3 minutes;
// then <folder>/failed says why. Stops itself after 15 minutes.
import { createServer } from 'node:http';
import { appendFileSync, closeSync, existsSync, openSync, statSync, unlinkSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { cors, listenWhenFree, serviceArgs } from './stand_in.mjs';

const { port, dir } = serviceArgs('stream_service.mjs');

const GAME = {
  key: 'ffxiv',
  display_name: 'Final Fantasy XIV',
  group_label: 'Static',
  vocabulary: { session: 'raid night', session_plural: 'raid nights' },
  capabilities: { marker_types: ['death', 'phase'] }
};
const ENTITLEMENTS = { can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true };
const USER = { id: 'u1', username: 'kaimora', character_name: 'Kai Mora', email: 'kai@example.test' };
const SESSION = { id: 's1', title: 'Today Raid Night', group_id: 'g1', created_at: new Date().toISOString(), scheduled_at: new Date().toISOString() };
const videos = new Map();
let nextVideo = 1;
let nextImport = 1;
let nextMarker = 1;
const MAX_BODY = 512 * 1024 * 1024;

function send(res, status, body) {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { ...cors, 'content-type': 'application/json' });
  res.end(text);
}

const fileOf = (id) => join(dir, `${id}.bin`);
const sizeOf = (id) => statSync(fileOf(id)).size;

function route(method, path, query, body) {
  const json = () => (body.length ? JSON.parse(body.toString('utf8')) : {});
  if (method === 'GET' && path === '/api/auth/me') return [200, USER];
  if (method === 'POST' && path === '/api/auth/refresh') return [200, { token: 'stream-token', refresh_token: 'stream-refresh', user: USER }];
  if (method === 'GET' && path === '/api/groups') return [200, [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner', member_count: 8, entitlements: ENTITLEMENTS }]];
  if (method === 'GET' && path === '/api/groups/games') return [200, [GAME]];
  if (method === 'GET' && path.startsWith('/api/notifications')) return [200, { items: [], unread_count: 0 }];
  if (method === 'GET' && path === '/api/groups/g1/sessions') return [200, [SESSION]];
  if (path === '/api/groups/g1/presence') return [200, { recording: [], server_at_ms: Date.now(), heartbeat_seconds: 30 }];
  if (method === 'GET' && path === '/api/sessions/s1') return [200, { session: SESSION }];
  if (method === 'GET' && path === '/api/zones') return [200, []];
  if (method === 'POST' && path === '/api/sessions/s1/markers/live') {
    if (existsSync(join(dir, 'markers-503'))) return [503, { error: 'unavailable', message: 'Try again later', status: 503 }];
    return [200, { id: `m${nextMarker++}` }];
  }
  if (method === 'POST' && path === '/api/sessions/s1/act-imports/initiate') return [200, { import: { id: `i${nextImport++}` } }];
  if (method === 'POST' && /^\/api\/sessions\/s1\/act-imports\/i[0-9]+\/stream$/.test(path)) return [200, { fights: json().fights?.length ?? 0 }];
  let m = /^\/api\/sessions\/([^/]+)\/videos\/initiate$/.exec(path);
  if (method === 'POST' && m) {
    const id = `v${nextVideo++}`;
    writeFileSync(fileOf(id), '');
    videos.set(id, { session: m[1], state: 'uploading', init: json() });
    return [200, { video_id: id, session_id: m[1], take_of: null }];
  }
  m = /^\/api\/sessions\/([^/]+)\/videos$/.exec(path);
  if (method === 'GET' && m) {
    return [200, [...videos].filter(([, v]) => v.session === m[1]).map(([id, v]) => ({ id, state: v.state, file_size_bytes: sizeOf(id) }))];
  }
  m = /^\/api\/sessions\/([^/]+)\/videos\/([^/]+)\/(parts|complete|fail|status)$/.exec(path);
  if (!m) return [404, { error: 'not_found', message: `No route for ${method} ${path}`, status: 404 }];
  const [, sid, id, action] = m;
  const v = videos.get(id);
  if (!v || v.session !== sid) return [404, { error: 'not_found', message: 'No such POV', status: 404 }];
  if (method === 'GET' && action === 'status') return [200, { session_id: v.session, state: v.state, file_size_bytes: sizeOf(id) }];
  if (method !== 'POST') return [404, { error: 'not_found', message: 'No route', status: 404 }];
  if (action === 'parts') {
    const stored = sizeOf(id);
    const offset = Number(query.get('offset'));
    if (v.state !== 'uploading') return [409, { error: 'conflict', message: `The POV is ${v.state}`, status: 409 }];
    if (offset !== stored) return [409, { error: 'conflict', message: `Offset ${offset} does not match, but ${stored} bytes are stored`, status: 409 }];
    const fd = openSync(fileOf(id), 'a');
    try {
      writeSync(fd, body);
    } finally {
      closeSync(fd);
    }
    return [200, { size: stored + body.length, session_id: v.session }];
  }
  if (action === 'complete') {
    v.state = 'processing';
    return [200, { session_id: v.session }];
  }
  v.state = 'failed';
  v.fail = json();
  return [200, {}];
}

const server = createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > MAX_BODY) {
      send(res, 413, { error: 'too_large', message: 'Too large', status: 413 });
      req.destroy();
    } else chunks.push(c);
  });
  req.on('end', () => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const swallow = join(dir, 'parts-swallow');
    if (url.pathname.endsWith('/parts') && existsSync(swallow)) {
      unlinkSync(swallow);
      take(req, null, url, chunks);
      return;
    }
    const held = () => url.pathname.endsWith('/parts') && existsSync(join(dir, 'parts-held'));
    if (held()) {
      const poll = setInterval(() => {
        if (!res.socket || res.socket.destroyed) clearInterval(poll);
        else if (!held()) {
          clearInterval(poll);
          take(req, res, url, chunks);
        }
      }, 50);
      return;
    }
    take(req, res, url, chunks);
  });
});

function take(req, res, url, chunks) {
  const body = Buffer.concat(chunks);
  let status;
  let reply;
  try {
    [status, reply] = route(req.method ?? 'GET', url.pathname, url.searchParams, body);
  } catch (e) {
    [status, reply] = [500, { error: 'fake_failure', message: String(e), status: 500 }];
  }
  const line = { t: Date.now(), method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), bytes: body.length, status, agent: req.headers['user-agent'] ?? null };
  if (!res) line.swallowed = true;
  if (url.pathname.endsWith('/initiate') || url.pathname.endsWith('/markers/live') || url.pathname.endsWith('/stream')) {
    try {
      line.body = JSON.parse(body.toString('utf8') || '{}');
    } catch {
      line.body = null; // not JSON: the test sees it as such
    }
  }
  appendFileSync(join(dir, 'requests.jsonl'), JSON.stringify(line) + '\n');
  if (res) send(res, status, reply);
}

server.keepAliveTimeout = 120_000;
server.headersTimeout = 130_000;
listenWhenFree(server, { port, dir, waitSeconds: 180 });
