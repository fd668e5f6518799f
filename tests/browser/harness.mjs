// Browser and engine for the page tests: Debian's chromium driven by playwright-core.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { existsSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { startRealEngine } from './real_engine.mjs';
import { startStub } from './stub.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = join(here, '..', '..');
export const STATIC_DIR = join(SOURCE_DIR, 'veltora', 'web', 'static');
export const CHROMIUM = process.env.VELTORA_CHROMIUM || '/usr/bin/chromium';

// How much longer than on an idle machine the waits may take, as the engine's tests scale
// theirs: VELTORA_TEST_TIME_SCALE (1 at least) times how oversubscribed the processors this
// process may use were when it started (the last minute's load over their count).
export const TIME_SCALE = (() => {
  const given = Number(process.env.VELTORA_TEST_TIME_SCALE);
  return (Number.isFinite(given) && given >= 1 ? given : 1) * Math.max(1, loadavg()[0] / availableParallelism());
})();
// Playwright's own wait for a locator or an action, scaled.
export const WAIT_MS = 30000 * TIME_SCALE;

// The browser never reaches anything but the engine on the loopback address. Playwright
// gives every launch its own fresh profile folder (--user-data-dir).
export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} introuvable : lance make deps`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// A fresh page whose script errors fail the test that owns it.
export async function openPage(browser, url) {
  const context = await browser.newContext({ locale: 'fr-FR', timezoneId: 'Europe/Paris' });
  context.setDefaultTimeout(WAIT_MS);
  // The page's timers can be moved on by a test (page.clock) instead of waiting for them.
  await context.clock.install();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // An error answer is part of several tests; the browser's own line about it is not a fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  if (url) await page.goto(url);
  return {
    page,
    errors,
    async close() { await context.close(); },
  };
}

// One browser for a test file, and what each test starts, closed after it in the reverse
// order: stubs, engines and pages (a page's script errors fail the test that opened it).
// Call it at the top of the file: it registers the file's hooks.
export function browserSession(skip) {
  let browser;
  const cleanups = [];
  before(async () => { if (!skip) browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });
  // Every cleanup runs even when one fails (a page's script errors must not leave its
  // engine running or a folder mounted); the first failure is the test's.
  afterEach(async () => {
    let failure;
    while (cleanups.length) {
      try {
        await cleanups.pop()();
      } catch (e) {
        failure ??= e;
      }
    }
    if (failure) throw failure;
  });
  return {
    // Something else the test started, closed with the rest.
    closeAfter(fn) { cleanups.push(fn); },
    async stub(routes) {
      const server = await startStub(routes);
      cleanups.push(() => server.stop());
      return server;
    },
    async engine(options) {
      const engine = await startRealEngine(options);
      cleanups.push(() => engine.stop());
      return engine;
    },
    // The page at `hash` of the engine's address, in a window of `size` if given.
    async open(engine, hash, size) {
      const tab = await openPage(browser);
      cleanups.push(async () => {
        const errors = tab.errors.slice();
        await tab.close();
        assert.deepEqual(errors, [], 'the page raised script errors');
      });
      if (size) await tab.page.setViewportSize(size);
      await tab.page.goto(engine.url + '/' + (hash || ''));
      return tab.page;
    },
  };
}

// Waits for a condition the test checks in node (stub requests, files, the page's state);
// resolves with its first true value.
export async function until(check, what) {
  for (let i = 0; i < 200 * TIME_SCALE; i++) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('still waiting for ' + what);
}

// Stops the page's clock at about its present time. The page's time runs on while the
// request crosses to the browser, so a time read just before may already be past: aim
// a little ahead, further each time the browser says it is too late.
export async function pauseClock(page) {
  for (let ahead = 50; ; ahead *= 2) {
    const at = await page.evaluate((a) => Date.now() + a, ahead);
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (!/past/.test(String(e)) || ahead >= 1600) throw e;
    }
  }
}
