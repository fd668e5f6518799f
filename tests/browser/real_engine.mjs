// A real engine for the page tests: `veltora-server serve --port 0` on a temporary data
// folder whose store holds the fixture, with Adzuna stubbed on the loopback address and a
// fake browser that writes down the links it is given.
import http from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, rm, chmod } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { seedSql } from './fixture.mjs';

export const SERVER_EXE = process.env.VELTORA_SERVER_EXE || '';

// The seeded last fetch is two hours old: the automatic refresh is due long after a test.
export const CONFIG = `[general]
auto_refresh_hours = 4
show_costs = true

[[searches]]
keywords = "developpeur"
location = "Lyon"

[profile]
name = "Camille Test"
onboarded = true

[france_travail]
enabled = false

[adzuna]
enabled = true

[gmail]
enabled = false

[replies]
enabled = false
`;

// Adzuna's search answers with `results` until `take()` hands them out once.
async function startAdzunaStub() {
  let pending = [];
  const server = http.createServer((req, res) => {
    const body = JSON.stringify({ count: pending.length, results: pending });
    pending = [];
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    serve(results) { pending = results; },
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}

function waitForReady(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const fail = (why) => reject(new Error(`${why}\n${err}`));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /^VELTORA_READY (http:\/\/127\.0\.0\.1:\d+)\s*$/m.exec(out);
      if (m) resolve(m[1]);
    });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', (e) => fail(String(e)));
    child.on('exit', (code) => fail(`the engine ended before it was ready (status ${code})`));
  });
}

// `options`: `config` (replaces the config.toml above), `profile` (lines added to its
// [profile], or a function of the data folder giving them, for absolute paths), `files`
// (data-folder path → content), `env` (variables set over the defaults below, such as a
// stub's address), `sql` (run after the fixture).
export async function startRealEngine(options = {}) {
  if (!SERVER_EXE) throw new Error('VELTORA_SERVER_EXE is not set (ctest sets it)');
  const home = await mkdtemp(join(tmpdir(), 'veltora-page-'));
  const profile = typeof options.profile === 'function' ? options.profile(home) : options.profile || '';
  const config = options.config ?? CONFIG.replace('onboarded = true\n', 'onboarded = true\n' + profile);
  await writeFile(join(home, 'config.toml'), config);
  await mkdir(join(home, 'data'), { recursive: true });
  for (const [name, content] of Object.entries(options.files || {})) {
    await mkdir(dirname(join(home, name)), { recursive: true });
    await writeFile(join(home, name), content);
  }
  const opened = join(home, 'opened.txt');
  const browser = join(home, 'browser.sh');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browser, 0o755);

  const adzuna = await startAdzunaStub();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    LANG: 'C.UTF-8',
    // The zone of the page's browser (harness.mjs): on the user's machine the engine and its
    // window share one, and the engine's local dates (today's, for the statistics) are the
    // page's.
    TZ: 'Europe/Paris',
    VELTORA_HOME: home,
    VELTORA_BROWSER: browser,
    VELTORA_KEYCHAIN: 'off',
    VELTORA_ADZUNA_URL: adzuna.url,
    ADZUNA_APP_ID: 'test-id',
    ADZUNA_APP_KEY: 'test-key',
    // Nothing reaches the outside: every other host is a closed loopback port.
    ANTHROPIC_BASE_URL: 'http://127.0.0.1:9',
    VELTORA_FT_LOGIN_URL: 'http://127.0.0.1:9',
    VELTORA_FT_API_URL: 'http://127.0.0.1:9',
    VELTORA_GMAIL_API_URL: 'http://127.0.0.1:9',
    VELTORA_GRAPH_URL: 'http://127.0.0.1:9',
    VELTORA_MS_LOGIN_URL: 'http://127.0.0.1:9',
    VELTORA_GOOGLE_REVOKE_URL: 'http://127.0.0.1:9',
  };
  Object.assign(env, options.env || {});
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  if (process.env.UBSAN_OPTIONS) env.UBSAN_OPTIONS = process.env.UBSAN_OPTIONS;

  // The engine makes and migrates its store; the fixture goes in with the sqlite3 tool.
  execFileSync(SERVER_EXE, ['list'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  execFileSync('sqlite3', [join(home, 'data', 'veltora.db')], { input: seedSql() + (options.sql || '') });

  // The desktop shell's way: a new port at each start, on the same data folder.
  const launch = async () => {
    const child = spawn(SERVER_EXE, ['serve', '--port', '0', '--watch-stdin'], {
      env, stdio: ['pipe', 'pipe', 'pipe'],
    });
    const exited = new Promise((resolve) => child.on('exit', resolve));
    try {
      return { child, exited, url: await waitForReady(child) };
    } catch (e) {
      child.kill('SIGKILL');
      throw e;
    }
  };
  const end = async (run) => {
    if (run.killed) return;
    run.child.stdin.end();  // the engine's stop order
    const timer = setTimeout(() => run.child.kill('SIGKILL'), 5000);
    await run.exited;
    clearTimeout(timer);
  };
  let run;
  try {
    run = await launch();
  } catch (e) {
    await adzuna.stop();
    throw e;
  }

  const engine = {
    url: run.url,
    home,
    adzuna,
    // Kills the engine as a crash would, without its stop order; start() brings another one
    // on the same folder (its address changes).
    async kill() {
      run.killed = true;
      run.child.kill('SIGKILL');
      await run.exited;
    },
    async start() {
      run = await launch();
      engine.url = run.url;
    },
    // Ends the engine and starts another one on the same folder (its address changes);
    // `between`, if given, is run while no engine holds the folder.
    async restart(between) {
      await end(run);
      if (between) await between();
      run = await launch();
      engine.url = run.url;
    },
    async stop() {
      await end(run);
      await adzuna.stop();
      await rm(home, { recursive: true, force: true });
    },
    async openedLinks() {
      try {
        return (await readFile(opened, 'utf8')).split('\n').filter(Boolean);
      } catch (e) {
        return [];
      }
    },
  };
  return engine;
}
