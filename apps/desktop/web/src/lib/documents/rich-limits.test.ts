import { describe, expect, it } from 'vitest';
import { rich_changes, rich_changes_text } from './rich-limits';

describe('what the rich view would change', () => {
  it.each([
    ['- [x] Ready check done\n- [ ] Buffs', ['task marks']],
    ['1. [X] numbered', ['task marks']],
    ['> - [ ] quoted', ['task marks']],
    ['##### Phase 5\n\n###### Six', ['level-5 and level-6 headings']],
    ['- [x] done\n\n###### Six', ['task marks', 'level-5 and level-6 headings']],
    ['#### Four\n- item\n- [link](x)\n#####no space', []],
    ['```\n- [x] in code\n##### in code\n```\ntext', []],
    ['~~~~\n```\n- [x] still code\n~~~~\n- [ ] after', ['task marks']]
  ])('%j', (body, changes) => expect(rich_changes(body)).toEqual(changes));

  it('says what it changes before the switch', () => {
    expect(rich_changes_text(['task marks', 'level-5 and level-6 headings'])).toBe(
      'The rich view shows task marks and level-5 and level-6 headings as plain text, and a change made there saves them that way. Source keeps them as they are.'
    );
  });
});
