/**
 * The page's one door to the native back end. The desktop shell injects `window.__lorvek` at document
 * start in the top frame; nothing else in the interface reads it.
 *
 * What the shell provides (every operation answers a promise; refusals reject with a text):
 *   invoke(command, args?)        JSON result or an ArrayBuffer; rejects with the back end's error text
 *   listen(event, handler)        resolves with the function that ends the subscription
 *   convertFileSrc(path)          the local-file address of an absolute path
 *   window.{minimize, toggleMaximize, isMaximized, startDragging, close, onResized, onCloseRequested}
 *   dialog.{open, save}, opener.openUrl(url), process.restart(), app.getVersion()
 */

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

export interface CloseRequestedEvent extends BridgeEvent {
  preventDefault(): void;
}

export interface BridgeWindow {
  label: string;
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<unknown>;
  close(): Promise<unknown>;
  /** Closes without asking again (no close-requested event). */
  destroy?(): Promise<unknown>;
  onResized(handler: EventHandler): Promise<Unlisten>;
  onCloseRequested(handler: (e: CloseRequestedEvent) => void | Promise<void>): Promise<Unlisten>;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  fileAccessMode?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface LorvekBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  convertFileSrc?(path: string): string;
  window?: BridgeWindow;
  dialog?: {
    open(options?: OpenDialogOptions): Promise<string | string[] | null>;
    save(options?: SaveDialogOptions): Promise<string | null>;
  };
  opener?: { openUrl(url: string): Promise<unknown> };
  process?: { restart(): Promise<unknown> };
  updater?: {
    check(): Promise<unknown>;
    download(rid: number, channel: string): Promise<unknown>;
    install(rid: number): Promise<unknown>;
  };
  app?: { getVersion(): Promise<string> };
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

function call<T>(run: (b: LorvekBridge) => Promise<T> | undefined): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE_TEXT);
  try {
    const p = run(b);
    return p ? Promise.resolve(p) : Promise.reject(NO_BRIDGE_TEXT);
  } catch (e) {
    return Promise.reject(e);
  }
}

// The window's own frame (the program draws its title bar itself).
export const minimizeWindow = () => call((b) => b.window?.minimize());
export const toggleMaximizeWindow = () => call((b) => b.window?.toggleMaximize());
export const isWindowMaximized = () => call((b) => b.window?.isMaximized());
export const startWindowDrag = () => call((b) => b.window?.startDragging());
export const closeWindow = () => call((b) => b.window?.close());
export const destroyWindow = () => call((b) => b.window?.destroy?.());
export const onWindowResized = (handler: EventHandler) => call((b) => b.window?.onResized(handler));
/** The handler may call preventDefault() to keep the window open (the exit guard does). */
export const onCloseRequested = (handler: (e: CloseRequestedEvent) => void | Promise<void>) =>
  call((b) => b.window?.onCloseRequested(handler));

/** The chosen path, a list of paths (multiple), or null when cancelled. */
export const openFileDialog = (options: OpenDialogOptions = {}) => call((b) => b.dialog?.open(options));
export const saveFileDialog = (options: SaveDialogOptions = {}) => call((b) => b.dialog?.save(options));
/** Opens a link in the system browser. */
export const openUrl = (url: string) => call((b) => b.opener?.openUrl(url));
export const restartProgram = () => call((b) => b.process?.restart());
// The shell's updater; `undefined` outside the shell gives the bridge's refusal.
export const updaterCheck = () => call((b) => b.updater?.check());
export const updaterDownload = (rid: number, channel: string) => call((b) => b.updater?.download(rid, channel));
export const updaterInstall = (rid: number) => call((b) => b.updater?.install(rid));
export const appVersion = () => call((b) => b.app?.getVersion());

/** The shell's local-file address of an absolute path (for media elements). */
export function localFileUrl(path: string): string {
  const b = bridge();
  if (b?.convertFileSrc) return b.convertFileSrc(path);
  return 'lorvek-file://localhost/' + encodeURIComponent(path);
}

/**
 * Subscribes for a component's lifetime. Call the returned function on teardown: if the subscription is
 * not yet in place then, it is ended as soon as it is, so no handler outlives its component. A failed
 * subscription is logged with the event's name and otherwise ignored.
 * In a component: `$effect(() => listenScoped('hotkey-action', onAction));` (the effect's cleanup).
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
