// Help on one offer in a real Chromium against a real engine whose model is a stub: the
// letter and the short message (write, edit, save, copy), the chat (history, clear), the
// contact card (search, new search, links) and the offers added from a link or a text.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rm } from 'node:fs/promises';
import { launchBrowser, openPage, until, WAIT_MS } from './harness.mjs';
import { startRealEngine, SERVER_EXE } from './real_engine.mjs';
import { startModelStub, OFFER_PAGE_PATH } from './model_stub.mjs';
import { makePdf } from './pdf.mjs';
import { OFFERS } from './fixture.mjs';

const AUTH = 'Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)';
const TEMPLATE = `# Modèle de lettre de motivation

## Lettre type
Madame, Monsieur, je souhaite rejoindre {{entreprise}}.

## Lettre type spontanée
Madame, Monsieur, je vous écris spontanément.

## Message court
Bonjour, votre offre m'intéresse.
`;

let browser;
let engine;
let model;
let tab;
let page;

const item = (id) => page.locator(`#offer-list li.offer[data-id="${id}"]`);

// The whole offer as the engine holds it (the list leaves letters and company out).
async function engineOffer(id) {
  const data = await (await fetch(engine.url + '/api/offers')).json();
  if (!data.offers.some((o) => o.id === id)) return undefined;
  return (await fetch(engine.url + '/api/offers/' + id)).json();
}

// Waits for a notice of that kind and text (a text or a pattern of the whole notice).
async function toastShown(kind, text) {
  const pattern = text instanceof RegExp ? text : new RegExp('^' + text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$');
  await page.locator(`#toasts .toast-${kind}`, { hasText: pattern }).first().waitFor();
}

async function openOffer(id) {
  await item(id).click();
  await page.locator('#offer-detail .detail-title').filter({ hasText: OFFERS.find((o) => o.id === id).title })
    .waitFor();
}

before(async () => {
  if (!SERVER_EXE) throw new Error('VELTORA_SERVER_EXE is not set (ctest sets it)');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  model = await startModelStub();
  engine = await startRealEngine({
    profile: (home) => `cv_fr = "${join(home, 'cv', 'fr', 'cv.pdf')}"\n`,
    files: { 'cv/fr/cv.pdf': makePdf(['Camille Test developpeuse C++']), 'modeles/lettre.md': TEMPLATE },
    // The offer page added from a link is a stub on 127.0.0.1.
    env: { ANTHROPIC_BASE_URL: model.url, ANTHROPIC_API_KEY: 'sk-ant-test', VELTORA_ALLOW_LOCAL_FETCH: '1' },
  });
  tab = await openPage(browser, engine.url + '/');
  page = tab.page;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: engine.url });
  await page.locator('#offer-list li.offer').first().waitFor();
});

afterEach(async () => {
  const errors = tab.errors.slice();
  await tab.close();
  await engine.stop();
  await model.stop();
  assert.deepEqual(errors, [], 'the page raised script errors');
});

test('the cover letter is written with its cost, edited, saved, copied and written again as spontaneous', async () => {
  await openOffer(1);
  const generate = page.locator('#letter-generate');
  assert.equal(await generate.textContent(), 'Rédiger la lettre');
  assert.equal(await page.locator('#letter-subject').isVisible(), false, 'no editor before a letter exists');

  await generate.click();
  await toastShown('ok', 'Lettre rédigée');
  assert.equal(await page.locator('#letter-subject').inputValue(), 'Candidature au poste');
  assert.equal(await page.locator('#letter-body').inputValue(), 'Madame, Monsieur,\n\nJe postule.\n\nCamille');
  assert.equal(await page.locator('#letter-cost').textContent(), 'Coût 0,03 $');
  assert.equal(await generate.textContent(), 'Régénérer');
  assert.match(await page.locator('#letter-when').textContent(), /^Rédigée le .+ à \d\d:\d\d$/);
  assert.match(model.of('subject')[0].body.messages[0].content, /Modèle à suivre : « Lettre type »\n/,
    'without a choice the verdict picks the letter');

  const save = page.locator('#letter-save');
  assert.equal(await save.isDisabled(), true, 'nothing to save yet');
  await page.locator('#letter-body').fill('Madame, Monsieur,\n\nMa lettre revue.');
  await save.click();
  await toastShown('ok', 'Lettre enregistrée');
  const stored = await engineOffer(1);
  assert.equal(stored.letter, 'Madame, Monsieur,\n\nMa lettre revue.');
  assert.equal(stored.letter_subject, 'Candidature au poste');
  assert.equal(await save.isDisabled(), true);

  await page.locator('#letter-copy').click();
  await toastShown('ok', 'Copié dans le presse-papiers');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
    'Objet : Candidature au poste\n\nMadame, Monsieur,\n\nMa lettre revue.');

  await page.locator('#letter-kind').selectOption('spontaneous');
  await generate.click();
  await until(() => model.of('subject').length === 2, 'the second letter request');
  assert.match(model.of('subject')[1].body.messages[0].content,
    /Modèle à suivre : « Lettre type spontanée » \(choisi par le candidat/);
  await until(async () => (await page.locator('#letter-body').inputValue()).includes('Je postule'), 'the new letter');
});

