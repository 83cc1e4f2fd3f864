/**
 * What the rich view cannot show of a Markdown body: it draws task items as plain list items and
 * level-5 and level-6 headings as plain text, so a change made there saves them that way. Fenced
 * code is text, never read for these.
 */
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const TASK = /^ {0,3}(?:>\s*)*(?:\s*[-*+]|\s*\d{1,9}[.)])\s+\[[ xX]\](?:\s|$)/;
const DEEP_HEADING = /^ {0,3}(?:>\s*)*#{5,6}(?:\s|$)/;

/** The names of what a switch to the rich view would change, in a fixed order; empty when nothing. */
export function rich_changes(markdown: string): string[] {
  let fence: string | null = null;
  let task = false;
  let deep = false;
  for (const line of markdown.split('\n')) {
    const open = FENCE.exec(line);
    if (fence) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length) fence = null;
      continue;
    }
    if (open) {
      fence = open[1];
      continue;
    }
    task ||= TASK.test(line);
    deep ||= DEEP_HEADING.test(line);
  }
  return [...(task ? ['task marks'] : []), ...(deep ? ['level-5 and level-6 headings'] : [])];
}

/** The warning before the switch: what the rich view would save differently. */
export function rich_changes_text(changes: string[]): string {
  return `The rich view shows ${changes.join(' and ')} as plain text, and a change made there saves them that way. Source keeps them as they are.`;
}
