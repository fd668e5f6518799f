// The offer list in the browser (Debian's chromium through playwright-core) against a real
// engine on a seeded store, as ratios to the list data's own arrival: the list's first paint,
// an offer opened from a link, and one letter typed in the search. Medians of interleaved
// runs. Usage: VELTORA_SERVER_EXE=build/veltora-server node bench/first_paint.mjs [repetitions]
import { appendFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, TIME_SCALE } from '../tests/browser/harness.mjs';
import { startRealEngine } from '../tests/browser/real_engine.mjs';
import { manyOffersSql } from '../tests/browser/fixture.mjs';

const REPETITIONS = Math.max(1, Number(process.argv[2]) || 5);
const SIZES = (process.env.BENCH_OFFERS || '5000,50000').split(',').map(Number).filter((n) => n > 0);
// The longest one typed letter may take, from its key press to the frame that shows it.
const TASK_BUDGET_MS = 50;
// The longest a run waits for what it measures (a first paint is well under a second): past
// it the size's rows fail with what the page and the engine showed, and the bench goes on.
const STALL_MS = 90000 * TIME_SCALE;
// The longest task or key of End, a sort and the letter after them, on the longest list.
const JUMP_BUDGET_MS = 200;

const CONFIG = `[general]
auto_refresh_hours = 0

[[searches]]
keywords = "developpeur"
location = "Lyon"

[profile]
name = "Camille Martin"
onboarded = true

[adzuna]
enabled = false

[gmail]
enabled = false

[replies]
enabled = false
`;

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Times in ms from the navigation's start: the first frame with an offer item in it, the
// first with the opened offer's description, and when the list's answer was complete.
const WATCH = () => {
  window.__bench = { list: null, detail: null, listDone: null };
  const tick = () => {
    const b = window.__bench;
    const now = performance.now();
    if (b.list == null && document.querySelector('#offer-list li.offer')) b.list = now;
    if (b.detail == null && document.querySelector('#offer-detail .description-text')) b.detail = now;
    if (b.listDone == null) {
      const e = performance.getEntriesByType('resource').find((r) => /\/api\/offers(\?|$)/.test(r.name));
      if (e && e.responseEnd > 0) b.listDone = e.responseEnd;
    }
    if (b.list == null || b.detail == null || b.listDone == null) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__tasks = [];
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__tasks.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
  } catch (e) { /* no long-task timing */ }
  // Each key's own time, from the press to the next paint after it: tasks under the long
  // tasks' 50 ms are not reported as such.
  window.__events = [];
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__events.push([e.startTime, e.duration, e.name]); })
      .observe({ type: 'event', durationThreshold: 16, buffered: true });
  } catch (e) { /* no event timing */ }
};

