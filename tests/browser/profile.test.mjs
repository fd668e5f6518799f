// The profile, mailbox, reply-event and printable-letter screens in a real Chromium, against
// a real engine with Google's consent and token services stubbed on the loopback address.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, openPage } from './harness.mjs';
import { startRealEngine, SERVER_EXE } from './real_engine.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';

const CONFIG = `[general]
auto_refresh_hours = 0

[profile]
name = "Camille Test"
onboarded = true

[preferences]
contract = "CDI"

[france_travail]
enabled = false

[adzuna]
enabled = false

[gmail]
enabled = false

[replies]
enabled = false
`;

const HOSTILE_LETTER = 'Madame, Monsieur,\n\n<script>window.__pwned=1</script>Je candidate & j\'insiste.\n\nCordialement';
const HOSTILE_SENDER = '<img src=x onerror="window.__pwned=2">Camille Test';

// Google's consent page answers at once with a code; its token service accepts it.
async function startGoogleStub() {
  const seen = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.push(req.method + ' ' + url.pathname);
    if (req.method === 'GET' && url.pathname === '/o/oauth2/auth') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('state', url.searchParams.get('state') || '');
      back.searchParams.set('code', '4/browser-code');
      res.writeHead(302, { Location: back.toString() });
      res.end();
      return;
    }
    req.resume();
    req.on('end', () => {
      const body = JSON.stringify(url.pathname === '/token'
        ? { access_token: 'ya29.browser', refresh_token: '1//browser', expires_in: 3599 } : {});
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base, seen,
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}

let browser;
let engine;
let google;
let tab;

before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => { await browser?.close(); });
afterEach(async () => {
  const errors = tab ? tab.errors.slice() : [];
  await tab?.close();
  await engine?.stop();
  await google?.stop();
  tab = engine = google = undefined;
  assert.deepEqual(errors, [], 'the page raised script errors');
});

async function start(options = {}) {
  google = await startGoogleStub();
  engine = await startRealEngine({
    config: CONFIG,
    env: { VELTORA_GOOGLE_REVOKE_URL: google.base },
    files: {
      'secrets/gmail_credentials.json': JSON.stringify({ installed: {
        client_id: 'client-1.apps.googleusercontent.com', client_secret: 'browser-secret',
        auth_uri: google.base + '/o/oauth2/auth', token_uri: google.base + '/token',
        redirect_uris: ['http://localhost'] } }),
      'modeles/lettre.md': '# Modèle de lettre de motivation\n\n## En-tête\n\n' + HOSTILE_SENDER + '\n12 rue des Lilas\n',
    },
    ...options,
  });
  tab = await openPage(browser, engine.url + '/#/' + (options.screen || 'profil'));
  return tab.page;
}

const configText = () => readFile(join(engine.home, 'config.toml'), 'utf8');

