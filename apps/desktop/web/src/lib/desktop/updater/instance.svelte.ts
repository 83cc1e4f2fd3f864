// The one updater store of the run, wired to the shell's updater and the exit guard.
import { listen, restartProgram, updaterCheck, updaterDownload, updaterInstall } from '$lib/shared/bridge';
import { install_kind } from '$lib/shared/commands';
import { exitGuard } from '../recording/instances.svelte';
import { UpdaterStore, type DownloadEvent, type InstallResult, type UpdateHandle } from './store.svelte';

type Numbered = DownloadEvent & { seq: number };

/** Delivers the shell's numbered progress events strictly in order. */
export function inOrder(deliver: (e: DownloadEvent) => void): (e: Numbered) => void {
  let next = 0;
  const held = new Map<number, Numbered>();
  return (e) => {
    held.set(e.seq, e);
    for (let ev = held.get(next); ev; ev = held.get(next)) {
      held.delete(next++);
      deliver(ev);
    }
  };
}

export const updater = new UpdaterStore({
  installKind: () => install_kind(),
  check: async () => ((await updaterCheck()) as UpdateHandle | null) ?? null,
  download: async (handle, onEvent) => {
    const channel = `updater://progress/${handle.rid}-${Math.random().toString(36).slice(2, 10)}`;
    const push = inOrder(onEvent);
    const off = await listen<Numbered>(channel, (e) => push(e.payload));
    try {
      return ((await updaterDownload(handle.rid, channel)) as InstallResult | null) ?? null;
    } finally {
      off();
    }
  },
  install: async (handle) => (await updaterInstall(handle.rid)) as InstallResult | null,
  restart: () => restartProgram(),
  finishBeforeExit: (reason) => exitGuard.finishBeforeExit(reason),
  userAgent: () => (typeof navigator === 'undefined' ? '' : navigator.userAgent)
});
