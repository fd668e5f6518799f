// The page as a user finds it, in a real Chromium against a real engine on a long seeded
// list: the header at the desktop window's minimum size while signed in, the phone width, a
// refresh that partly fails, a deep link far down the list, keyboard-only use of the list and
// the contrast of every text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { browserSession } from './harness.mjs';
import { SERVER_EXE } from './real_engine.mjs';
import { startModelStub } from './model_stub.mjs';
import { makePdf } from './pdf.mjs';
import { manyOffersSql } from './fixture.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';
const EMAIL = 'camille.lefebvre-dumont.recherche-emploi@exemple-de-domaine.fr';

const config = ({ franceTravail = false, hours = 200, cv = '' } = {}) => `[general]
auto_refresh_hours = ${hours}
show_costs = true

[[searches]]
keywords = "developpeur"
location = "Lyon"

[profile]
name = "Camille Lefebvre-Dumont"
onboarded = true
${cv}
[france_travail]
enabled = ${franceTravail}

[adzuna]
enabled = true

[gmail]
enabled = false

[replies]
enabled = false
`;

const session = browserSession(skip);

async function listedIds(engine) {
  const data = await (await fetch(engine.url + '/api/offers')).json();
  return data.offers.map((o) => o.id);
}

// What scrolls sideways, and the controls cut off by a box around them or by the window.
function sidewaysProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) out.push('page ' + document.documentElement.scrollWidth + ' > ' + vw);
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
      ' « ' + (el.textContent || '').trim().slice(0, 30) + ' »';
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || getComputedStyle(el).visibility === 'hidden') continue;
      const style = getComputedStyle(el);
      if (/(auto|scroll)/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1 && el.tagName !== 'TEXTAREA') {
        out.push('scrolls sideways: ' + name(el));
      }
      if (!el.matches('button, a, input, select, textarea, [role="option"]')) continue;
      let left = 0;
      let right = vw;
      for (let a = el.parentElement; a; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === 'visible') continue;
        const box = a.getBoundingClientRect();
        left = Math.max(left, box.left);
        right = Math.min(right, box.right);
      }
      if (el.closest('.sr-only')) continue;
      if (r.left < left - 1 || r.right > right + 1) out.push('cut: ' + name(el) + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    }
    return out;
  });
}

// Visible texts under `selector` whose contrast with what is behind them is below 4.5:1
// (3:1 for large text), opacity and translucent backgrounds included.
function lowContrast(page, selector) {
  return page.evaluate((sel) => {
    const parse = (c) => {
      const m = /rgba?\(([^)]+)\)/.exec(c);
      if (!m) return null;
      const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const lum = (c) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const behind = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
      }
      return layers.reduceRight((bg, layer) => over(layer, bg), [255, 255, 255, 1]);
    };
    const found = [];
    const root = document.querySelector(sel);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || el.closest('.sr-only, option, :disabled')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0);
      const style = getComputedStyle(el);
      if (!rects.length || style.visibility === 'hidden') continue;
      let alpha = 1;
      for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
      const fg = parse(style.color);
      fg[3] *= alpha;
      const bg = behind(el);
      const a = lum(over(fg, bg));
      const b = lum(bg);
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5) - 0.01) found.push(`${ratio.toFixed(2)} « ${text.slice(0, 40)} » (${el.className || el.tagName})`);
    }
    return found;
  }, selector);
}

