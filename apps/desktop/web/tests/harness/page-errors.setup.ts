/**
 * Setup file of the browser tests (vitest.e2e.config.ts): a test during which any page raised an
 * uncaught error or an unhandled rejection fails, unless it called expectPageErrors()
 * (tests/harness/chromium.ts).
 */
import { afterEach, expect } from 'vitest';
import { endTestPageErrors } from './chromium';

afterEach(() => {
  const { errors, expected } = endTestPageErrors();
  if (!expected) expect(errors, 'uncaught errors or unhandled rejections in a page').toEqual([]);
});
