// Browser storage that may be missing or refuse (private windows, full quota, tests in node).

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The page's local storage, or null where there is none or touching it throws. */
export function localStore(): KeyValueStorage | null {
  try {
    const s = (globalThis as { localStorage?: KeyValueStorage }).localStorage;
    return s ?? null;
  } catch {
    return null;
  }
}

export function readKey(key: string, storage: KeyValueStorage | null = localStore()): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes, or removes the key for null; failures are ignored. */
export function writeKey(key: string, value: string | null, storage: KeyValueStorage | null = localStore()): void {
  try {
    if (value === null) storage?.removeItem(key);
    else storage?.setItem(key, value);
  } catch {
    // Nothing the user could do about it; the in-memory value still holds for this run.
  }
}
