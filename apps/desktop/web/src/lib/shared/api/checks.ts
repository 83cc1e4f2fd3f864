/**
 * The small checks a service reply passes before any screen sees it. The service is outside the
 * program, so a reply that does not have the shape asked for is an error, never a cast. A check
 * looks at the fields the screens rely on and lets every other field through untouched.
 */

export const MALFORMED_REPLY_TEXT = 'The service sent a reply that does not match what was asked for';

/** A reply of the wrong shape: names the call, the place inside the reply and what was expected. */
export class ReplyShapeError extends Error {
  readonly call: string;
  readonly where: string;
  constructor(call: string, where: string, expected: string, got: string) {
    super(`${MALFORMED_REPLY_TEXT} (${call}: ${where} should be ${expected}, not ${got})`);
    this.name = 'ReplyShapeError';
    this.call = call;
    this.where = where;
  }
}

/** A mismatch found inside a reply; the edge turns it into a `ReplyShapeError` naming the call. */
class Mismatch {
  constructor(
    readonly where: string,
    readonly expected: string,
    readonly value: unknown
  ) {}
}

export type Check<T> = (value: unknown, where: string) => T;

function kindOf(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'a list';
  if (typeof value === 'object') return 'a record';
  if (typeof value === 'string') return 'text';
  if (typeof value === 'number') return Number.isFinite(value) ? 'a number' : String(value);
  return typeof value;
}

export const text: Check<string> = (v, at) => {
  if (typeof v !== 'string') throw new Mismatch(at, 'text', v);
  return v;
};

export const count: Check<number> = (v, at) => {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new Mismatch(at, 'a number', v);
  return v;
};

export const flag: Check<boolean> = (v, at) => {
  if (typeof v !== 'boolean') throw new Mismatch(at, 'true or false', v);
  return v;
};

/** Any value: for fields the screens pass on without reading. */
export const anything: Check<unknown> = (v) => v;

/** A reply no caller reads (a delete, a mark as read): whatever came is dropped. */
export const nothing: Check<void> = () => undefined;

/** The value, or missing. */
export function optional<T>(check: Check<T>): Check<T | undefined> {
  return (v, at) => (v === undefined ? v : check(v, at));
}

/** The value or null. */
export function nullable<T>(check: Check<T>): Check<T | null> {
  return (v, at) => (v === null ? v : check(v, at));
}

/** The value, or null or missing. */
export function maybe<T>(check: Check<T>): Check<T | null | undefined> {
  return (v, at) => (v === null || v === undefined ? v : check(v, at));
}

export function list<T>(item: Check<T>): Check<T[]> {
  return (v, at) => {
    if (!Array.isArray(v)) throw new Mismatch(at, 'a list', v);
    v.forEach((x, i) => item(x, `${at}[${i}]`));
    return v as T[];
  };
}

/** The fields of `T` a record check looks at; the rest pass through. */
export type Fields<T> = { [K in keyof T]?: Check<T[K]> };

/** A record (a JSON object) whose listed fields pass their checks. */
export function record<T>(fields: Fields<T>): Check<T> {
  return (v, at) => {
    if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Mismatch(at, 'a record', v);
    const rec = v as Record<string, unknown>;
    for (const [key, check] of Object.entries(fields) as [string, Check<unknown>][]) {
      check(rec[key], `${at}.${key}`);
    }
    return v as T;
  };
}

/** The reply of `call` through `check`: the same value when it fits, else a `ReplyShapeError`. */
export function checkReply<T>(call: string, check: Check<T>, reply: unknown): T {
  try {
    return check(reply, 'reply');
  } catch (err) {
    if (err instanceof Mismatch) throw new ReplyShapeError(call, err.where, err.expected, kindOf(err.value));
    throw err;
  }
}
