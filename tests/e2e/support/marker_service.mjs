// A stand-in for the group web service that the whole-program HUD tests sign in to: one user, one
// group whose game has marker types, tonight's session, and live markers, which it only records.
//
//   node marker_service.mjs <port> <folder>
//
// Writes <folder>/ready once listening and one JSON line per request to <folder>/requests.jsonl. Other
// test runs on the machine use the same port for a while: it is waited for, up to 5 minutes; then
// <folder>/failed says why. Stops itself after 15 minutes.
//
// While <folder>/silent exists it stands for a service that is starting up: it takes every connection,
// never answers GET /api/auth/me (logged with status "held") and answers everything else 503.
import { createServer } from 'node:http';
import { appendFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { cors, listenWhenFree, serviceArgs } from './stand_in.mjs';

const { port, dir } = serviceArgs('marker_service.mjs');

const GAME = {
  key: 'ffxiv',
  display_name: 'Final Fantasy XIV',
  group_label: 'Static',
  vocabulary: { session: 'raid night', session_plural: 'raid nights' },
  capabilities: { marker_types: ['death', 'wipe', 'phase'], segment_statuses: ['wipe', 'clear'], success_statuses: ['clear'] }
};
const ENTITLEMENTS = { can_manage_members: true, can_manage_sessions: true, can_call_segments: true, can_transfer_ownership: true };
const USER = { id: 'u1', username: 'kaimora', character_name: 'Kai Mora', email: 'kai@example.test' };
const SESSION = { id: 's1', title: 'Today Raid Night', group_id: 'g1', created_at: new Date().toISOString(), scheduled_at: new Date().toISOString() };
const MAX_BODY = 1024 * 1024;
let nextMarker = 1;

function route(method, path, body) {
  if (method === 'GET' && path === '/api/auth/me') return [200, USER];
  if (method === 'POST' && path === '/api/auth/refresh') return [200, { token: 'hud-token', refresh_token: 'hud-refresh', user: USER }];
  if (method === 'GET' && path === '/api/groups') return [200, [{ id: 'g1', name: 'Kanso', game_key: 'ffxiv', game: GAME, role: 'owner', member_count: 8, entitlements: ENTITLEMENTS }]];
  if (method === 'GET' && path === '/api/groups/games') return [200, [GAME]];
  if (method === 'GET' && path.startsWith('/api/notifications')) return [200, { items: [], unread_count: 0 }];
  if (method === 'GET' && path === '/api/groups/g1/sessions') return [200, [SESSION]];
  if (path === '/api/groups/g1/presence') return [200, { recording: [], server_at_ms: Date.now(), heartbeat_seconds: 30 }];
  if (method === 'GET' && path === '/api/sessions/s1') return [200, { session: SESSION }];
  if (method === 'POST' && path === '/api/sessions/s1/markers/live') {
    const mark = body.length ? JSON.parse(body.toString('utf8')) : {};
    return [200, { marker: { id: `m${nextMarker++}`, session_id: 's1', marker_type: mark.marker_type, user_id: USER.id } }];
  }
  return [404, { error: 'not_found', message: `No route for ${method} ${path}`, status: 404 }];
}

const server = createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size > MAX_BODY) req.destroy();
    else chunks.push(c);
  });
  req.on('end', () => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const body = Buffer.concat(chunks);
    let status;
    let reply;
    if (existsSync(join(dir, 'silent'))) {
      if (req.method === 'GET' && url.pathname === '/api/auth/me') {
        appendFileSync(join(dir, 'requests.jsonl'), JSON.stringify({ t: Date.now(), method: req.method, path: url.pathname, status: 'held' }) + '\n');
        return;
      }
      [status, reply] = [503, { error: 'starting', message: 'The service is starting', status: 503 }];
    } else {
      try {
        [status, reply] = route(req.method ?? 'GET', url.pathname, body);
      } catch (e) {
        [status, reply] = [500, { error: 'fake_failure', message: String(e), status: 500 }];
      }
    }
    const line = { t: Date.now(), method: req.method, path: url.pathname, status };
    if (url.pathname.endsWith('/markers/live')) line.body = JSON.parse(body.toString('utf8') || '{}');
    appendFileSync(join(dir, 'requests.jsonl'), JSON.stringify(line) + '\n');
    res.writeHead(status, { ...cors, 'content-type': 'application/json' });
    res.end(JSON.stringify(reply));
  });
});

server.keepAliveTimeout = 120_000;
listenWhenFree(server, { port, dir, waitSeconds: 300 });
