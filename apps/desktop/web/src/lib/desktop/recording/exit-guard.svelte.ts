/**
 * Closing the program while uploads still run: stop the recording, wait for the uploads up to a
 * deadline, or quit anyway when the user says so. One wait at a time, shared by closing and updating.
 */
import { formatByteSize } from '$lib/shared/format';

export const EXIT_WAIT_MS = 90_000;
const IDLE_CHECK_MS = 250;
export const STOP_BEFORE_EXIT_FAILED_TEXT = 'Stopping the recording before exit failed';

export type ExitReason = 'quit' | 'update';
export type ExitOutcome = 'nothing' | 'finished' | 'timed-out' | 'abandoned';
export type ExitState = { kind: 'idle' } | { kind: 'finishing'; reason: ExitReason; deadline: number; stopping: boolean };

export interface ExitGuardDeps {
  /** Whether uploads still need the program: live streams, and a file upload that runs. */
  needed(): boolean;
  /** Bytes still to send, or null when unknown. */
  remaining(): number | null;
  recording(): boolean;
  stop(): Promise<unknown>;
  now(): number;
}

export class ExitGuard {
  state = $state<ExitState>({ kind: 'idle' });
  #running: Promise<ExitOutcome> | null = null;
  #quit: (() => void) | null = null;

  constructor(private deps: ExitGuardDeps) {}

  get needed(): boolean {
    return this.deps.needed();
  }
  get remaining(): number | null {
    return this.deps.remaining();
  }

  quitAnyway(): void {
    this.#quit?.();
  }

  finishBeforeExit(reason: ExitReason, waitMs: number = EXIT_WAIT_MS): Promise<ExitOutcome> {
    if (this.#running) return this.#running;
    if (!this.deps.needed()) return Promise.resolve('nothing');
    this.state = { kind: 'finishing', reason, deadline: this.deps.now() + waitMs, stopping: this.deps.recording() };
    const timers: ReturnType<typeof setTimeout>[] = [];
    let settled = false;
    const run = new Promise<ExitOutcome>((resolve) => {
      const win = (o: ExitOutcome) => {
        if (settled) return;
        settled = true;
        resolve(o);
      };
      this.#quit = () => win('abandoned');
      timers.push(setTimeout(() => win('timed-out'), waitMs));
      void (async () => {
        if (this.deps.recording()) {
          try {
            await this.deps.stop();
          } catch (err) {
            console.warn(STOP_BEFORE_EXIT_FAILED_TEXT, err);
          }
        }
        if (this.state.kind === 'finishing') this.state = { ...this.state, stopping: false };
        while (!settled && this.deps.needed()) {
          await new Promise<void>((r) => timers.push(setTimeout(r, IDLE_CHECK_MS)));
        }
        win('finished');
      })();
    }).finally(() => {
      for (const t of timers) clearTimeout(t);
      this.state = { kind: 'idle' };
      this.#running = null;
      this.#quit = null;
    });
    this.#running = run;
    return run;
  }
}

/** "{x.x} GB" from 1,000 MB, else "{x.x} MB". */
export function bytesLeftText(bytes: number): string {
  return `${formatByteSize(bytes, { units: ['M', 'G'] })} left`;
}

export interface ExitDialogTexts {
  eyebrow: string;
  title: string;
  line: string;
  body: string;
  button: string;
}

export function exitDialogTexts(state: Extract<ExitState, { kind: 'finishing' }>, remaining: number | null, now: number): ExitDialogTexts {
  const update = state.reason === 'update';
  const secs = Math.max(0, Math.ceil((state.deadline - now) / 1000));
  const line = state.stopping ? 'Stopping the recording…' : !remaining ? 'Completing the upload…' : bytesLeftText(remaining);
  return {
    eyebrow: update ? 'Restarting to update' : 'Quitting',
    title: 'Finishing upload…',
    line,
    body: `The recording goes to the server before Lorvek ${update ? 'restarts' : 'quits'}. Waiting ${secs} s at most — anything still unsent is picked up the next time Lorvek starts.`,
    button: update ? 'Restart anyway' : 'Quit anyway'
  };
}
