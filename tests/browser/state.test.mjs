// What the page keeps between visits, as the desktop window lives with it: each launch a new
// engine on a new port and a fresh browser profile, on the same data folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { browserSession, pauseClock, until } from './harness.mjs';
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

// The page's fixed address in front of an engine whose own address changes: what a tab on
// `veltora-server ui` sees when the engine is started again on its port. The engine checks
// Host and Origin against its own port: Host is the engine's, Origin is left out.
async function frontOf(engine) {
  const front = { target: engine.url };
  const server = http.createServer((req, res) => {
    const to = new URL(front.target);
    const headers = { ...req.headers, host: to.host };
    delete headers.origin;
    const up = http.request({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    // Nobody there: the connection drops, as with no engine at all.
    up.on('error', () => req.socket.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  session.closeAfter(async () => { server.closeAllConnections(); await new Promise((r) => server.close(r)); });
  front.url = `http://127.0.0.1:${server.address().port}`;
  return front;
}

test('an engine killed under the page: a lasting banner past a short grace, gone when an engine answers, notes kept and sent',
  { skip }, async () => {
    const cases = [
      { desktop: true, says: /Ferme Veltora et rouvre-le/ },
      { desktop: false, says: /Relance veltora-server ui dans un terminal/ },
    ];
    for (const c of cases) {
      const engine = await session.engine({ env: c.desktop ? { VELTORA_DESKTOP: '1' } : {} });
      const front = await frontOf(engine);
      const page = await session.open(front, '#/offres/1');
      await page.locator('#notes').waitFor();
      await page.locator('#offer-list li.offer').first().waitFor();
      assert.equal(await page.evaluate(() => window.Veltora.state.meta.desktop), c.desktop);

      await engine.kill();
      // The page's time stands still until the first failure is checked: a slow machine
      // must not let the grace run out on its own before then.
      await pauseClock(page);
      await page.locator('#offer-detail .status-button[data-status="applied"]').click();
      await page.locator('.toast', { hasText: 'Le moteur ne répond pas' }).first().waitFor();
      assert.equal(await page.locator('#engine-gone').count(), 0, 'one failure alone is not the engine gone');
      await page.clock.resume();
      await page.locator('#notes').fill('Rappeler lundi');
      const bannerEl = page.locator('#engine-gone');
      await bannerEl.waitFor();
      assert.match(await bannerEl.textContent(), /^Le moteur de Veltora s'est arrêté\./);
      assert.match(await bannerEl.textContent(), c.says, c.desktop ? 'desktop' : 'tab');
      assert.equal(await bannerEl.getAttribute('role'), 'alert');
      // It lasts: more failures later do not take it away.
      await page.clock.runFor(10000);
      assert.equal(await bannerEl.isVisible(), true, 'still there');

      await engine.start();
      front.target = engine.url;
      await bannerEl.waitFor({ state: 'detached' });
      await until(async () => (await (await fetch(engine.url + '/api/offers/1')).json()).notes === 'Rappeler lundi',
        'the notes typed meanwhile sent to the engine back');
      assert.equal(await page.locator('#notes').inputValue(), 'Rappeler lundi');
    }
  });
