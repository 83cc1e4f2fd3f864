/** Reading request bodies: what a key holds, trimmed texts, and the refusal of numbers that are not
 * finite (the adapter is handed body objects directly, so NaN and Infinity can arrive unserialised). */
import { LocalModeError } from './errors';

export type Body = Record<string, unknown>;

export function body_object(body: unknown): Body {
  return typeof body === 'object' && body !== null && !Array.isArray(body) ? (body as Body) : {};
}

export function trimmed(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

export function has(body: Body, key: string): boolean {
  return Object.hasOwn(body, key) && body[key] !== undefined;
}

/** Present and neither null nor undefined. */
export function given(body: Body, key: string): boolean {
  return Object.hasOwn(body, key) && body[key] !== undefined && body[key] !== null;
}

export function text_or_null(value: unknown): string | null {
  const t = trimmed(value);
  return t === '' ? null : t;
}

/** Refuses each named key that holds a number which is not finite. */
export function refuse_non_finite(body: Body, keys: readonly string[]): void {
  for (const key of keys) {
    const v = body[key];
    if (typeof v === 'number' && !Number.isFinite(v)) throw new LocalModeError(400, `${key} must be a finite number`);
  }
}

/** A number that the caller may leave out: null when absent or null, else it must be finite. */
export function optional_number(body: Body, key: string): number | null {
  const v = body[key];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new LocalModeError(400, `${key} must be a finite number`);
  return v;
}

export function list_of(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** A readable instant in ms, or null: unlike `instant_ms`, an unreadable text is not the epoch. */
export function readable_ms(value: unknown): number | null {
  if (typeof value !== 'string' || value === '') return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

export const read = (value: unknown) => ({ value, mutated: false });
export const wrote = (value: unknown) => ({ value, mutated: true });

/** A deep copy of a stored record or part of one. Handlers see stored records through views that
 * note their changes, which structuredClone refuses; the stored form is JSON anyway. */
export function copy_of<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}
