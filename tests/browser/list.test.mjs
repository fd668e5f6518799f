// The offer list on a long seeded store, in a real Chromium against a real engine: where a
// new search starts, Back on a phone, an offer opened from a link before the list has come,
// what fits at the desktop window's minimum size beside a refresh's result, and the list's
// first items drawn from the beginning of its answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSession, pauseClock } from './harness.mjs';
import { SERVER_EXE, CONFIG as ENGINE_CONFIG } from './real_engine.mjs';
import { manyOffersSql } from './fixture.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';

// The automatic refresh far off: these stores hold no fetch of their own.
const CONFIG = ENGINE_CONFIG.replace('auto_refresh_hours = 4', 'auto_refresh_hours = 200');

const session = browserSession(skip);

async function listed(engine) {
  return (await (await fetch(engine.url + '/api/offers')).json()).offers;
}

// The list's scroll offset, and the first item whose top is in view.
function listView(page) {
  return page.evaluate(() => {
    const list = document.getElementById('offer-list');
    const box = list.getBoundingClientRect();
    const first = Array.from(list.querySelectorAll('li.offer')).find((li) => li.getBoundingClientRect().bottom > box.top + 1);
    return { top: list.scrollTop, first: first ? Number(first.dataset.id) : null };
  });
}

test('a new search or filter shows its results from the top, whatever the scroll before', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(300) });
  const offers = await listed(engine);
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  const list = page.locator('#offer-list');
  await list.locator('li.offer').first().waitFor();
  const scrollDown = async () => {
    for (let i = 0; i < 4; i++) {
      await list.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await page.waitForTimeout(50);
    }
    assert.ok((await listView(page)).top > 1000, 'scrolled far down');
  };
  // The descriptions are searched as before, accents and case aside: "équipes" is in the
  // seeded descriptions only.
  const expect = (fn) => offers.filter(fn).map((o) => o.id);
  const cases = [
    { what: 'a typed word', act: () => page.locator('#filter-text').fill('dev'),
      ids: expect((o) => o.search.includes('dev')) },
    { what: 'a word of the descriptions', act: () => page.locator('#filter-text').fill('ÉQUIPES'),
      ids: expect((o) => o.search.includes('equipes')) },
    { what: 'a status', act: () => page.locator('#filter-status').selectOption('applications'),
      ids: expect((o) => ['applied', 'interview', 'offer', 'rejected'].includes(o.status) && o.search.includes('equipes')) },
    { what: 'a sort', act: () => page.locator('#sort').selectOption('date'), ids: null },
  ];
  for (const c of cases) {
    await scrollDown();
    await c.act();
    await page.waitForFunction(() => document.getElementById('offer-list').scrollTop === 0);
    const view = await listView(page);
    const first = await list.locator('li.offer').first().getAttribute('data-id');
    assert.equal(view.first, Number(first), `${c.what}: the first result is the first in view`);
    if (c.ids) assert.equal(view.first, c.ids[0], c.what);
  }
  assert.ok(cases[0].ids.length > 20 && cases[0].ids.length < offers.length, 'the search narrows the list');
  assert.ok(cases[1].ids.length > 200 && !offers.some((o) => /équipes/i.test(o.title)), 'found in the descriptions');
});

