/**
 * What the live streams of this run hold: the files they claimed or finished, the POV each run streams
 * into, and the bytes still to send (for the exit guard and the overlay's alert).
 */

export type ReleaseOutcome = 'sent' | 'abandoned';

export class StreamPathRegistry {
  #claimed = new Map<number, string>();
  #sent = new Map<number, string>();
  /** Bumped on every change, so readers in effects see claims come and go. */
  version = $state(0);

  get paths(): string[] {
    void this.version;
    return [...this.#claimed.values()];
  }
  take(path: string, run: number): boolean {
    const held = this.#claimed.get(run);
    if (held !== undefined && held !== path) return false;
    this.#claimed.set(run, path);
    this.version += 1;
    return true;
  }
  move(run: number, path: string): void {
    if (!this.#claimed.has(run)) return;
    this.#claimed.set(run, path);
    this.version += 1;
  }
  owns(path: string): boolean {
    void this.version;
    for (const p of this.#claimed.values()) if (p === path) return true;
    return false;
  }
  covers(path: string, run: number): boolean {
    return this.owns(path) || this.#sent.get(run) === path;
  }
  release(run: number, outcome: ReleaseOutcome): void {
    const held = this.#claimed.get(run);
    if (held === undefined) return;
    if (outcome === 'sent') this.#sent.set(run, held);
    this.#claimed.delete(run);
    this.version += 1;
  }
}

export interface LiveStreamEntry {
  sessionId: string;
  run: number;
}

export class LiveStreamRegistry {
  #map = $state<Record<string, LiveStreamEntry>>({});

  begin(videoId: string, sessionId: string, run: number): void {
    this.#map = { ...this.#map, [videoId]: { sessionId, run } };
  }
  sessionOf(videoId: string): string | null {
    return Object.hasOwn(this.#map, videoId) ? this.#map[videoId].sessionId : null;
  }
  forRun(run: number): { videoId: string; sessionId: string } | null {
    for (const [videoId, e] of Object.entries(this.#map)) if (e.run === run) return { videoId, sessionId: e.sessionId };
    return null;
  }
  move(videoId: string, sessionId: string): void {
    const e = Object.hasOwn(this.#map, videoId) ? this.#map[videoId] : null;
    if (!e || e.sessionId === sessionId) return;
    this.#map = { ...this.#map, [videoId]: { ...e, sessionId } };
  }
  end(videoId: string): void {
    if (!Object.hasOwn(this.#map, videoId)) return;
    const next = { ...this.#map };
    delete next[videoId];
    this.#map = next;
  }
}

export class UploadTracker {
  #entries = $state<Record<string, { size: number; sent: number }>>({});
  #waiters: (() => void)[] = [];

  get active(): boolean {
    return Object.keys(this.#entries).length > 0;
  }
  get remaining(): number {
    let sum = 0;
    for (const e of Object.values(this.#entries)) sum += Math.max(0, e.size - e.sent);
    return sum;
  }
  begin(id: string): void {
    this.#entries = { ...this.#entries, [id]: { size: 0, sent: 0 } };
  }
  report(id: string, size: number, sent: number): void {
    if (!Object.hasOwn(this.#entries, id)) return;
    this.#entries = { ...this.#entries, [id]: { size, sent } };
  }
  end(id: string): void {
    if (!Object.hasOwn(this.#entries, id)) return;
    const next = { ...this.#entries };
    delete next[id];
    this.#entries = next;
    if (Object.keys(next).length === 0) {
      const waiters = this.#waiters;
      this.#waiters = [];
      for (const w of waiters) w();
    }
  }
  whenIdle(): Promise<void> {
    if (!this.active) return Promise.resolve();
    return new Promise((ok) => this.#waiters.push(ok));
  }
}
