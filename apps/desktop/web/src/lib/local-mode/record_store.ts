/** The paged database. The records of local mode live in storage in pages of a few hundred records
 * (the growing lists), next to one head text (user, games, groups, rosters …), one manifest that
 * names every page, and a small stamp that names the manifest. Every row but the stamp is written
 * once and never changed: a write puts new rows and the new stamp in one transaction and deletes the
 * rows it replaced, so a reader always finds a whole state, and a write is whole or not at all.
 *
 * Each page keeps the whole database in memory. A request first reads the stamp (one read serves
 * every request asked before it began): when it is the one the copy was made from, the copy is the
 * latest stored state; otherwise the pages that changed are read again. Handlers run on a view of the copy that notes every change they make, so a write
 * stores only the pages it touched, and a request that fails (or does not count as a change) leaves
 * the copy as it found it. */
import { LIST_KEYS, normalize_database, UnreadableDatabaseError, type LocalDatabase, type LocalRecord } from './database';
import { PAGED_KEY_PREFIX, list_keys, read_items, write_items, type ItemChanges, type ItemGuard, type LocalModeStorage } from './storage';

const P = PAGED_KEY_PREFIX;
export const STAMP_KEY = `${P}stamp`;
export const PAGED_FORMAT = 2;
/** A page is closed once its text passes this; a write rewrites at most a page or two. */
export const PAGE_BYTES = 64_000;

const TABLES: ReadonlySet<string> = new Set(LIST_KEYS);
const is_table = (key: string | symbol): key is string => typeof key === 'string' && TABLES.has(key);

export const manifest_key = (store: string, gen: number) => `${P}m.${store}.${gen}`;
export const head_key = (store: string, gen: number) => `${P}h.${store}.${gen}`;
export const page_key = (store: string, id: string, gen: number) => `${P}p.${store}.${id}.${gen}`;

/** Page entry in a manifest: page id, the generation it was written at, number of records. */
export type PageEntry = [id: string, gen: number, count: number];

export interface Manifest {
  format: number;
  store: string;
  gen: number;
  /** Top-level keys of the database in their stored order. */
  order: string[];
  /** Generation of the head row. */
  head: number;
  tables: Record<string, PageEntry[]>;
  /** Next page id (base 36). */
  next: number;
}

interface Page {
  table: string;
  id: string;
  gen: number;
  raws: LocalRecord[];
  /** The same records as the handlers see them (tracked views). */
  records: LocalRecord[];
  bytes: number;
}

interface Table {
  pages: Page[];
  array: LocalRecord[];
}

export interface PagedCache {
  stamp: string;
  manifest: Manifest;
  head: Record<string, unknown>;
  tables: Map<string, Table>;
}

