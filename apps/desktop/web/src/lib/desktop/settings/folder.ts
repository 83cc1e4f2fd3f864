/** The settings screen's calls to the shell's file dialogs, kept small so their contract is easy to see. */
import { openFileDialog } from '$lib/shared/bridge';

const firstPath = (picked: string | string[] | null | undefined): string | null => {
  const p = Array.isArray(picked) ? picked[0] : picked;
  return typeof p === 'string' && p ? p : null;
};

/** The recordings folder comes from the folder dialog, the only source the back end accepts as a root. */
export async function pickRecordingsFolder(startAt?: string | null): Promise<string | null> {
  const options = { directory: true, multiple: false, title: 'Select output folder for recordings' };
  return firstPath(await openFileDialog(startAt ? { ...options, defaultPath: startAt } : options));
}

export async function pickActLogFolder(): Promise<string | null> {
  return firstPath(await openFileDialog({ directory: true, multiple: false, title: "Select ACT's Network_*.log directory" }));
}

export async function pickGameExecutable(): Promise<string | null> {
  return firstPath(await openFileDialog({ multiple: false, title: 'Select the game executable' }));
}
