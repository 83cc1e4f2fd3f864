/**
 * Sends markers and segment calls to the service, keeps them in the back end's queue while the service
 * cannot be reached, and drains that queue oldest first, so presses reach the service in the order they
 * were made. The queue is shared by every account that signed in on this machine: an entry waits for
 * its own account and never holds back another account's presses.
 */
import type { PendingAction } from '$lib/shared/types';
import type { LiveSegmentReply } from '$lib/shared/api/records';
import type { GameVocabulary } from '$lib/shared/vocabulary';
import { markerTone } from '$lib/shared/marker-tone';
import { ageLimitMs, parseAction, pressLabel, shortMessage, type Action, type Outcome } from './actions';

export interface Press {
  action: string;
  pressedAtMs: number;
  clientRef: string;
}

export interface SenderDeps {
  markerLive(sid: string, body: Record<string, unknown>): Promise<unknown>;
  pullStart(sid: string, body: Record<string, unknown>): Promise<LiveSegmentReply | null | undefined>;
  pullEnd(sid: string, body: Record<string, unknown>): Promise<LiveSegmentReply | null | undefined>;
  queue(entry: PendingAction): Promise<number>;
  list(): Promise<PendingAction[]>;
  ack(clientRef: string): Promise<number>;
  now(): number;
  /** The recorded seconds while recording, else null. */
  recordedSecs(): number | null;
  userId(): string | null;
  vocabulary(): GameVocabulary;
  report(outcome: Outcome): void;
}

/** HTTP statuses that mean "try again later"; anything else the service answered is a refusal. */
const LATER = new Set([0, 429, 502, 503, 504]);

function unreachable(err: unknown): boolean {
  const status = (err as { status?: unknown } | null)?.status;
  if (!err || typeof err !== 'object' || typeof status !== 'number' || (err as Error).name !== 'ApiError') return true;
  return LATER.has(status);
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export class HotkeySender {
  /** How many of the current account's presses wait in the back end's queue; null until first seen. */
  knownLength: number | null = null;
  #draining: Promise<void> | null = null;
  #again = false;

  constructor(private deps: SenderDeps) {}

  async send(press: Press, session: string): Promise<void> {
    if (this.knownLength !== null && this.knownLength !== 0) {
      // Older presses wait: this one joins them, so it never overtakes them.
      await this.#queue(press, session);
      await this.drain();
      return;
    }
    const result = await this.#live(press, session, false);
    if (result === 'unreachable') await this.#queue(press, session);
    else if (this.knownLength !== 0) await this.drain();
  }

  /** One drain at a time; a drain asked for meanwhile makes the running one go round once more. */
  drain(): Promise<void> {
    if (this.#draining) {
      this.#again = true;
      return this.#draining;
    }
    this.#draining = (async () => {
      try {
        do {
          this.#again = false;
          await this.#drainOnce();
        } while (this.#again);
      } finally {
        this.#draining = null;
      }
    })();
    return this.#draining;
  }

  async #drainOnce(): Promise<void> {
    const tried = new Set<string>();
    for (let round = 0; round < 1_000; round++) {
      let entries: PendingAction[];
      try {
        entries = await this.deps.list();
      } catch {
        return;
      }
      const user = this.deps.userId();
      this.knownLength = this.#mine(entries, user);
      const entry = entries.find((e) => !tried.has(e.client_ref));
      if (!entry) return;
      tried.add(entry.client_ref);
      const mine = !!user && entry.user_id === user;
      const action = parseAction(entry.action);
      const tooOld = this.deps.now() - entry.pressed_at_ms > ageLimitMs(action);
      if (!tooOld && !mine) continue; // another sign-in's press waits for that sign-in
      if (tooOld) {
        if (mine) this.deps.report({ kind: 'refused', action: entry.action, label: pressLabel(action, this.deps.vocabulary()), message: 'too old to send' });
      } else {
        const press = { action: entry.action, pressedAtMs: entry.pressed_at_ms, clientRef: entry.client_ref };
        if ((await this.#live(press, entry.session_id ?? '', true)) === 'unreachable') return;
      }
      try {
        await this.deps.ack(entry.client_ref);
        if (mine) this.knownLength = Math.max(0, (this.knownLength ?? 1) - 1);
      } catch {
        return;
      }
    }
  }

  /** The entries of the given account; entries of other accounts wait for those accounts. */
  #mine(entries: PendingAction[], user: string | null): number {
    return user ? entries.filter((e) => e.user_id === user).length : entries.filter((e) => !e.user_id).length;
  }

  async #queue(press: Press, session: string): Promise<void> {
    const action = parseAction(press.action);
    const label = pressLabel(action, this.deps.vocabulary());
    const entry: PendingAction = { client_ref: press.clientRef, action: press.action, pressed_at_ms: press.pressedAtMs, session_id: session };
    const user = this.deps.userId();
    if (user) entry.user_id = user;
    try {
      await this.deps.queue(entry);
      // The returned length counts every account's entries: count this account's own.
      let waiting = (this.knownLength ?? 0) + 1;
      try {
        waiting = this.#mine(await this.deps.list(), user);
      } catch {
        // Counted from what was known.
      }
      this.knownLength = waiting;
      this.deps.report({ kind: 'queued', action: press.action, label, waiting });
    } catch {
      this.deps.report({ kind: 'refused', action: press.action, label, message: 'offline, and it could not be kept' });
    }
  }

  async #live(press: Press, session: string, late: boolean): Promise<'done' | 'unreachable'> {
    const action: Action | null = parseAction(press.action);
    const vocabulary = this.deps.vocabulary();
    const label = pressLabel(action, vocabulary);
    const age = Math.max(0, Math.round(this.deps.now() - press.pressedAtMs));
    try {
      if (action?.kind === 'marker') {
        await this.deps.markerLive(session, { marker_type: action.type, age_ms: age, client_ref: press.clientRef });
        const secs = this.deps.recordedSecs();
        const atSecs = !late && secs !== null ? Math.max(0, Math.round(secs - age / 1000)) : null;
        this.deps.report({ kind: 'sent', action: press.action, label, tone: markerTone(action.type), atSecs, late });
      } else if (action?.kind === 'segment-start' || action?.kind === 'segment-end') {
        const body: Record<string, unknown> = { age_ms: age };
        if (action.kind === 'segment-end' && action.status) body.status = action.status;
        const reply = await (action.kind === 'segment-start' ? this.deps.pullStart(session, body) : this.deps.pullEnd(session, body));
        const pull = reply?.pull ?? {};
        const sort = num(pull.sort_order);
        const index = num(pull.pull_index) ?? (sort !== null ? sort + 1 : null);
        const noun = vocabulary.segment;
        if (reply?.created === true) {
          if (action.kind === 'segment-start') this.deps.report({ kind: 'caller-started', action: press.action, label, noun, index, late });
          else {
            const status = action.status ?? (typeof pull.status === 'string' && pull.status ? pull.status : null);
            this.deps.report({ kind: 'caller-ended', action: press.action, label, noun, index, status, late });
          }
        } else {
          const who = typeof reply?.created_by?.name === 'string' && reply.created_by.name ? reply.created_by.name : null;
          this.deps.report({ kind: 'same', action: press.action, label, noun, index, who, verb: action.kind === 'segment-start' ? 'started' : 'ended' });
        }
      } else {
        this.deps.report({ kind: 'refused', action: press.action, label, message: 'not a live call' });
      }
      return 'done';
    } catch (err) {
      if (unreachable(err)) return 'unreachable';
      this.deps.report({ kind: 'refused', action: press.action, label, message: shortMessage((err as Error).message) });
      return 'done';
    }
  }
}
