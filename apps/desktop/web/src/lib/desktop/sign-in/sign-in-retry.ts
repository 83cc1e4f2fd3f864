/**
 * Keeps trying to confirm a stored sign-in that the service could not be asked about at start-up:
 * after 15 s, 30 s, then every 60 s, and at once when the browser comes back online. It stops as soon
 * as an attempt settles the question or nothing is left to confirm.
 */
import type { RestoreResult } from '$lib/shared/api/session';

export const RETRY_DELAYS_MS = [15_000, 30_000, 60_000] as const;

export interface SignInRetryDeps {
  confirm(): Promise<RestoreResult>;
  /** False once the pair is gone, a user is known or local mode took over. */
  wanted(): boolean;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export class SignInRetry {
  #attempt = 0;
  #timer: unknown = null;
  #running = false;
  #stopped = false;
  readonly #deps: SignInRetryDeps;

  constructor(deps: SignInRetryDeps) {
    this.#deps = deps;
  }

  get active(): boolean {
    return !this.#stopped && this.#timer !== null;
  }

  start(): void {
    this.#stopped = false;
    this.#schedule();
  }

  /** Tries now (the connection is back), unless a try is already on its way. */
  nudge(): void {
    if (this.#stopped || this.#running) return;
    this.#cancelTimer();
    void this.#run();
  }

  stop(): void {
    this.#stopped = true;
    this.#cancelTimer();
  }

  #cancelTimer(): void {
    if (this.#timer !== null) (this.#deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>)))(this.#timer);
    this.#timer = null;
  }

  #schedule(): void {
    if (this.#stopped) return;
    const delay = RETRY_DELAYS_MS[Math.min(this.#attempt, RETRY_DELAYS_MS.length - 1)];
    const set = this.#deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.#timer = set(() => {
      this.#timer = null;
      void this.#run();
    }, delay);
  }

  async #run(): Promise<void> {
    if (this.#stopped) return;
    if (!this.#deps.wanted()) return this.stop();
    this.#running = true;
    this.#attempt++;
    let result: RestoreResult;
    try {
      result = await this.#deps.confirm();
    } finally {
      this.#running = false;
    }
    if (result === 'unreachable' && this.#deps.wanted()) this.#schedule();
    else this.stop();
  }
}
