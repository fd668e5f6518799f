// Sign-in by e-mail code and the first-run wizard in a real Chromium, against a real engine
// whose account server and model service are stubs on the loopback address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { browserSession } from './harness.mjs';
import { SERVER_EXE } from './real_engine.mjs';
import { makePdf } from './pdf.mjs';

const skip = SERVER_EXE ? false : 'needs the engine (VELTORA_SERVER_EXE)';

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

const session = browserSession(skip);

test('sign in with a code sent by e-mail, then sign out', { skip }, async () => {
  const TOKEN = 'tok-browser-1';
  const server = await session.stub({
    'POST /auth/code': () => [200, { sent: true }],
    'POST /auth/verify': (req, body) => (body && body.code === '123456'
      ? [200, { token: TOKEN, user: { email: body.email } }]
      : [401, { error: 'Code invalide ou expiré' }]),
    'GET /me': (req) => (req.headers.authorization === `Bearer ${TOKEN}`
      ? [200, { user: { email: 'moi@example.fr' } }]
      : [401, { error: 'Session inconnue' }]),
  });
  const engine = await session.engine({ env: { VELTORA_API_URL: server.url } });
  const page = await session.open(engine);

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
  assert.doesNotMatch(await login.locator('input[name="code"]').getAttribute('placeholder'), /\d/,
    'the empty field does not read as a filled code');
  // A code that did not come: another one, to the same address.
  await login.locator('#login-resend').click();
  await page.locator('#toasts .toast-ok', { hasText: 'Nouveau code envoyé à moi@example.fr' }).waitFor();
  assert.deepEqual(server.seen.filter((r) => r.path === '/auth/code').map((r) => r.body),
    [{ email: 'moi@example.fr' }, { email: 'moi@example.fr' }]);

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
  const model = await session.stub({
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
  const engine = await session.engine({
    config: FIRST_RUN_CONFIG,
    env: { ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: 'sk-test' },
  });
  const page = await session.open(engine);
  const wizard = page.locator('section[data-screen="bienvenue"]');
  await wizard.locator('#cv-drop').waitFor();
  assert.equal(await page.locator('#refresh').isVisible(), false);
  assert.equal(await wizard.locator('#wizard-next').isDisabled(), true);

  // French CV through the file picker, its name with spaces and accents.
  await wizard.locator('#cv-file').setInputFiles({
    name: 'Mon CV été.pdf', mimeType: 'application/pdf', buffer: makePdf([CV_LINES.join('\n')]),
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
  await drop('resume.pdf', makePdf([CV_LINES.join('\n')]));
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

test('the wizard without a model key says where the key goes, and lets the profile be filled by hand', { skip }, async () => {
  const engine = await session.engine({ config: FIRST_RUN_CONFIG });
  const page = await session.open(engine);
  const wizard = page.locator('section[data-screen="bienvenue"]');
  await wizard.locator('#cv-file').setInputFiles({
    name: 'cv.pdf', mimeType: 'application/pdf', buffer: makePdf([CV_LINES.join('\n')]),
  });
  await wizard.locator('.wizard-cvs li').getByText('cv.pdf').waitFor();
  await wizard.locator('#wizard-next').click();
  const error = wizard.locator('.wizard-error');
  await error.getByText('IA non configurée', { exact: false }).waitFor();
  const text = await error.textContent();
  assert.match(text, /\.env/);
  assert.match(text, /ANTHROPIC_API_KEY/);
  assert.match(text, /connecte-toi/);
  assert.equal(await wizard.locator('#wizard-next').isDisabled(), false);
  await wizard.locator('#wizard-next').click();
  await wizard.locator('#wizard-name').waitFor();
});
