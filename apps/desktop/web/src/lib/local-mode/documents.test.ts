import { describe, expect, it } from 'vitest';
import { LocalModeError } from './errors';
import { document_excerpt } from './documents';
import { PICTURES_LOCAL_TEXT } from '$lib/documents/records';
import { refusal, routed } from './test_support';

const MINUTE = 60_000;

function with_document(body = 'Hello') {
  const r = routed();
  const doc = r.call('POST', `/api/groups/${r.group}/documents`, { title: '  Plan  ', body, encounter_key: null });
  return { ...r, doc };
}

describe('local documents', () => {
  it('creates, lists with an excerpt, and reads with images empty', () => {
    const { call, group, doc } = with_document('# Plan\n\n- [x] Tank swap');
    expect(doc).toMatchObject({ title: 'Plan', rev: 1, encounter_key: null, updated_by_name: 'Local Player', images: [] });
    const list = call('GET', `/api/groups/${group}/documents`);
    expect(list).toMatchObject({ images_used_bytes: 0, images_limit_bytes: 0 });
    expect(list.documents[0]).toMatchObject({ id: doc.id, excerpt: 'Plan x Tank swap', image_bytes: 0 });
    expect(list.documents[0]).not.toHaveProperty('body');
    expect(call('GET', `/api/documents/${doc.id}`).body).toBe('# Plan\n\n- [x] Tank swap');
  });

  it.each([
    ['blank title', { title: '   ' }, 'A document needs a title'],
    ['201 code points', { title: 'é'.repeat(201) }, 'A title can be at most 200 characters'],
    ['long body', { title: 'x', body: 'a'.repeat(1_000_001) }, 'A document can be at most 1000 KB of text'],
    ['foreign encounter', { title: 'x', encounter_key: 'nope' }, "That encounter is not in this game's catalogue"]
  ])('refuses a new document with %s', (_name, body, message) => {
    const { result, group } = routed();
    expect(refusal(() => result('POST', `/api/groups/${group}/documents`, body))).toEqual({ status: 400, message });
  });

  it('accepts a title of 200 emoji and a body of exactly the limit', () => {
    const { call, group } = routed();
    const doc = call('POST', `/api/groups/${group}/documents`, { title: '🙂'.repeat(200), body: 'a'.repeat(1_000_000) });
    expect(doc.rev).toBe(1);
  });

  it.each([
    ['a rev sent as text', { expected_rev: '2', body: 'Mine' }],
    ['an older rev', { expected_rev: 1, body: 'Mine' }],
    ['no rev', { body: 'Mine' }]
  ])('refuses a stale save with %s: the sentence alone, nothing stored', (_name, put) => {
    const { call, result, doc } = with_document();
    expect(call('PUT', `/api/documents/${doc.id}`, { expected_rev: 1, title: 'Plan', body: 'Two' })).toMatchObject({ rev: 2, body: 'Two' });
    let caught: unknown;
    try {
      result('PUT', `/api/documents/${doc.id}`, put);
    } catch (err) {
      caught = err;
    }
    expect(caught).toBeInstanceOf(LocalModeError);
    const err = caught as LocalModeError;
    expect(err.status).toBe(409);
    expect(err.body).toEqual({
      error: 'local_mode',
      status: 409,
      message: 'Local Player saved rev 2 while you were typing. Your words are kept — compare and save again.'
    });
    expect(call('GET', `/api/documents/${doc.id}`)).toMatchObject({ rev: 2, body: 'Two' });
  });

  it.each([
    ['no body empties it, no title keeps it', { expected_rev: 1 }, { rev: 2, body: '', title: 'Plan' }],
    ['a body that is not text empties it', { expected_rev: 1, body: 42, title: 'New' }, { rev: 2, body: '', title: 'New' }],
    ['a body and a title', { expected_rev: 1, body: 'Two', title: ' Next ' }, { rev: 2, body: 'Two', title: 'Next' }]
  ])('saves: %s', (_name, put, expected) => {
    const { call, doc } = with_document('Keep me');
    expect(call('PUT', `/api/documents/${doc.id}`, put)).toMatchObject(expected);
    expect(call('GET', `/api/documents/${doc.id}/revisions/2`)).toMatchObject({ body: expected.body, title: expected.title });
  });

  it('checks the body before the rev: an oversized stale save is a 400', () => {
    const { result, doc } = with_document();
    expect(refusal(() => result('PUT', `/api/documents/${doc.id}`, { expected_rev: 7, body: 'a'.repeat(1_000_001) }))).toEqual({
      status: 400,
      message: 'A document can be at most 1000 KB of text'
    });
  });

  it('folds one author’s saves within ten minutes of the run’s first, and never folds a restore', () => {
    const { call, ctx, doc } = with_document('v1');
    const put = (rev: number, body: string) => call('PUT', `/api/documents/${doc.id}`, { expected_rev: rev, title: 'Plan', body });
    ctx.advance(11 * MINUTE);
    put(1, 'v2');
    ctx.advance(MINUTE);
    put(2, 'v3');
    let history = call('GET', `/api/documents/${doc.id}/revisions`);
    expect(history.map((r: { rev: number }) => r.rev)).toEqual([3, 1]);
    expect(call('GET', `/api/documents/${doc.id}/revisions/3`).body).toBe('v3');
    ctx.advance(10 * MINUTE);
    put(3, 'v4');
    const restored = call('POST', `/api/documents/${doc.id}/revisions/1/restore`, {});
    expect(restored).toMatchObject({ rev: 5, body: 'v1' });
    history = call('GET', `/api/documents/${doc.id}/revisions`);
    expect(history.map((r: { rev: number }) => r.rev)).toEqual([5, 4, 3, 1]);
    expect(history[0]).toMatchObject({ added: 0, removed: 0 });
    expect(history.at(-1)).toMatchObject({ added: 2, removed: 0 });
  });

  it('restoring rev 3 at rev 7 writes rev 8 with rev 3’s words', () => {
    const { call, ctx, doc } = with_document('b1');
    for (let rev = 1; rev < 7; rev++) {
      ctx.advance(11 * MINUTE);
      call('PUT', `/api/documents/${doc.id}`, { expected_rev: rev, title: `T${rev + 1}`, body: `b${rev + 1}` });
    }
    const restored = call('POST', `/api/documents/${doc.id}/revisions/3/restore`, {});
    expect(restored).toMatchObject({ rev: 8, title: 'T3', body: 'b3' });
  });

  it.each([
    ['GET', (id: string) => `/api/documents/${id}/revisions/x`, 404, 'No revision with that number'],
    ['GET', (id: string) => `/api/documents/${id}/revisions/9`, 404, 'No revision with that number'],
    ['GET', () => '/api/documents/missing', 404, 'Document not found'],
    ['POST', (id: string) => `/api/documents/${id}/images`, 400, PICTURES_LOCAL_TEXT],
    ['DELETE', (id: string) => `/api/documents/${id}/images/abc`, 400, PICTURES_LOCAL_TEXT],
    ['PATCH', (id: string) => `/api/documents/${id}`, 404, 'Local endpoint not implemented: PATCH /api/documents/ID'],
    ['PUT', (_id: string) => `/api/groups/seed/documents/x`, 404, 'Group endpoint not implemented locally.']
  ])('%s %s refuses', (method, path, status, message) => {
    const { result, doc, group } = with_document();
    const url = path(doc.id).replace('/groups/seed/', `/groups/${group}/`);
    expect(refusal(() => result(method, url, {}))).toEqual({ status, message: message.replace('ID', doc.id) });
  });

  it('deletes a document with its revisions, and only for a manager', () => {
    const { call, result, db, doc } = with_document();
    const group = db.groups[0];
    group.owner_id = 'someone';
    group.role = 'member';
    expect(refusal(() => result('DELETE', `/api/documents/${doc.id}`))).toEqual({ status: 403, message: 'Only a manager can delete a document' });
    group.role = 'manager';
    expect(call('DELETE', `/api/documents/${doc.id}`)).toBeNull();
    expect(db.documents).toHaveLength(0);
    expect(db.documentRevisions).toHaveLength(0);
  });

  it("lists a session's documents by its pulls' encounters only", () => {
    const r = routed();
    const key = r.db.encounters[0].key;
    const other = r.db.encounters.find((e) => e.game_key === r.db.encounters[0].game_key && e.key !== key)!.key;
    r.db.pulls.push({ id: 'p1', session_id: r.session, encounter_key: key });
    const make = (title: string, encounter_key: string | null) =>
      r.call('POST', `/api/groups/${r.group}/documents`, { title, encounter_key, body: '' });
    make('Tagged', key);
    make('Other fight', other);
    make('Untagged', null);
    const rows = r.call('GET', `/api/sessions/${r.session}/documents`);
    expect(rows.map((d: { title: string }) => d.title)).toEqual(['Tagged']);
    expect(rows[0].encounter_name).toBe(r.db.encounters[0].display_name);
  });
});

describe('document_excerpt', () => {
  it.each([
    ['', null],
    ['## ** __', null],
    ['# Plan\n\n- [x] Tank swap', 'Plan x Tank swap'],
    ['a'.repeat(179) + '🙂tail', 'a'.repeat(179)],
    ['a'.repeat(200), 'a'.repeat(180)]
  ])('%#', (body, excerpt) => {
    expect(document_excerpt(body)).toBe(excerpt);
  });
});
