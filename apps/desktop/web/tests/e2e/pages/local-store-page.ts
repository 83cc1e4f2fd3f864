/** A bare page running local mode's adapter over the page's real IndexedDB and browser storage,
 * for tests that open it in two windows. It counts the writes it starts and finishes. */
import { LocalAdapter } from '$lib/local-mode/adapter';
import { DB_KEY, SplitStorage, type ItemChanges, type ItemGuard } from '$lib/local-mode/storage';

class Counted extends SplitStorage {
  started = 0;
  finished = 0;
  async writeItems(changes: ItemChanges, guard?: ItemGuard): Promise<boolean> {
    this.started++;
    try {
      return await super.writeItems(changes, guard);
    } finally {
      this.finished++;
    }
  }
}

const storage = new Counted(indexedDB, localStorage);
const adapter = new LocalAdapter(storage);

const api = {
  request: (method: string, path: string, body?: unknown) => adapter.request(method, path, body),
  readDb: () => adapter.readDb(),
  setSingleText: (text: string) => storage.setItem(DB_KEY, text),
  writes: () => ({ started: storage.started, finished: storage.finished }),
  /** Starts a request without waiting for it; its outcome lands in `last`. */
  start(method: string, path: string, body?: unknown) {
    api.last = 'running';
    adapter.request(method, path, body).then(
      () => (api.last = 'done'),
      (err) => (api.last = `failed: ${(err as Error).message}`)
    );
  },
  last: 'idle'
};

(globalThis as { __store?: typeof api }).__store = api;