// `promise`'s value, or undefined past `ms`.
function within(promise, ms) {
  let timer;
  const late = new Promise((r) => { timer = setTimeout(r, ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// What a page that kept a run waiting showed, and whether the engine still answers.
async function stalled(tab, engine, what) {
  const lines = [`${what}: still waiting after ${Math.round(STALL_MS / 1000)} s`];
  // Timers and frames told apart: a page whose script never yields answers neither.
  const shown = await within(tab.page.evaluate(() => new Promise((resolve) => {
    let frames = 0;
    const count = () => { frames++; if (frames < 5) requestAnimationFrame(count); };
    requestAnimationFrame(count);
    setTimeout(() => {
      const list = document.querySelector('#offer-list');
      const text = (sel) => (document.querySelector(sel)?.textContent || '').trim().slice(0, 300);
      resolve({
        ready: document.readyState,
        visibility: document.visibilityState,
        framesInOneSecond: frames,
        screen: document.querySelector('.screen:not([hidden])')?.dataset.screen || null,
        list: list ? { items: list.querySelectorAll('li.offer').length, empty: list.classList.contains('empty'),
          note: list.dataset.empty || '' } : null,
        toasts: text('#toasts'),
        banners: text('#banners'),
        bench: window.__bench,
        answers: performance.getEntriesByType('resource').filter((e) => /\/api\//.test(e.name))
          .map((e) => `${new URL(e.name).pathname} ${Math.round(e.startTime)}-${e.responseEnd ? Math.round(e.responseEnd) : '…'} ms`),
      });
    }, 1000);
  })).catch((e) => ({ error: String(e).split('\n')[0] })), 10000);
  lines.push('  page: ' + (shown ? JSON.stringify(shown) : 'no answer to a script in 10 s'));
  if (!shown) {
    // Straight through the browser's protocol: an answer there, none above, is playwright
    // that lost the page's script context; none at all, the page's main thread held.
    const direct = await within((async () => {
      const cdp = await tab.page.context().newCDPSession(tab.page);
      const r = await cdp.send('Runtime.evaluate', { returnByValue: true, expression:
        `JSON.stringify({ ready: document.readyState, items: document.querySelectorAll('#offer-list li.offer').length, bench: window.__bench })` });
      return r.result.value;
    })().catch((e) => 'failed: ' + String(e).split('\n')[0]), 10000);
    lines.push('  page through the protocol: ' + (direct ?? 'no answer in 10 s either (its main thread is held)'));
  }
  for (const l of tab.events) lines.push('  ' + l);
  for (const [request, at] of tab.pending) lines.push(`  no answer since ${at} ms: ${request.method()} ${request.url()}`);
  try {
    const r = await fetch(engine.url + '/api/meta', { signal: AbortSignal.timeout(10000) });
    await r.text();
    lines.push(`  engine: /api/meta answers ${r.status}`);
  } catch (e) {
    lines.push(`  engine: /api/meta unanswered (${String(e.cause || e)})`);
  }
  return new Error(lines.join('\n'));
}

// The pages of the runs under way, closed when one of them fails.
const opened = new Set();

async function fresh(browser, engine, hash) {
  // Each run from the same start: the sort and search a run leaves are kept by the engine
  // for the next page (a list sorted by date shows nothing before it has come whole).
  rmSync(join(engine.home, 'data', 'page_state.json'), { force: true });
  const context = await browser.newContext({ locale: 'fr-FR', timezoneId: 'Europe/Paris', viewport: { width: 1440, height: 900 } });
  opened.add(context);
  await context.addInitScript(WATCH);
  const page = await context.newPage();
  // The page's requests and troubles, told if a run waits too long.
  const t0 = Date.now();
  const since = () => Date.now() - t0;
  const pending = new Map();
  const events = [];
  const note = (l) => { if (events.length < 40) events.push(`${since()} ms: ${l}`); };
  page.on('request', (r) => pending.set(r, since()));
  page.on('requestfinished', (r) => pending.delete(r));
  page.on('requestfailed', (r) => { pending.delete(r); note(`failed ${r.method()} ${r.url()} (${r.failure()?.errorText})`); });
  page.on('pageerror', (e) => note(`script error ${String(e).split('\n')[0]}`));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') note(`console ${m.type()} ${m.text()}`); });
  page.on('crash', () => note('the page crashed'));
  await page.goto(engine.url + '/' + (hash || ''), { timeout: STALL_MS });
  const tab = {
    page, pending, events,
    close: () => { opened.delete(context); return context.close(); },
    // Waits for `fn` in the page; past STALL_MS, fails with what the page showed.
    async until(fn, what) {
      try {
        // Polled on a timer: a page that stopped drawing frames is still looked at.
        await page.waitForFunction(fn, null, { timeout: STALL_MS, polling: 100 });
      } catch (e) {
        if (e.name !== 'TimeoutError') throw e;
        throw await stalled(tab, engine, what);
      }
    },
  };
  return tab;
}

const runs = {
  // The list's answer read whole by the page, and nothing else.
  async arrival(browser, engine) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(engine.url + '/api/meta');
    const ms = await within(page.evaluate(async () => {
      const t = performance.now();
      const r = await fetch('/api/offers', { cache: 'no-store' });
      await r.arrayBuffer();
      return performance.now() - t;
    }), STALL_MS);
    await context.close();
    if (ms === undefined) throw new Error(`the list's answer alone: still waiting after ${Math.round(STALL_MS / 1000)} s`);
    return ms;
  },
  async paint(browser, engine) {
    const tab = await fresh(browser, engine, '');
    await tab.until(() => window.__bench.list != null, 'the list\'s first item');
    const ms = await tab.page.evaluate(() => window.__bench.list);
    await tab.close();
    return ms;
  },
  // The opened offer's detail against the list's completion (below 1: painted before it).
  async link(browser, engine, far) {
    const tab = await fresh(browser, engine, '#/offres/' + far);
    await tab.until(() => window.__bench.detail != null && window.__bench.listDone != null,
      'the linked offer\'s description and the whole list');
    const b = await tab.page.evaluate(() => window.__bench);
    await tab.close();
    return b.detail / b.listDone;
  },
  // A letter typed in the search, from its key press to the end of the first frame painted
  // after it (the list filters as the letter comes, in the same task): measured in the page
  // itself, as the long-task and event timings report nothing under 50 and 16 ms.
  async letter(browser, engine) {
    const tab = await fresh(browser, engine, '');
    const { page } = tab;
    await tab.until(() => window.__bench.list != null && window.__bench.listDone != null,
      'the list\'s first item and its whole answer');
    await page.locator('#filter-text').fill('dev');
    await page.waitForTimeout(300);
    await page.evaluate(() => {
      window.__letter = null;
      document.querySelector('#filter-text').addEventListener('keydown', (e) => {
        const pressed = e.timeStamp;
        // rAF runs before the frame's paint; a message posted from it is taken after it.
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => { window.__letter = performance.now() - pressed; };
          channel.port2.postMessage(0);
        });
      }, { once: true, capture: true });
    });
    await page.locator('#filter-text').press('e');
    await tab.until(() => window.__letter != null, 'the frame after a typed letter');
    const ms = await page.evaluate(() => window.__letter);
    await tab.close();
    return ms;
  },
  // The longest task or key (from its press to the next paint) of End in the list, a change
  // of the sort and the first letter typed in the search after them.
  async jump(browser, engine) {
    const tab = await fresh(browser, engine, '');
    const { page } = tab;
    await tab.until(() => window.__bench.list != null && window.__bench.listDone != null,
      'the list\'s first item and its whole answer');
    await page.locator('#offer-list li.offer').first().click();
    await page.waitForTimeout(300);
    const from = await page.evaluate(() => performance.now());
    const settle = async () => {
      const done = await within(page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(true), 200)))),
        STALL_MS);
      if (!done) throw await stalled(tab, engine, 'a frame after End, the sort or the letter');
    };
    await page.keyboard.press('End');
    await settle();
    await page.locator('#sort').focus();
    await page.keyboard.press('ArrowDown');
    await settle();
    if ((await page.locator('#sort').inputValue()) !== 'date') throw new Error('the sort did not change');
    await page.locator('#filter-text').focus();
    await page.keyboard.press('d');
    await settle();
    const longest = await page.evaluate((t0) => {
      const own = window.__tasks.concat(window.__events).filter(([start]) => start >= t0).map(([, d]) => d);
      return own.length ? Math.max(...own) : 0;
    }, from);
    await tab.close();
    return longest;
  },
};

