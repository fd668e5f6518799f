// Browser and engine for the page tests: Debian's chromium driven by playwright-core.
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { existsSync } from 'node:fs';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = join(here, '..', '..');
export const STATIC_DIR = join(SOURCE_DIR, 'veltora', 'web', 'static');
export const CHROMIUM = process.env.VELTORA_CHROMIUM || '/usr/bin/chromium';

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
