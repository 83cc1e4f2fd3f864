/** The document records as the screens know them, the failure texts of each call, and the byte
 * texts of the picture allowance. */
import { formatByteSize } from '$lib/shared/format';
import type { DocumentImage, Document, DocumentListItem, DocumentList, DocumentRevision, ImageUploadReply } from '$lib/shared/api/records';
export type { DocumentImage, Document, DocumentListItem, DocumentList, DocumentRevision, ImageUploadReply };

export interface DocumentConflict {
  message: string;
  current: Pick<Document, 'rev' | 'title' | 'body' | 'updated_by_name'> & Partial<Document>;
}

/** Local mode keeps no pictures: the store refuses them, and the editor says so before anything is picked. */
export const PICTURES_LOCAL_TEXT =
  'Local mode keeps documents but not pictures — they need somewhere to live, and that is the server.';

export const FALLBACK = {
  list: 'Could not load documents',
  create: 'Could not create the document',
  read: 'Could not open that document',
  save: 'Could not save',
  remove: 'Could not delete that document',
  revisions: 'Could not read the history',
  revision: 'Could not read that revision',
  restore: 'Could not restore that revision',
  uploadImage: 'That image could not be added'
} as const;

/** The failure's own message, else the call's fallback. Only errors carry a message. */
export function failure_text(err: unknown, fallback: string): string {
  return err instanceof Error && typeof err.message === 'string' && err.message !== '' ? err.message : fallback;
}

/** A refused save that names the stored state: a 409 whose body holds `current`. Anything else
 * (a 409 without it included) is an ordinary failure. */
export function conflict_of(err: unknown): DocumentConflict | null {
  if (typeof err !== 'object' || err === null) return null;
  const { status, body } = err as { status?: unknown; body?: unknown };
  if (status !== 409 || typeof body !== 'object' || body === null) return null;
  const current = (body as { current?: unknown }).current;
  if (typeof current !== 'object' || current === null) return null;
  const c = current as Record<string, unknown>;
  if (typeof c.rev !== 'number') return null;
  const message = (body as { message?: unknown }).message;
  return {
    message: typeof message === 'string' ? message : '',
    current: {
      ...(c as Partial<Document>),
      rev: c.rev,
      title: typeof c.title === 'string' ? c.title : '',
      body: typeof c.body === 'string' ? c.body : '',
      updated_by_name: typeof c.updated_by_name === 'string' ? c.updated_by_name : null
    }
  };
}

export function format_doc_bytes(n: number): string {
  return formatByteSize(n, { units: ['K', 'M'], decimals: { K: 0 }, trim: true, atLeastOne: true });
}

export function images_allowance_text(used: number, limit: number): string {
  return `${format_doc_bytes(used)} of ${format_doc_bytes(limit)}`;
}

export function document_size_text(imageBytes: number): string {
  return imageBytes > 0 ? format_doc_bytes(imageBytes) : 'text';
}
