// The model service and one offer page on the loopback address, for the page tests that
// ask the engine for letters, messages, chat answers, contacts and offers added by hand.
// Each model request is answered by its kind (told apart by its schema or its tools) and
// recorded, so that a test can check what the engine sent.
import http from 'node:http';

export const OFFER_PAGE_PATH = '/offres/42';

// A job page with its structured data, as boards publish them.
const OFFER_PAGE = '<!doctype html><html><head><script type="application/ld+json">' +
  JSON.stringify({ '@type': 'JobPosting', title: 'Data engineer', description: '<p>Spark et Airflow.</p>' }) +
  '</script></head><body><p>Offre</p></body></html>';

function kindOf(body) {
  if (Array.isArray(body.tools)) return 'contact';
  const props = body.output_config && body.output_config.format && body.output_config.format.schema
    ? body.output_config.format.schema.properties || {} : null;
  if (!props) return 'chat';
  for (const key of ['subject', 'message', 'is_job_offer', 'score']) if (key in props) return key;
  return 'unknown';
}

function message(text) {
  return {
    type: 'message', role: 'assistant', model: 'stub',
    content: [{ type: 'text', text }],
    stop_reason: 'end_turn',
    usage: { input_tokens: 10000, output_tokens: 1000 },
  };
}

export async function startModelStub() {
  const requests = [];
  let chats = 0;
  const answers = {
    subject: () => ({ subject: 'Candidature au poste', body: 'Madame, Monsieur,\n\nJe postule.\n\nCamille' }),
    message: () => ({ message: 'Bonjour, votre offre m\'intéresse.' }),
    is_job_offer: () => ({ is_job_offer: true, title: 'Data engineer', company: 'Datalyon', location: 'Lyon',
      contract_type: 'CDI', salary: '' }),
    score: () => ({ score: 91, verdict: 'postuler', language: 'fr', seniority: 'confirme', salary: 'inconnu',
      reasons: ['Spark'], concerns: [] }),
    contact: () => 'Voici : ' + JSON.stringify({ employer: 'Acme Robotique SAS', intermediary: '',
      website: 'acme-robotique.fr', careers_url: 'javascript:alert(1)', email: 'rh@acme-robotique.fr',
      email_source: 'https://acme-robotique.fr/contact', note: 'Adresse <b>publique</b> du service RH.' }),
    chat: () => `Réponse ${++chats} <img src=x onerror="window.__pwned=9">`,
  };
  const stub = { requests, failWith: null };

  const server = http.createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const send = (status, type, text) => {
        res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
        res.end(text);
      };
      if (req.method === 'GET' && req.url === OFFER_PAGE_PATH) return send(200, 'text/html; charset=utf-8', OFFER_PAGE);
      // Direct requests to the larger models use the beta path ("?beta=true").
      if (req.method !== 'POST' || req.url.split('?')[0] !== '/v1/messages') return send(404, 'text/plain', 'not found');
      let body = {};
      try { body = JSON.parse(raw); } catch (e) { /* recorded as it is */ }
      const kind = kindOf(body);
      requests.push({ kind, body });
      if (stub.failWith) {
        return send(stub.failWith.status, 'application/json', JSON.stringify(stub.failWith.body));
      }
      const value = answers[kind] ? answers[kind]() : {};
      return send(200, 'application/json', JSON.stringify(message(typeof value === 'string' ? value : JSON.stringify(value))));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  stub.url = `http://127.0.0.1:${server.address().port}`;
  stub.of = (kind) => requests.filter((r) => r.kind === kind);
  stub.stop = async () => { server.closeAllConnections(); await new Promise((r) => server.close(r)); };
  return stub;
}