test('signed in with a long list: the header stays one line at 1000 px and folds without overflow at 390 px', { skip }, async () => {
  const account = await session.stub({ 'GET /me': () => [200, { user: { email: EMAIL } }] });
  const engine = await session.engine({
    config: config(),
    env: { VELTORA_API_URL: account.url },
    files: { 'secrets/session.json': JSON.stringify({ token: 'tok-1', email: EMAIL }) },
    sql: manyOffersSql(300) + "INSERT INTO llm_usage (task, offer_id, model, input_tokens, output_tokens, cost_usd, created_at) " +
      "VALUES ('score', 1, 'm', 1, 1, 1233.31, datetime('now', '-1 day'));\n",
  });

  for (const size of [{ width: 1000, height: 640 }, { width: 1440, height: 900 }]) {
    const page = await session.open(engine, '', size);
    await page.locator('#offer-list li.offer').first().waitFor();
    await page.locator('#account-button').waitFor();
    const header = await page.evaluate(() => {
      const bar = document.querySelector('.topbar').getBoundingClientRect();
      const inside = Array.from(document.querySelectorAll('.topbar > *')).filter((e) => e.getClientRects().length)
        .map((e) => e.getBoundingClientRect()).every((r) => r.left >= bar.left && r.right <= bar.right + 0.5);
      const tabs = Array.from(document.querySelectorAll('#nav .tab')).map((t) => t.getBoundingClientRect().height);
      const meta = document.getElementById('meta');
      return { height: bar.height, inside, tabs, metaHeight: meta.getBoundingClientRect().height, metaText: meta.textContent };
    });
    assert.ok(header.height <= 56, `${size.width} px: the header is ${header.height} px tall`);
    assert.ok(header.inside, `${size.width} px: something sticks out of the header`);
    assert.ok(header.tabs.every((h) => h <= 34), `${size.width} px: a tab wraps (${header.tabs})`);
    assert.ok(header.metaHeight <= 22, `${size.width} px: the page state wraps (${header.metaHeight} px)`);
    assert.match(header.metaText, /^Collecte il y a 2 h/);
    assert.equal(await page.locator('#nav .tab', { hasText: 'Ajouter une offre' }).getAttribute('title'), 'Ajouter une offre');
    // The account's address is one click away, in its menu.
    await page.locator('#account-button').click();
    assert.equal(await page.locator('#account-menu .account-email').textContent(), EMAIL);
    assert.equal(await page.locator('#logout').isVisible(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#account-menu').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-button');
  }

  // A phone: the header takes a small part of the screen, and no screen scrolls sideways.
  const page = await session.open(engine, '', { width: 390, height: 844 });
  await page.locator('#offer-list li.offer').first().waitFor();
  const height = await page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().height);
  assert.ok(height <= 100, `the phone header is ${height} px tall`);
  assert.deepEqual(await sidewaysProblems(page), [], 'the list');
  await page.locator('#offer-list li.offer').nth(2).click();
  const detail = page.locator('#offer-detail');
  await detail.locator('.detail-title').waitFor();
  assert.equal(await page.locator('#offer-list').isVisible(), false, 'the detail takes the screen');
  assert.deepEqual(await sidewaysProblems(page), [], 'the detail');
  // The statuses fill whole rows: no empty cell at the end of one.
  const gaps = await detail.locator('.status-buttons').evaluate((box) => {
    const inner = box.clientWidth;
    const rows = new Map();
    for (const b of box.querySelectorAll('.status-button')) {
      const r = b.getBoundingClientRect();
      rows.set(Math.round(r.top), (rows.get(Math.round(r.top)) || 0) + r.width);
    }
    return Array.from(rows.values()).map((w) => Math.round(inner - w));
  });
  assert.ok(gaps.length > 1 && gaps.every((g) => Math.abs(g) <= 1), `the status buttons leave room in their rows (${gaps})`);
  await detail.locator('.status-button[data-status="dismissed"]').click();
  await detail.locator('.status-button[data-status="dismissed"][aria-pressed="true"]').waitFor();
  await detail.locator('#detail-back').click();
  await page.locator('#offer-list li.offer.selected').waitFor();
  assert.equal(await page.locator('#offer-list li.offer.selected .tag.status').textContent(), 'Écartée');
  for (const [hash, ready] of [['#/ajouter', '#import-url'], ['#/mails', '.events-page p, .events-page h2'],
    ['#/profil', '#profile-box-stats .total']]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.locator(ready).first().waitFor();
    assert.deepEqual(await sidewaysProblems(page), [], hash);
  }
});

test('a refresh with a refused source and an overloaded model: problems grouped in French, the new offers one click away', { skip }, async () => {
  const model = await startModelStub();
  session.closeAfter(() => model.stop());
  model.failWith = { status: 529, body: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } };
  const login = await session.stub({ 'POST /connexion/oauth2/access_token': () => [401, { error: 'invalid_client' }] });
  const engine = await session.engine({
    // The CV is given relative to the data folder.
    config: config({ franceTravail: true, hours: 4, cv: 'cv_fr = "cv/fr/cv.pdf"\n' }),
    files: { 'cv/fr/cv.pdf': makePdf(['Camille developpeuse Go']) },
    env: {
      ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: 'sk-ant-test',
      VELTORA_FT_LOGIN_URL: login.url, FRANCE_TRAVAIL_CLIENT_ID: 'ft-id', FRANCE_TRAVAIL_CLIENT_SECRET: 'ft-secret',
    },
  });
  const fresh = ['Développeur Go', 'Ingénieure Elixir'].map((title, i) => ({
    id: 'az-new-' + i, redirect_url: 'https://jobs.example.test/new-' + i, title,
    company: { display_name: ['Gopher', 'Beam'][i] }, location: { display_name: 'Lyon' },
    description: title + ' au quotidien.', created: new Date().toISOString().slice(0, 19) + 'Z',
  }));
  engine.adzuna.serve(fresh);

  const page = await session.open(engine, '', { width: 1000, height: 640 });
  await page.locator('#offer-list li.offer').first().waitFor();
  assert.equal(await page.locator('#offer-list .tag.fresh').count(), 0, 'nothing is new at the first visit');

  // Held a moment, so that the time spent shows while it runs.
  await page.route('**/api/refresh', async (route) => { await new Promise((r) => setTimeout(r, 2200)); await route.continue(); });
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/refresh'));
  await page.locator('#refresh').click();
  await page.locator('#refresh', { hasText: /^Mise à jour… [12] s$/ }).waitFor();
  assert.equal(await page.locator('#offer-list li.offer[data-id="6"] .tag.scoring').textContent(), 'Notation en cours');
  const result = await (await answer).json();
  assert.equal(result.inserted, 2);
  assert.ok(result.errors.some((l) => /^france_travail : StatusError: .*HTTP 401/.test(l)), result.errors.join('\n'));

  const panel = page.locator('#refresh-result');
  await panel.waitFor({ state: 'visible' });
  assert.equal(await panel.locator('.refresh-title').textContent(), 'Mise à jour terminée, 2 problèmes');
  const problems = panel.locator('.refresh-problems > li');
  assert.deepEqual(await problems.locator('p:first-child').allInnerTexts(), [
    'France Travail n\'a pas pu être consulté : les identifiants ont été refusés (HTTP 401).',
    '3 offres non classées : le service du modèle est surchargé ; elles seront classées à la prochaine mise à jour.',
  ]);
  // Each offer named by its title and linked; the engine's own lines only on demand.
  const links = problems.nth(1).locator('a');
  assert.deepEqual((await links.allTextContents()).sort(),
    ['Développeur Go · Gopher', 'Développeur Rust · Ferris SAS', 'Ingénieure Elixir · Beam']);
  assert.doesNotMatch(await panel.innerText(), /StatusError|overloaded_error|non classée \d/);
  assert.deepEqual(await panel.locator('.refresh-errors li').allTextContents(), result.errors);
  assert.equal(await panel.locator('.refresh-errors').isVisible(), false);
  await panel.locator('.refresh-raw summary').click();
  assert.equal(await panel.locator('.refresh-errors').isVisible(), true);
  assert.equal(await page.locator('.toast', { hasText: 'Mise à jour terminée' }).count(), 0, 'no notice of success');

  // The new offers, in one click: only them, marked, with why they have no score.
  await panel.locator('#show-new').click();
  await page.locator('#filter-new[aria-pressed="true"]').waitFor();
  assert.equal(await panel.locator('#show-new').textContent(), 'Voir les 2 offres non vues');
  const titles = await page.locator('#offer-list li.offer .offer-title').allTextContents();
  assert.deepEqual(titles.slice().sort(), ['Développeur Go', 'Ingénieure Elixir']);
  assert.deepEqual(await page.locator('#offer-list li.offer .tag.unscored').allTextContents(), ['Non classée', 'Non classée']);
  // The first is open, and so no longer marked new; the other one is.
  const detail = page.locator('#offer-detail');
  assert.equal(await detail.locator('.detail-title').textContent(), titles[0]);
  assert.deepEqual(await page.locator('#offer-list li.offer.is-new .tag.fresh').allTextContents(), ['Non vue']);
  assert.equal(await page.locator('#offer-list li.offer.is-new .offer-title').textContent(), titles[1]);
  assert.equal(await detail.locator('#unscored-note > p').textContent(),
    'Non classée : le service du modèle était surchargé lors de la dernière mise à jour ; elle sera classée à la prochaine.');

  // Opened, an offer is no longer new; the other stays so across a reload, and the reason too.
  await page.reload();
  await page.locator('#offer-list li.offer').first().waitFor();
  const marked = await page.locator('#offer-list li.offer.is-new .offer-title').allTextContents();
  assert.deepEqual(marked, [titles[1]]);
  assert.equal(await page.locator('#filter-new').textContent(), 'Non vues (1)');
  assert.equal(await page.locator('#offer-list li.offer[data-id="6"] .tag.unscored').getAttribute('title'),
    'Non classée : le service du modèle était surchargé lors de la dernière mise à jour ; elle sera classée à la prochaine.');
  await page.locator('#mark-seen').click();
  assert.equal(await page.locator('#offer-list li.offer.is-new').count(), 0);
  assert.equal(await page.locator('#filter-new').isVisible(), false);
});

