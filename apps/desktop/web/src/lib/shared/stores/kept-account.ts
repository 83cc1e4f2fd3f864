/**
 * The account behind the token pair the back end keeps, remembered when the service last confirmed it,
 * so that a press made while the service cannot be reached is queued for that account.
 */
import { readKey, writeKey, type KeyValueStorage, localStore } from '../storage';

export const KEPT_ACCOUNT_KEY = 'lorvek:kept-account';

export function readKeptAccount(storage: KeyValueStorage | null = localStore()): string | null {
  const v = readKey(KEPT_ACCOUNT_KEY, storage);
  return v ? v : null;
}

/** Stores a non-empty id, or removes the key for none; failures are ignored. */
export function writeKeptAccount(id: string | null | undefined, storage: KeyValueStorage | null = localStore()): void {
  writeKey(KEPT_ACCOUNT_KEY, id ? id : null, storage);
}

/** Whose presses are made now: the signed-in user, else the owner of a kept, unconfirmed pair. */
export function pressAccount(user: { id?: unknown } | null, keptPair: boolean, storage: KeyValueStorage | null = localStore()): string | null {
  if (user) return String(user.id ?? '') || null;
  return keptPair ? readKeptAccount(storage) : null;
}