test('the short message is written with its length, edited, saved and copied', async () => {
  await openOffer(3);
  await page.locator('#short-generate').click();
  await toastShown('ok', 'Message rédigé');
  const text = 'Bonjour, votre offre m\'intéresse.';
  assert.equal(await page.locator('#short-text').inputValue(), text);
  assert.equal(await page.locator('#short-count').textContent(), `${Array.from(text).length} / 500`);
  assert.equal(await page.locator('#short-cost').textContent(), 'Coût 0,03 $');
  assert.equal((await engineOffer(3)).short_message, text);

  const long = 'é'.repeat(501);
  await page.locator('#short-text').fill(long);
  assert.equal(await page.locator('#short-count').textContent(), '501 / 500', 'counted in characters');
  assert.match(await page.locator('#short-count').getAttribute('class'), /\bover\b/);
  await page.locator('#short-text').fill('Mon message à moi.');
  await page.locator('#short-save').click();
  await toastShown('ok', 'Message enregistré');
  assert.equal((await engineOffer(3)).short_message, 'Mon message à moi.');

  await page.locator('#short-copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Mon message à moi.');
});

test('the chat answers as text, keeps its history across a reload, gives the message back on failure and clears', async () => {
  await openOffer(1);
  const input = page.locator('#chat-input');
  const assistant = page.locator('#chat-messages .chat-message[data-role="assistant"]');
  await page.locator('#chat-messages .chat-empty').waitFor();

  await input.fill('Quel salaire demander ?');
  await page.locator('#chat-send').click();
  await assistant.first().waitFor();
  assert.equal(await assistant.first().locator('.chat-text').textContent(),
    'Réponse 1 <img src=x onerror="window.__pwned=9">', 'the answer is shown as text');
  assert.equal(await page.locator('#chat-messages img').count(), 0);
  assert.equal(await input.inputValue(), '');

  await input.fill('Et le télétravail ?');
  await input.press('Control+Enter');
  await until(async () => (await assistant.count()) === 2, 'the second answer');
  assert.equal(model.of('chat')[1].body.messages.length, 3, 'the second request carries the first exchange');

  await page.reload();
  await page.locator('#offer-list li.offer').first().waitFor();
  await openOffer(1);
  await until(async () => (await page.locator('#chat-messages .chat-message').count()) === 4, 'the history');
  assert.deepEqual(await page.locator('#chat-messages .chat-message').evaluateAll((els) => els.map((e) => e.dataset.role)),
    ['user', 'assistant', 'user', 'assistant']);
  assert.equal(await page.locator('#chat-messages .chat-message .chat-text').first().textContent(),
    'Quel salaire demander ?');

  model.failWith = { status: 401, body: { type: 'error', error: { type: 'authentication_error', message: 'x' } } };
  await input.fill('Une question de plus');
  await page.locator('#chat-send').click();
  await toastShown('error', AUTH);
  assert.equal(await input.inputValue(), 'Une question de plus', 'the message is given back');
  assert.equal(await page.locator('#chat-messages .chat-message').count(), 4);
  model.failWith = null;

  const clear = page.locator('#chat-clear');
  await clear.click();
  assert.equal(await clear.textContent(), 'Confirmer l\'effacement', 'a first click only asks');
  assert.equal(await page.locator('#chat-messages .chat-message').count(), 4);
  await clear.click();
  await page.locator('#chat-messages .chat-empty').waitFor();
  const history = await (await fetch(engine.url + '/api/offers/1/chat')).json();
  assert.deepEqual(history, { messages: [] });
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the contact card shows the employer, its links, address, source and note, and searches again', async () => {
  await openOffer(1);
  const search = page.locator('#contact-search');
  assert.equal(await search.textContent(), 'Chercher le contact');
  await search.click();
  const card = page.locator('#contact-card');
  const value = (field) => card.locator(`[data-field="${field}"] dd`);
  await value('employer').waitFor();
  assert.equal(await value('employer').textContent(), 'Acme Robotique SAS');
  assert.equal(await value('website').textContent(), 'https://acme-robotique.fr', 'a bare host gets https://');
  assert.equal(await card.locator('[data-field="careers"]').count(), 0, 'a javascript: address is not shown');
  assert.equal(await value('email').textContent(), 'rh@acme-robotique.fr');
  assert.equal(await value('source').textContent(), 'https://acme-robotique.fr/contact');
  assert.equal(await page.locator('#contact-note').textContent(), 'Adresse <b>publique</b> du service RH.');
  assert.equal(await card.locator('b').count(), 0);
  assert.equal(await page.locator('#contact-cost').textContent(), 'Coût 0,03 $');
  assert.equal(await search.textContent(), 'Nouvelle recherche');
  assert.equal((await engineOffer(1)).employer, 'Acme Robotique SAS');

  await value('website').locator('a').click();
  await until(async () => (await engine.openedLinks()).includes('https://acme-robotique.fr'), 'the opened site');

  await search.click();
  await until(() => model.of('contact').length === 2, 'a second search');
  await until(async () => (await search.textContent()) === 'Nouvelle recherche', 'the search to end');
});