function new_store_id(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c?.randomUUID) return c.randomUUID().replace(/-/g, '').slice(0, 16);
  return `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
}

function parse_stamp(stamp: string): { store: string; gen: number } | null {
  const m = /^([A-Za-z0-9]+):(\d+)$/.exec(stamp);
  return m ? { store: m[1], gen: Number(m[2]) } : null;
}

// ---------------------------------------------------------------------------------------------
// Tracked views

const RAW = Symbol('local record');
const HEAD = {};

interface TableChange {
  /** Length before the request's first change. */
  length: number;
  /** The records before, once anything but an append happened. */
  before: LocalRecord[] | null;
}

class Tracker {
  readonly records = new Map<object, string>();
  readonly pages = new Set<Page>();
  head: string | null = null;
  readonly tables = new Map<string, TableChange>();
  readonly replaced = new Set<string>();
  constructor(
    readonly cache: PagedCache,
    readonly target: Record<string, unknown>
  ) {}
}

let tracker: Tracker | null = null;
const pageOf = new WeakMap<object, Page>();
const nestedViews = new WeakMap<object, { owner: object; view: object }>();

function touch_record(raw: object): void {
  const t = tracker;
  if (!t) return;
  if (!t.records.has(raw)) t.records.set(raw, JSON.stringify(raw));
  const page = pageOf.get(raw);
  if (page) t.pages.add(page);
}

function touch_head(): void {
  const t = tracker;
  if (!t || t.head !== null) return;
  t.head = JSON.stringify(t.cache.head);
}

const touch = (owner: object) => (owner === HEAD ? touch_head() : touch_record(owner));

function nested(value: object, owner: object): object {
  const hit = nestedViews.get(value);
  if (hit && hit.owner === owner) return hit.view;
  const view = new Proxy(value, owned_handler(owner));
  if (!hit) nestedViews.set(value, { owner, view });
  return view;
}

function owned_handler(owner: object): ProxyHandler<Record<string | symbol, unknown>> {
  return {
    get(t, k) {
      if (k === RAW) return t;
      const v = t[k];
      return typeof v === 'object' && v !== null ? nested(v, owner) : v;
    },
    set(t, k, v) {
      touch(owner);
      t[k] = v;
      return true;
    },
    deleteProperty(t, k) {
      touch(owner);
      return delete t[k];
    },
    defineProperty(t, k, d) {
      touch(owner);
      return Reflect.defineProperty(t, k, d);
    }
  };
}

const recordHandler: ProxyHandler<Record<string | symbol, unknown>> = {
  get(t, k) {
    if (k === RAW) return t;
    const v = t[k];
    return typeof v === 'object' && v !== null ? nested(v, t) : v;
  },
  set(t, k, v) {
    touch_record(t);
    t[k] = v;
    return true;
  },
  deleteProperty(t, k) {
    touch_record(t);
    return delete t[k];
  },
  defineProperty(t, k, d) {
    touch_record(t);
    return Reflect.defineProperty(t, k, d);
  }
};

function wrap(raw: LocalRecord): LocalRecord {
  return new Proxy(raw as Record<string | symbol, unknown>, recordHandler) as LocalRecord;
}

/** The stored record behind a view, or the value itself when it is not one. */
function raw_of(value: unknown): unknown {
  if (typeof value !== 'object' || value === null) return value;
  return (value as { [RAW]?: unknown })[RAW] ?? value;
}

const WRITERS = new Set(['push', 'pop', 'shift', 'unshift', 'splice', 'sort', 'reverse', 'fill', 'copyWithin']);

function touch_table(name: string, array: LocalRecord[], append: boolean): void {
  const t = tracker;
  if (!t) return;
  let change = t.tables.get(name);
  if (!change) {
    change = { length: array.length, before: null };
    t.tables.set(name, change);
  }
  if (!append && change.before === null) change.before = array.slice(0, change.length);
}

/** A list as handlers see it: reading methods run on the list itself (at full speed), changing
 * ones note the change first. */
function table_view(name: string, array: LocalRecord[]): LocalRecord[] {
  return new Proxy(array, {
    get(t, k) {
      if (typeof k === 'string' && WRITERS.has(k)) {
        const method = (Array.prototype as unknown as Record<string, (...a: unknown[]) => unknown>)[k];
        return (...args: unknown[]) => {
          touch_table(name, t, k === 'push');
          return method.apply(t, args);
        };
      }
      const v = (t as unknown as Record<string | symbol, unknown>)[k];
      if (typeof v === 'function' && k !== 'constructor') return (...args: unknown[]) => (v as (...a: unknown[]) => unknown).apply(t, args);
      return v;
    },
    set(t, k, v) {
      touch_table(name, t, false);
      (t as unknown as Record<string | symbol, unknown>)[k] = v;
      return true;
    },
    deleteProperty(t, k) {
      touch_table(name, t, false);
      return delete (t as unknown as Record<string | symbol, unknown>)[k];
    }
  });
}

/** Opens a request on the copy: the database as handlers see it, and what the request changes. */
export function begin(cache: PagedCache): { db: LocalDatabase; tracker: Tracker } {
  const target: Record<string, unknown> = {};
  for (const key of cache.manifest.order) target[key] = is_table(key) ? cache.tables.get(key)?.array : cache.head[key];
  const t = new Tracker(cache, target);
  const views = new Map<string, LocalRecord[]>();
  const db = new Proxy(target, {
    get(o, k) {
      if (is_table(k) && !t.replaced.has(k)) {
        const table = cache.tables.get(k);
        if (!table) return o[k];
        let view = views.get(k);
        if (!view) views.set(k, (view = table_view(k, table.array)));
        return view;
      }
      const v = o[k as string];
      return typeof v === 'object' && v !== null && !is_table(k) ? nested(v, HEAD) : v;
    },
    set(o, k, v) {
      if (typeof k !== 'string') return false;
      if (is_table(k)) t.replaced.add(k);
      else {
        touch_head();
        cache.head[k] = v;
      }
      o[k] = v;
      return true;
    },
    deleteProperty(o, k) {
      if (typeof k !== 'string') return false;
      if (is_table(k)) t.replaced.add(k);
      else {
        touch_head();
        delete cache.head[k];
      }
      return delete o[k];
    }
  }) as unknown as LocalDatabase;
  tracker = t;
  return { db, tracker: t };
}

/** Ends the handler's part of a request; later changes to the views are not noted. */
export function end(): void {
  tracker = null;
}

/** Puts the copy back as it was before the request. */
export function rollback(t: Tracker): void {
  const { cache } = t;
  for (const [raw, before] of t.records) {
    const o = raw as Record<string, unknown>;
    for (const key of Object.keys(o)) delete o[key];
    Object.assign(o, JSON.parse(before));
  }
  for (const [name, change] of t.tables) {
    const table = cache.tables.get(name);
    if (!table) continue;
    if (change.before) table.array = change.before;
    else table.array.length = change.length;
  }
  if (t.head !== null) cache.head = JSON.parse(t.head);
}

// ---------------------------------------------------------------------------------------------
// Writing only what changed

interface OutPage {
  id: string;
  origin: Page | null;
  records: unknown[];
  changed: boolean;
  texts: string[] | null;
}

export interface Commit {
  changes: ItemChanges;
  guard: ItemGuard;
  stamp: string;
  manifest: Manifest;
  headText: string | null;
  tables: Map<string, OutPage[]>;
}

function texts_of(page: OutPage): string[] {
  page.texts ??= page.records.map((r) => JSON.stringify(raw_of(r)));
  return page.texts;
}

const bytes_of = (page: OutPage) => (page.changed || !page.origin ? texts_of(page).reduce((n, s) => n + s.length + 1, 1) : page.origin.bytes);

/** Lays a list's records over its pages again, keeping every page whose records stayed as they were. */
function repage(name: string, final: unknown[], old: Page[], touched: Set<Page>, change: TableChange | undefined, replaced: boolean, fresh: () => string): OutPage[] {
  let out: OutPage[];
  if (!replaced && (!change || change.before === null)) {
    // Nothing removed or moved: the old pages stand, the appended records go at the end.
    out = old.map((p) => ({ id: p.id, origin: p, records: p.records, changed: touched.has(p), texts: null }));
    const appended = change ? final.slice(change.length) : [];
    if (appended.length) {
      const last = out.at(-1);
      if (last && bytes_of(last) < PAGE_BYTES) {
        last.records = [...last.records, ...appended];
        last.changed = true;
        last.texts = null;
      } else out.push({ id: fresh(), origin: null, records: appended, changed: true, texts: null });
    }
  } else {
    out = [];
    const used = new Set<Page>();
    let cur = null as OutPage | null;
    for (const el of final) {
      const raw = raw_of(el);
      const found = raw !== el ? pageOf.get(raw as object) : undefined;
      // A record taken from another list is new here.
      const origin = found?.table === name ? found : undefined;
      if (origin && !used.has(origin) && cur?.origin !== origin) {
        used.add(origin);
        cur = { id: origin.id, origin, records: [], changed: touched.has(origin), texts: null };
        out.push(cur);
      } else if (!cur) {
        cur = { id: fresh(), origin: null, records: [], changed: true, texts: null };
        out.push(cur);
      } else if (origin !== cur.origin) cur.changed = true;
      cur.records.push(el);
    }
    for (const p of out) {
      const o = p.origin;
      if (!o || p.changed) continue;
      p.changed = o.records.length !== p.records.length || o.records.some((r, i) => r !== p.records[i]);
    }
  }
  // Split pages that grew too large, then merge changed pages with a small neighbour.
  const split: OutPage[] = [];
  for (const p of out) {
    if (!p.changed || bytes_of(p) <= PAGE_BYTES * 1.5) {
      split.push(p);
      continue;
    }
    const texts = texts_of(p);
    let start = 0;
    let size = 0;
    let first = true;
    for (let i = 0; i <= texts.length; i++) {
      if (i === texts.length || (size > 0 && size + texts[i].length > PAGE_BYTES)) {
        split.push({ id: first ? p.id : fresh(), origin: first ? p.origin : null, records: p.records.slice(start, i), changed: true, texts: texts.slice(start, i) });
        first = false;
        start = i;
        size = 0;
      }
      if (i < texts.length) size += texts[i].length + 1;
    }
  }
  const merged: OutPage[] = [];
  for (const p of split) {
    if (p.records.length === 0) continue;
    const prev = merged.at(-1);
    if (prev && (prev.changed || p.changed) && bytes_of(prev) + bytes_of(p) <= PAGE_BYTES) {
      prev.texts = [...texts_of(prev), ...texts_of(p)];
      prev.records = [...prev.records, ...p.records];
      prev.changed = true;
      continue;
    }
    merged.push(p);
  }
  return merged;
}

/** What to store for the changes a request made; null when nothing stored changed after all. */
export function plan(t: Tracker): Commit | null {
  const { cache } = t;
  const old = cache.manifest;
  const gen = old.gen + 1;
  const store = old.store;
  let next = old.next;
  const fresh = () => (next++).toString(36);
  const set: [string, string][] = [];
  const remove: string[] = [];
  const tables = new Map<string, OutPage[]>();
  const names = new Set<string>([...t.tables.keys(), ...t.replaced, ...[...t.pages].map((p) => p.table)]);
  const manifestTables: Record<string, PageEntry[]> = { ...old.tables };
  for (const name of names) {
    const table = cache.tables.get(name);
    const oldPages = table?.pages ?? [];
    const replaced = t.replaced.has(name);
    const value = replaced ? t.target[name] : table?.array;
    if (!Array.isArray(value)) {
      // A list dropped or replaced by something else: it becomes part of the head.
      for (const p of oldPages) remove.push(page_key(store, p.id, p.gen));
      delete manifestTables[name];
      if (t.head === null) t.head = JSON.stringify(cache.head);
      if (value === undefined) delete cache.head[name];
      else cache.head[name] = value;
      continue;
    }
    const touched = new Set([...t.pages].filter((p) => p.table === name));
    const out = repage(name, value, oldPages, touched, t.tables.get(name), replaced || !table, fresh);
    const kept = new Set(out.filter((p) => !p.changed && p.origin).map((p) => p.origin!));
    for (const p of oldPages) if (!kept.has(p)) remove.push(page_key(store, p.id, p.gen));
    for (const p of out) if (p.changed) set.push([page_key(store, p.id, gen), `[${texts_of(p).join(',')}]`]);
    manifestTables[name] = out.map((p) => [p.id, p.changed ? gen : p.origin!.gen, p.records.length]);
    tables.set(name, out);
  }
  const order = Object.keys(t.target);
  let headText: string | null = null;
  let headGen = old.head;
  if (t.head !== null) {
    const head: Record<string, unknown> = {};
    for (const key of order) if (!Object.hasOwn(manifestTables, key)) head[key] = cache.head[key];
    headText = JSON.stringify(head);
    if (headText !== t.head || order.join() !== old.order.join()) {
      headGen = gen;
      set.push([head_key(store, gen), headText]);
      remove.push(head_key(store, old.head));
    } else headText = null;
  }
  if (set.length === 0 && remove.length === 0) return null;
  const manifest: Manifest = { format: PAGED_FORMAT, store, gen, order, head: headGen, tables: manifestTables, next };
  const stamp = `${store}:${gen}`;
  set.push([manifest_key(store, gen), JSON.stringify(manifest)], [STAMP_KEY, stamp]);
  remove.push(manifest_key(store, old.gen));
  return { changes: { set, remove }, guard: { key: STAMP_KEY, value: cache.stamp }, stamp, manifest, headText, tables };
}

/** Brings the copy up to what a stored commit holds. */
export function apply(cache: PagedCache, commit: Commit): void {
  const texts = new Map(commit.changes.set);
  const { store, gen } = commit.manifest;
  for (const [name, out] of commit.tables) {
    const pages: Page[] = out.map((p) => {
      if (!p.changed && p.origin) return p.origin;
      const text = texts.get(page_key(store, p.id, gen))!;
      return make_page(name, p.id, gen, JSON.parse(text) as LocalRecord[], text.length);
    });
    const table = cache.tables.get(name);
    // The common write changes the last page or two: keep the list up to the first changed page.
    let keep = 0;
    let count = 0;
    while (table && keep < pages.length && keep < table.pages.length && pages[keep] === table.pages[keep]) count += pages[keep++].records.length;
    if (table && keep > 0 && table.array.length >= count) {
      table.array.length = count;
      for (let i = keep; i < pages.length; i++) for (const r of pages[i].records) table.array.push(r);
      table.pages = pages;
    } else cache.tables.set(name, { pages, array: pages.flatMap((p) => p.records) });
  }
  for (const name of [...cache.tables.keys()]) if (!Object.hasOwn(commit.manifest.tables, name)) cache.tables.delete(name);
  if (commit.headText !== null) cache.head = JSON.parse(commit.headText);
  cache.manifest = commit.manifest;
  cache.stamp = commit.stamp;
}

function make_page(table: string, id: string, gen: number, raws: LocalRecord[], bytes: number): Page {
  const page: Page = { table, id, gen, raws, records: raws.map(wrap), bytes };
  for (const raw of raws) pageOf.set(raw, page);
  return page;
}

// ---------------------------------------------------------------------------------------------
// Whole stores

/** The rows of a store holding `db` as a whole, at generation 1 of a new store id. */
export function whole_store(db: Record<string, unknown>, store = new_store_id()): { rows: [string, string][]; stamp: string; manifest: Manifest } {
  const gen = 1;
  let next = 0;
  const rows: [string, string][] = [];
  const order = Object.keys(db);
  const head: Record<string, unknown> = {};
  const tables: Record<string, PageEntry[]> = {};
  for (const key of order) {
    const value = db[key];
    if (!is_table(key) || !Array.isArray(value)) {
      head[key] = value;
      continue;
    }
    const entries: PageEntry[] = [];
    let texts: string[] = [];
    let size = 0;
    const close = () => {
      const id = (next++).toString(36);
      rows.push([page_key(store, id, gen), `[${texts.join(',')}]`]);
      entries.push([id, gen, texts.length]);
      texts = [];
      size = 0;
    };
    for (const record of value) {
      const text = JSON.stringify(record);
      if (size > 0 && size + text.length > PAGE_BYTES) close();
      texts.push(text);
      size += text.length + 1;
    }
    if (texts.length) close();
    tables[key] = entries;
  }
  rows.push([head_key(store, gen), JSON.stringify(head)]);
  const manifest: Manifest = { format: PAGED_FORMAT, store, gen, order, head: gen, tables, next };
  rows.push([manifest_key(store, gen), JSON.stringify(manifest)]);
  return { rows, stamp: `${store}:${gen}`, manifest };
}

/** The plain database a copy holds, as a new object (nothing in it is shared with the copy). */
export function plain_database(cache: PagedCache): LocalDatabase {
  const out: Record<string, unknown> = {};
  for (const key of cache.manifest.order) {
    const table = cache.tables.get(key);
    out[key] = table ? table.pages.flatMap((p) => p.raws) : cache.head[key];
  }
  return JSON.parse(JSON.stringify(out)) as LocalDatabase;
}

/** Thrown when the stored stamp names a state whose rows are not all there or do not read. */
export class UnreadableStoreError extends UnreadableDatabaseError {}

function unreadable(reason: string): never {
  throw new UnreadableStoreError(reason);
}

function parse_json(text: string, what: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return unreadable(`${what} is not JSON`);
  }
}

function read_manifest(text: string, store: string, gen: number): Manifest {
  const m = parse_json(text, 'the manifest') as Partial<Manifest> | null;
  if (typeof m !== 'object' || m === null) unreadable('the manifest is not an object');
  if (m.format !== PAGED_FORMAT) unreadable(`format version ${JSON.stringify(m.format ?? null)}`);
  if (m.store !== store || m.gen !== gen || !Array.isArray(m.order) || typeof m.tables !== 'object' || m.tables === null) {
    unreadable('the manifest does not match its stamp');
  }
  for (const entries of Object.values(m.tables)) {
    if (!Array.isArray(entries) || entries.some((e) => !Array.isArray(e) || typeof e[0] !== 'string' || typeof e[1] !== 'number')) {
      unreadable('the manifest lists a page it cannot name');
    }
  }
  return m as Manifest;
}

/** Reads the stored state into a copy, reusing the pages of `cache` that did not change. 'absent'
 * when nothing is stored under the stamp. */
export async function load(storage: LocalModeStorage, cache: PagedCache | null, repairMs: number): Promise<PagedCache | 'absent'> {
  for (let attempt = 0; attempt < 50; attempt++) {
    const [stamp] = await read_items(storage, [STAMP_KEY]);
    if (stamp === null || stamp === undefined) return 'absent';
    if (cache && cache.stamp === stamp) return cache;
    const named = parse_stamp(stamp) ?? unreadable('the stamp does not read');
    const [again, manifestText] = await read_items(storage, [STAMP_KEY, manifest_key(named.store, named.gen)]);
    if (again !== stamp) continue;
    if (manifestText === null) unreadable('the manifest is missing');
    const manifest = read_manifest(manifestText, named.store, named.gen);
    const same = cache && cache.manifest.store === manifest.store ? cache : null;
    const known = new Map<string, Page>();
    if (same) for (const table of same.tables.values()) for (const p of table.pages) known.set(`${p.table}/${p.id}/${p.gen}`, p);
    const wanted: [table: string, entry: PageEntry][] = [];
    for (const [name, entries] of Object.entries(manifest.tables)) {
      for (const e of entries) if (!known.has(`${name}/${e[0]}/${e[1]}`)) wanted.push([name, e]);
    }
    const headNeeded = !same || same.manifest.head !== manifest.head;
    const keys = wanted.map(([, e]) => page_key(manifest.store, e[0], e[1]));
    if (headNeeded) keys.push(head_key(manifest.store, manifest.head));
    const texts = await read_items(storage, keys);
    if (texts.some((x) => x === null || x === undefined)) {
      const [now] = await read_items(storage, [STAMP_KEY]);
      if (now !== stamp) continue;
      unreadable('a page is missing');
    }
    const fetched = new Map<string, Page>();
    wanted.forEach(([name, e], i) => {
      const raws = parse_json(texts[i]!, `page ${e[0]} of ${name}`);
      if (!Array.isArray(raws) || raws.length !== e[2]) unreadable(`page ${e[0]} of ${name} does not hold its records`);
      fetched.set(`${name}/${e[0]}/${e[1]}`, { table: name, id: e[0], gen: e[1], raws: raws as LocalRecord[], records: [], bytes: texts[i]!.length });
    });
    const head = headNeeded ? (parse_json(texts.at(-1)!, 'the head') as Record<string, unknown>) : same!.head;
    if (typeof head !== 'object' || head === null || Array.isArray(head)) unreadable('the head is not an object');

    // Repairs run on the plain records, as on every read of the single text before.
    const assembled: Record<string, unknown> = {};
    const pagesOf = new Map<string, Page[]>();
    for (const key of manifest.order) {
      const entries = manifest.tables[key];
      if (!entries) {
        assembled[key] = head[key];
        continue;
      }
      const pages = entries.map((e) => known.get(`${key}/${e[0]}/${e[1]}`) ?? fetched.get(`${key}/${e[0]}/${e[1]}`)!);
      pagesOf.set(key, pages);
      assembled[key] = pages.flatMap((p) => p.raws);
    }
    normalize_database(assembled, repairMs);
    for (const p of fetched.values()) {
      p.records = p.raws.map(wrap);
      for (const raw of p.raws) pageOf.set(raw, p);
    }
    const tables = new Map<string, Table>();
    const newHead: Record<string, unknown> = {};
    const order = Object.keys(assembled);
    for (const key of order) {
      const pages = pagesOf.get(key);
      if (pages) tables.set(key, { pages, array: pages.flatMap((p) => p.records) });
      else if (is_table(key) && Array.isArray(assembled[key])) {
        // A list the repair filled in: an empty list without pages yet.
        tables.set(key, { pages: [], array: [] });
      } else newHead[key] = assembled[key];
    }
    const tablesEntries: Record<string, PageEntry[]> = { ...manifest.tables };
    for (const key of tables.keys()) tablesEntries[key] ??= [];
    return { stamp, manifest: { ...manifest, order, tables: tablesEntries }, head: newHead, tables };
  }
  throw new Error('Local storage kept changing while it was read.');
}

/** Rows of the paged store that no state names any more (left by a move that did not finish). */
export async function sweep(storage: LocalModeStorage, cache: PagedCache): Promise<void> {
  const keys = await list_keys(storage, P);
  const { store, gen, head, tables } = cache.manifest;
  const live = new Set([STAMP_KEY, manifest_key(store, gen), head_key(store, head)]);
  for (const entries of Object.values(tables)) for (const e of entries) live.add(page_key(store, e[0], e[1]));
  const stale = keys.filter((k) => !live.has(k));
  if (stale.length) await write_items(storage, { set: [], remove: stale }, { key: STAMP_KEY, value: cache.stamp });
}

/** Every row of the paged store as it stands, for setting it aside. */
export async function all_rows(storage: LocalModeStorage): Promise<[string, string][]> {
  const keys = await list_keys(storage, P);
  const texts = await read_items(storage, keys);
  return keys.flatMap((k, i) => (texts[i] === null ? [] : [[k, texts[i]!] as [string, string]]));
}

/** Reads back the rows of a whole store (written without its stamp yet) into a plain database. */
export async function read_back(storage: LocalModeStorage, rows: [string, string][], manifest: Manifest): Promise<Record<string, unknown> | null> {
  const texts = await read_items(storage, rows.map(([k]) => k));
  if (texts.some((t) => t === null || t === undefined)) return null;
  const byKey = new Map(rows.map(([k], i) => [k, texts[i]!]));
  const head = JSON.parse(byKey.get(head_key(manifest.store, manifest.head))!) as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const key of manifest.order) {
    const entries = manifest.tables[key];
    out[key] = entries ? entries.flatMap((e) => JSON.parse(byKey.get(page_key(manifest.store, e[0], e[1]))!) as unknown[]) : head[key];
  }
  return out;
}

/** The database as handlers see it in a request, over a plain database held in memory only: for
 * tests of the handlers, so they run on the same tracked views as in the program. */
export function tracked_view(db: LocalDatabase): LocalDatabase {
  const plain = db as unknown as Record<string, unknown>;
  const tables = new Map<string, Table>();
  const head: Record<string, unknown> = {};
  const entries: Record<string, PageEntry[]> = {};
  for (const [key, value] of Object.entries(plain)) {
    if (!is_table(key) || !Array.isArray(value)) {
      head[key] = value;
      continue;
    }
    const page = make_page(key, '0', 1, value as LocalRecord[], 0);
    tables.set(key, { pages: [page], array: page.records });
    entries[key] = [['0', 1, value.length]];
  }
  const manifest: Manifest = { format: PAGED_FORMAT, store: 'memory', gen: 1, order: Object.keys(plain), head: 1, tables: entries, next: 1 };
  return begin({ stamp: 'memory:1', manifest, head, tables }).db;
}
