// Every screen checked by axe-core (WCAG 2.2 A and AA rules) at the desktop, small desktop and
// phone sizes, in light and dark, against a real engine on a seeded store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { browserSession, until } from './harness.mjs';
import { SERVER_EXE } from './real_engine.mjs';
import { makePdf } from './pdf.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';
const session = browserSession(skip);
const AXE = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const SIZES = [
  { width: 1440, height: 900 },
  { width: 1000, height: 640 },
  { width: 390, height: 844 },
];
const SCHEMES = ['light', 'dark'];
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

const MAIL_SQL = `INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id, confidence,
    summary, state, created_at)
  VALUES ('m-1', datetime('now', '-1 hour'), 'Julie Martin <julie@octo.test>', 'Entretien à planifier', 'Bonjour',
    'entretien', NULL, 'low', 'Un entretien est proposé', 'pending', datetime('now')),
  ('m-2', datetime('now', '-3 hour'), 'Acme RH <rh@acme.test>', 'Votre candidature', 'Bonjour',
    'refus', 1, 'high', 'Un refus', 'auto', datetime('now'));
INSERT INTO chat_messages (offer_id, role, content, created_at)
  VALUES (1, 'user', 'Quel salaire demander ?', datetime('now', '-2 day')),
         (1, 'assistant', 'Entre 48 et 52 k€.', datetime('now', '-2 day'));\n`;

async function violations(page) {
  // Evaluated by the driver rather than added as a script: the page's policy allows only its
  // own scripts, and the checker is not one of them.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const result = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 4) }));
  }, TAGS);
  return result;
}

// Each screen as the user reaches it; `ready` waits for what it draws after its data.
const SCREENS = [
  { name: 'liste', hash: '#/offres', ready: (p) => p.locator('#offer-list li.offer').first().waitFor() },
  { name: 'offre', hash: '#/offres/1', ready: (p) => p.locator('#chat-messages .chat-message').first().waitFor() },
  { name: 'réponses', hash: '#/mails', ready: (p) => p.locator('#events-pending li.event').first().waitFor() },
  { name: 'ajout', hash: '#/ajouter', ready: (p) => p.locator('#import-url').waitFor() },
  { name: 'profil', hash: '#/profil', ready: (p) => p.locator('#profile-box-templates, .profile-box').first().waitFor() },
];

test('axe-core finds nothing on the signed-in screens, at three sizes, light and dark', { skip }, async () => {
  const engine = await session.engine({
    sql: MAIL_SQL,
    files: { 'cv/fr/cv.pdf': makePdf(['Camille Test - Developpeuse C++', 'Lyon']) },
    profile: (home) => `cv_fr = "${home}/cv/fr/cv.pdf"\n`,
  });
  const found = [];
  for (const size of SIZES) {
    for (const scheme of SCHEMES) {
      const page = await session.open(engine, '', size);
      await page.emulateMedia({ colorScheme: scheme });
      for (const s of SCREENS) {
        await page.evaluate((hash) => { location.hash = hash; }, s.hash);
        await s.ready(page);
        await page.clock.runFor(500);
        for (const v of await violations(page)) found.push(`${s.name} ${size.width}x${size.height} ${scheme}: ${v.id} ${v.nodes.join(' | ')}`);
      }
    }
  }
  assert.deepEqual(found, []);
});

test('axe-core finds nothing on the sign-in and first-run screens', { skip }, async () => {
  const server = await session.stub({
    'POST /auth/code': () => [200, { sent: true }],
    'GET /me': () => [401, { error: 'Session inconnue' }],
  });
  const signIn = await session.engine({ env: { VELTORA_API_URL: server.url } });
  const firstRun = await session.engine({
    config: '[general]\nauto_refresh_hours = 0\n\n[profile]\n\n[france_travail]\nenabled = false\n\n' +
      '[adzuna]\nenabled = true\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n',
  });
  const found = [];
  for (const size of SIZES) {
    for (const scheme of SCHEMES) {
      const page = await session.open(signIn, '', size);
      await page.emulateMedia({ colorScheme: scheme });
      const login = page.locator('section[data-screen="connexion"]');
      await login.locator('#login-email').waitFor();
      for (const v of await violations(page)) found.push(`adresse ${size.width} ${scheme}: ${v.id} ${v.nodes.join(' | ')}`);
      await login.locator('input[name="email"]').fill('moi@example.fr');
      await login.locator('#login-email button[type="submit"]').click();
      await login.locator('#login-code').waitFor();
      for (const v of await violations(page)) found.push(`code ${size.width} ${scheme}: ${v.id} ${v.nodes.join(' | ')}`);

      const wizard = await session.open(firstRun, '', size);
      await wizard.emulateMedia({ colorScheme: scheme });
      await wizard.locator('section[data-screen="bienvenue"] input[type="file"]').first().waitFor({ state: 'attached' });
      for (const v of await violations(wizard)) found.push(`assistant ${size.width} ${scheme}: ${v.id} ${v.nodes.join(' | ')}`);
    }
  }
  assert.deepEqual(found, []);
});

