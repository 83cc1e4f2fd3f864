import { describe, expect, it } from 'vitest';
import { footerTexts, VERSION_TEXT } from './footer';
import { readFileSync } from 'node:fs';

describe('sidebar footer', () => {
  it.each([
    [{ username: 'kaimora', email: 'k@x' }, false, { avatar: 'KA', name: 'kaimora', detail: 'k@x' }],
    // The name alone: without one the footer reads "Signed out", the e-mail stays below.
    [{ username: '', email: 'zed@x' }, false, { avatar: 'ZE', name: 'Signed out', detail: 'zed@x' }],
    [{ username: 'Local raider' }, true, { avatar: 'LO', name: 'Local raider', detail: 'Local mode' }],
    [null, false, { avatar: '··', name: 'Signed out', detail: '' }]
  ])('%j (local %s) shows %j', (user, local, texts) => {
    expect(footerTexts(user, local)).toEqual(texts);
  });

  it('names a stored sign-in that waits for the service', () => {
    expect(footerTexts(null, false, true)).toEqual({ avatar: '··', name: 'Offline', detail: 'Waiting for the service' });
  });
});

describe('version text', () => {
  it('is the version the back end is built with, which the updater compares releases against', () => {
    const cmake = readFileSync(new URL('../../../../../../../CMakeLists.txt', import.meta.url), 'utf8');
    const built = /project\(lorvek VERSION ([0-9.]+)/.exec(cmake)?.[1];
    expect(VERSION_TEXT).toBe(`v${built}`);
  });
});
