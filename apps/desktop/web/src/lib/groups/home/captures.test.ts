import { describe, expect, it } from 'vitest';
import { capture_size_text, capture_time_text, container_tag, recent_list } from './captures';

describe('recent capture texts', () => {
  it.each([
    ['capture.mp4', 'MP4'], ['night.MKV', 'MKV'], ['clip.webm', 'WEBM'], ['a.b.mov', 'MOV'],
    ['noextension', 'FILE'], ['.hidden', 'FILE'], ['trailing.', 'FILE'], ['weird.ext/../x', 'FILE'], ['', 'FILE']
  ])('%s is tagged %s', (name, tag) => expect(container_tag(name)).toBe(tag));

  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'], [1024 ** 2 * 5.25, '5.3 MiB'],
    [1024 ** 3, '1.0 GiB'], [1024 ** 4 * 3, '3.0 TiB'], [1024 ** 5, '1024.0 TiB'], [-4, '0 B'], ['x', '0 B']
  ])('%s bytes read %s', (bytes, text) => expect(capture_size_text(bytes)).toBe(text));

  it('time is the short weekday and the two-digit time of day', () => {
    // Sunday 2026-12-13 21:05 UTC
    expect(capture_time_text(Date.UTC(2026, 11, 13, 21, 5), 'en-US', 'UTC')).toBe('Sun · 09:05 PM');
    expect(capture_time_text(Date.UTC(2026, 11, 13, 21, 5), 'en-GB', 'UTC')).toBe('Sun · 21:05');
    expect(capture_time_text(0)).toBe('—');
  });

  it('a null reply is empty; at most twelve in the order received', () => {
    expect(recent_list(null)).toEqual([]);
    const many = Array.from({ length: 15 }, (_, i) => ({ file_path: `/r/${i}.mp4`, file_name: `${i}.mp4`, size_bytes: 1, modified_at_epoch_ms: 100 - i }));
    const list = recent_list([...many, null, { file_name: 'no path' }]);
    expect(list.map((r) => r.file_path)).toEqual(many.slice(0, 12).map((r) => r.file_path));
  });
});