test('a deep link far down the list draws its item in view, and the list works from the keyboard alone', { skip }, async () => {
  const engine = await session.engine({ config: config(), sql: manyOffersSql(300) });
  const ids = await listedIds(engine);
  assert.ok(ids.length > 200, 'beyond the first items drawn');
  const far = ids[ids.length - 3];

  const page = await session.open(engine, '#/offres/' + far, { width: 1000, height: 640 });
  const list = page.locator('#offer-list');
  const item = page.locator('#offer-' + far);
  await item.waitFor();
  assert.equal(await item.getAttribute('aria-selected'), 'true');
  assert.equal(await list.getAttribute('aria-activedescendant'), 'offer-' + far);
  const inView = await page.evaluate((id) => {
    const box = document.getElementById('offer-list').getBoundingClientRect();
    const r = document.getElementById('offer-' + id).getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  }, far);
  assert.ok(inView, 'the selected item is scrolled into view');
  await list.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await list.getAttribute('aria-activedescendant'), 'offer-' + ids[ids.length - 2], 'the arrows go on from there');

  // From the top, keyboard only: "/" reaches the search, Tab the list, whose focus shows.
  await page.goto(engine.url + '/');
  await page.reload();
  await page.locator('#offer-list li.offer').first().waitFor();
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'filter-text');
  for (let i = 0; i < 8 && (await page.evaluate(() => document.activeElement.id)) !== 'offer-list'; i++) {
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'offer-list');
  const ring = await page.evaluate(() => {
    const list = document.getElementById('offer-list');
    const s = getComputedStyle(list);
    return { visible: list.matches(':focus-visible'), shadow: s.boxShadow, outline: s.outlineStyle };
  });
  assert.ok(ring.visible && (ring.shadow !== 'none' || ring.outline !== 'none'), JSON.stringify(ring));
  const detail = page.locator('#offer-detail .detail-title');
  const cases = [
    { key: null, at: 0 },
    { key: 'ArrowDown', at: 1 },
    { key: 'ArrowDown', at: 2 },
    { key: 'ArrowUp', at: 1 },
    { key: 'End', at: ids.length - 1 },
    { key: 'Home', at: 0 },
  ];
  for (const c of cases) {
    if (c.key) await page.keyboard.press(c.key);
    const active = await list.getAttribute('aria-activedescendant');
    assert.equal(active, 'offer-' + ids[c.at], JSON.stringify(c));
    const option = page.locator('#' + active);
    assert.equal(await option.getAttribute('role'), 'option');
    assert.equal(await option.getAttribute('aria-selected'), 'true');
    const title = await option.locator('.offer-title').textContent();
    const name = /^- option "(.*?)"/.exec(await option.ariaSnapshot())[1];
    assert.ok(name.startsWith(title), 'the option is named by its title first: ' + name);
    assert.equal(await detail.textContent(), title);
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'offer-list', 'the focus stays on the list');
  assert.match(await page.locator('#offer-' + ids[0]).ariaSnapshot(), / score \d+"/, 'and by its score');
});

