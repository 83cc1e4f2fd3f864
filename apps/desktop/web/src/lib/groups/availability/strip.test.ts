import { describe, expect, it } from 'vitest';
import { build_zone_timeline } from './timezones';
import { member_clock, offset_label } from './strip';

const NOW = Date.parse('2025-01-14T20:00:00Z');
const tl = (zone: string) => build_zone_timeline(zone, NOW - 86_400_000, NOW + 86_400_000);

describe('member chips', () => {
  it.each([
    ['Europe/London', 'Europe/London', '20:00', null],
    ['Europe/London', 'Asia/Tokyo', '05:00', '+1 day · +9h'],
    ['Europe/London', 'America/New_York', '15:00', '−5h'],
    ['Europe/London', 'Asia/Kathmandu', '01:45', '+1 day · +5.8h'],
    ['Asia/Kolkata', 'America/St_Johns', '16:30', '−1 day · −9h'] // −3:30 against +5:30: the viewer is already on the 15th
  ])('a %s viewer sees a %s member at %s, %s', (viewer, member, clock, label) => {
    expect(member_clock(tl(member), NOW)).toBe(clock);
    expect(offset_label(tl(viewer)!, tl(member), NOW)).toBe(label);
  });

  it('shows a member without a zone as a dash with no offset', () => {
    expect(member_clock(null, NOW)).toBe('—');
    expect(offset_label(tl('UTC')!, null, NOW)).toBeNull();
    expect(offset_label(tl('UTC')!, tl('Asia/Kolkata'), NOW)).toBe('+1 day · +5.5h');
  });
});
