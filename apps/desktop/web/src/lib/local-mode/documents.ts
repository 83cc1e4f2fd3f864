/** Documents: a group's list, making, reading, saving with the revision check, deleting, the history
 * and restoring, and the documents of a session's encounters. Local mode keeps no pictures, and one
 * author's quick successive saves fold into one revision. */
import { PICTURES_LOCAL_TEXT, type Document } from '$lib/documents/records';
import { local_now, type RouteContext } from './clock';
import { LOCAL_USER_ID, type LocalDatabase, type LocalGroup, type LocalRecord, type LocalSession } from './database';
import { LocalModeError } from './errors';
import { not_implemented, type RouteRequest, type RouteResult } from './routing';
import { body_object, copy_of, has, read, wrote } from './values';

export const MAX_TITLE_CODE_POINTS = 200;
export const MAX_BODY_UNITS = 1_000_000;
export const FOLD_WINDOW_MS = 600_000;
const EXCERPT_UNITS = 180;

const DOCUMENT_NOT_FOUND = 'Document not found';
const NO_REVISION = 'No revision with that number';

/** A stored document: the record the screens read, with its author's id and its making time. */
export interface LocalDocument extends Document {
  updated_by: string;
  created_at: string;
  [key: string]: unknown;
}

interface LocalRevision {
  document_id: string;
  rev: number;
  title: string;
  body: string;
  author_id: string;
  author_name: string | null;
  created_at: string;
  [key: string]: unknown;
}

