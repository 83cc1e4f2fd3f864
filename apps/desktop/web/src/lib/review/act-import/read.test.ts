import { describe, expect, it } from 'vitest';
import { RANGE_BYTES, TEXT_LIMIT_BYTES, TOO_LARGE_TEXT, read_log_text, type RangeReader } from './read';

/** A file of `bytes`, read in ranges as the back end answers them: at most `len` from `offset`. */
function file(bytes: Uint8Array, size = bytes.length): RangeReader & { asked: [number, number][] } {
  const asked: [number, number][] = [];
  return {
    asked,
    size: async () => size,
    range: async (_p, offset, len) => {
      asked.push([offset, len]);
      return bytes.slice(offset, offset + len).buffer;
    }
  };
}

describe('reading a log through byte ranges', () => {
  it('reads a file larger than one range whole, with a character split across ranges, a byte order mark and bad bytes as the text read gave them', async () => {
    const head = new TextEncoder().encode('\uFEFF01|Zone «Ü»|');
    const filler = new Uint8Array(RANGE_BYTES - head.length - 1).fill(0x61);
    // "é" (0xC3 0xA9) straddles the first range's end; 0xFF is no UTF-8.
    const tail = Uint8Array.from([0xc3, 0xa9, 0x7c, 0xff, 0x0d, 0x0a]);
    const bytes = new Uint8Array(head.length + filler.length + tail.length);
    bytes.set(head, 0);
    bytes.set(filler, head.length);
    bytes.set(tail, head.length + filler.length);
    const f = file(bytes);
    const text = await read_log_text(f, '/logs/a.log');
    expect(f.asked).toEqual([
      [0, RANGE_BYTES],
      [RANGE_BYTES, bytes.length - RANGE_BYTES]
    ]);
    expect(text.startsWith('\uFEFF01|Zone «Ü»|aaa')).toBe(true);
    expect(text.endsWith('aé|\uFFFD\r\n')).toBe(true);
    expect(text.length).toBe(head.length - 5 + filler.length + 5);
  });

  it('reads the size the file had when the read began, and stops where a file cut meanwhile ends', async () => {
    const bytes = new TextEncoder().encode('line one\nline two\n');
    // Grown since: only what was there is read.
    expect(await read_log_text(file(bytes, 9), '/a.log')).toBe('line one\n');
    // Cut since: what is left is read, and the read ends.
    expect(await read_log_text(file(bytes.slice(0, 4), bytes.length), '/a.log')).toBe('line');
  });

  it('refuses a file above the text limit and a missing one before reading any of it', async () => {
    const big = file(new Uint8Array(0), TEXT_LIMIT_BYTES + 1);
    await expect(read_log_text(big, '/a.log')).rejects.toThrow(TOO_LARGE_TEXT);
    expect(big.asked).toEqual([]);
    await expect(read_log_text({ size: async () => null, range: async () => new ArrayBuffer(0) }, '/gone.log')).rejects.toThrow('File does not exist.');
  });
});