function shuffled(list) {
  const a = list.slice();
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : '-');

// One row of the benchmarks' table (bench/README.md), appended to $BENCH_RATIOS when set.
const row = (path, ratio, goal, baseline) => {
  const verdict = Number.isFinite(ratio) ? (ratio <= goal ? 'ok' : 'SHORT') : 'FAILED';
  const line = [path, Number.isFinite(ratio) ? fmt(ratio) : '-', fmt(goal), verdict, baseline].join('\t');
  if (process.env.BENCH_RATIOS) appendFileSync(process.env.BENCH_RATIOS, line + '\n');
};

const browser = await launchBrowser();
let failed = false;
try {
  for (const size of SIZES) {
    const engine = await startRealEngine({ config: CONFIG, sql: manyOffersSql(size) });
    try {
      const ids = (await (await fetch(engine.url + '/api/offers')).json()).offers.map((o) => o.id);
      const far = ids[Math.floor(ids.length * 0.9)];
      const kinds = size <= 5000 ? ['arrival', 'paint', 'link', 'letter'] : ['arrival', 'paint', 'link', 'jump'];
      let seen = Object.fromEntries(kinds.map((k) => [k, []]));
      const n = size.toLocaleString('fr-FR');
      try {
        // A first pass warms the store's pages and the browser's cache of the page's files.
        await runs.paint(browser, engine);
        for (let r = 0; r < REPETITIONS; r++) {
          for (const kind of shuffled(kinds)) seen[kind].push(await runs[kind](browser, engine, far));
        }
      } catch (e) {
        // A run that stalled: this size's rows fail (no figure), and the bench goes on.
        console.log(`list, ${n} offers: FAILED\n${e.message}`);
        failed = true;
        seen = Object.fromEntries(kinds.map((k) => [k, [NaN]]));
        for (const context of opened) await context.close().catch(() => {});
        opened.clear();
      }
      const arrival = median(seen.arrival);
      const paint = median(seen.paint);
      console.log(`list, ${n} offers: data alone ${fmt(arrival / 1000, 3)} s, first paint ${fmt(paint / 1000, 3)} s`);
      console.log(`  first paint / data arrival      ${fmt(paint / arrival)}  (goal <= 2)`);
      const link = median(seen.link);
      console.log(`  linked offer / list complete    ${fmt(link)}  (goal < 1)`);
      row(`first paint, ${size} offers`, paint / arrival, 2, 'list data arrival alone');
      row(`linked offer, ${size} offers`, link, 1, 'list complete');
      if (paint / arrival > 2 || link >= 1) failed = true;
      if (seen.letter) {
        const letter = median(seen.letter);
        console.log(`  typed letter to its frame / ${TASK_BUDGET_MS} ms  ${fmt(letter / TASK_BUDGET_MS)}  (goal <= 1; ${fmt(letter, 1)} ms)`);
        row(`typed letter, ${size} offers`, letter / TASK_BUDGET_MS, 1, `${TASK_BUDGET_MS} ms from key to frame`);
        if (letter > TASK_BUDGET_MS) failed = true;
      }
      if (seen.jump) {
        const longest = median(seen.jump);
        console.log(`  End, sort, letter: longest / ${JUMP_BUDGET_MS} ms  ${fmt(longest / JUMP_BUDGET_MS)}  (goal <= 1; ${fmt(longest, 1)} ms)`);
        row(`End, sort and letter, ${size} offers`, longest / JUMP_BUDGET_MS, 1, `no task over ${JUMP_BUDGET_MS} ms`);
        if (longest > JUMP_BUDGET_MS) failed = true;
      }
    } finally {
      await engine.stop();
    }
  }
} finally {
  await browser.close();
}
if (failed) console.log('first paint: a goal is not met');