const EXCERPT_MARKS = /[#*_`>[\]()!-]/g;

/** Plain text from the start of a body, or null. The cut never splits a surrogate pair. */
export function document_excerpt(body: string): string | null {
  let text = body.replace(EXCERPT_MARKS, ' ').replace(/\s+/g, ' ').trim();
  if (text.length > EXCERPT_UNITS) {
    let end = EXCERPT_UNITS;
    const last = text.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    text = text.slice(0, end);
  }
  return text === '' ? null : text;
}

function encounter_name(db: LocalDatabase, key: string | null): string | null {
  if (!key) return null;
  return db.encounters.find((e) => e.key === key)?.display_name ?? null;
}

function as_document(record: LocalRecord): LocalDocument {
  return record as LocalDocument;
}

function find_document(db: LocalDatabase, id: string | undefined): LocalDocument {
  const doc = id === undefined ? undefined : db.documents.find((d) => d.id === id);
  if (!doc) throw new LocalModeError(404, DOCUMENT_NOT_FOUND);
  return as_document(doc);
}

function revisions_of(db: LocalDatabase, id: string): LocalRevision[] {
  return (db.documentRevisions as LocalRevision[]).filter((r) => r.document_id === id);
}

function reply_of(db: LocalDatabase, doc: LocalDocument): LocalDocument {
  return { ...copy_of(doc), encounter_name: encounter_name(db, doc.encounter_key), images: [] };
}

function list_item(db: LocalDatabase, doc: LocalDocument) {
  return {
    id: doc.id,
    group_id: doc.group_id,
    title: doc.title,
    encounter_key: doc.encounter_key,
    encounter_name: encounter_name(db, doc.encounter_key),
    excerpt: document_excerpt(typeof doc.body === 'string' ? doc.body : ''),
    rev: doc.rev,
    updated_by: doc.updated_by,
    updated_by_name: doc.updated_by_name,
    updated_at: doc.updated_at,
    created_at: doc.created_at,
    image_bytes: 0
  };
}

function by_updated_desc(a: LocalDocument, b: LocalDocument): number {
  const x = String(a.updated_at);
  const y = String(b.updated_at);
  return x < y ? 1 : x > y ? -1 : 0;
}

function checked_title(value: unknown): string {
  const title = typeof value === 'string' ? value.trim() : '';
  if (title === '') throw new LocalModeError(400, 'A document needs a title');
  if ([...title].length > MAX_TITLE_CODE_POINTS) {
    throw new LocalModeError(400, `A title can be at most ${MAX_TITLE_CODE_POINTS} characters`);
  }
  return title;
}

function checked_body(value: unknown): string {
  const body = typeof value === 'string' ? value : '';
  if (body.length > MAX_BODY_UNITS) throw new LocalModeError(400, `A document can be at most ${MAX_BODY_UNITS / 1000} KB of text`);
  return body;
}

function checked_encounter(db: LocalDatabase, group: LocalGroup | undefined, value: unknown): string | null {
  if (value === undefined || value === null || value === '') return null;
  if (!group) return null;
  const found = db.encounters.find((e) => e.key === value && e.game_key === group.game_key);
  if (!found) throw new LocalModeError(400, "That encounter is not in this game's catalogue");
  return found.key;
}

export function group_documents_routes(db: LocalDatabase, group: LocalGroup, rest: string[], req: RouteRequest, ctx: RouteContext): RouteResult {
  if (rest.length === 0 && req.method === 'GET') {
    const docs = (db.documents as LocalDocument[]).filter((d) => d.group_id === group.id).sort(by_updated_desc);
    return read({ documents: docs.map((d) => list_item(db, d)), images_used_bytes: 0, images_limit_bytes: 0 });
  }
  if (rest.length === 0 && req.method === 'POST') return create(db, group, req.body, ctx);
  throw new LocalModeError(404, 'Group endpoint not implemented locally.');
}

function create(db: LocalDatabase, group: LocalGroup, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  const title = checked_title(body.title);
  const text = checked_body(body.body);
  const key = checked_encounter(db, group, body.encounter_key);
  const now = local_now(ctx.now());
  const doc: LocalDocument = {
    id: ctx.newId('document'),
    group_id: group.id,
    title,
    encounter_key: key,
    encounter_name: encounter_name(db, key),
    body: text,
    rev: 1,
    updated_by: LOCAL_USER_ID,
    updated_by_name: db.user.username,
    updated_at: now,
    created_at: now,
    images: []
  };
  db.documents.push(doc);
  db.documentRevisions.push({
    document_id: doc.id,
    rev: 1,
    title,
    body: text,
    author_id: LOCAL_USER_ID,
    author_name: db.user.username,
    created_at: now
  });
  return wrote(reply_of(db, doc));
}

function save(db: LocalDatabase, doc: LocalDocument, raw: unknown, ctx: RouteContext): RouteResult {
  const body = body_object(raw);
  // An absent body counts as empty: a save always sends the whole text.
  const text = checked_body(body.body);
  const title = has(body, 'title') ? checked_title(body.title) : doc.title;
  const group = db.groups.find((g) => g.id === doc.group_id);
  let key = doc.encounter_key;
  if (has(body, 'encounter_key')) key = checked_encounter(db, group, body.encounter_key);
  else if (!group) key = null;
  if (body.expected_rev !== doc.rev) {
    const who = doc.updated_by_name || 'Somebody';
    // Only the sentence goes back: the editor keeps the writer's words and shows it as an error.
    throw new LocalModeError(409, `${who} saved rev ${doc.rev} while you were typing. Your words are kept — compare and save again.`);
  }
  const nowMs = ctx.now();
  const now = local_now(nowMs);
  doc.title = title;
  doc.encounter_key = key;
  doc.encounter_name = encounter_name(db, key);
  doc.body = text;
  doc.rev += 1;
  doc.updated_by = LOCAL_USER_ID;
  doc.updated_by_name = db.user.username;
  doc.updated_at = now;
  const latest = revisions_of(db, doc.id).reduce<LocalRevision | null>((top, r) => (top === null || r.rev > top.rev ? r : top), null);
  const latestMs = latest ? Date.parse(latest.created_at) : NaN;
  if (latest && latest.author_id === LOCAL_USER_ID && nowMs - latestMs < FOLD_WINDOW_MS) {
    latest.rev = doc.rev;
    latest.title = title;
    latest.body = text;
  } else {
    append_revision(db, doc, now);
  }
  return wrote(reply_of(db, doc));
}

function append_revision(db: LocalDatabase, doc: LocalDocument, now: string): void {
  db.documentRevisions.push({
    document_id: doc.id,
    rev: doc.rev,
    title: doc.title,
    body: doc.body,
    author_id: LOCAL_USER_ID,
    author_name: db.user.username,
    created_at: now
  });
}

function remove(db: LocalDatabase, doc: LocalDocument): RouteResult {
  const group = db.groups.find((g) => g.id === doc.group_id);
  if (group && group.owner_id !== LOCAL_USER_ID && group.role !== 'owner' && group.role !== 'manager') {
    throw new LocalModeError(403, 'Only a manager can delete a document');
  }
  db.documents = db.documents.filter((d) => d.id !== doc.id);
  db.documentRevisions = db.documentRevisions.filter((r) => r.document_id !== doc.id);
  return wrote(null);
}

function history(db: LocalDatabase, doc: LocalDocument) {
  const sorted = [...revisions_of(db, doc.id)].sort((a, b) => a.rev - b.rev);
  let before = 0;
  const rows = sorted.map((r) => {
    const length = typeof r.body === 'string' ? r.body.length : 0;
    const delta = length - before;
    before = length;
    return {
      rev: r.rev,
      title: r.title,
      author_id: r.author_id,
      author_name: r.author_name,
      created_at: r.created_at,
      added: delta > 0 ? delta : 0,
      removed: delta < 0 ? -delta : 0
    };
  });
  return rows.reverse();
}

function find_revision(db: LocalDatabase, doc: LocalDocument, segment: string): LocalRevision {
  const n = /^\d+$/.test(segment) ? Number(segment) : NaN;
  const found = revisions_of(db, doc.id).find((r) => r.rev === n);
  if (!found) throw new LocalModeError(404, NO_REVISION);
  return found;
}

function restore(db: LocalDatabase, doc: LocalDocument, revision: LocalRevision, ctx: RouteContext): RouteResult {
  const now = local_now(ctx.now());
  doc.title = revision.title;
  doc.body = revision.body;
  doc.rev += 1;
  doc.updated_by = LOCAL_USER_ID;
  doc.updated_by_name = db.user.username;
  doc.updated_at = now;
  doc.encounter_name = encounter_name(db, doc.encounter_key);
  append_revision(db, doc, now);
  return wrote(reply_of(db, doc));
}

export function documents_family(db: LocalDatabase, req: RouteRequest, ctx: RouteContext): RouteResult {
  const [, id, sub, ...rest] = req.segments;
  const { method } = req;
  if (sub === 'images') {
    find_document(db, id);
    throw new LocalModeError(400, PICTURES_LOCAL_TEXT);
  }
  const doc = find_document(db, id);
  if (sub === undefined) {
    if (method === 'GET') return read(reply_of(db, doc));
    if (method === 'PUT') return save(db, doc, req.body, ctx);
    if (method === 'DELETE') return remove(db, doc);
  } else if (sub === 'revisions') {
    if (rest.length === 0 && method === 'GET') return read(history(db, doc));
    if (rest.length === 1 && method === 'GET') {
      const r = find_revision(db, doc, rest[0]);
      return read({ rev: r.rev, title: r.title, body: r.body, author_id: r.author_id, author_name: r.author_name, created_at: r.created_at });
    }
    if (rest.length === 2 && rest[1] === 'restore' && method === 'POST') return restore(db, doc, find_revision(db, doc, rest[0]), ctx);
  }
  throw not_implemented(method, `/api/documents/${doc.id}`);
}

/** Documents of the session's group tagged with an encounter that one of its pulls carries. */
export function session_documents(db: LocalDatabase, session: LocalSession): RouteResult {
  const keys = new Set(db.pulls.filter((p) => p.session_id === session.id).map((p) => p.encounter_key).filter((k) => typeof k === 'string' && k !== ''));
  const docs = (db.documents as LocalDocument[])
    .filter((d) => d.group_id === session.group_id && d.encounter_key !== null && keys.has(d.encounter_key))
    .sort(by_updated_desc);
  return read(docs.map((d) => list_item(db, d)));
}