test('an offer added from a link is stored, scored and opened; the same offer pasted opens it again', async () => {
  await page.locator('#nav a.tab', { hasText: 'Ajouter une offre' }).click();
  const submit = page.locator('#import-submit');
  await submit.click();
  await toastShown('error', 'Indique le lien de l\'offre ou colle son texte');

  await page.locator('#import-url').fill(model.url + OFFER_PAGE_PATH);
  await submit.click();
  await page.locator('#offer-detail .detail-title', { hasText: 'Data engineer' }).waitFor();
  const id = Number(/^#\/offres\/(\d+)$/.exec(await page.evaluate(() => location.hash))[1]);
  assert.ok(id > Math.max(...OFFERS.map((o) => o.id)));
  assert.equal(await item(id).locator('.score').textContent(), '91');
  assert.equal(await item(id).locator('.sources').textContent(), 'Ajout manuel');
  await toastShown('ok', /^Offre ajoutée et notée · Coût 0,\d\d \$$/);
  assert.match(model.of('is_job_offer')[0].body.messages[0].content, /Spark et Airflow/);

  await page.locator('#nav a.tab', { hasText: 'Ajouter une offre' }).click();
  assert.equal(await page.locator('#import-url').inputValue(), '', 'the form is emptied after an addition');
  await page.locator('#import-text').fill('Data engineer chez Datalyon à Lyon, Spark et Airflow.');
  await submit.click();
  await until(async () => (await page.evaluate(() => location.hash)) === `#/offres/${id}`, 'the canonical offer');
  await page.locator('#offer-detail .detail-title', { hasText: 'Data engineer' }).waitFor();
  assert.equal(await page.locator('#offer-list li.offer .offer-title', { hasText: 'Data engineer' }).count(), 1);
});

test('the detail reads as the offer first, then its tools; a letter that fails says why in the letter block', async () => {
  await page.locator('#offer-list li.offer').first().waitFor();
  await page.evaluate(() => { location.hash = '#/offres/1'; });
  await page.locator('#offer-detail .detail-title', { hasText: OFFERS[0].title }).waitFor();
  // In the order of the page: facts, reasons and concerns, the description, then the tools.
  const order = await page.evaluate(() => {
    const at = (sel) => document.querySelector('#offer-detail ' + sel);
    const names = ['.facts', '.analysis', '.description-text', '#notes', '#letter-generate', '#short-generate',
      '#contact-search', '#chat-input'];
    const nodes = names.map(at);
    return names.filter((n, i) => !nodes[i]).concat(nodes.slice(1).every((node, i) =>
      nodes[i] && node && (nodes[i].compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING)) ? [] : ['out of order']);
  });
  assert.deepEqual(order, []);
  const jumps = await page.locator('#offer-detail .detail-jumps .jump').allTextContents();
  assert.deepEqual(jumps, ['Notes', 'Lettre de motivation', 'Message court', 'Contact', 'Discussion']);

  model.failWith = { status: 401, body: { type: 'error', error: { type: 'authentication_error', message: 'x' } } };
  await page.locator('#letter-generate').click();
  const error = page.locator('#offer-detail [data-section="letter"] #letter-error');
  await error.waitFor();
  assert.equal(await error.textContent(), AUTH);
  assert.equal(await error.getAttribute('role'), 'alert');
  model.failWith = null;

  // Written, the letter shows its printable page right under it, before the short message.
  await page.locator('#letter-generate').click();
  await toastShown('ok', 'Lettre rédigée');
  assert.equal(await error.isVisible(), false, 'the error goes once the letter is written');
  const next = await page.evaluate(() => {
    const letter = document.querySelector('#offer-detail [data-section="letter"]');
    const after = letter.nextElementSibling;
    return [after.dataset.section, !!after.querySelector('#print-letter'), !after.hidden];
  });
  assert.deepEqual(next, ['print', true, true]);
});

test('with the model overloaded, every tool tells the cause in French and keeps the service\'s text on demand',
  async () => {
    const OVERLOADED = 'Le service du modèle est surchargé. Réessaie dans quelques minutes.';
    const RAW = 'Erreur de l\'API Anthropic (HTTP 529 overloaded_error) : Overloaded';
    model.failWith = { status: 529, body: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } };
    await openOffer(1);
    // The engine tries the service again a few times before it answers: the four at once.
    await page.locator('#chat-input').fill('Quel salaire ?');
    for (const button of ['#letter-generate', '#short-generate', '#contact-search', '#chat-send']) {
      await page.locator(button).click();
    }
    for (const id of ['letter-error', 'short-error', 'contact-error', 'chat-error']) {
      const error = page.locator('#' + id);
      await error.locator('.help-error-text').waitFor({ timeout: 2 * WAIT_MS });
      assert.equal(await error.locator('.help-error-text').textContent(), OVERLOADED, id);
      const detail = error.locator('details');
      assert.equal(await detail.locator('code').isVisible(), false, 'the service\'s text waits to be asked for');
      await detail.locator('summary').click();
      assert.equal(await detail.locator('code').textContent(), RAW, id);
    }
    const toasts = await page.locator('#toasts .toast').allTextContents();
    assert.ok(toasts.length > 0 && toasts.every((t) => !/HTTP|Overloaded/.test(t)), 'the notices are French: ' + toasts);

    await page.locator('#nav a.tab', { hasText: 'Ajouter une offre' }).click();
    await page.locator('#import-text').fill('Développeur Python chez Datalyon, CDI à Lyon.');
    await page.locator('#import-submit').click();
    const error = page.locator('#import-error .help-error-text');
    await error.waitFor({ timeout: 2 * WAIT_MS });
    assert.equal(await error.textContent(), OVERLOADED);
    assert.equal(await page.locator('#import-error details code').textContent(), RAW);
    model.failWith = null;
  });

