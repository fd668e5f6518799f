// A stand-in for the engine's HTTP API over the fixture, in this process: the page's files
// from the real static folder, the offer list and page state, offer edits, links, refresh.
import http from 'node:http';
import { readFile, realpath } from 'node:fs/promises';
import { join, sep } from 'node:path';
import { OFFERS, LAST_FETCH_H, COST_USD } from './fixture.mjs';

const STATUSES = new Set(['new', 'applied', 'interview', 'offer', 'rejected', 'dismissed']);
const APPLIED = new Set(['applied', 'interview', 'offer', 'rejected']);
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

function stamp(ms) { return new Date(ms).toISOString().slice(0, 19).replace('T', ' '); }
const hoursAgo = (h) => (h == null ? null : stamp(Date.now() - h * 3600e3));

function row(o) {
  return {
    id: o.id, source: o.source, via: o.via || null, title: o.title, company: o.company || null,
    location: o.location || null, url: o.url, contract_type: o.contract_type || null,
    salary: o.salary || null,
    published_at: o.published_h == null ? null : new Date(Date.now() - o.published_h * 3600e3).toISOString(), fetched_at: hoursAgo(o.fetched_h),
    score: o.score ?? null, verdict: o.verdict || null, language: o.language || null,
    scored_at: hoursAgo(o.scored_h), status: o.status || 'new', status_updated_at: hoursAgo(o.status_h),
    applied_at: hoursAgo(o.applied_h), notes: o.notes ?? null, description: o.description || null,
    duplicate_of: o.duplicate_of ?? null, details: o.details || {},
  };
}

