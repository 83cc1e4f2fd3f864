/**
 * The page's one door to the native back end. The desktop shell injects `window.__lorvek` at document
 * start in the top frame; nothing else in the interface reads it.
 *
 * Expected shape of the injected object:
 *   invoke(command: string, args?: object): Promise<unknown>
 *       JSON result, or an ArrayBuffer for byte results; rejects with the back end's error text.
 *   listen(event: string, handler: ({event, id, payload}) => void): Promise<() => void>
 *       resolves once the subscription is in place; the function ends it.
 *   shell?(operation: string, args?: object): Promise<unknown>
 *       window and desktop operations ("window.minimize", "window.toggle_maximize", "window.close",
 *       "window.is_maximized", "window.start_drag", "opener.open_url", "dialog.open", "dialog.save",
 *       "process.restart", "updater.check", "updater.install" …); rejects when not granted.
 */

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

export interface LorvekBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  shell?(operation: string, args?: Record<string, unknown>): Promise<unknown>;
}

/** The rejection text outside the desktop shell (for instance in a plain browser tab). */
export const NO_BRIDGE_TEXT = 'Command bridge is not allowed here: Lorvek is not running inside the desktop shell';

declare global {
  interface Window {
    __lorvek?: LorvekBridge;
  }
}

function bridge(): LorvekBridge | null {
  if (typeof window === 'undefined') return null;
  const b = window.__lorvek;
  return b && typeof b.invoke === 'function' ? b : null;
}

/** True when the page runs inside the desktop shell. */
export function hasBridge(): boolean {
  return bridge() !== null;
}

/** Calls a back-end command; rejects with the back end's error text, a plain string. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  try {
    return Promise.resolve(args === undefined ? b.invoke(command) : b.invoke(command, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a back-end event; resolves with the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  try {
    return Promise.resolve(b.listen(event, handler as EventHandler));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Runs a shell operation (window, dialogs, links, restart, updater). */
export function shellOp<T = unknown>(operation: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b || typeof b.shell !== 'function') return Promise.reject(NO_BRIDGE_TEXT);
  try {
    return Promise.resolve(args === undefined ? b.shell(operation) : b.shell(operation, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Subscribes for a component's lifetime. Call the returned function on teardown: if the subscription is
 * not yet in place then, it is ended as soon as it is, so no handler outlives its component. A failed
 * subscription is logged with the event's name and otherwise ignored.
 */
export function listenScoped<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let disposed = false;
  let stop: Unlisten | null = null;
  listen<T>(event, (e) => {
    if (!disposed) handler(e);
  }).then(
    (un) => {
      if (disposed) un();
      else stop = un;
    },
    (err) => {
      console.warn(`Could not listen to "${event}": ${String(err)}`);
    }
  );
  return () => {
    if (disposed) return;
    disposed = true;
    if (stop) {
      const un = stop;
      stop = null;
      un();
    }
  };
}