test('on a phone, opening an offer is a step back in the history: Back closes it', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(40) });
  const page = await session.open(engine, '#/profil', { width: 390, height: 844 });
  await page.locator('#profile-box-stats .total').first().waitFor();
  await page.evaluate(() => { location.hash = '#/offres'; });
  const list = page.locator('#offer-list');
  const detail = page.locator('#offer-detail');
  await list.locator('li.offer').first().waitFor();
  for (const n of [2, 5]) {
    const item = list.locator('li.offer').nth(n);
    const id = await item.getAttribute('data-id');
    await item.click();
    await detail.locator('.description-text').waitFor();
    assert.equal(await list.isVisible(), false, 'the detail takes the screen');
    assert.ok(page.url().endsWith('#/offres/' + id));
    await page.goBack();
    await list.waitFor({ state: 'visible' });
    assert.equal(await detail.isVisible(), false);
    assert.match(page.url(), /#\/offres(\/\d+)?$/, 'still on the offers screen');
    assert.equal(await list.locator('li.offer.selected').getAttribute('data-id'), id, 'the offer stays chosen');
  }
  // The detail's own way back does the same, and Back after it leaves the screen.
  await list.locator('li.offer').nth(1).click();
  await detail.locator('.description-text').waitFor();
  await detail.locator('#detail-back').click();
  await list.waitFor({ state: 'visible' });
  await page.goBack();
  await page.locator('#profile-box-stats .total').first().waitFor();
  assert.match(page.url(), /#\/profil$/);
});

test('an offer opened from a link shows whole before the list has come', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(300) });
  const offers = await listed(engine);
  const far = offers.filter((o) => o.score != null).at(-5);
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  await page.locator('#offer-list li.offer').first().waitFor();
  // The list held until the offer is seen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/offers', async (route) => { await held; await route.continue(); });
  await page.goto(engine.url + '/#/offres/' + far.id);
  await page.reload();
  const detail = page.locator('#offer-detail');
  await detail.locator('.description-text').waitFor();
  assert.equal(await detail.locator('.detail-title').textContent(), far.title);
  assert.match(await detail.locator('.description-text').textContent(), /Missions :/);
  assert.ok((await detail.locator('.reasons li').count()) > 0, 'the scoring reasons come with it');
  assert.equal(await page.locator('#offer-list li.offer').count(), 0, 'the list has not come yet');
  release();
  const item = page.locator('#offer-' + far.id);
  await item.waitFor();
  assert.equal(await item.getAttribute('aria-selected'), 'true');
  assert.match(await detail.locator('.description-text').textContent(), /Missions :/, 'the detail stays whole');
  // Edited once the list is there, the detail keeps what the list leaves out.
  await detail.locator('.status-button[data-status="applied"]').click();
  await item.locator('.tag.status').waitFor();
  assert.match(await detail.locator('.description-text').textContent(), /Missions :/);
  assert.ok((await detail.locator('.reasons li').count()) > 0);
  await page.unroute('**/api/offers');
});

test('at 1000×640 after a refresh, five offers stay in view beside the result and no control is cut', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(300) });
  engine.adzuna.serve(['Développeur Go', 'Ingénieure Elixir', 'Data engineer'].map((title, i) => ({
    id: 'az-new-' + i, redirect_url: 'https://jobs.example.test/new-' + i, title,
    company: { display_name: 'Firme ' + i }, location: { display_name: 'Lyon' },
    description: title + ' au quotidien.', created: new Date().toISOString().slice(0, 19) + 'Z',
  })));
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  await page.locator('#offer-list li.offer').first().waitFor();
  await page.locator('#refresh').click();
  const panel = page.locator('#refresh-result');
  await panel.waitFor({ state: 'visible' });
  // A refresh whose model is unreachable: its problems are listed in the panel.
  await panel.locator('.refresh-problems > li').first().waitFor();
  await page.locator('#offer-list li.offer').nth(8).waitFor();

  // What the status and sort controls show is all there, at both desktop sizes.
  const cut = () => page.evaluate(() => {
    const out = [];
    const width = (el, text) => {
      const c = document.createElement('canvas').getContext('2d');
      const s = getComputedStyle(el);
      c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      return c.measureText(text).width;
    };
    for (const sel of document.querySelectorAll('#filter-status, #filter-source, #sort')) {
      const s = getComputedStyle(sel);
      // Room for the text: the box less its padding, borders and the arrow.
      const room = sel.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
      const text = sel.options[sel.selectedIndex].textContent;
      if (width(sel, text) > room + 0.5) out.push(`${sel.id} « ${text} » ${Math.round(width(sel, text))} > ${Math.round(room)}`);
    }
    const sort = document.querySelector('.list-head .sort');
    const label = sort.querySelector('span').getBoundingClientRect();
    const select = sort.querySelector('select').getBoundingClientRect();
    if (label.height > 20 || label.bottom < select.top || label.top > select.bottom) out.push('Tri wraps');
    return out;
  });
  for (const status of ['applications', '', 'interview']) {
    await page.locator('#filter-status').selectOption(status);
    assert.deepEqual(await cut(), [], `1000 px, status « ${status} »`);
  }
  await page.locator('#filter-status').selectOption('applications');
  const visible = await page.evaluate(() => {
    const box = document.getElementById('offer-list').getBoundingClientRect();
    return Array.from(document.querySelectorAll('#offer-list li.offer'))
      .filter((li) => { const r = li.getBoundingClientRect(); return r.top >= box.top - 1 && r.bottom <= box.bottom + 1; }).length;
  });
  assert.ok(await panel.isVisible(), 'the result is still open');
  assert.ok(visible >= 5, `${visible} offers in view beside the result`);
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(await cut(), [], '1440 px');
});