test('an offer stored but not scored is shown, with why it has no score', async () => {
  await rm(join(engine.home, 'cv', 'fr', 'cv.pdf'));
  await page.locator('#nav a.tab', { hasText: 'Ajouter une offre' }).click();
  await page.locator('#import-url').fill(model.url + OFFER_PAGE_PATH);
  await page.locator('#import-submit').click();
  await page.locator('#offer-detail .detail-title', { hasText: 'Data engineer' }).waitFor();
  const id = Number(/^#\/offres\/(\d+)$/.exec(await page.evaluate(() => location.hash))[1]);
  assert.equal((await engineOffer(id)).score, null);
  await toastShown('warn', 'Offre ajoutée, mais pas notée : ton CV est introuvable : importe-le, ou corrige [profile] cv_fr dans config.toml');
  assert.equal(await page.locator('#unscored-note > p').textContent(),
    'Non classée : ton CV est introuvable : importe-le, ou corrige [profile] cv_fr dans config.toml.');
  assert.equal(await item(id).locator('.tag.unscored').textContent(), 'Non classée');
  assert.equal(await item(id).getAttribute('aria-selected'), 'true');

  // Nothing stored: the form keeps what was typed and says why beside it.
  await page.locator('#nav a.tab', { hasText: 'Ajouter une offre' }).click();
  assert.equal(await page.locator('#import-url').inputValue(), '', 'the form is emptied after an addition');
  await page.locator('#import-url').fill('ftp://exemple.test/offre');
  await page.locator('#import-submit').click();
  await page.locator('#import-error', { hasText: 'Le lien doit commencer par http:// ou https://' }).waitFor();
  assert.equal(await page.locator('#import-url').inputValue(), 'ftp://exemple.test/offre');
});
