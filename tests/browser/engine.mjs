// The engine the page tests talk to: always the real one (a missing or broken engine fails
// the tests instead of letting them pass against something else).
import { startRealEngine } from './real_engine.mjs';

const NEW_OFFER = {
  id: 'az-new-1', redirect_url: 'https://jobs.example.test/new-1', title: 'Développeur Go',
  company: { display_name: 'Gopher' }, location: { display_name: 'Paris' },
  description: 'Go et gRPC au quotidien.', created: new Date().toISOString().slice(0, 19) + 'Z',
};

export async function startEngine() {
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
