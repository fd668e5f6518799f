// The profile, mailbox, reply-event and printable-letter screens in a real Chromium, against
// a real engine with Google's consent and token services stubbed on the loopback address.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, openPage, until, WAIT_MS } from './harness.mjs';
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
  tab = await openPage(browser);
  if (options.prepare) await options.prepare(tab.page);
  await tab.page.goto(engine.url + '/#/' + (options.screen || 'profil'));
  return tab.page;
}

// An answer the test lets through when it chooses: `hold(page, '**/api/offers')` holds the
// next requests of that address until `release()`.
async function hold(page, pattern) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(pattern, async (route) => { await held; await route.continue(); });
  return () => release();
}

// Counts the page's own requests still waiting for their answer's body, read whole or as a
// stream, so that a test knows the page has done all it does with them.
function countRequests(page) {
  return page.addInitScript(() => {
    const real = window.fetch;
    let waiting = 0;
    window.__requestsDone = () => waiting === 0;
    window.fetch = function (...args) {
      waiting++;
      return real.apply(this, args).then((answer) => {
        for (const read of ['text', 'json']) {
          const body = answer[read].bind(answer);
          answer[read] = () => body().finally(() => { waiting--; });
        }
        const stream = answer.body;
        if (stream) {
          const reader = stream.getReader.bind(stream);
          stream.getReader = (...options) => {
            const r = reader(...options);
            const read = r.read.bind(r);
            r.read = () => read().then((piece) => { if (piece.done) waiting--; return piece; },
              (e) => { waiting--; throw e; });
            return r;
          };
        }
        return answer;
      }, (e) => { waiting--; throw e; });
    };
  });
}

// The page has handled every answer it asked for.
const settled = (page) => until(() => page.evaluate(() => window.__requestsDone()), 'the answers');

const configText = () => readFile(join(engine.home, 'config.toml'), 'utf8');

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
  await until(async () => /En attente de ton accord/.test(await state.textContent()), 'the waiting state');
  assert.equal(await page.locator('#mail-connect-gmail').isDisabled(), true, 'no second consent while one waits');

  // The engine handed the consent page to the system browser: the user agrees.
  const links = await until(async () => {
    const l = await engine.openedLinks();
    return l.length ? l : null;
  }, 'the consent page');
  // The browser gets the listener's own page, never the state: it sends the user on to Google.
  assert.match(links[0], /^http:\/\/127\.0\.0\.1:\d+\/autorisation$/);
  const consent = await fetch(links[0]);
  assert.equal(consent.status, 200);
  assert.ok(google.seen.includes('GET /o/oauth2/auth'), 'the listener sent the browser on to the consent page');

  await until(async () => /Gmail est connecté/.test(await state.textContent()), 'the connected state');
  const text = await configText();
  assert.match(text, /\[gmail\]\nenabled = true\n/);
  assert.match(text, /\[replies\]\nenabled = true\n/);

  await page.locator('#mail-disconnect').click();
  await until(async () => /Aucune boîte mail connectée/.test(await state.textContent()), 'the disconnected state');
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

