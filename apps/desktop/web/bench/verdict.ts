/** The closing verdict line of a web bench, in the native benches' form, which scripts/bench gathers:
 * "bench: <goal>: figure …, baseline …, ratio …, goal …, met|missed", or "bench: <goal>: failed: <why>". */
export function verdict(name: string, figure: number, baseline: number, unit: string, goalText: string, met: boolean): string {
  const ratio = baseline !== 0 ? figure / baseline : 0;
  return `bench: ${name}: figure ${figure.toFixed(3)} ${unit}, baseline ${baseline.toFixed(3)} ${unit}, ratio ${ratio.toFixed(2)}, goal ${goalText}, ${met ? 'met' : 'missed'}\n`;
}

export const failedVerdict = (name: string, why: string) => `bench: ${name}: failed: ${why}\n`;
