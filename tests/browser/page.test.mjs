// The engine's page in a real Chromium: list, detail, edits, filters, refresh, hostile text.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { launchBrowser, openPage, pauseClock, until } from './harness.mjs';
import { startEngine } from './engine.mjs';
import {
  OFFERS, LISTED_ORDER, HOSTILE_TITLE, HOSTILE_COMPANY, HOSTILE_DESCRIPTION, HOSTILE_REASON,
} from './fixture.mjs';

let browser;
let engine;
let tab;
let page;

const title = (id) => OFFERS.find((o) => o.id === id).title;
const item = (id) => page.locator(`#offer-list li.offer[data-id="${id}"]`);
const listedTitles = () => page.locator('#offer-list li.offer .offer-title').allTextContents();
const pressed = () => page.locator('#offer-detail .status-button[aria-pressed="true"]');

async function waitForList() {
  await page.locator('#offer-list li.offer').first().waitFor();
}

// One browser for the file; a fresh engine on a freshly seeded store for every test.
before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  engine = await startEngine();
  tab = await openPage(browser, engine.url + '/');
  page = tab.page;
  await waitForList();
});

afterEach(async () => {
  const errors = tab.errors.slice();
  await tab.close();
  await engine.stop();
  assert.deepEqual(errors, [], 'the page raised script errors');
});

test('the list shows the canonical offers best first, with score, verdict, company, place, sources and age', async () => {
  assert.deepEqual(await listedTitles(), LISTED_ORDER.map(title));
  assert.equal(await page.locator('#offer-count').textContent(), `${LISTED_ORDER.length} offres`);

  const best = item(1);
  assert.equal(await best.locator('.score').textContent(), '88');
  assert.equal(await best.locator('.verdict').textContent(), 'Conseillée');
  assert.equal(await best.locator('.offer-sub').textContent(), 'Acme Robotique · Lyon (69)');
  assert.equal(await best.locator('.sources').textContent(), 'Adzuna, LinkedIn');
  assert.equal(await best.locator('.age').textContent(), 'il y a 2 j', 'from the publication date');

  assert.equal(await item(3).locator('.verdict').textContent(), 'Candidature spontanée');
  assert.equal(await item(3).locator('.sources').textContent(), 'France Travail');
  assert.equal(await item(5).locator('.verdict').textContent(), 'À écarter');
  assert.equal(await item(6).locator('.score').textContent(), '…', 'an unscored new offer is being scored');
  assert.equal(await item(6).locator('.age').textContent(), 'il y a 1 h');
  assert.equal(await item(7).locator('.status').textContent(), 'Postulée');
  assert.equal(await item(7).locator('.sources').textContent(), 'Ajout manuel');

  // One short line in the header, the whole sentences in its tooltip.
  const header = page.locator('#meta');
  assert.match(await header.textContent(), /^Collecte il y a 2 h · Prochaine (à|demain à) \d\d:\d\d · IA 1,23 \$$/);
  const tooltip = await header.getAttribute('title');
  assert.match(tooltip, /^Dernière collecte le \d{1,2} \S+ à \d\d:\d\d$/m);
  assert.match(tooltip, /^Prochaine mise à jour automatique (à|demain à) \d\d:\d\d$/m);
  assert.match(tooltip, /^Coût IA total 1,23 \$$/m);
});

test('the detail shows the best description, reasons and concerns, and opens the link through the engine', async () => {
  await item(1).click();
  const detail = page.locator('#offer-detail');
  assert.equal(await detail.locator('.detail-title').textContent(), title(1));
  assert.equal(await detail.locator('.description-text').textContent(), OFFERS[1].description,
    'the longest description among the duplicates');
  assert.deepEqual(await detail.locator('.reasons li').allTextContents(), OFFERS[0].details.reasons);
  assert.deepEqual(await detail.locator('.concerns li').allTextContents(), OFFERS[0].details.concerns);
  assert.match(await detail.locator('.facts').textContent(), /Niveau\s*Confirmé/);
  assert.equal(await pressed().textContent(), 'À trier');
  assert.equal(new URL(page.url()).hash, '#/offres/1');

  await detail.locator('#open-offer').click();
  await until(async () => (await engine.openedLinks()).length === 1, 'the opened link');
  assert.deepEqual(await engine.openedLinks(), [OFFERS[0].url]);

  // An offer added by hand without a link has nothing to open.
  await item(7).click();
  await detail.locator('.detail-title', { hasText: title(7) }).waitFor();
  assert.equal(await detail.locator('#open-offer').count(), 0);
  assert.equal(await page.locator('#notes').inputValue(), 'Relancer en mars');
});

