/**
 * Each "hotkey-action" press, from the back end's event to its outcome: decided against the current
 * recording, group, game and session, carried out (save, stop or a live call through the sender), and
 * reported to the feed and, unless the overlay shows it, as a toast.
 */
import type { Game } from '$lib/shared/vocabulary';
import { vocabulary_of } from '$lib/shared/vocabulary';
import { decidePress, outcomeToast, parseAction, pressLabel, type Outcome, type ToastText } from './actions';
import type { HotkeyFeed } from './feed.svelte';
import type { HotkeySender, Press } from './sender';

export interface PressEvent {
  action?: unknown;
  pressed_at_ms?: unknown;
}

export interface PipelineDeps {
  recording(): boolean;
  /** The game of the press's group (the recording target's, else the route's, else the active one). */
  game(): Game | null;
  canCallSegments(): boolean;
  session(): string | null;
  actReceiving(): Promise<boolean>;
  saveBuffer(): Promise<unknown>;
  stop(): Promise<unknown>;
  sender: HotkeySender;
  feed: HotkeyFeed;
  toast(t: ToastText): void;
  now(): number;
  uuid?(): string;
}

export function newClientRef(now: number, uuid?: () => string): string {
  try {
    const made = uuid ? uuid() : globalThis.crypto?.randomUUID?.();
    if (made) return made;
  } catch {
    // The webview could not make one: fall back below.
  }
  return `press-${now}-${Math.random().toString(36).slice(2, 10)}`;
}

const messageOf = (err: unknown): string => (err instanceof Error ? err.message : typeof err === 'string' ? err : '');

export class HotkeyPipeline {
  constructor(private deps: PipelineDeps) {}

  report(outcome: Outcome): void {
    this.deps.feed.push(outcome);
    if (this.deps.feed.overlayActive) return;
    this.deps.toast(outcomeToast(outcome, vocabulary_of(this.deps.game())));
  }

  async handle(event: PressEvent): Promise<void> {
    const id = typeof event.action === 'string' ? event.action : '';
    const now = this.deps.now();
    const pressedAtMs = typeof event.pressed_at_ms === 'number' && Number.isFinite(event.pressed_at_ms) ? event.pressed_at_ms : now;
    const press: Press = { action: id, pressedAtMs, clientRef: newClientRef(now, this.deps.uuid) };
    const action = parseAction(id);
    const game = this.deps.game();
    const vocabulary = vocabulary_of(game);
    const label = pressLabel(action, vocabulary);
    const segmentKey = action?.kind === 'segment-start' || action?.kind === 'segment-end';
    const detectorLive = segmentKey ? await this.deps.actReceiving().catch(() => false) : false;
    const decision = decidePress(action, {
      recording: this.deps.recording(),
      game,
      session: this.deps.session(),
      canCallSegments: this.deps.canCallSegments(),
      detectorLive
    });
    switch (decision.kind) {
      case 'refused':
        return this.report({ kind: 'refused', action: id, label, message: decision.message });
      case 'inert':
        return this.report({ kind: 'inert', action: id, label, detector: decision.detector, nounPlural: vocabulary.segment_plural });
      case 'save':
        try {
          await this.deps.saveBuffer();
          return this.report({ kind: 'saved', action: id, label });
        } catch (err) {
          return this.report({ kind: 'refused', action: id, label, message: messageOf(err) || 'the clip was not saved' });
        }
      case 'stop':
        try {
          await this.deps.stop();
          return this.report({ kind: 'stopped', action: id, label });
        } catch (err) {
          return this.report({ kind: 'refused', action: id, label, message: messageOf(err) || 'the recording did not stop' });
        }
      case 'live':
        return this.deps.sender.send(press, decision.session);
    }
  }
}
