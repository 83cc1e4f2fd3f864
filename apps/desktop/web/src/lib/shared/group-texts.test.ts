import { describe, expect, it } from 'vitest';
import { vocabulary_of } from './vocabulary';
import { type Session } from './format';
import { formatStorageBytes, gameTag, kindLabel, kindLabelLong, roleLabel, groupSubtitle, groupStats, groupInitial, sessionsSummary, groupLink, groupSwitchLink, defaultGameKey, pickGroup } from './group-texts';

const NOW = Date.UTC(2026, 11, 15, 20, 0, 0);

const at = (offsetMs: number) => new Date(NOW + offsetMs).toISOString();

const S = 1000, M = 60 * S, H = 60 * M, D = 24 * H;

describe('group texts', () => {
  const ffxiv = { key: 'ffxiv', display_name: 'Final Fantasy XIV', group_label: 'Static', vocabulary: { session: 'night', caller: 'shot-caller' } };
  const long = { key: 'counterstrike', display_name: 'Counter-Strike 2' };

  it.each([
    [1_500_000_000_000, '1.5 TB'], [2_000_000_000_000, '2 TB'], [499_000_000, '0 GB'], [0, '0 GB'], [-1, '0 GB'], [12_600_000_000, '13 GB']
  ])('storage %i → %s', (b, t) => expect(formatStorageBytes(b)).toBe(t));

  it('tags, kind labels and roles', () => {
    expect(gameTag(ffxiv)).toBe('FFXIV');
    expect(gameTag(long)).toBe('Counter-Strike 2');
    expect(kindLabel(ffxiv)).toBe('Static · FFXIV');
    expect(kindLabelLong(long)).toBe('Roster · Counter-Strike 2');
    expect(kindLabel(null)).toBe('Roster');
    expect(roleLabel('caller', vocabulary_of(ffxiv))).toBe('Shot-caller');
    expect(roleLabel('owner')).toBe('Owner');
    expect(roleLabel('whatever')).toBe('Member');
  });

  it('subtitle and statistics', () => {
    const g = { id: 'g', name: 'x', game: ffxiv, role: 'caller', member_count: 8, storage_used_bytes: 120e9, storage_limit_bytes: 1e12 };
    expect(groupSubtitle(g)).toBe('Static · Shot-caller · 120 GB / 1 TB');
    expect(groupSubtitle(g, { storage: false })).toBe('Static · Shot-caller');
    expect(groupStats(g)).toBe("8 members · 120 GB / 1 TB used · you're a shot-caller");
    expect(groupStats({ id: 'h', name: 'y', role: 'owner', member_count: 1 })).toBe("1 member · you're the owner");
  });

  it('initials, links and the default game', () => {
    expect(groupInitial('  kai ')).toBe('K');
    expect(groupInitial('   ')).toBe('?');
    expect(groupLink('/', 'a b')).toBe('/?group=a%20b');
    expect(groupLink('/library?x=1', 'g')).toBe('/library?x=1&group=g');
    expect(groupSwitchLink('/', 'g', 'g')).toBeNull();
    expect(defaultGameKey([{ key: 'ffxiv' }, { key: 'generic' }])).toBe('generic');
    expect(defaultGameKey([{ key: 'ffxiv' }])).toBe('ffxiv');
    expect(defaultGameKey([])).toBe('');
  });

  it('sessions summary', () => {
    const v = vocabulary_of(ffxiv);
    expect(sessionsSummary([], NOW, v)).toBe('No nights yet');
    expect(sessionsSummary([], NOW, v, 2)).toBe('No nights yet · 2 recording now');
    const list: Session[] = [
      { id: '1', created_at: at(-H), sync_state: 'needs_sync' },
      { id: '2', finished: false, ended_at: at(-H) },
      { id: '3', scheduled_for: at(D) }
    ];
    expect(sessionsSummary(list, NOW, v, 1)).toBe('3 nights · 1 in progress · 1 idle · 1 recording now · 1 upcoming · 1 needs sync');
    expect(sessionsSummary(list.slice(0, 1).concat({ id: '4', sync_state: 'needs_sync' }), NOW, v)).toBe('2 nights · 2 in progress · 2 need sync');
    expect(sessionsSummary(list.slice(2), NOW, v)).toBe('1 night · 1 upcoming');
  });

  it('picking the active group', () => {
    const gs = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    expect(pickGroup([], 'a', 'b')).toBeNull();
    expect(pickGroup(gs, 'c', 'b')?.id).toBe('c');
    expect(pickGroup(gs, 'zz', 'b')?.id).toBe('b');
    expect(pickGroup(gs, null, 'gone')?.id).toBe('a');
  });
});
