/** The question asked before leaving the settings with unsaved changes, or null to let the move go. */
export function leave_question(unsaved: number, from: URL, to: URL | null): string | null {
  if (unsaved <= 0) return null;
  // Another query on the same page keeps the form.
  if (to && to.origin === from.origin && to.pathname === from.pathname) return null;
  return `Discard ${unsaved} unsaved ${unsaved === 1 ? 'change' : 'changes'}?`;
}
