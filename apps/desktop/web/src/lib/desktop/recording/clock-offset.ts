/** The best estimate of the service's clock against this machine's, kept from heartbeat round trips. */
import { readKey, writeKey, type KeyValueStorage, localStore } from '$lib/shared/storage';

export const CLOCK_OFFSET_KEY = 'lorvek.clock-offset';
export const STALE_MS = 1_800_000;
const MAX_OFFSET_MS = 86_400_000;

export interface ClockOffsetSample {
  offsetMs: number;
  rttMs: number;
  atMs: number;
}

export function validSample(s: unknown): s is ClockOffsetSample {
  if (!s || typeof s !== 'object') return false;
  const r = s as Record<string, unknown>;
  const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  return fin(r.offsetMs) && fin(r.rttMs) && fin(r.atMs) && Math.abs(r.offsetMs) <= MAX_OFFSET_MS && r.rttMs >= 0;
}

/** A sample from one request: sent at t0, answered at t1 with the service's time. */
export function sampleFrom(t0: number, t1: number, serverAtMs: number): ClockOffsetSample {
  const rtt = Math.max(0, t1 - t0);
  return { offsetMs: Math.round(serverAtMs - (t0 + rtt / 2)), rttMs: Math.round(rtt), atMs: t1 };
}

export class ClockOffsetStore {
  #kept: ClockOffsetSample | null = null;

  constructor(
    private storage: KeyValueStorage | null = localStore(),
    now: number = Date.now()
  ) {
    try {
      const stored: unknown = JSON.parse(readKey(CLOCK_OFFSET_KEY, storage) ?? 'null');
      if (validSample(stored) && now - stored.atMs <= STALE_MS) this.#kept = stored;
    } catch {
      this.#kept = null;
    }
  }

  /** Keeps the sample when none is kept, the kept one is stale, or this one's round trip is shorter. */
  record(sample: ClockOffsetSample, now: number = sample.atMs): boolean {
    if (!validSample(sample)) return false;
    const kept = this.#kept;
    if (kept && now - kept.atMs <= STALE_MS && sample.rttMs >= kept.rttMs) return false;
    this.#kept = { offsetMs: sample.offsetMs, rttMs: sample.rttMs, atMs: sample.atMs };
    writeKey(CLOCK_OFFSET_KEY, JSON.stringify(this.#kept), this.storage);
    return true;
  }

  snapshot(): ClockOffsetSample | null {
    return this.#kept ? { ...this.#kept } : null;
  }
}

export const clockOffsetStore = new ClockOffsetStore();