test('the list\'s first items show from the beginning of its answer, and the whole list follows them', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(300) });
  const answer = await (await fetch(engine.url + '/api/offers')).json();
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  await page.locator('#offer-list li.offer').first().waitFor();
  // At the first item drawn: the items shown and how much of the list the page holds.
  await page.addInitScript(() => {
    new MutationObserver((changes, observer) => {
      const items = document.querySelectorAll('#offer-list li.offer');
      if (!items.length) return;
      observer.disconnect();
      window.__first = { ids: Array.from(items, (li) => Number(li.dataset.id)), held: window.Veltora.state.offers.length };
    }).observe(document, { childList: true, subtree: true });
  });
  const tricky = answer.offers.map((o, i) => (i < 3
    ? { ...o, title: ['Lead "},{"id":1}]', 'Chemin C:\\\\tmp\\\\"x"', 'Accolades {[}] et \\u00e9'][i] } : o));
  const cases = [
    { what: 'the engine\'s own answer', offers: answer.offers, body: null, early: true },
    { what: 'titles holding braces, quotes and backslashes', offers: tricky,
      body: JSON.stringify({ offers: tricky, meta: answer.meta }), early: true },
    { what: 'fewer offers than a screenful', offers: answer.offers.slice(0, 5),
      body: JSON.stringify({ offers: answer.offers.slice(0, 5), meta: answer.meta }), early: true },
    // Another shape: nothing is shown before the whole answer, which is read as before.
    { what: 'the header data first', offers: answer.offers,
      body: JSON.stringify({ meta: answer.meta, offers: answer.offers }), early: false },
  ];
  for (const c of cases) {
    await page.unroute('**/api/offers');
    if (c.body) {
      await page.route('**/api/offers', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: c.body }));
    }
    await page.reload();
    await page.waitForFunction((n) => window.Veltora.state.offers.length === n, c.offers.length);
    const first = await page.evaluate(() => window.__first);
    const shown = Math.min(30, c.offers.length);
    assert.deepEqual(first.ids, c.offers.slice(0, shown).map((o) => o.id), c.what + ': the first items, in order');
    assert.equal(first.held, c.early ? 0 : c.offers.length, c.what + ': drawn before the whole list');
    const held = await page.evaluate(() => window.Veltora.state.offers.map((o) => [o.id, o.title, o.status]));
    assert.deepEqual(held, c.offers.map((o) => [o.id, o.title, o.status]), c.what + ': the whole list');
    assert.deepEqual(await page.locator('#offer-list li.offer .offer-title').evaluateAll((els) => els.slice(0, 3).map((e) => e.textContent)),
      c.offers.slice(0, 3).map((o) => o.title), c.what + ': the titles as they are');
    assert.equal(await page.locator('#offer-count').textContent(), `${c.offers.length} offres`, c.what);
  }
  await page.unroute('**/api/offers');
});

