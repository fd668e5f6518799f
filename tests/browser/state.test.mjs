// What the page keeps between visits, as the desktop window lives with it: each launch a new
// engine on a new port and a fresh browser profile, on the same data folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserSession, until } from './harness.mjs';
import { SERVER_EXE } from './real_engine.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';
const session = browserSession(skip);

const stateFile = (engine) => join(engine.home, 'data', 'page_state.json');
const savedState = (engine) => {
  try {
    return JSON.parse(readFileSync(stateFile(engine), 'utf8'));
  } catch (e) {
    return null;
  }
};

test('marks and filters survive closing and reopening the window', { skip }, async () => {
  const engine = await session.engine();
  const first = await session.open(engine);
  await first.locator('#offer-list li.offer').first().waitFor();
  await first.locator('#filter-text').fill('Développeur');
  await until(() => savedState(engine)?.['veltora.filters']?.text === 'Développeur'
    && savedState(engine)?.['veltora.seen']?.until, 'the filter and the mark in the data folder');
  const firstUrl = engine.url;
  await first.context().close();

  // An offer fetched after the last look, then the next launch: another port, another profile.
  execFileSync('sqlite3', [join(engine.home, 'data', 'veltora.db')], {
    input: "INSERT INTO offers (source, source_id, title, company, location, url, fetched_at, status) VALUES " +
      "('adzuna', 'apres-1', 'Développeur Zig', 'Ziglang SAS', 'Lyon', 'https://jobs.example.test/zig', " +
      "datetime('now'), 'new');\n",
  });
  await engine.restart();
  assert.notEqual(engine.url, firstUrl);
  const second = await session.open(engine);
  await second.locator('#offer-list li.offer').first().waitFor();
  assert.equal(await second.locator('#filter-text').inputValue(), 'Développeur');
  const fresh = second.locator('#offer-list li.offer.is-new');
  await fresh.first().waitFor();
  assert.deepEqual(await fresh.locator('.offer-title').allTextContents(), ['Développeur Zig']);
  assert.deepEqual(await fresh.locator('.tag.fresh').allTextContents(), ['Non vue']);

  // The user's alone, and nothing of it in the browser's own storage.
  assert.equal(statSync(stateFile(engine)).mode & 0o777, 0o600);
  assert.equal(await second.evaluate(() => localStorage.length), 0);
});

test('a state the page cannot read costs the marks, never the page', { skip }, async () => {
  const engine = await session.engine();
  execFileSync('sh', ['-c', `printf 'pas du json' > '${stateFile(engine)}'`]);
  const page = await session.open(engine);
  await page.locator('#offer-list li.offer').first().waitFor();
  await page.locator('#filter-text').fill('Rust');
  await until(() => savedState(engine)?.['veltora.filters']?.text === 'Rust', 'the state written anew');
});
