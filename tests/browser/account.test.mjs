// Sign-in by e-mail code and the first-run wizard in a real Chromium, against a real engine
// whose account server and model service are stubs on the loopback address.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openPage } from './harness.mjs';
import { startRealEngine, SERVER_EXE } from './real_engine.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';

// A JSON service: `routes['POST /auth/code'] = (req, body) => [status, answer]`; every
// request is recorded.
async function startStub(routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch (e) { body = raw; }
      const path = req.url.split('?')[0];
      seen.push({ method: req.method, path, headers: req.headers, body });
      const route = routes[`${req.method} ${path}`];
      const [status, answer] = route ? route(req, body) : [404, { error: 'inconnu' }];
      const text = JSON.stringify(answer);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}

// A one-page PDF whose text the engine can read (Helvetica, ASCII lines).
function makePdf(lines) {
  const esc = (s) => s.replace(/[()\\]/g, (c) => '\\' + c);
  const content = 'BT /F1 10 Tf 12 TL 40 800 Td ' + lines.map((l, i) => (i ? 'T* ' : '') + `(${esc(l)}) Tj`).join(' ') + ' ET';
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R] /Count 1 >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const CV_LINES = [
  'Jeanne Martin - Developpeuse Python',
  'Lyon, 12 rue des Lilas',
  'Experience : cinq ans chez Databox, API et traitements de donnees',
  'Competences : Python, Django, PostgreSQL, Docker, tests automatises',
  'Formation : master informatique, universite Lyon 1',
];

const FIRST_RUN_CONFIG = `[general]
auto_refresh_hours = 0

[profile]

[preferences]
contract = "CDI"

[france_travail]
enabled = false

[adzuna]
enabled = true

[gmail]
enabled = false

[replies]
enabled = false
`;

let browser;
const cleanups = [];

before(async () => { if (!skip) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
});

async function open(engine) {
  const tab = await openPage(browser, engine.url + '/');
  cleanups.push(async () => {
    const errors = tab.errors.slice();
    await tab.close();
    assert.deepEqual(errors, [], 'the page raised script errors');
  });
  return tab.page;
}

test('sign in with a code sent by e-mail, then sign out', { skip }, async () => {
  const TOKEN = 'tok-browser-1';
  const server = await startStub({
    'POST /auth/code': () => [200, { sent: true }],
    'POST /auth/verify': (req, body) => (body && body.code === '123456'
      ? [200, { token: TOKEN, user: { email: body.email } }]
      : [401, { error: 'Code invalide ou expiré' }]),
    'GET /me': (req) => (req.headers.authorization === `Bearer ${TOKEN}`
      ? [200, { user: { email: 'moi@example.fr' } }]
      : [401, { error: 'Session inconnue' }]),
  });
  cleanups.push(() => server.stop());
  const engine = await startRealEngine({ env: { VELTORA_API_URL: server.url } });
  cleanups.push(() => engine.stop());
  const page = await open(engine);

  // Held on the sign-in screen: no tabs, no refresh button.
  const login = page.locator('section[data-screen="connexion"]');
  await login.locator('#login-email').waitFor();
  assert.equal(await page.locator('body').getAttribute('class').then((c) => /\bheld\b/.test(c)), true);
  assert.equal(await page.locator('#refresh').isVisible(), false);

  // A refused address is shown under the form; nothing reaches the server.
  await login.locator('input[name="email"]').fill('pas-une-adresse');
  await login.locator('#login-email button[type="submit"]').click();
  await page.getByText('Entre une adresse e-mail valide').waitFor();
  assert.equal(server.seen.filter((r) => r.path === '/auth/code').length, 0);

  await login.locator('input[name="email"]').fill('  Moi@Example.fr ');
  await login.locator('#login-email button[type="submit"]').click();
  await login.locator('#login-code').waitFor();
  assert.deepEqual(server.seen.find((r) => r.path === '/auth/code').body, { email: 'moi@example.fr' });

  await login.locator('input[name="code"]').fill('654321');
  await login.locator('#login-code button[type="submit"]').click();
  await login.locator('.login-error').getByText('Code invalide ou expiré').waitFor();

  await login.locator('input[name="code"]').fill('123456');
  await login.locator('#login-code button[type="submit"]').click();
  await page.locator('#offer-list li.offer').first().waitFor();
  assert.equal(await login.isVisible(), false);
  assert.equal(await page.locator('#account .account-email').textContent(), 'moi@example.fr');
  assert.equal(existsSync(join(engine.home, 'secrets', 'session.json')), true);
  // The session token stays with the engine.
  assert.equal((await page.content()).includes(TOKEN), false);

  // The account is in the header's menu.
  assert.equal(await page.locator('#logout').isVisible(), false);
  await page.locator('#account-button').click();
  await page.locator('#logout').click();
  await login.locator('#login-email').waitFor();
  assert.equal(existsSync(join(engine.home, 'secrets', 'session.json')), false);
  assert.equal(await page.locator('#account').isVisible(), false);
});