export async function startMockEngine(staticDir) {
  const rows = OFFERS.map(row);
  const state = {
    rows,
    opened: [],
    edits: [],
    refreshResult: null,  // set by a test; the refresh adds `addOnRefresh` when given
    addOnRefresh: null,
    showCosts: true,
    gmailDisconnected: false,
  };
  const root = await realpath(staticDir);
  let port = 0;

  function item(r) {
    const group = rows.filter((x) => x.id === r.id || x.duplicate_of === r.id);
    const description = group.map((x) => x.description).filter(Boolean)
      .sort((a, b) => [...b].length - [...a].length)[0] || null;
    const sources = [...new Set(group.map((x) => x.via || x.source))].map((s) => s.replace(/^gmail:/, ''));
    return {
      id: r.id, title: r.title, company: r.company, location: r.location, url: r.url,
      contract_type: r.contract_type, salary: r.salary, published_at: r.published_at,
      fetched_at: r.fetched_at, score: r.score, verdict: r.verdict, language: r.language,
      scored_at: r.scored_at, status: r.status, status_updated_at: r.status_updated_at,
      applied_at: r.applied_at, notes: r.notes, scoring: r.score == null && r.status === 'new',
      letter_subject: null, letter: null, letter_generated_at: null, short_message: null,
      short_message_generated_at: null, employer: null, intermediary: null, contact_checked_at: null,
      company_website: null, company_careers_url: null, company_email: null,
      company_email_source: null, company_note: null, last_mail_at: null, description, sources,
      reasons: r.details.reasons || [], concerns: r.details.concerns || [],
      seniority: r.details.seniority ?? null,
    };
  }

  function listOffers() {
    const dayAgo = stamp(Date.now() - 86400e3);
    const monthAgo = stamp(Date.now() - 30 * 86400e3);
    return rows
      .filter((r) => r.duplicate_of == null)
      .filter((r) => r.status !== 'dismissed' || (r.status_updated_at && r.status_updated_at >= dayAgo))
      .filter((r) => !(r.status === 'new' && r.verdict === 'ecarter') || (r.scored_at && r.scored_at >= dayAgo))
      .filter((r) => r.fetched_at >= monthAgo || !['new', 'dismissed'].includes(r.status))
      .sort((a, b) => (a.score == null) - (b.score == null) || (b.score ?? 0) - (a.score ?? 0) ||
        (a.fetched_at < b.fetched_at ? 1 : a.fetched_at > b.fetched_at ? -1 : 0))
      .map(item);
  }

  function meta() {
    return {
      last_fetch: hoursAgo(LAST_FETCH_H), llm_cost_usd: Math.round(COST_USD * 100) / 100, name: 'Camille Test',
      gmail_disconnected: state.gmailDisconnected, mail_provider: 'gmail', mail_name: 'Gmail',
      mail_available: { gmail: true, outlook: true }, auto_refresh_hours: 4,
      next_refresh_at: stamp(Date.now() + 2 * 3600e3), last_scored: hoursAgo(2), desktop: false,
      show_costs: state.showCosts, onboarding: false, gmail_enabled: true, auth: { required: false },
    };
  }

  function send(res, status, type, body) {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body, 'utf8');
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': data.length, 'Cache-Control': 'no-store' });
    res.end(data);
  }
  const json = (res, payload, status = 200) =>
    send(res, status, 'application/json; charset=utf-8', JSON.stringify(payload));
  const notFound = (res) => send(res, 404, 'text/html; charset=utf-8', '<h1>404</h1>');

  async function file(res, rel) {
    try {
      const path = await realpath(join(root, rel));
      if (!path.startsWith(root + sep)) return notFound(res);
      const ext = path.slice(path.lastIndexOf('.'));
      send(res, 200, TYPES[ext] || 'application/octet-stream', await readFile(path));
    } catch (e) {
      notFound(res);
    }
  }

  async function body(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    return text ? JSON.parse(text) : {};
  }

  const server = http.createServer(async (req, res) => {
    const target = req.url;
    const path = target.split('?')[0];
    if (req.method === 'GET') {
      if (path === '/') return file(res, 'index.html');
      if (path.startsWith('/static/') && path.length > 8) return file(res, path.slice(8));
      if (path === '/api/offers') return json(res, { offers: listOffers(), meta: meta() });
      if (path === '/api/meta') return json(res, meta());
      return notFound(res);
    }
    if (req.method !== 'POST') return send(res, 501, 'text/html', '<h1>501</h1>');
    const origin = req.headers.origin;
    if (origin && origin !== `http://127.0.0.1:${port}` && origin !== `http://localhost:${port}`) {
      return json(res, { error: 'origine refusée' }, 403);
    }
    let payload;
    try { payload = await body(req); } catch (e) { return json(res, { error: 'JSON invalide' }, 400); }
    const edit = /^\/api\/offers\/(\d+)$/.exec(target);
    if (edit) {
      const fields = {};
      if ('status' in payload) {
        if (!STATUSES.has(payload.status)) return json(res, { error: 'statut inconnu' }, 400);
        fields.status = payload.status;
        fields.status_updated_at = stamp(Date.now());
      }
      for (const k of ['notes', 'letter', 'letter_subject', 'short_message']) {
        if (k in payload) fields[k] = [...String(payload[k])].slice(0, 20000).join('');
      }
      if (!Object.keys(fields).length) return json(res, { error: 'rien à modifier' }, 400);
      const r = rows.find((x) => x.id === Number(edit[1]));
      if (!r) return json(res, { error: 'offre introuvable' }, 404);
      if (fields.status && APPLIED.has(fields.status) && !r.applied_at) fields.applied_at = fields.status_updated_at;
      Object.assign(r, fields);
      state.edits.push({ id: r.id, ...payload });
      return json(res, { ok: true });
    }
    if (target === '/api/open') {
      let url = typeof payload.url === 'string' ? payload.url : '';
      if (url.startsWith('/')) url = `http://127.0.0.1:${port}${url}`;
      if (!/^(https?:\/\/|mailto:)/i.test(url)) return json(res, { error: 'lien refusé' }, 400);
      state.opened.push(url);
      return json(res, { ok: true });
    }
    if (target === '/api/refresh') {
      if (state.addOnRefresh) { rows.push(row(state.addOnRefresh)); state.addOnRefresh = null; }
      return json(res, state.refreshResult || { inserted: 0, enriched: 0, scored: 0, prefiltered: 0,
        submitted: 0, replies_auto: 0, replies_pending: 0, cost_usd: 0, errors: [] });
    }
    return notFound(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}
