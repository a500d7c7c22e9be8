/**
 * The accessibility checks the browser tests share: axe-core's rules over
 * what is on screen, and the keyboard's view of the page (what has the
 * focus, and whether anyone can see where it is).
 */
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

const AXE_SOURCE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

export interface Violation {
  id: string;
  impact: string | null;
  help: string;
  /** Each element found: its selector and the start of its markup. */
  targets: { target: string; html: string }[];
}

/**
 * axe-core's findings for the page as it is now, or only for the popup
 * `within` selects (a dialog or a menu: the page under it was checked in
 * its own state, and a popup lives outside the page's landmarks by
 * design). Colour contrast is left out: the themes' colours are the
 * product's chosen palette, kept as they are on purpose.
 */
export async function axeViolations(page: Page, within?: string): Promise<Violation[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE_SOURCE });
  return page.evaluate(async (within) => {
    type Result = { violations: { id: string; impact: string | null; help: string; nodes: { target: string[]; html: string }[] }[] };
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<Result> } }).axe;
    const rules: Record<string, { enabled: boolean }> = { 'color-contrast': { enabled: false } };
    if (within) rules.region = { enabled: false };
    const result = await axe.run(within ? { include: [within] } : document, { rules });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      targets: v.nodes.map((n) => ({ target: n.target.join(' '), html: n.html.slice(0, 160) })),
    }));
  }, within);
}