test('a link to an offer the list does not hold shows it, with why it is not listed', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: `INSERT INTO offers (id, source, source_id, title, company,
    location, url, fetched_at, status, score, verdict, scored_at) VALUES (900, 'adzuna', 'az-900', 'Intégrateur web ancien',
    'Vieille Maison', 'Lyon', 'https://jobs.example.test/900', datetime('now', '-40 days'), 'new', 70, 'postuler',
    datetime('now', '-40 days'));\n` });
  const cases = [
    { id: 900, title: 'Intégrateur web ancien', why: /plus de 30 jours/ },
    { id: 8, title: 'Offre écartée hier', why: /tu l'as écartée le .*qu'un jour/ },
  ];
  const ids = (await listed(engine)).map((o) => o.id);
  for (const c of cases) assert.ok(!ids.includes(c.id), `${c.id} is not listed`);
  const check = async (page, c, how) => {
    const detail = page.locator('#offer-detail');
    await detail.locator('#outside-note').waitFor();
    assert.equal(await detail.locator('.detail-title').textContent(), c.title, how);
    assert.match(await detail.locator('#outside-note').textContent(), c.why, how);
    assert.match(await detail.locator('#outside-note').textContent(), /^Cette offre n'est pas dans la liste actuelle : /);
    assert.equal(await page.locator('#selected-hidden').isVisible(), false, `${how}: not said hidden by the filters`);
    assert.equal(await page.evaluate(() => location.hash), '#/offres/' + c.id, how);
  };
  // Reached from another offer of the page by its address.
  const first = await session.open(engine, '#/offres/1');
  await first.locator('#offer-detail .detail-title').getByText('Développeuse C++ confirmée').waitFor();
  for (const c of cases) {
    await first.evaluate((id) => { location.hash = '#/offres/' + id; }, c.id);
    await first.locator('#offer-detail .detail-title').getByText(c.title).waitFor();
    await check(first, c, `${c.id} from the page`);
  }
  await first.evaluate(() => { location.hash = '#/offres/1'; });
  await first.locator('#offer-detail .detail-title').getByText('Développeuse C++ confirmée').waitFor();
  assert.equal(await first.locator('#outside-note').count(), 0, 'a listed offer has no such line');
  for (const c of cases) {
    // Opened from its address, then kept once the list has come.
    const page = await session.open(engine, '#/offres/' + c.id);
    await page.locator('#offer-list li.offer').first().waitFor();
    await page.waitForFunction(() => /offres?$/.test(document.getElementById('offer-count').textContent));
    await check(page, c, `${c.id} from the address`);
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#offer-detail .placeholder').count(), 0, `${c.id} stays shown`);
    // Its status can be changed from there (set aside again, the offer is listed for a day).
    await page.locator('#offer-detail .status-button[data-status="interview"]').click();
    await page.locator('.toast', { hasText: 'Statut : Entretien' }).waitFor();
    assert.equal((await (await fetch(engine.url + '/api/offers/' + c.id)).json()).status, 'interview');
    const [back, word] = c.id === 8 ? ['dismissed', 'Écartée'] : ['new', 'À trier'];
    await page.locator('#offer-detail .status-button[data-status="' + back + '"]').click();
    await page.locator('.toast', { hasText: 'Statut : ' + word }).waitFor();
  }
});