test('a status edit persists across a reload; a refused edit falls back and says why', async () => {
  await item(3).click();
  await page.locator('#offer-detail .status-button[data-status="applied"]').click();
  await page.locator('.toast', { hasText: 'Statut : Postulée' }).waitFor();
  assert.equal(await item(3).locator('.status').textContent(), 'Postulée');

  await page.reload();
  await waitForList();
  assert.equal(new URL(page.url()).hash, '#/offres/3');
  await page.locator('#offer-detail .detail-title', { hasText: title(3) }).waitFor();
  assert.equal(await pressed().textContent(), 'Postulée');
  assert.match(await page.locator('#offer-detail .facts').textContent(), /Candidature/);
  assert.equal(await item(3).locator('.status').textContent(), 'Postulée');

  await page.route('**/api/offers/3', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'base verrouillée' }),
  }));
  await page.locator('#offer-detail .status-button[data-status="interview"]').click();
  await page.locator('.toast-error', { hasText: 'base verrouillée' }).waitFor();
  assert.equal(await pressed().textContent(), 'Postulée');
  assert.equal(await item(3).locator('.status').textContent(), 'Postulée');
});

test('after an edit the page shows the offer as the engine answers it, not dates of its own', async () => {
  // The engine's answer is altered on its way: the page must show that one.
  let answered = null;
  await page.route('**/api/offers/3', async (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    const response = await route.fetch();
    answered = await response.json();
    const offer = { ...answered.offer, applied_at: '2025-03-14 09:00:00', score: 91 };
    await route.fulfill({ response, json: { ...answered, offer } });
  });
  await item(3).click();
  await page.locator('#offer-detail .status-button[data-status="applied"]').click();
  await page.locator('#offer-detail .facts', { hasText: /Candidature\s*14 mars 2025/ }).waitFor();
  await page.unroute('**/api/offers/3');

  // What the engine stored came back whole: the list's item, with the dates it stamped.
  assert.equal(answered.ok, true);
  assert.equal(answered.offer.id, 3);
  assert.equal(answered.offer.status, 'applied');
  assert.match(answered.offer.status_updated_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(answered.offer.applied_at, answered.offer.status_updated_at);
  assert.equal(answered.offer.scoring, false);
  assert.deepEqual(answered.offer.sources, ['france_travail']);
  // The list's item follows the answer too.
  await until(async () => (await item(3).locator('.score').textContent()) === '91', 'the answered score');
});

test('notes are saved as they are typed, one request at a time, the last text winning', async () => {
  await item(1).click();
  const notes = page.locator('#notes');
  await notes.fill('');

  // The first save is held back while more is typed: the text typed later must not be
  // overwritten by the one in flight, and requests never overlap.
  let inFlight = 0;
  let overlap = false;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let first = true;
  await page.route('**/api/offers/1', async (route) => {
    inFlight += 1;
    if (inFlight > 1) overlap = true;
    if (first) { first = false; await held; }
    const response = await route.fetch();
    inFlight -= 1;
    await route.fulfill({ response });
  });
  await notes.pressSequentially('Appeler Julie');
  await until(() => !first, 'the first save');
  await notes.pressSequentially(' lundi');
  await page.clock.fastForward(2000);  // past the typing pause: a second save would go out now
  release();
  await page.locator('#notes-state', { hasText: 'Enregistré' }).waitFor();
  assert.equal(overlap, false, 'two saves overlapped');
  await page.unroute('**/api/offers/1');

  // Moving to another offer sends what was typed at once, without waiting for a pause
  // (the page's clock stands still, so no typing pause can end meanwhile).
  await pauseClock(page);
  await notes.pressSequentially(' à 10 h');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/offers/1') && r.request().method() === 'POST');
  await item(3).click();
  assert.deepEqual(JSON.parse((await saved).request().postData()), { notes: 'Appeler Julie lundi à 10 h' });
  await page.clock.resume();

  await page.reload();
  await waitForList();
  await item(1).click();
  await page.locator('#offer-detail .detail-title', { hasText: title(1) }).waitFor();
  assert.equal(await notes.inputValue(), 'Appeler Julie lundi à 10 h');
});

test('filters by status, minimum score and text, accents and case aside', async () => {
  const status = page.locator('#filter-status');
  const min = page.locator('#filter-score');
  const text = page.locator('#filter-text');
  const cases = [
    { status: 'applications', min: '', text: '', ids: [7] },
    { status: 'new', min: '', text: '', ids: [1, 3, 4, 5, 6] },
    { status: '', min: '70', text: '', ids: [1, 7, 3] },
    { status: '', min: '', text: 'lyon', ids: [1, 7] },
    { status: '', min: '', text: 'THALES', ids: [3] },
    { status: '', min: '', text: 'robots industriels', ids: [1] },
    { status: 'new', min: '60', text: 'développ', ids: [1] },
    { status: '', min: '', text: 'aucune offre ici', ids: [] },
  ];
  for (const c of cases) {
    await status.selectOption(c.status);
    await min.fill(c.min);
    await text.fill(c.text);
    assert.deepEqual(await listedTitles(), c.ids.map(title), JSON.stringify(c));
  }
  assert.equal(await page.locator('#offer-count').textContent(), `0 sur ${LISTED_ORDER.length} offres`);
  assert.equal(await page.locator('#offer-list').getAttribute('data-empty'),
    'Aucune offre ne correspond à ces filtres.');

  // The filters are kept for the next visit.
  await status.selectOption('new');
  await text.fill('lyon');
  await page.reload();
  await waitForList();
  assert.deepEqual(await listedTitles(), [title(1)]);
  await status.selectOption('');
  await text.fill('');
});

// The page folds what is typed as the engine folds the words it sends ("search"): the same
// cases as the engine's own test (tests/support/folding_cases.json).
test('a typed search is folded as the engine folds its texts', async () => {
  const cases = JSON.parse(await readFile(new URL('../support/folding_cases.json', import.meta.url), 'utf8'));
  assert.ok(cases.length >= 10);
  const folded = await page.evaluate((texts) => texts.map((t) => window.Veltora.fold(t)), cases.map((c) => c.text));
  cases.forEach((c, i) => assert.equal(folded[i], c.folded, c.why));
  // Full-width letters typed find what the engine folded.
  await page.locator('#filter-text').fill('ＴＨＡＬＥＳ');
  assert.deepEqual(await listedTitles(), [title(3)]);
  await page.locator('#filter-text').fill('');
});

test('refresh shows its result and the new offers; a refresh already running is reported', async () => {
  const expected = await engine.prepareRefresh();
  const button = page.locator('#refresh');
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/refresh'));
  await button.click();
  const refreshed = await (await answer).json();
  assert.equal(refreshed.inserted, 1);
  assert.ok(refreshed.errors.length >= 1, 'the stubbed services leave at least one error line');

  const result = page.locator('#refresh-result');
  await result.waitFor({ state: 'visible' });
  assert.match(await result.locator('.refresh-summary').textContent(), /^1 offre ajoutée/);
  assert.deepEqual(await result.locator('.refresh-errors li').allTextContents(), refreshed.errors);
  await item(expected.newId).waitFor();
  assert.equal(await item(expected.newId).locator('.offer-title').textContent(), expected.newTitle);
  assert.equal(await page.locator('#offer-count').textContent(), `${LISTED_ORDER.length + 1} offres`);
  assert.equal(await button.textContent(), 'Mettre à jour');
  assert.equal(await button.isEnabled(), true);

  await page.route('**/api/refresh', (route) => route.fulfill({
    status: 409, contentType: 'application/json', body: JSON.stringify({ error: 'mise à jour déjà en cours' }),
  }));
  await button.click();
  await page.locator('.toast-error', { hasText: 'mise à jour déjà en cours' }).waitFor();
  assert.equal(await button.isEnabled(), true);
});

test('a request that finds the store busy goes once more, and only once', async () => {
  await item(3).click();
  const BUSY = { status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'base occupée, réessaie' }) };
  const cases = [
    { busy: 1, status: 'applied', shown: 'Postulée', toast: '.toast-ok', text: 'Statut : Postulée', requests: 2 },
    { busy: 2, status: 'interview', shown: 'Postulée', toast: '.toast-error', text: 'base occupée, réessaie', requests: 2 },
  ];
  for (const c of cases) {
    let requests = 0;
    await page.route('**/api/offers/3', async (route) => {
      requests += 1;
      if (requests <= c.busy) await route.fulfill(BUSY);
      else await route.continue();
    });
    await page.locator(`#offer-detail .status-button[data-status="${c.status}"]`).click();
    await page.locator(c.toast, { hasText: c.text }).waitFor();
    assert.equal(requests, c.requests, JSON.stringify(c));
    assert.equal(await pressed().textContent(), c.shown);
    await page.unroute('**/api/offers/3');
  }
  const stored = await (await fetch(engine.url + '/api/offers')).json();
  assert.equal(stored.offers.find((o) => o.id === 3).status, 'applied');
});

