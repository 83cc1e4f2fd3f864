/** The shapes shared by every route family, and taking a service path apart. Every handler is a
 * pure function of the database in hand and its injected context; storage is the adapter's job.
 * In the program the database in hand is a view that notes what the handler changes (see
 * record_store): change it in place as a plain object, and copy records with `copy_of`, never with
 * structuredClone, which refuses such views. */
import type { RouteContext } from './clock';
import type { LocalDatabase } from './database';
import { LocalModeError } from './errors';

export interface RouteResult {
  value: unknown;
  mutated: boolean;
}

export interface RouteRequest {
  method: string;
  /** Path segments after "/api", percent-decoded. */
  segments: string[];
  query: URLSearchParams;
  body: unknown;
  /** The path as sent, without its query: what refusals name. */
  pathname: string;
}

export type FamilyHandler = (db: LocalDatabase, req: RouteRequest, ctx: RouteContext) => RouteResult;

export interface ParsedPath {
  segments: string[] | null;
  query: URLSearchParams;
  pathname: string;
}

/** Splits "/api/a/b%2Fc?x=1" into ["a", "b/c"] and its query. Dot segments are kept as plain pieces,
 * so no id can step into another route. A piece that does not percent-decode leaves `segments` null. */
export function parse_path(path: string): ParsedPath {
  const text = String(path);
  const hash = text.indexOf('#');
  const noHash = hash >= 0 ? text.slice(0, hash) : text;
  const q = noHash.indexOf('?');
  const pathname = q >= 0 ? noHash.slice(0, q) : noHash;
  const query = new URLSearchParams(q >= 0 ? noHash.slice(q + 1) : '');
  let rest = pathname;
  if (rest === '/api' || rest.startsWith('/api/')) rest = rest.slice(4);
  const pieces = rest.split('/').filter((p) => p !== '');
  try {
    return { segments: pieces.map((p) => decodeURIComponent(p)), query, pathname };
  } catch {
    return { segments: null, query, pathname };
  }
}

export function not_implemented(method: string, pathname: string): LocalModeError {
  return new LocalModeError(404, `Local endpoint not implemented: ${method} ${pathname}`);
}
