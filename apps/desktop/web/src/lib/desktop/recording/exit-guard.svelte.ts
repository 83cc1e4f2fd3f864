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
/** `fileUpload`: a file upload is among what is waited for (refreshed while waiting). */
export type ExitState = { kind: 'idle' } | { kind: 'finishing'; reason: ExitReason; deadline: number; stopping: boolean; fileUpload: boolean };

export interface ExitGuardDeps {
  /** Whether uploads still need the program: live streams, and a file upload that runs. */
  needed(): boolean;
  /**
   * Whether a file upload runs. It is waited for too (the user asked for it), but unlike a stream it is
   * not resumed at the next start, and the dialog says so.
   */
  fileUploading(): boolean;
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
    this.state = { kind: 'finishing', reason, deadline: this.deps.now() + waitMs, stopping: this.deps.recording(), fileUpload: this.deps.fileUploading() };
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
          const fileUpload = this.deps.fileUploading();
          if (this.state.kind === 'finishing' && this.state.fileUpload !== fileUpload) this.state = { ...this.state, fileUpload };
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
  const verb = update ? 'restarts' : 'quits';
  const wait = `Waiting ${secs} s at most`;
  // Only the live stream's parts are picked up at the next start; a file upload cut off starts over.
  let body = `The recording goes to the server before Lorvek ${verb}. ${wait} — anything still unsent is picked up the next time Lorvek starts.`;
  if (state.fileUpload && remaining === null) {
    body = `The file being uploaded goes to the server before Lorvek ${verb}. ${wait} — an upload cut off here is not picked up again: upload the file again after Lorvek starts.`;
  } else if (state.fileUpload) {
    body = `The recording and the file being uploaded go to the server before Lorvek ${verb}. ${wait} — the recording's unsent parts are picked up the next time Lorvek starts; a file upload cut off here must be uploaded again.`;
  }
  return {
    eyebrow: update ? 'Restarting to update' : 'Quitting',
    title: 'Finishing upload…',
    line,
    body,
    button: update ? 'Restart anyway' : 'Quit anyway'
  };
}
