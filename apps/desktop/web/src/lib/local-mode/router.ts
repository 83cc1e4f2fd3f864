/** `route`: one request, dispatched on its first path segment to the family that answers it. */
import type { RouteContext } from './clock';
import { auth_family, encounters_family, users_family } from './core_routes';
import type { LocalDatabase } from './database';
import { documents_family } from './documents';
import { LocalModeError } from './errors';
import { groups_family } from './groups';
import { library_family } from './library';
import { sessions_family } from './sessions';
import { not_implemented, parse_path, type FamilyHandler, type RouteRequest, type RouteResult } from './routing';

/** A first segment without a family here is not answered locally yet. */
const FAMILIES: Record<string, FamilyHandler> = {
  auth: auth_family,
  users: users_family,
  groups: groups_family,
  sessions: sessions_family,
  encounters: encounters_family,
  documents: documents_family,
  library: library_family
};

export function route(db: LocalDatabase, method: string, path: string, body: unknown, ctx: RouteContext): RouteResult {
  const upper = String(method).toUpperCase();
  const parsed = parse_path(path);
  if (parsed.segments === null) throw not_implemented(upper, parsed.pathname);
  const req: RouteRequest = { method: upper, segments: parsed.segments, query: parsed.query, body, pathname: parsed.pathname };
  const [first, second] = req.segments;
  if (first === 'integrations' && second === 'fflogs') {
    throw new LocalModeError(400, 'FFLogs summaries require the Lorvek server.');
  }
  const family = first !== undefined && Object.hasOwn(FAMILIES, first) ? FAMILIES[first] : undefined;
  if (!family) throw not_implemented(upper, req.pathname);
  return family(db, req, ctx);
}