test('a list that cannot be read says why, and the next poll of the page state loads it', async () => {
  await page.route('**/api/offers', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'base illisible' }),
  }));
  await page.reload();
  await page.locator('.toast-error', { hasText: 'base illisible' }).waitFor();
  assert.equal(await page.locator('#offer-list').getAttribute('data-empty'), 'base illisible');
  assert.equal(await page.locator('#offer-list li.offer').count(), 0);

  await page.unroute('**/api/offers');
  await page.clock.fastForward(61000);
  await waitForList();
  assert.deepEqual(await listedTitles(), LISTED_ORDER.map(title));
});

test('outside text shows as text, never as markup', async () => {
  await item(4).click();
  const detail = page.locator('#offer-detail');
  await detail.locator('.detail-title', { hasText: 'Chef de projet' }).waitFor();
  assert.equal(await item(4).locator('.offer-title').textContent(), HOSTILE_TITLE);
  assert.equal(await detail.locator('.detail-title').textContent(), HOSTILE_TITLE);
  assert.equal(await detail.locator('.detail-sub').textContent(), `${HOSTILE_COMPANY} · Paris`);
  assert.equal(await detail.locator('.description-text').textContent(), HOSTILE_DESCRIPTION);
  assert.deepEqual(await detail.locator('.reasons li').allTextContents(), [HOSTILE_REASON]);
  const injected = await page.evaluate(() => ({
    elements: document.querySelectorAll('#screens img, #screens script, #screens b, #screens i').length,
    pwned: window.__pwned,
  }));
  assert.deepEqual(injected, { elements: 0, pwned: undefined });

  // An error text from the engine is text as well.
  await page.route('**/api/offers/4', (route) => route.fulfill({
    status: 500, contentType: 'application/json',
    body: JSON.stringify({ error: '<img src=z onerror="window.__pwned=4">échec' }),
  }));
  await detail.locator('.status-button[data-status="offer"]').click();
  const toast = page.locator('.toast-error');
  await toast.waitFor();
  assert.equal(await toast.textContent(), '<img src=z onerror="window.__pwned=4">échec');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toasts img').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('later screens plug in: a gate holds the page on its screen, an offer block keeps what is typed in it', async () => {
  await page.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const V = window.Veltora;
      window.sectionUpdates = [];
      V.screen({ id: 'accueil', label: 'Accueil', nav: false,
        mount(root) { root.appendChild(V.h('p', { id: 'welcome' }, 'Bienvenue')); } });
      V.gate({ id: 'wizard', needed: (meta) => window.holdPage === true, screen: 'accueil' });
      V.offerSection({ id: 'letter', render(offer, box) {
        box.appendChild(V.h('input', { id: 'letter-draft' }));
      }, update(offer) { window.sectionUpdates.push(offer.status); } });
    });
  });
  await page.reload();
  await waitForList();
  await item(3).click();
  const draft = page.locator('#offer-detail #letter-draft');
  await draft.fill('Madame, Monsieur');
  await page.locator('#offer-detail .status-button[data-status="interview"]').click();
  await page.locator('#offer-detail .status-button[data-status="interview"][aria-pressed="true"]').waitFor();
  await until(() => page.evaluate(() => window.sectionUpdates.includes('interview')), 'the section update');
  assert.equal(await draft.inputValue(), 'Madame, Monsieur');

  // The gate's screen cannot be reached from the address while the gate is not needed, nor
  // does a broken address stop the page...
  for (const hash of ['#/accueil', '#/%E0%A4%A', '#/nulle-part/3']) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.locator('section[data-screen="offres"]').waitFor();
    assert.equal(await page.locator('#welcome').isVisible(), false, hash);
  }
  // ...and holds the page once it is, tabs and refresh button hidden.
  await page.evaluate(() => { window.holdPage = true; return window.Veltora.reloadMeta(); });
  await page.locator('#welcome').waitFor();
  assert.equal(await page.locator('section[data-screen="offres"]').isVisible(), false);
  assert.equal(await page.locator('#refresh').isVisible(), false);
  await page.evaluate(() => { window.holdPage = false; return window.Veltora.reloadMeta(); });
  await page.locator('section[data-screen="offres"]').waitFor();
  assert.equal(await page.locator('#refresh').isVisible(), true);
});

