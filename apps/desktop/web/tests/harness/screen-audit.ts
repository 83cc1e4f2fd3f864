/**
 * Checks of what a person sees on a page, for the browser tests:
 * - `axeProblems`: axe-core over the page (or one part of it), its serious and critical findings;
 * - `layoutProblems`: text that something else covers, or that its box cuts off;
 * - `surfaceOf`: whether a dialog's panel paints a surface of its own (a background that is not
 *   transparent), so its text never lies straight over the page.
 *
 *   await page.setViewportSize({ width: 1600, height: 1000 });
 *   expect(await axeProblems(page)).toEqual([]);
 *   expect(await layoutProblems(page)).toEqual([]);
 */
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Locator, Page } from 'playwright-core';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export const WINDOW_SIZES = [
  { width: 1600, height: 1000 },
  { width: 1280, height: 720 }
] as const;

/** One finding: the rule, and the first few elements it names with the reason. */
export interface AxeProblem {
  rule: string;
  impact: string;
  nodes: string[];
}

/** Serious and critical axe findings (WCAG 2 A and AA rules) within `selector`, or the whole page. */
export async function axeProblems(page: Page, selector?: string): Promise<AxeProblem[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE_SOURCE });
  return page.evaluate(async (sel) => {
    const axe = (window as unknown as { axe: { getRules: (tags: string[]) => { ruleId: string }[]; run: (ctx: unknown, opts: unknown) => Promise<{ violations: { id: string; impact: string | null; nodes: { target: unknown[]; failureSummary?: string }[] }[] }> } }).axe;
    // Rules that axe itself ships as experimental stay off, as they are in axe's own default run.
    const experimental = axe.getRules(['experimental']).map((r) => [r.ruleId, { enabled: false }]);
    const result = await axe.run(sel ? { include: [sel] } : document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      rules: Object.fromEntries(experimental),
      resultTypes: ['violations']
    });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({
        rule: v.id,
        impact: v.impact ?? '',
        nodes: v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')}: ${(n.failureSummary ?? '').split('\n').slice(1, 2).join('').trim()}`)
      }));
  }, selector ?? null);
}

/** Text that something covers, or that its own box cuts off ("…" or clipped), each described. */
export async function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const name = (el: Element) => {
      const id = el.getAttribute('data-testid');
      const text = (el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
      return `${el.tagName.toLowerCase()}${id ? `[data-testid=${id}]` : ''} "${text}"`;
    };
    const vw = window.innerWidth;
    const vh = window.innerHeight;
    // The part of an element's box that its scrolling or clipping ancestors let through.
    const visibleRect = (el: Element) => {
      let r = el.getBoundingClientRect();
      let { left, top, right, bottom } = r;
      for (let a = el.parentElement; a; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
          r = a.getBoundingClientRect();
          left = Math.max(left, r.left);
          top = Math.max(top, r.top);
          right = Math.min(right, r.right);
          bottom = Math.min(bottom, r.bottom);
        }
      }
      return { left: Math.max(left, 0), top: Math.max(top, 0), right: Math.min(right, vw), bottom: Math.min(bottom, vh) };
    };
    // While a modal dialog is open the page behind it is inert: only the dialog's own text counts.
    const modals = [...document.querySelectorAll('dialog[open]')].filter((d) => d.matches(':modal'));
    const root = modals.at(-1) ?? document.body;
    const scroller = (el: Element | null): Element | null => {
      for (let a = el?.parentElement ?? null; a; a = a.parentElement) {
        const o = getComputedStyle(a).overflowY;
        if (o === 'auto' || o === 'scroll') return a;
      }
      return null;
    };
    const stickyAncestor = (el: Element): Element | null => {
      for (let a: Element | null = el; a; a = a.parentElement) if (getComputedStyle(a).position === 'sticky') return a;
      return null;
    };
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const seen = new Set<Element>();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || seen.has(el) || !(n.textContent ?? '').trim()) continue;
      seen.add(el);
      if (el.closest('script, style, noscript, svg, [aria-hidden="true"], option, select')) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility !== 'visible' || Number(cs.opacity) === 0) continue;
      if (el.checkVisibility && !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      // Text kept for screen readers only is clipped on purpose.
      if (el.closest('.sr-only') || (el.getBoundingClientRect().width <= 1 && cs.position === 'absolute')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter((r) => r.width > 1 && r.height > 1);
      if (!rects.length) continue;
      // Cut: the element's own text runs past its box and the box does not scroll to it.
      const clips = cs.overflowX === 'hidden' || cs.overflowX === 'clip' || cs.textOverflow === 'ellipsis';
      if (clips && el.scrollWidth > el.clientWidth + 1 && el.children.length === 0) out.push(`cut: ${name(el)}`);
      // Covered: at the middle of a line of the text that is in view, another element is on top.
      const view = visibleRect(el);
      for (const r of rects.slice(0, 3)) {
        const x = (r.left + r.right) / 2;
        const y = (r.top + r.bottom) / 2;
        if (x < view.left || x > view.right || y < view.top || y > view.bottom) continue;
        const hit = document.elementFromPoint(x, y);
        if (!hit || hit === el || el.contains(hit) || hit.contains(el)) continue;
        // A playhead or a rule a few pixels wide crossing a label hides none of it.
        const hb = hit.getBoundingClientRect();
        if (hb.width <= 4 || hb.height <= 4) continue;
        // An open menu, list or popover panel lies over the page on purpose while it is open (that it
        // has a surface of its own is checked apart).
        if (hit.closest('[role="menu"], [role="listbox"], [role="tooltip"], [role="dialog"]') && !hit.closest('[role="dialog"]')?.contains(el)) continue;
        // A bar that sticks to the edge of the same scrolling area lets the text out from under it.
        const sticky = stickyAncestor(hit);
        if (sticky && !sticky.contains(el) && scroller(sticky) === scroller(el)) continue;
        // An overlay without text or picture that paints nothing or a faint tint leaves the text legible.
        const hs = getComputedStyle(hit);
        const alpha = (c: string) => {
          const slash = /\/\s*([\d.]+)\s*\)$/.exec(c);
          if (slash) return Number(slash[1]);
          const parts = /rgba?\(([^)]+)\)/.exec(c)?.[1].split(',');
          return parts ? Number(parts[3] ?? 1) : 1;
        };
        const faint = alpha(hs.backgroundColor) * Number(hs.opacity) < 0.35 && hs.backgroundImage === 'none';
        if (faint && !(hit.textContent ?? '').trim() && !['IMG', 'VIDEO', 'CANVAS'].includes(hit.tagName)) continue;
        out.push(`covered: ${name(el)} under ${name(hit)}`);
        break;
      }
    }
    // Only the page area scrolls: anything that makes the window itself taller lets the wheel move
    // the title bar and the sidebar away.
    const se = document.scrollingElement;
    if (se && se.scrollHeight > se.clientHeight + 1) out.push(`window scrolls: ${se.scrollHeight} px tall in ${se.clientHeight}`);
    return [...new Set(out)];
  });
}

/** The painted background of a dialog's panel, or null when it lets the page show through. */
export async function surfaceOf(panel: Locator): Promise<string | null> {
  return panel.evaluate((el) => {
    const bg = getComputedStyle(el).backgroundColor;
    const m = /rgba?\(([^)]+)\)/.exec(bg);
    const alpha = m ? Number(m[1].split(',')[3] ?? 1) : 0;
    return alpha >= 0.9 ? bg : null;
  });
}