test('the wizard goes from a PDF to the first search', { skip }, async () => {
  const model = await startStub({
    'POST /v1/messages': (req, body) => {
      const system = JSON.stringify(body && body.system);
      if (!system.includes('Tu lis un CV')) return [400, { type: 'error', error: { type: 'invalid_request_error', message: 'pas ici' } }];
      const answer = { name: 'Jeanne  Martin', titles: ['développeuse python', 'data engineer'], city: 'Lyon' };
      return [200, {
        content: [{ type: 'text', text: JSON.stringify(answer) }],
        stop_reason: 'end_turn',
        usage: { input_tokens: 1000, output_tokens: 100 },
      }];
    },
  });
  cleanups.push(() => model.stop());
  const engine = await startRealEngine({
    config: FIRST_RUN_CONFIG,
    env: { ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: 'sk-test' },
  });
  cleanups.push(() => engine.stop());
  const page = await open(engine);
  const wizard = page.locator('section[data-screen="bienvenue"]');
  await wizard.locator('#cv-drop').waitFor();
  assert.equal(await page.locator('#refresh').isVisible(), false);
  assert.equal(await wizard.locator('#wizard-next').isDisabled(), true);

  // French CV through the file picker, its name with spaces and accents.
  await wizard.locator('#cv-file').setInputFiles({
    name: 'Mon CV été.pdf', mimeType: 'application/pdf', buffer: makePdf(CV_LINES),
  });
  await wizard.locator('.wizard-cvs li').getByText('Mon CV été.pdf').waitFor();
  assert.equal(existsSync(join(engine.home, 'cv', 'fr', 'Mon CV été.pdf')), true);

  // A file that is not a PDF, dropped: the engine's refusal is shown.
  const drop = async (name, bytes) => {
    await wizard.locator('#cv-drop').evaluate((zone, [fileName, b64]) => {
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], fileName, { type: 'application/pdf' }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, [name, bytes.toString('base64')]);
  };
  await drop('photo.pdf', Buffer.from('GIF89a'));
  await wizard.locator('.wizard-error').getByText('Ce fichier n\'est pas un PDF').waitFor();

  // English CV by drag and drop.
  await wizard.locator('input[name="cv-lang"][value="en"]').check();
  await drop('resume.pdf', makePdf(CV_LINES));
  await wizard.locator('.wizard-cvs li').getByText('resume.pdf').waitFor();
  assert.equal(existsSync(join(engine.home, 'cv', 'en', 'resume.pdf')), true);
  assert.equal(await wizard.locator('input[name="cv-lang"][value="en"]').isChecked(), true, 'the language stays chosen');
  assert.equal(await wizard.locator('.wizard-cvs li').count(), 2);

  // The suggestion, then the corrections.
  await wizard.locator('#wizard-next').click();
  await wizard.getByText('C\'est lu.', { exact: false }).waitFor();
  await wizard.locator('#wizard-next').click();
  assert.equal(await wizard.locator('#wizard-name').inputValue(), 'Jeanne Martin');
  const titles = wizard.locator('.wizard-title');
  assert.equal(await titles.nth(0).inputValue(), 'développeuse python');
  assert.equal(await titles.nth(1).inputValue(), 'data engineer');
  assert.equal(await wizard.locator('#wizard-places').inputValue(), 'Lyon');
  await titles.nth(1).fill('ingénieure données');
  await wizard.locator('#wizard-radius').fill('30');
  await wizard.locator('#wizard-next').click();

  // A refused preference is shown and nothing is finished.
  await wizard.locator('#wizard-salary-low').fill('60000');
  await wizard.locator('#wizard-salary-high').fill('45000');
  await wizard.locator('#wizard-finish').click();
  await wizard.locator('.wizard-error').getByText('Salaire idéal : la première valeur doit être la plus basse').waitFor();
  assert.doesNotMatch(await readFile(join(engine.home, 'config.toml'), 'utf8'), /\[\[searches\]\]/);

  // The first search runs once the wizard is done and finds Adzuna's offer.
  engine.adzuna.serve([{
    id: 'az-first', redirect_url: 'https://jobs.example.test/first', title: 'Développeuse Python',
    company: { display_name: 'Databox' }, location: { display_name: 'Lyon' },
    description: 'Python et Django.', created: new Date().toISOString().slice(0, 19) + 'Z',
  }]);
  await wizard.locator('#wizard-salary-high').fill('65000');
  await wizard.locator('#wizard-finish').click();
  await page.locator('#offer-list li.offer').getByText('Développeuse Python').waitFor();
  assert.equal(await wizard.isVisible(), false);
  assert.equal(await page.locator('#refresh').isVisible(), true);

  const file = await readFile(join(engine.home, 'config.toml'), 'utf8');
  assert.match(file, /\[\[searches\]\]\nkeywords = "développeuse python"\nlocation = "Lyon"\ndistance_km = 30\n/);
  assert.match(file, /\[\[searches\]\]\nkeywords = "ingénieure données"\nlocation = "Lyon"\ndistance_km = 30\n/);
  assert.match(file, /name = "Jeanne Martin"/);
  assert.match(file, /onboarded = true/);
  assert.match(file, /salary_target = \[60000, 65000\]/);
});
