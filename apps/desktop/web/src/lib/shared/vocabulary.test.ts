import { describe, expect, it } from 'vitest';
import { englishPlural, vocabulary_of, vocabularyFrom, capabilities_of, capitalise } from './vocabulary';

describe('nouns', () => {
  it.each([
    ['night', 'nights'], ['match', 'matches'], ['party', 'parties'], ['day', 'days'],
    ['box', 'boxes'], ['wish', 'wishes'], ['quiz', 'quizes'], ['bus', 'buses'], ['key', 'keys'], ['y', 'ys']
  ])('%s → %s', (word, plural) => expect(englishPlural(word)).toBe(plural));

  it('fills every noun, and a plural given by the record wins over the rule', () => {
    expect(vocabulary_of({ key: 'x', vocabulary: { session: 'night', segment: 'pull', segment_plural: 'pullz' } })).toEqual({
      group: 'group', group_plural: 'groups', session: 'night', session_plural: 'nights', segment: 'pull', segment_plural: 'pullz',
      roster_unit: 'player', content_noun: 'encounter', member_name: 'in-game name', caller: 'caller'
    });
    expect(vocabulary_of(null)).toEqual(vocabularyFrom({}));
  });

  it('capabilities default field by field', () => {
    expect(capabilities_of({ key: 'x', capabilities: { has_arena: true, event_sources: ['logfile'] } })).toEqual({
      has_content_catalog: false, has_arena: true, has_positions: false, has_parse_integration: false, parse_provider: null,
      has_phases: false, event_sources: ['logfile'], marker_types: [], segment_statuses: [], success_statuses: []
    });
    expect(capabilities_of(undefined).event_sources).toEqual([]);
  });

  it.each([['', ''], ['night', 'Night'], ['éclair', 'Éclair']])('capitalise %j', (a, b) => expect(capitalise(a)).toBe(b));
});
