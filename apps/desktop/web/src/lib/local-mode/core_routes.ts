/** The small families: auth, the local user and the encounter catalogue. */
import { encounter_order, type LocalUser } from './database';
import { LocalModeError } from './errors';
import { not_implemented, type FamilyHandler } from './routing';
import { body_object, read, trimmed } from './values';
import { local_mode_tokens } from '$lib/shared/api/local-tokens';


export const auth_family: FamilyHandler = (db, req) => {
  const { method, segments } = req;
  const action = segments.length === 2 ? segments[1] : undefined;
  if (method === 'GET' && action === 'me') return read(db.user);
  if (method === 'POST' && action === 'login') return read({ user: db.user, tokens: local_mode_tokens() });
  if (method === 'POST' && action === 'register') {
    // The reply echoes what was typed; the one local user stays as stored.
    const body = body_object(req.body);
    const user: LocalUser = { ...db.user };
    const email = trimmed(body.email);
    const username = trimmed(body.username);
    if (email) user.email = email;
    if (username) user.username = username;
    return read({ user, tokens: local_mode_tokens() });
  }
  if (method === 'POST' && action === 'refresh') return read(local_mode_tokens());
  throw new LocalModeError(404, 'Auth endpoint not implemented locally.');
};

const ZONE_FIRST = /^[A-Za-z0-9+_-]+$/;
const ZONE_REST = /^[A-Za-z0-9+_.-]+$/;

/** Shape of an IANA zone name; whether the zone exists is not asked. */
export function is_zone_name_shape(text: string): boolean {
  if (text === '' || [...text].length > 64) return false;
  if (text === 'UTC') return true;
  const [first, ...rest] = text.split('/');
  if (!ZONE_FIRST.test(first)) return false;
  return rest.length <= 2 && rest.every((piece) => ZONE_REST.test(piece));
}

export const users_family: FamilyHandler = (db, req) => {
  const { method, segments } = req;
  if (!(method === 'PATCH' && segments.length === 2 && segments[1] === 'me')) {
    throw new LocalModeError(404, 'User endpoint not implemented locally.');
  }
  const body = body_object(req.body);
  const username = 'username' in body ? trimmed(body.username) : null;
  if (username === '') throw new LocalModeError(400, 'Display name cannot be empty');
  let zone: string | null | undefined;
  if ('timezone' in body) {
    const raw = body.timezone;
    const text = raw === null ? '' : typeof raw === 'string' ? raw.trim() : undefined;
    if (text === '') zone = null;
    else if (text !== undefined && is_zone_name_shape(text)) zone = text;
    else throw new LocalModeError(400, 'That does not look like a timezone name — send something like Europe/Lisbon');
  }
  if (username) db.user.username = username;
  if (zone !== undefined) db.user.timezone = zone;
  return { value: db.user, mutated: true };
};

export const encounters_family: FamilyHandler = (db, req) => {
  const { method, segments, query } = req;
  if (method !== 'GET') throw new LocalModeError(405, 'Encounter endpoint is read-only locally.');
  if (segments.length === 1) {
    const game = query.get('game_key') ?? '';
    const tier = query.get('tier_key') ?? '';
    const list = db.encounters
      .filter((e) => (game === '' || e.game_key === game) && (tier === '' || e.tier_key === tier))
      .sort(encounter_order);
    return read(list);
  }
  if (segments.length === 2) {
    const encounter = db.encounters.find((e) => e.key === segments[1]);
    if (!encounter) throw new LocalModeError(404, 'Encounter not found.');
    return read({ encounter, abilities: [] });
  }
  throw not_implemented(method, req.pathname);
};
