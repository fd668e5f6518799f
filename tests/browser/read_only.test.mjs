// A data folder that cannot be written, as a disk mounted read-only leaves it, in a real
// Chromium against a real engine: the page lists and opens its offers; a write is refused
// with the store's own sentence and the list stays as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserSession } from './harness.mjs';
import { SERVER_EXE } from './real_engine.mjs';
import { OFFERS, LISTED_ORDER } from './fixture.mjs';

// Whether this process may mount (root in a container can be refused it).
function canMount() {
  if (process.geteuid() !== 0) return false;
  const probe = mkdtempSync(join(tmpdir(), 'veltora-mount-'));
  try {
    execFileSync('mount', ['--bind', probe, probe], { stdio: 'ignore' });
    execFileSync('umount', [probe], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  } finally {
    rmSync(probe, { recursive: true, force: true });
  }
}

// Root is refused no write by a file's rights: a read-only mount is the real case.
const skip = !SERVER_EXE ? 'needs the engine (VELTORA_SERVER_EXE)'
  : !canMount() ? 'a read-only mount needs root and the right to mount' : false;

const session = browserSession(skip);
const title = (id) => OFFERS.find((o) => o.id === id).title;
const READ_ONLY = "Disque en lecture seule : rien n'a été enregistré. Vérifie que le disque est monté en écriture "
  + '(ou ses droits) puis réessaie.';

// The folder seen through a read-only mount of itself until the test ends (detached, as the
// engine may still hold its files when the mount goes).
function mountReadOnly(folder) {
  execFileSync('mount', ['--bind', folder, folder]);
  session.closeAfter(() => execFileSync('umount', ['--lazy', folder]));
  execFileSync('mount', ['-o', 'remount,bind,ro', folder]);
}

test('a read-only data folder is listed and opened; a status change is refused and the list stays', { skip }, async () => {
  const engine = await session.engine({
    sql: "UPDATE offers SET letter = 'Madame, Monsieur, votre équipe embarquée…', letter_subject = 'Candidature', "
      + "letter_generated_at = datetime('now') WHERE id = 3;\n",
  });
  // Stopped as the window stops it, then started again on the folder made read-only.
  await engine.restart(() => mountReadOnly(engine.home));
  const page = await session.open(engine, '');
  // Every read is answered: what fails is a write, and only the writes the test makes or
  // the page's own state.
  const failed = [];
  page.on('response', (r) => {
    if (r.status() >= 400) failed.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
  });
  const list = page.locator('#offer-list');
  const item = (id) => list.locator(`li.offer[data-id="${id}"]`);
  await list.locator('li.offer').first().waitFor();
  const titles = () => list.locator('li.offer .offer-title').allTextContents();
  assert.deepEqual(await titles(), LISTED_ORDER.map(title));
  assert.equal(await page.locator('#offer-count').textContent(), `${LISTED_ORDER.length} offres`);

  const detail = page.locator('#offer-detail');
  const pressed = detail.locator('.status-button[aria-pressed="true"]');
  const chatRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/offers/3/chat');
  await item(3).click();
  await detail.locator('.detail-title', { hasText: title(3) }).waitFor();
  assert.equal((await chatRead).status(), 200, "the offer's conversation is read");
  const before = { pressed: await pressed.textContent(), item: await item(3).textContent() };
  await detail.locator('.status-button[data-status="applied"]').click();
  await page.locator('.toast-error', { hasText: READ_ONLY }).waitFor();
  assert.deepEqual(await page.locator('.toast-error').allTextContents(), [READ_ONLY], 'one refusal, nothing else');
  assert.equal(await pressed.textContent(), before.pressed);
  assert.equal(await item(3).textContent(), before.item);
  assert.deepEqual(await titles(), LISTED_ORDER.map(title));

  // After a reload the page shows what the store holds: the same list, the offer unchanged.
  await page.reload();
  await list.locator('li.offer').first().waitFor();
  assert.deepEqual(await titles(), LISTED_ORDER.map(title));
  await detail.locator('.detail-title', { hasText: title(3) }).waitFor();
  assert.equal(await pressed.textContent(), before.pressed);
  // Its letter is printed as written.
  const printed = await fetch(engine.url + '/lettre/3');
  assert.equal(printed.status, 200);
  assert.match(await printed.text(), /votre équipe embarquée/);
  await page.waitForLoadState('networkidle');
  assert.deepEqual([...new Set(failed)].filter((f) => !f.startsWith('POST /api/state ')), ['POST /api/offers/3 500']);
});
