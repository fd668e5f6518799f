// The engine the page tests talk to.
import { startMockEngine } from './mock_engine.mjs';
import { startRealEngine, SERVER_EXE } from './real_engine.mjs';
import { STATIC_DIR } from './harness.mjs';
import { spawnSync } from 'node:child_process';

// Until the engine serves its page, the tests run against a stand-in of its API.
const SERVES = !!SERVER_EXE && spawnSync(SERVER_EXE, ['serve', '--help']).status === 0;

const NEW_OFFER = {
  id: 'az-new-1', redirect_url: 'https://jobs.example.test/new-1', title: 'Développeur Go',
  company: { display_name: 'Gopher' }, location: { display_name: 'Paris' },
  description: 'Go et gRPC au quotidien.', created: new Date().toISOString().slice(0, 19) + 'Z',
};

export async function startEngine() {
  if (SERVES) {
    const engine = await startRealEngine();
    return {
      ...engine,
      // The next refresh finds one new offer at Adzuna; scoring it fails without a CV or a key.
      async prepareRefresh() {
        engine.adzuna.serve([NEW_OFFER]);
        return { newId: 9, newTitle: NEW_OFFER.title };
      },
    };
  }
  const mock = await startMockEngine(STATIC_DIR);
  return {
    url: mock.url,
    stop: () => mock.stop(),
    async openedLinks() { return mock.state.opened.slice(); },
    // The next refresh stores one new offer and reports a failed source.
    async prepareRefresh() {
      mock.state.addOnRefresh = { id: 50, source: 'adzuna', source_id: 'az-50', title: 'Développeur Go',
        company: 'Gopher', location: 'Paris', url: 'https://jobs.example.test/50', fetched_h: 0 };
      mock.state.refreshResult = { inserted: 1, enriched: 0, scored: 0, prefiltered: 0, submitted: 0,
        replies_auto: 0, replies_pending: 0, cost_usd: 0,
        errors: ['france_travail : <b>service</b> indisponible'] };
      return { newId: 50, newTitle: 'Développeur Go' };
    },
  };
}