test('one arrow from a search that hides the open offer opens the first result; the refresh button keeps the focus', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG });
  const page = await session.open(engine, '#/offres/1');
  await page.locator('#offer-detail .detail-title').getByText('Développeuse C++ confirmée').waitFor();
  await page.locator('#offer-list li.offer').first().waitFor();
  const search = page.locator('#filter-text');
  await search.fill('rust');
  await page.locator('#selected-hidden').waitFor();
  await search.press('ArrowDown');
  await page.locator('#offer-detail .detail-title').getByText('Développeur Rust').waitFor();
  assert.equal(await page.locator('#offer-list li.offer[aria-selected="true"]').getAttribute('data-id'), '6');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'offer-list');
  assert.equal(await page.evaluate(() => location.hash), '#/offres/6');

  await page.locator('#refresh').focus();
  await page.keyboard.press('Enter');
  await page.locator('#refresh-result:not([hidden])').waitFor();
  await page.waitForFunction(() => !document.getElementById('refresh').disabled);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'refresh');
});

test('End on a long list draws the last offers without all before them; scrolling back up brings them in order', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(400) });
  const ids = (await listed(engine)).map((o) => o.id);
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  const list = page.locator('#offer-list');
  await list.locator('li.offer').first().click();
  await page.keyboard.press('End');
  const last = ids[ids.length - 1];
  await list.locator(`li.offer[data-id="${last}"][aria-selected="true"]`).waitFor();
  await page.locator('#offer-detail .detail-title').waitFor();
  assert.equal(await page.evaluate(() => location.hash), '#/offres/' + last);
  const drawn = () => list.locator('li.offer').evaluateAll((lis) => lis.map((li) => Number(li.dataset.id)));
  assert.ok((await drawn()).length < 100, `End drew ${(await drawn()).length} items`);
  assert.equal((await listView(page)).top > 0, true, 'scrolled to the end');
  // Up to the top, a screen at a time: what comes in is what lies before, in the list's order.
  for (let i = 0; i < 200 && (await drawn())[0] !== ids[0]; i++) {
    await list.evaluate((el) => { el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight); });
    await page.waitForTimeout(30);
  }
  const all = await drawn();
  assert.deepEqual(all, ids.slice(ids.length - all.length), 'the drawn items are the list\'s, in order');
  assert.equal(all[0], ids[0], 'the top is reached');
  await list.locator(`li.offer[data-id="${last}"][aria-selected="true"]`).waitFor();
  // Home goes back to the first, drawn where it is.
  await list.focus();
  await page.keyboard.press('Home');
  await list.locator(`li.offer[data-id="${ids[0]}"][aria-selected="true"]`).waitFor();
  assert.equal((await listView(page)).first, ids[0]);
});

test('a list whose answer was cut short at start is asked for again within seconds, not at the next poll a minute later', { skip }, async () => {
  const engine = await session.engine({ config: CONFIG, sql: manyOffersSql(300) });
  const whole = await (await fetch(engine.url + '/api/offers')).text();
  const count = JSON.parse(whole).offers.length;
  const page = await session.open(engine, '', { width: 1000, height: 640 });
  await page.locator('#offer-list li.offer').first().waitFor();
  // What a page that could not read its answer for a while gets of it: its first half, then
  // the end of the connection (the engine stops writing to a reader that long stalled).
  let asked = 0;
  await page.route('**/api/offers', (route) => (++asked === 1
    ? route.fulfill({ status: 200, contentType: 'application/json', body: whole.slice(0, whole.length >> 1) })
    : route.continue()));
  await page.reload();
  await page.waitForFunction(() => {
    const list = document.getElementById('offer-list');
    return list && list.dataset.empty === 'Réponse illisible du moteur.' && !list.querySelector('li.offer');
  });
  // The page's time stopped, then moved on by a few seconds only: the header's poll, a
  // minute apart, cannot be what brings the list.
  await pauseClock(page);
  await page.clock.runFor(3000);
  await page.locator('#offer-list li.offer').first().waitFor();
  assert.equal(await page.evaluate(() => window.Veltora.state.offers.length), count);
  assert.equal(await page.locator('#offer-count').textContent(), `${count} offres`);
  assert.equal(asked, 2, 'asked once more');
  await page.unroute('**/api/offers');
});