test('reply events: the offers to choose from come with the list; what is typed for a mail stays when another is decided',
  { skip }, async () => {
    let release;
    const page = await start({
      screen: 'mails',
      prepare: async (p) => { await countRequests(p); release = await hold(p, '**/api/offers'); },
      sql: `INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id,
              confidence, summary, state, created_at)
            VALUES ('m-1', datetime('now', '-1 hour'), 'Octo RH <rh@octo.test>', 'Votre candidature', 'Bonjour',
              'refus', NULL, 'low', 'Un refus', 'pending', datetime('now')),
                   ('m-2', datetime('now', '-2 hour'), 'Acme Jobs <jobs@acme.test>', 'Entretien', 'Bonjour',
              'entretien', NULL, 'low', 'Un entretien', 'pending', datetime('now'));\n`,
    });
    const pending = page.locator('#events-pending li.event');
    await pending.nth(1).waitFor();
    const second = pending.filter({ hasText: 'Entretien' });
    assert.equal(await second.locator('.event-confirm').textContent(), 'Confirmer : passer en « Entretien »');
    assert.equal(await second.locator('label', { hasText: 'Entreprise' }).count(), 1, 'the company field is labelled');
    assert.equal(await second.locator('.event-company').inputValue(), 'Acme', 'the sender\'s role words are left out');
    // The offer is found by typing, with the keyboard, even when typing began before the
    // offers arrived.
    const finder = second.locator('input.event-offer');
    await finder.pressSequentially('embarq thal');
    await second.locator('.event-offer-none').waitFor();
    release();
    const options = second.locator('.event-offer-list [role="option"]');
    await options.first().waitFor();
    assert.deepEqual(await options.allTextContents(), ['Ingénieur logiciel embarqué · Thalès Avionique']);
    await finder.press('Enter');
    assert.equal(await finder.inputValue(), 'Ingénieur logiciel embarqué · Thalès Avionique');
    await second.locator('.event-company').fill('Thalès');
    await pending.filter({ hasText: 'Votre candidature' }).locator('.event-ignore').click();
    await page.locator('#toasts .toast-ok', { hasText: 'Mail ignoré' }).waitFor();
    await settled(page);
    assert.deepEqual(await pending.locator('.event-subject').allTextContents(), ['Entretien']);
    assert.equal(await pending.locator('.event-company').inputValue(), 'Thalès');
    assert.equal(await pending.locator('input.event-offer').inputValue(), 'Ingénieur logiciel embarqué · Thalès Avionique');
    await pending.locator('.event-confirm').click();
    await page.locator('#toasts .toast-ok', { hasText: 'Candidature mise à jour' }).waitFor();
    const offers = await (await fetch(engine.url + '/api/offers')).json();
    assert.equal(offers.offers.find((o) => o.id === 3).status, 'interview', 'the offer found by typing moved');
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
    const links = await until(async () => {
      const l = await engine.openedLinks();
      return l.length ? l : null;
    }, 'the printable page');
    assert.deepEqual(links, [engine.url + '/lettre/1']);

    // The page itself, as the system browser shows it (real timers: it asks to print; the
    // dialog is replaced by a note so that the page can be printed to PDF below).
    const context = await browser.newContext({ locale: 'fr-FR' });
    context.setDefaultTimeout(WAIT_MS);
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
    // No town in this profile or its preferences: the date alone, not someone else's town.
    assert.match(await letter.locator('.date').textContent(), /^Le (1er|\d{1,2}) [a-zéû]+ \d{4}$/);
    assert.equal(await letter.locator('meta[name="viewport"]').getAttribute('content'), 'width=device-width, initial-scale=1');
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

test('the profile speaks French numbers, names each count once, and its charts read as text too', { skip }, async () => {
  const statuses = ['applied', 'applied', 'applied', 'applied', 'interview', 'interview', 'interview', 'offer', 'rejected', 'rejected'];
  const page = await start({
    sql: statuses.map((s, i) => `INSERT INTO offers (source, source_id, title, company, url, fetched_at, status,
        status_updated_at, applied_at) VALUES ('adzuna', 'st-${i}', 'Poste ${i}', 'Firme ${i}', 'https://jobs.example.test/${i}',
        datetime('now', '-${i} days'), '${s}', datetime('now'), datetime('now', '-${i} days'));`).join('\n') + `
      DELETE FROM llm_usage;
      INSERT INTO llm_usage (task, offer_id, model, input_tokens, output_tokens, cost_usd, created_at)
        VALUES ('score', NULL, 'm', 1, 1, 5.138, datetime('now')), ('score', NULL, 'm', 1, 1, 1000.001, datetime('now', '-400 days'));\n`,
  });
  const spaces = (t) => t.replace(/[\u202f\u00a0]/g, ' ');
  await page.locator('#profile-box-stats .total').first().waitFor();
  // (3 interviews + 1 offer + 2 refusals) / 11 applications, the fixture's one included.
  assert.match(spaces(await page.locator('#response-rate').textContent()), /^Taux de réponse : 54,5 % /);
  assert.equal(spaces(await page.locator('#profile-costs p').textContent()), 'Ce mois-ci : 5,14 $ · au total : 1 005,14 $');
  const labels = await page.locator('#profile-box-stats .total span').allTextContents();
  assert.equal(new Set(labels).size, labels.length, 'each count has its own name');
  assert.ok(!labels.some((l, i) => labels.some((m, j) => i !== j && m.startsWith(l))), labels.join(' / '));
  assert.equal(await page.locator('.total[data-key="sent"] strong').textContent(), '11');

  // The same words in the legend, the hover texts and the text alternative.
  const weekly = page.locator('#chart-weekly');
  assert.deepEqual(await weekly.locator('.legend-item').allTextContents(),
    ['offres trouvées', 'candidatures envoyées', 'offres écartées']);
  const titles = await weekly.locator('.chart-col').evaluateAll((cols) => cols.map((c) => c.title));
  assert.equal(titles.length, 8);
  for (const t of titles) {
    assert.match(t, /^Semaine du \d{1,2} \S+( \d{4})? : \d+ offres? trouvées?, \d+ candidatures? envoyées?, \d+ offres? écartées?$/);
  }
  const stats = (await (await fetch(engine.url + '/api/profile')).json()).stats;
  const sum = (k) => stats.weekly.reduce((n, w) => n + w[k], 0);
  const many = (n, one, more) => n + ' ' + (n > 1 ? more : one);
  assert.equal(await weekly.locator('[role="img"]').getAttribute('aria-label'),
    `Par semaine : ${many(sum('received'), 'offre trouvée', 'offres trouvées')}, ` +
    `${many(sum('sent'), 'candidature envoyée', 'candidatures envoyées')}, ` +
    `${many(sum('dismissed'), 'offre écartée', 'offres écartées')}.`);
  assert.deepEqual(await weekly.locator('.chart-value').allTextContents(),
    stats.weekly.flatMap((w) => [w.received, w.sent, w.dismissed]).filter((n) => n > 0).map(String), 'the bars carry their values');
  const ticks = (await weekly.locator('.chart-axis span').allTextContents()).map(Number);
  const highest = Math.max(...stats.weekly.flatMap((w) => [w.received, w.sent, w.dismissed]));
  assert.ok(ticks[0] >= highest && ticks[0] < 2.5 * highest && ticks[1] === ticks[0] / 2 && ticks[2] === 0,
    'an axis up to a round value: ' + ticks);

  // The daily labels are whole and apart, the last one today's.
  const daily = page.locator('#chart-daily');
  const shown = await daily.locator('.chart-label').evaluateAll((els) => els.filter((e) => e.textContent).map((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const r = range.getBoundingClientRect();
    const box = e.closest('.chart').getBoundingClientRect();
    return { text: e.textContent, left: r.left, right: r.right, inside: r.left >= box.left - 1 && r.right <= box.right + 1 };
  }));
  assert.ok(shown.length >= 4, JSON.stringify(shown));
  shown.forEach((l, i) => {
    assert.match(l.text, /^\d{1,2} \S+$/);
    assert.ok(l.inside, l.text + ' goes beyond the chart');
    if (i) assert.ok(l.left >= shown[i - 1].right + 2, l.text + ' runs into ' + shown[i - 1].text);
  });
  const today = new Date();
  assert.equal(shown[shown.length - 1].text, await page.evaluate((t) => window.Veltora.fmt.day(new Date(t)), today.getTime()));
  await daily.locator('.chart-data summary').click();
  assert.equal(await daily.locator('.chart-data tbody tr').count(), 30);

  // Amounts and ratios as the page writes them everywhere.
  const cases = [
    ['money', 5.138, '5,14 $'], ['money', 0.004, '< 0,01 $'], ['money', 0, '0,00 $'], ['money', 1234.5, '1 234,50 $'],
    ['percent', 0.562, '56,2 %'], ['number', 12345, '12 345'], ['plural', 1500, '1 500 offres'],
  ];
  for (const [fn, value, expected] of cases) {
    const text = await page.evaluate(([f, v]) => (f === 'plural' ? window.Veltora.fmt.plural(v, 'offre', 'offres')
      : window.Veltora.fmt[f](v)), [fn, value]);
    assert.equal(spaces(text), expected, fn + '(' + value + ')');
  }
});

test('a letter template whose text stands before any section says that text is not used', { skip }, async () => {
  const page = await start({ files: { 'modeles/lettre.md': 'Madame, Monsieur,\n\nJe vous écris pour le poste.\n' } });
  const note = page.locator('#template-empty');
  await note.waitFor();
  assert.match(await note.textContent(), /un texte écrit avant le premier titre n'est pas utilisé/);
  await note.locator('#template-start').click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'template-lettre');
});

// What the user types while an answer is on its way, and what they typed in a box that
// another form's answer draws again, stays as typed; the field is not drawn again under them.
test('what is typed in the profile stays when a late answer comes', { skip }, async () => {
  const TYPED = [['#pref-radius', '35'], ['#template-lettre', 'Madame, Monsieur,\n\nMa lettre en cours.'],
    ['#analysis-text', 'Une lettre collée pour analyse.']];
  const cases = [
    // The offer list comes after the profile: it fills the trial's offers and nothing else.
    ['the offer list at start', async (page) => {
      const release = await hold(page, '**/api/offers');
      return { ready: () => page.locator('#pref-radius').waitFor(), release,
        after: () => page.locator('#trial-offer option[value="1"]').waitFor({ state: 'attached' }) };
    }, 1],
    // Back on the profile, its answer comes after the user started typing in the form shown.
    ['the profile shown again', async (page) => ({
      ready: async () => {
        await page.locator('#pref-radius').waitFor();
        await page.goto(engine.url + '/#/offres');
        await page.locator('#offer-list li.offer').first().waitFor();
        const release = await hold(page, '**/api/profile');
        await page.goto(engine.url + '/#/profil');
        return release;
      },
      after: async () => {},
    }), 2],
  ];
  for (const [name, setUp, profileLoads] of cases) {
    let plan;
    const loads = [];
    const page = await start({ prepare: async (p) => {
      await countRequests(p);
      p.on('request', (r) => { if (new URL(r.url()).pathname === '/api/profile') loads.push(r.url()); });
      plan = await setUp(p);
    } });
    const release = (await plan.ready()) || plan.release;
    await page.evaluate((ids) => { for (const id of ids) document.querySelector(id).dataset.drawn = 'before'; },
      TYPED.map(([id]) => id));
    for (const [id, text] of TYPED) await page.locator(id).fill(text);
    release();
    await plan.after();
    await settled(page);
    for (const [id, text] of TYPED) {
      assert.equal(await page.locator(id).inputValue(), text, name + ': ' + id);
    }
    // A field shown again from an answer carries the answer's value where nothing was typed.
    assert.equal(await page.locator('#pref-contract').inputValue(), 'CDI', name);
    if (profileLoads === 1) {
      assert.deepEqual(await page.evaluate((ids) => ids.map((id) => document.querySelector(id).dataset.drawn),
        TYPED.map(([id]) => id)), TYPED.map(() => 'before'), name + ': the form was drawn again');
    }
    assert.equal(loads.length, profileLoads, name + ': profile loads');
    assert.deepEqual(tab.errors, [], name + ': the page raised script errors');
    await tab.close();
    await engine.stop();
    await google.stop();
    tab = engine = google = undefined;
  }
});

test('saving one form of the profile keeps what is typed in the others and after the request left', { skip },
  async () => {
    let release;
    const page = await start({ prepare: countRequests });
    await page.locator('#template-lettre').waitFor();
    await page.locator('#analysis-text').fill('Une lettre collée pour analyse.');
    await page.locator('#pref-radius').fill('40');
    await page.locator('#template-court').fill('Bonjour, votre offre m\'intéresse.');
    release = await hold(page, '**/api/profile/templates');
    await page.locator('#save-templates').click();
    // Typed while the save is on its way: not part of what was saved.
    await page.locator('#template-consignes').fill('Toujours vouvoyer.');
    release();
    await page.locator('#toasts .toast-ok', { hasText: 'Modèle enregistré' }).waitFor();
    await settled(page);
    assert.equal(await page.locator('#analysis-text').inputValue(), 'Une lettre collée pour analyse.');
    assert.equal(await page.locator('#pref-radius').inputValue(), '40');
    assert.equal(await page.locator('#template-consignes').inputValue(), 'Toujours vouvoyer.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'template-consignes', 'the focus stays');
    assert.equal(await page.locator('#template-court').inputValue(), 'Bonjour, votre offre m\'intéresse.');
    assert.doesNotMatch(await readFile(join(engine.home, 'modeles', 'lettre.md'), 'utf8'), /vouvoyer/);
  });
