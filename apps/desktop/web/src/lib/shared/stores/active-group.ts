/** The remembered active group, kept under one local-storage key. */
import { readKey, writeKey, type KeyValueStorage, localStore } from '../storage';

export const ACTIVE_GROUP_KEY = 'lorvek:active-group';

export function readActiveGroup(storage: KeyValueStorage | null = localStore()): string | null {
  const v = readKey(ACTIVE_GROUP_KEY, storage);
  return v ? v : null;
}

/** Stores a non-empty id, or removes the key for none; failures are ignored. */
export function writeActiveGroup(id: string | null | undefined, storage: KeyValueStorage | null = localStore()): void {
  writeKey(ACTIVE_GROUP_KEY, id ? id : null, storage);
}