test('every screen keeps its texts readable: 4.5:1 contrast, set-aside offers included', { skip }, async () => {
  const engine = await session.engine({
    config: config(),
    sql: manyOffersSql(40) + `INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id,
      confidence, summary, state, created_at) VALUES ('m-1', datetime('now', '-1 hour'), 'Talent Acquisition <rh@octo.test>',
      'Votre candidature', 'Bonjour', 'entretien', 7, 'low', 'Un entretien est proposé', 'pending', datetime('now'));\n`,
  });
  const page = await session.open(engine, '#/offres/3', { width: 1000, height: 640 });
  const detail = page.locator('#offer-detail');
  await detail.locator('.detail-title').waitFor();
  await detail.locator('.status-button[data-status="dismissed"]').click();
  await page.locator('#offer-list li.offer.dismissed').waitFor();
  // A refresh result with problems, so that its panel is read too.
  await page.route('**/api/refresh', (route) => route.fulfill({ json: {
    inserted: 0, enriched: 0, scored: 0, prefiltered: 0, submitted: 0, replies_auto: 0, replies_pending: 0, cost_usd: 0,
    errors: ['adzuna : TransportError: GET http://127.0.0.1:9/x : connexion impossible', 'non classée 6 : Erreur de l\'API Anthropic (HTTP 529 overloaded_error) : Overloaded'],
    problems: [
      { step: 'fetch', source: 'adzuna', item: null, offer: null, kind: 'unreachable', status: null,
        message: 'GET http://127.0.0.1:9/x : connexion impossible' },
      { step: 'score', source: null, item: '6', offer: 6, kind: 'overloaded', status: 529,
        message: 'Erreur de l\'API Anthropic (HTTP 529 overloaded_error) : Overloaded' },
    ],
  } }));
  await page.locator('#refresh').click();
  await page.locator('#refresh-result .problem').first().waitFor();
  assert.deepEqual(await lowContrast(page, 'body'), [], 'the offers');
  for (const [hash, ready] of [['#/ajouter', '#import-url'], ['#/mails', '.event'], ['#/profil', '#profile-box-stats .total']]) {
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.locator(ready).first().waitFor();
    assert.deepEqual(await lowContrast(page, 'body'), [], hash);
  }
});
