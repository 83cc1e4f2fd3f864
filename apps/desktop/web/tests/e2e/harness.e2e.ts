import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expectPageErrors, launchChromium, routeServiceTo, takePageErrors, type LaunchedChromium } from '../harness/chromium';
import { serveBuild, type ServedApp } from '../harness/static-server';
import { addFakeBridge } from '../harness/fake-bridge';
import { startFakeService, type FakeService } from '../harness/fake-service';

let app: ServedApp;
let browser: LaunchedChromium;
let svc: FakeService;

beforeAll(async () => {
  app = await serveBuild();
  svc = await startFakeService({ origin: app.origin });
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await svc?.close();
  await app?.close();
});

describe('test harness in the browser', () => {
  it('the fake bridge answers, records calls and delivers events inside the page', async () => {
    const page = await browser.newPage();
    await addFakeBridge(page, {
      commands: { get_settings: { ok: { active_game: 'ffxiv' } }, read_file_bytes: { bytes: [1, 2, 3] }, stop_recording: { err: 'Not recording' } }
    });
    await page.goto(app.origin + '/');
    await page.getByTestId('lv-root').waitFor();
    const result = await page.evaluate(async () => {
      const b = window.__lorvek!;
      // The app's own start-up calls come before this test's.
      const before = window.__lorvekFake!.calls.length;
      const seen: unknown[] = [];
      const stop = await b.listen('hotkey-action', (e) => seen.push(e.payload));
      window.__lorvekFake!.emit('hotkey-action', { action: 'lorvek.stop', pressed_at_ms: 5 });
      stop();
      window.__lorvekFake!.emit('hotkey-action', { action: 'lorvek.save-buffer', pressed_at_ms: 6 });
      const bytes = (await b.invoke('read_file_bytes', { filePath: '/a' })) as ArrayBuffer;
      return {
        settings: await b.invoke('get_settings'),
        isBuffer: bytes instanceof ArrayBuffer,
        len: bytes.byteLength,
        failure: await b.invoke('stop_recording').catch((e: unknown) => e),
        unknown: await b.invoke('nope').catch((e: unknown) => e),
        seen,
        calls: window.__lorvekFake!.calls.slice(before).map((c) => c.command)
      };
    });
    expect(result).toEqual({
      settings: { active_game: 'ffxiv' },
      isBuffer: true,
      len: 3,
      failure: 'Not recording',
      unknown: 'Command nope not found',
      seen: [{ action: 'lorvek.stop', pressed_at_ms: 5 }],
      calls: ['read_file_bytes', 'get_settings', 'stop_recording', 'nope']
    });
    await page.close();
  });

  // Every browser test fails on these (tests/harness/page-errors.setup.ts); this one expects them.
  it('uncaught errors and unhandled rejections of a page are caught, with the page they came from', async () => {
    expectPageErrors();
    const page = await browser.newPage();
    await page.setContent('<p>nothing here</p>');
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('thrown on purpose');
      });
      void Promise.reject(new Error('rejected on purpose'));
    });
    const seen: string[] = [];
    await expect.poll(() => seen.push(...takePageErrors()), { timeout: 10_000, interval: 50 }).toBeGreaterThanOrEqual(2);
    expect(seen.map((e) => e.split('\n')[0]).sort()).toEqual(
      ['about:blank: Error: rejected on purpose', 'about:blank: Error: thrown on purpose']
    );
    await page.close();
  });

  it('the page reaches the fake service across origins, preflight included', async () => {
    svc.route('PATCH', '/api/groups/:gid', (req) => ({ id: req.params.gid, ...(req.json as object) }));
    const page = await browser.newPage();
    await page.goto(app.origin + '/');
    const reply = await page.evaluate(async (base) => {
      const r = await fetch(base + '/api/groups/g1', {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer t' },
        body: JSON.stringify({ name: 'Night Crew' })
      });
      return r.json();
    }, svc.url);
    expect(reply).toEqual({ id: 'g1', name: 'Night Crew' });
    expect(svc.requests.at(-1)?.authorization).toBe('Bearer t');
    await page.close();
  });

  it('requests to the built-in service address can be sent to the fake service', async () => {
    svc.route('GET', '/api/groups', (req) => ({ json: [{ id: 'g1', auth: req.authorization, q: req.query.get('x') }] }));
    const page = await browser.newPage();
    await routeServiceTo(page, svc.url);
    await page.goto(app.origin + '/');
    const reply = await page.evaluate(async () => {
      const r = await fetch('http://localhost:3000/api/groups?x=1', { headers: { Authorization: 'Bearer abc', 'Content-Type': 'application/json' } });
      return r.json();
    });
    expect(reply).toEqual([{ id: 'g1', auth: 'Bearer abc', q: '1' }]);
    await page.close();
  });
});
