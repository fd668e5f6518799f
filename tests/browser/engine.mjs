// The engine the page tests talk to.
import { startMockEngine } from './mock_engine.mjs';
import { STATIC_DIR } from './harness.mjs';

export async function startEngine() {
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
