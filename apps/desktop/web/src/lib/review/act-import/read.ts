/** Reads a picked ACT log as text, through byte ranges: the bridge hands bytes over as they are,
 * where a text answer is escaped twice and run in the page as a script (a 5 MB log cost the
 * program's own window over a second that way, more than its whole parse). */

/** What the back end refused before, and the page now refuses itself: the same limit and text. */
export const TEXT_LIMIT_BYTES = 268_435_456;
export const TOO_LARGE_TEXT = 'Selected text file is too large to import.';
export const NO_FILE_TEXT = 'File does not exist.';
/** Below the back end's largest single range (16 MiB). */
export const RANGE_BYTES = 8 * 1024 * 1024;

export interface RangeReader {
  size(path: string): Promise<number | null>;
  range(path: string, offset: number, len: number): Promise<ArrayBuffer>;
}

/** The file as it was when the read began (a log ACT still writes to grows meanwhile), decoded as
 * UTF-8 with what is not replaced by U+FFFD, and a byte order mark kept as the text's first
 * character, as the back end's text read gave it. */
export async function read_log_text(reader: RangeReader, path: string): Promise<string> {
  const size = await reader.size(path);
  if (size === null) throw new Error(NO_FILE_TEXT);
  if (size > TEXT_LIMIT_BYTES) throw new Error(TOO_LARGE_TEXT);
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const parts: string[] = [];
  let offset = 0;
  while (offset < size) {
    const chunk = new Uint8Array(await reader.range(path, offset, Math.min(RANGE_BYTES, size - offset)));
    // Shorter than the size it had: it was cut meanwhile, and what is there is read.
    if (chunk.byteLength === 0) break;
    const take = Math.min(chunk.byteLength, size - offset);
    parts.push(decoder.decode(take === chunk.byteLength ? chunk : chunk.subarray(0, take), { stream: true }));
    offset += take;
  }
  parts.push(decoder.decode());
  return parts.join('');
}