test('by keyboard: from load to the list in one Tab, moved from anywhere, a status in one key, Escape back, ? for the keys',
  { skip }, async () => {
    const engine = await session.engine();
    const page = await session.open(engine, '', { width: 1440, height: 900 });
    await page.locator('#offer-list li.offer').first().waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-list');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'offer-list');
    const selected = () => page.evaluate(() => window.Veltora.state.selectedId);
    const first = await page.locator('#offer-list li.offer').nth(0).getAttribute('data-id');
    const second = await page.locator('#offer-list li.offer').nth(1).getAttribute('data-id');
    assert.equal(String(await selected()), first, 'the list reached by keyboard chooses its first offer');

    // From the detail, outside a text field, the arrows and j/k still move through the list.
    await page.locator('#offer-detail .status-button').first().focus();
    await page.keyboard.press('j');
    assert.equal(String(await selected()), second);
    await page.keyboard.press('ArrowUp');
    assert.equal(String(await selected()), first);
    // In a text field they are the field's own.
    await page.locator('#notes').focus();
    await page.keyboard.press('j');
    assert.equal(String(await selected()), first);
    assert.equal(await page.locator('#notes').inputValue(), 'j');
    await page.locator('#notes').fill('');

    // One key sets the status ("2": Postulée), wherever the focus is outside a field.
    await page.locator('#offer-list').focus();
    await page.keyboard.press('2');
    await until(async () => {
      const data = await (await fetch(engine.url + '/api/offers')).json();
      return data.offers.find((o) => String(o.id) === first).status === 'applied';
    }, 'the status set from the keyboard');
    assert.equal(await page.locator('#offer-detail .status-button[data-status="applied"]').getAttribute('aria-pressed'), 'true');

    // Escape goes back to the list from the detail.
    await page.locator('#offer-detail .status-button').first().focus();
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'offer-list');

    // "?" lists the keys; Escape closes the list.
    await page.keyboard.press('?');
    const dialog = page.locator('#keys-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /1 à 6/);
    for (const v of await violations(page)) assert.fail(`keys dialog: ${v.id} ${v.nodes.join(' | ')}`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
  });

test('at 1000×640 after a refresh, with offers not seen yet: axe finds nothing, the result\'s first problem shows whole', { skip }, async () => {
  const engine = await session.engine();
  engine.adzuna.serve(['Développeur Go', 'Ingénieure Elixir'].map((title, i) => ({
    id: 'az-unseen-' + i, redirect_url: 'https://jobs.example.test/unseen-' + i, title,
    company: { display_name: 'Firme ' + i }, location: { display_name: 'Lyon' },
    description: title + ' au quotidien.', created: new Date().toISOString().slice(0, 19) + 'Z',
  })));
  const found = [];
  for (const scheme of SCHEMES) {
    const page = await session.open(engine, '', { width: 1000, height: 640 });
    await page.emulateMedia({ colorScheme: scheme });
    await page.locator('#offer-list li.offer').first().waitFor();
    if (scheme === SCHEMES[0]) {
      await page.locator('#refresh').click();
      await page.locator('#refresh-result .refresh-problems > li').first().waitFor();
    } else {
      // The same result told again, the offers still not seen.
      await page.evaluate(() => window.Veltora.refresh());
      await page.locator('#refresh-result .refresh-problems > li').first().waitFor();
    }
    await page.locator('#mark-seen').waitFor();
    await page.locator('#filter-new').waitFor();
    await page.clock.runFor(500);
    for (const v of await violations(page)) found.push(`${scheme}: ${v.id} ${v.nodes.join(' | ')}`);
    const cut = await page.evaluate(() => {
      const panel = document.getElementById('refresh-result').getBoundingClientRect();
      const first = document.querySelector('#refresh-result .refresh-problems > li');
      return Array.from(first.querySelectorAll('p, a')).filter((el) => el.getBoundingClientRect().bottom > panel.bottom + 0.5)
        .map((el) => el.textContent.slice(0, 40));
    });
    assert.deepEqual(cut, [], `${scheme}: the first problem's lines and links are in view`);
  }
  assert.deepEqual(found, []);
});