async function waitFor(fn, what) {
  for (let i = 0; i < 200; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never came: ' + what);
}

test('preferences: a refusal is shown beside the form and nothing is written; a good value is saved', { skip },
  async () => {
    const page = await start();
    const radius = page.locator('#pref-radius');
    await radius.waitFor();
    const before = await configText();
    await radius.fill('trente');
    await page.locator('#save-preferences').click();
    const error = page.locator('#preferences-error');
    await error.waitFor({ state: 'visible' });
    assert.equal(await error.textContent(), 'Rayon : montant invalide');
    assert.equal(await configText(), before);

    await page.locator('#pref-radius').fill('30');
    await page.locator('#pref-remote').selectOption('hybrid');
    await page.locator('#save-preferences').click();
    await page.locator('.toast', { hasText: 'Critères enregistrés' }).waitFor();
    const after = await configText();
    assert.match(after, /radius_km = 30/);
    assert.match(after, /remote = "hybrid"/);
    assert.equal(await page.locator('#pref-radius').inputValue(), '30', 'the form shows what was written');
    assert.equal(await page.locator('#preferences-error').isVisible(), false);
  });

test('mailbox: connect Gmail through the browser, with the waiting state, then disconnect', { skip }, async () => {
  const page = await start();
  const connect = page.locator('#mail-connect-gmail');
  await connect.waitFor();
  await connect.click();
  const state = page.locator('#mail-state');
  await waitFor(async () => /En attente de ton accord/.test(await state.textContent()), 'the waiting state');
  assert.equal(await page.locator('#mail-connect-gmail').isDisabled(), true, 'no second consent while one waits');

  // The engine handed the consent page to the system browser: the user agrees.
  const links = await waitFor(async () => {
    const l = await engine.openedLinks();
    return l.length ? l : null;
  }, 'the consent page');
  assert.ok(links[0].startsWith(google.base + '/o/oauth2/auth?'), links[0]);
  const consent = await fetch(links[0]);
  assert.equal(consent.status, 200);

  await waitFor(async () => /Gmail est connecté/.test(await state.textContent()), 'the connected state');
  const text = await configText();
  assert.match(text, /\[gmail\]\nenabled = true\n/);
  assert.match(text, /\[replies\]\nenabled = true\n/);

  await page.locator('#mail-disconnect').click();
  await waitFor(async () => /Aucune boîte mail connectée/.test(await state.textContent()), 'the disconnected state');
  assert.match(await configText(), /\[gmail\]\nenabled = false\n/);
  assert.ok(google.seen.includes('POST /revoke'), 'the token was revoked at Google');
});

test('reply events: a pending mail is confirmed and moves its application; the move can be undone', { skip },
  async () => {
    const page = await start({
      screen: 'mails',
      sql: `INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id, confidence,
              summary, state, created_at)
            VALUES ('m-1', datetime('now', '-1 hour'), 'Octo RH <rh@octo.test>', '<b>Entretien</b> à planifier',
              'Bonjour', 'entretien', 7, 'low', 'Un entretien est proposé', 'pending', datetime('now'));\n`,
    });
    const pending = page.locator('#events-pending li.event');
    await pending.first().waitFor();
    assert.equal(await pending.count(), 1);
    assert.equal(await pending.locator('.event-subject').textContent(), '<b>Entretien</b> à planifier',
      'the subject shows as text');
    await pending.locator('.event-confirm').click();

    const moved = page.locator('#events-recent li.event[data-state="confirmed"]');
    await moved.waitFor();
    const offers = await (await fetch(engine.url + '/api/offers')).json();
    assert.equal(offers.offers.find((o) => o.id === 7).status, 'interview');

    await moved.locator('.event-undo').click();
    await page.locator('#events-pending li.event').waitFor();
    const back = await (await fetch(engine.url + '/api/offers')).json();
    assert.equal(back.offers.find((o) => o.id === 7).status, 'applied');
  });

test('printable letter: opened through the engine, laid out on one A4 page, hostile text inert', { skip },
  async () => {
    const page = await start({
      screen: 'offres/1',
      sql: `UPDATE offers SET letter = ${sql(HOSTILE_LETTER)}, letter_subject = 'Candidature <i>C++</i>',
              company = '<img src=y onerror="window.__pwned=3">Acme' WHERE id = 1;\n`,
    });
    const button = page.locator('#print-letter');
    await button.waitFor();
    await button.click();
    const links = await waitFor(async () => {
      const l = await engine.openedLinks();
      return l.length ? l : null;
    }, 'the printable page');
    assert.deepEqual(links, [engine.url + '/lettre/1']);

    // The page itself, as the system browser shows it (real timers: it asks to print; the
    // dialog is replaced by a note so that the page can be printed to PDF below).
    const context = await browser.newContext({ locale: 'fr-FR' });
    const letter = await context.newPage();
    const violations = [];
    await letter.exposeFunction('__violation', (v) => violations.push(v));
    await letter.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => window.__violation(e.violatedDirective));
      window.print = () => { window.__printed = true; };
    });
    const answer = await letter.goto(links[0]);
    assert.equal(answer.status(), 200);
    assert.match(answer.headers()['content-security-policy'], /^default-src 'none'/);
    assert.equal(await letter.locator('.recipient').textContent(), '<img src=y onerror="window.__pwned=3">Acme\nLyon (69)');
    assert.equal(await letter.locator('.sender strong').textContent(), HOSTILE_SENDER);
    assert.equal(await letter.locator('.subject').textContent(), 'Objet : Candidature <i>C++</i>');
    assert.deepEqual(await letter.locator('.page p').allTextContents(),
      ['Madame, Monsieur,', '<script>window.__pwned=1</script>Je candidate & j\'insiste.', 'Cordialement']);
    assert.match(await letter.locator('.date').textContent(), /^Paris, le (1er|\d{1,2}) [a-zéû]+ \d{4}$/);
    assert.equal(await letter.evaluate(() => window.__pwned), undefined);
    assert.equal(await letter.title(),
      'Lettre de motivation – ' + HOSTILE_SENDER + ' – <img src=y onerror="window.__pwned=3">Acme');
    await letter.waitForFunction(() => window.__printed === true);
    assert.deepEqual(violations, [], 'the page\'s own style and script are allowed by the policy');

    // Printed as the print dialog would: one A4 page (595 x 842 points).
    await letter.emulateMedia({ media: 'print' });
    const pdf = (await letter.pdf({ preferCSSPageSize: true })).toString('latin1');
    const boxes = [...pdf.matchAll(/\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/g)];
    assert.equal(boxes.length, 1, 'one page');
    assert.ok(Math.abs(Number(boxes[0][1]) - 595.3) < 2 && Math.abs(Number(boxes[0][2]) - 841.9) < 2,
      boxes[0][0]);
    await context.close();
  });

function sql(text) { return "'" + String(text).replace(/'/g, "''") + "'"; }