// The shell's own script (shell/update.cpp), which the shell runs again and again after an
// install: the page shows its notice once.
const NOTICE_SCRIPT_EXE = process.env.VELTORA_NOTICE_SCRIPT_EXE;
test('the desktop update notice shows once through the global toast',
  { skip: NOTICE_SCRIPT_EXE ? false : 'needs the shell (VELTORA_NOTICE_SCRIPT_EXE)' }, async () => {
  const { execFileSync } = await import('node:child_process');
  const script = execFileSync(NOTICE_SCRIPT_EXE, ['1.0.6'], { encoding: 'utf8' });
  const message = 'Mise à jour 1.0.6 installée · active au prochain lancement';
  await page.evaluate(script);
  await page.evaluate(script);
  assert.deepEqual(await page.locator('.toast').allTextContents(), [message]);
});

test('the mailbox notice shows when the mailbox must be connected again', async () => {
  assert.equal(await page.locator('[data-banner="mail"]').count(), 0);
  await page.route('**/api/meta', async (route) => {
    const response = await route.fetch();
    const meta = await response.json();
    await route.fulfill({ response, json: { ...meta, gmail_disconnected: true, mail_name: 'Outlook' } });
  });
  await page.evaluate(() => window.Veltora.reloadMeta());
  assert.match(await page.locator('[data-banner="mail"]').textContent(), /^Ta boîte mail Outlook est déconnectée/);
  // One never connected is not said to be disconnected.
  await page.unroute('**/api/meta');
  await page.route('**/api/meta', async (route) => {
    const response = await route.fetch();
    const meta = await response.json();
    await route.fulfill({ response, json: { ...meta, gmail_disconnected: true, mail_never_connected: true, mail_name: 'Gmail' } });
  });
  await page.evaluate(() => window.Veltora.reloadMeta());
  const text = await page.locator('[data-banner="mail"]').textContent();
  assert.match(text, /^Ta boîte mail Gmail n'a jamais été connectée/);
  assert.doesNotMatch(text, /déconnectée/);
});

test('a page of another origin cannot frame the interface, which works under its own policy', async () => {
  // The engine's page runs under its policy (scripts and styles from the engine only): the
  // list above loaded with no script error, and no style or script was refused.
  assert.ok(await item(1).isVisible());
  const { headers } = await fetch(engine.url + '/');
  assert.match(headers.get('content-security-policy'), /frame-ancestors 'none'/);
  assert.equal(headers.get('x-frame-options'), 'DENY');

  // A page elsewhere frames the profile screen under a bait.
  const bait = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><p>Clique deux fois ici</p>'
      + `<iframe id="trap" style="opacity:0.01" src="${engine.url}/#/profil"></iframe>`);
  });
  await new Promise((resolve) => bait.listen(0, '127.0.0.1', resolve));
  const other = await openPage(browser);
  try {
    await other.page.goto(`http://127.0.0.1:${bait.address().port}/`);
    // The frame's load ends on the browser's error page, not on the engine's page.
    const frame = await until(() => {
      const f = other.page.frames().find((x) => x !== other.page.mainFrame());
      return f && f.url() && f.url() !== 'about:blank' ? f : null;
    }, 'the framed load to end');
    assert.ok(!frame.url().startsWith(engine.url), `the engine page is not shown in the frame (${frame.url()})`);
    assert.equal(await frame.locator('#screens, #nav').count(), 0);
  } finally {
    await other.close();
    bait.closeAllConnections();
    await new Promise((r) => bait.close(r));
  }
});
