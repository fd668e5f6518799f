/*
 * Veltora's page: a small shared core, and the offer screen built on it.
 *
 * How the page is put together
 * - Plain scripts, no build step, no framework, nothing fetched but the engine's own API.
 *   index.html loads app.js first, then one deferred <script> per later screen (login.js,
 *   onboarding.js, profile.js, offer.js, ...), and its stylesheet <link> after app.css.
 *   Each later file wraps itself in a function, reaches the core only through the global
 *   `Veltora`, and registers what it brings while it runs: the core starts on
 *   DOMContentLoaded, after every deferred script ran.
 * - Outside text (titles, descriptions, mails, error messages) is only ever put in as text:
 *   build elements with Veltora.h(), whose string children become text nodes. Never assign
 *   innerHTML or insertAdjacentHTML from data.
 *
 * What the core gives to every screen
 * - Veltora.api(method, path, body)  JSON request to the engine. Resolves with the answer;
 *   rejects with a Veltora.ApiError {status, message}, message being the engine's own
 *   French text ("mise à jour déjà en cours") or a generic one.
 * - Veltora.toast(message, kind)      a short notice, kind "error" or "ok" (optional). Also the
 *   global function `toast(message)`, which the desktop shell's update notice calls.
 * - Veltora.h(tag, props, ...children) and Veltora.clear(node).
 * - Veltora.screen({id, label, order, nav, mount(root), show(param), hide()})
 *   A pane of <main>, reached at #/<id> or #/<id>/<param>. `mount` runs once with the pane's
 *   element; `show` each time it is shown. `nav: false` keeps it out of the header's tabs.
 * - Veltora.gate({id, order, needed(meta), screen})  checked on every meta load: the first
 *   gate whose needed(meta) is true holds the page on its screen (sign-in, first-run wizard)
 *   and hides the tabs and the refresh button until it no longer is.
 * - Veltora.offerSection({id, order, render(offer, container), update(offer, container)})
 *   a block of the offer detail (letters, contact, chat...), under the notes: `render` runs
 *   once each time an offer is shown, `update` (optional) when that offer's data changes; the
 *   block's element stays in place meanwhile, so what the user types there is kept.
 * - Veltora.banner(id, fn(meta) -> Node|null)  a notice under the header; registering an id
 *   again replaces it (the mailbox notice here is "mail").
 * - Veltora.on(event, fn) / Veltora.emit(event, data): "meta" (meta object), "offers" (list),
 *   "offer:select" (offer or null), "offer:changed" (offer after an edit).
 * - Veltora.state {meta, offers, selectedId}; Veltora.reloadMeta(), Veltora.reloadOffers(),
 *   Veltora.editOffer(id, fields), Veltora.openLink(url), Veltora.go(hash), Veltora.refresh()
 *   (what the header's button does).
 * - Veltora.fmt: dates, ages, money and plurals in French; Veltora.labels: statuses, verdicts,
 *   sources.
 */
(function () {
  'use strict';

  // ---------------------------------------------------------------------------------------
  // Elements

  function append(node, children) {
    for (const child of children) {
      if (child == null || child === false) continue;
      if (Array.isArray(child)) append(node, child);
      else if (child instanceof Node) node.appendChild(child);
      else node.appendChild(document.createTextNode(String(child)));
    }
    return node;
  }

  // h('div', {class: 'x', onclick: fn, title: text}, 'text', otherNode): attributes are set
  // with setAttribute (never parsed as markup); `on*` keys take functions only.
  function h(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const value = props[key];
        if (value == null || value === false) continue;
        if (key === 'class') node.className = value;
        else if (key === 'text') node.textContent = String(value);
        else if (key === 'dataset') Object.assign(node.dataset, value);
        else if (key === 'value') node.value = value;
        else if (key.startsWith('on')) {
          if (typeof value === 'function') node.addEventListener(key.slice(2), value);
        } else node.setAttribute(key, value === true ? '' : String(value));
      }
    }
    return append(node, children);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------------------
  // Engine API

  class ApiError extends Error {
    constructor(status, message, body) {
      super(message);
      this.name = 'ApiError';
      this.status = status;
      this.body = body;
    }
  }

  async function api(method, path, body, options) {
    const init = { method: method, cache: 'no-store', headers: {} };
    if (options && options.keepalive) init.keepalive = true;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (e) {
      throw new ApiError(0, 'Le moteur ne répond pas. Réessaie dans un instant.');
    }
    const text = await response.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (e) { data = null; }
    }
    if (!response.ok) {
      const message = data && typeof data.error === 'string' && data.error
        ? data.error : 'Erreur du moteur (HTTP ' + response.status + ')';
      throw new ApiError(response.status, message, data);
    }
    if (data === null) throw new ApiError(response.status, 'Réponse illisible du moteur.');
    return data;
  }

  // ---------------------------------------------------------------------------------------
  // Notices

  function toast(message, kind) {
    const box = $('toasts');
    if (!box) return;
    const item = h('div', {
      class: 'toast' + (kind ? ' toast-' + kind : ''),
      role: kind === 'error' ? 'alert' : 'status',
    }, String(message));
    const close = () => { if (item.parentNode) item.parentNode.removeChild(item); };
    item.addEventListener('click', close);
    box.appendChild(item);
    // Old notices go first when many pile up.
    while (box.childElementCount > 4) box.removeChild(box.firstElementChild);
    setTimeout(close, kind === 'error' ? 10000 : 6000);
  }

  // ---------------------------------------------------------------------------------------
  // Events and registries

  const listeners = {};
  function on(event, fn) { (listeners[event] = listeners[event] || []).push(fn); }
  function emit(event, data) {
    for (const fn of listeners[event] || []) {
      try { fn(data); } catch (e) { console.error(e); }
    }
  }

  const screens = [];
  const gates = [];
  const offerSections = [];
  const banners = new Map();
  const byOrder = (a, b) => (a.order || 0) - (b.order || 0);

  function screen(def) {
    const s = Object.assign({ order: 100, nav: true }, def);
    screens.push(s);
    screens.sort(byOrder);
    if (mounted) { mountScreen(s); route(); }
  }
  function gate(def) { gates.push(Object.assign({ order: 100 }, def)); gates.sort(byOrder); }
  function offerSection(def) {
    offerSections.push(Object.assign({ order: 100 }, def));
    offerSections.sort(byOrder);
  }
  function banner(id, fn) { banners.set(id, fn); if (state.meta) renderBanners(state.meta); }

  const state = { meta: null, offers: [], selectedId: null };

  // ---------------------------------------------------------------------------------------
  // French formats

  const UTC_STAMP = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/;

  // Engine stamps are UTC "YYYY-MM-DD HH:MM:SS"; publication dates are ISO 8601 with offset.
  function parseTime(text) {
    if (typeof text !== 'string' || !text) return null;
    const m = UTC_STAMP.exec(text);
    const t = m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : Date.parse(text);
    return Number.isFinite(t) ? new Date(t) : null;
  }

  function pad(n) { return n < 10 ? '0' + n : String(n); }
  function clock(date) { return pad(date.getHours()) + ':' + pad(date.getMinutes()); }
  const MONTHS = ['janv.', 'févr.', 'mars', 'avr.', 'mai', 'juin', 'juil.', 'août', 'sept.',
    'oct.', 'nov.', 'déc.'];
  function day(date, now) {
    const text = date.getDate() + ' ' + MONTHS[date.getMonth()];
    return date.getFullYear() === (now || new Date()).getFullYear()
      ? text : text + ' ' + date.getFullYear();
  }
  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
  }

  // "il y a 5 min", "il y a 3 h", "hier", "il y a 4 j", "il y a 2 sem.", "il y a 3 mois", "il y a 2 ans".
  function ago(date, now) {
    now = now || new Date();
    const seconds = Math.max(0, (now - date) / 1000);
    if (seconds < 60) return "à l'instant";
    if (seconds < 3600) return 'il y a ' + Math.floor(seconds / 60) + ' min';
    if (seconds < 86400) return 'il y a ' + Math.floor(seconds / 3600) + ' h';
    const days = Math.floor(seconds / 86400);
    if (days === 1) return 'hier';
    if (days < 14) return 'il y a ' + days + ' j';
    if (days < 60) return 'il y a ' + Math.floor(days / 7) + ' sem.';
    if (days < 365) return 'il y a ' + Math.floor(days / 30) + ' mois';
    const years = Math.floor(days / 365);
    return 'il y a ' + years + (years === 1 ? ' an' : ' ans');
  }

  // A time to come: "à 14:05", "demain à 08:00", "le 3 mars à 09:00".
  function when(date, now) {
    now = now || new Date();
    if (sameDay(date, now)) return 'à ' + clock(date);
    const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    if (sameDay(date, tomorrow)) return 'demain à ' + clock(date);
    return 'le ' + day(date, now) + ' à ' + clock(date);
  }

  function money(value, decimals) {
    const n = Number(value) || 0;
    const d = decimals == null ? 2 : decimals;
    return n.toFixed(d).replace('.', ',') + ' $';
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 || n === 0 ? one : many); }

  const fmt = { parseTime, ago, when, day, clock, money, plural };

  // ---------------------------------------------------------------------------------------
  // Labels

  const STATUSES = [
    ['new', 'Nouvelle'],
    ['applied', 'Postulée'],
    ['interview', 'Entretien'],
    ['offer', 'Offre reçue'],
    ['rejected', 'Refusée'],
    ['dismissed', 'Écartée'],
  ];
  const STATUS_LABEL = new Map(STATUSES);
  const APPLIED = new Set(['applied', 'interview', 'offer', 'rejected']);
  const VERDICTS = {
    postuler: 'Postuler',
    spontanee: 'Candidature spontanée',
    ecarter: 'À écarter',
  };
  const SENIORITY = { junior: 'Junior', confirme: 'Confirmé', senior: 'Senior' };
  const SOURCES = {
    adzuna: 'Adzuna',
    france_travail: 'France Travail',
    linkedin: 'LinkedIn',
    indeed: 'Indeed',
    wttj: 'Welcome to the Jungle',
    apec: 'APEC',
    hellowork: 'HelloWork',
    cadremploi: 'Cadremploi',
    meteojob: 'Meteojob',
    jobleads: 'JobLeads',
    manuel: 'Ajout manuel',
    mail: 'Mail',
  };
  function sourceLabel(key) {
    const base = String(key).replace(/_alert$/, '');
    return Object.prototype.hasOwnProperty.call(SOURCES, base) ? SOURCES[base] : base;
  }
  const labels = { STATUSES, STATUS_LABEL, APPLIED, VERDICTS, SENIORITY, sourceLabel };

  // ---------------------------------------------------------------------------------------
  // Router: #/<screen>[/<param>]

  let currentScreen = null;
  let heldBy = null;  // the gate holding the page, if any

  function parseHash() {
    const parts = location.hash.replace(/^#\/?/, '').split('/');
    let id = parts[0] || '';
    try { id = decodeURIComponent(id); } catch (e) { /* a hand-typed address: taken as it is */ }
    return { id: id, param: parts.slice(1).join('/') };
  }

  function go(hash) {
    if (location.hash === hash) route();
    else location.hash = hash;
  }

  let mounted = false;

  // Panes and tabs keep the screens' order.
  function mountScreen(s) {
    const at = screens.indexOf(s);
    const next = screens.slice(at + 1).find((o) => o.root);
    s.root = h('section', { class: 'screen', dataset: { screen: s.id }, hidden: true });
    $('screens').insertBefore(s.root, next ? next.root : null);
    if (s.nav) {
      const nextTab = screens.slice(at + 1).find((o) => o.tab);
      s.tab = h('a', { class: 'tab', href: '#/' + s.id }, s.label || s.id);
      $('nav').insertBefore(s.tab, nextTab ? nextTab.tab : null);
    }
    if (s.mount) {
      try { s.mount(s.root); } catch (e) { console.error(e); }
    }
  }

  function mountScreens() {
    mounted = true;
    for (const s of screens) mountScreen(s);
  }

  function route() {
    if (!screens.length) return;
    const wanted = parseHash();
    let target = heldBy
      ? screens.find((s) => s.id === heldBy.screen)
      : screens.find((s) => s.id === wanted.id && s.nav !== false) ||
        screens.find((s) => s.id === wanted.id);
    // A screen that only a gate shows is not reachable from the address bar.
    if (!target || (!heldBy && gates.some((g) => g.screen === target.id))) {
      target = screens.find((s) => s.nav) || screens[0];
    }
    const param = target.id === wanted.id ? wanted.param : '';
    if (currentScreen && currentScreen !== target) {
      currentScreen.root.hidden = true;
      if (currentScreen.hide) currentScreen.hide();
    }
    currentScreen = target;
    target.root.hidden = false;
    for (const s of screens) if (s.tab) s.tab.classList.toggle('active', s === target);
    if (target.show) target.show(param);
  }

  function applyGates(meta) {
    const held = gates.find((g) => { try { return !!g.needed(meta); } catch (e) { return false; } });
    const next = held || null;
    if (next === heldBy) return;
    heldBy = next;
    document.body.classList.toggle('held', !!heldBy);
    route();
  }

  // ---------------------------------------------------------------------------------------
  // Header: page state, banners, refresh

  function renderMeta(meta) {
    const box = clear($('meta'));
    const now = new Date();
    const last = parseTime(meta.last_fetch);
    const parts = [];
    parts.push(h('span', { class: 'meta-item', dataset: { key: 'last_fetch' } },
      last ? 'Dernière collecte ' + ago(last, now) : 'Aucune collecte pour l\'instant'));
    const next = parseTime(meta.next_refresh_at);
    if (next) {
      parts.push(h('span', { class: 'meta-item', dataset: { key: 'next_refresh' } },
        'Prochaine mise à jour ' + when(next, now)));
    }
    if (meta.show_costs) {
      parts.push(h('span', { class: 'meta-item', dataset: { key: 'cost' } },
        'Coût IA ' + money(meta.llm_cost_usd)));
    }
    parts.forEach((p, i) => { if (i) box.appendChild(h('span', { class: 'sep' }, '·')); box.appendChild(p); });
    if (last) box.title = 'Dernière collecte le ' + day(last, now) + ' à ' + clock(last);
  }

  function renderBanners(meta) {
    const box = clear($('banners'));
    for (const [id, fn] of banners) {
      let node = null;
      try { node = fn(meta); } catch (e) { console.error(e); }
      if (node) {
        node.classList.add('banner');
        node.dataset.banner = id;
        box.appendChild(node);
      }
    }
  }

  banner('mail', (meta) => {
    if (!meta.gmail_disconnected) return null;
    const name = meta.mail_name ? 'Ta boîte mail ' + meta.mail_name : 'Ta boîte mail';
    return h('div', { role: 'status' },
      name + ' est déconnectée : les alertes et les réponses ne sont plus lues. ' +
      'Reconnecte-la pour les reprendre.');
  });

  let metaSeen = null;

  async function reloadMeta() {
    const meta = await api('GET', '/api/meta');
    setMeta(meta);
    return meta;
  }

  // The list follows the store: a fetch or a scoring done elsewhere (the automatic refresh,
  // a command) shows up on the next meta poll.
  function setMeta(meta, withOffers) {
    const changed = !withOffers && (!offersLoaded || (metaSeen !== null &&
      (metaSeen.last_fetch !== meta.last_fetch || metaSeen.last_scored !== meta.last_scored)));
    metaSeen = { last_fetch: meta.last_fetch, last_scored: meta.last_scored };
    state.meta = meta;
    document.body.classList.toggle('desktop', !!meta.desktop);
    document.body.classList.toggle('mac', /Mac/.test(navigator.platform || ''));
    renderMeta(meta);
    renderBanners(meta);
    applyGates(meta);
    emit('meta', meta);
    if (changed && !heldBy) reloadOffers().catch(() => {});
  }

  let refreshing = false;

  function describeRefresh(r, showCosts) {
    const n = (k) => (Number.isFinite(r[k]) ? r[k] : 0);
    const parts = [];
    parts.push(n('inserted')
      ? plural(n('inserted'), 'nouvelle offre', 'nouvelles offres')
      : 'aucune nouvelle offre');
    if (n('enriched')) parts.push(plural(n('enriched'), 'description complétée', 'descriptions complétées'));
    if (n('scored')) parts.push(plural(n('scored'), 'offre notée', 'offres notées'));
    if (n('prefiltered')) parts.push(plural(n('prefiltered'), 'offre écartée d\'office', 'offres écartées d\'office'));
    if (n('submitted')) parts.push(plural(n('submitted'), 'offre envoyée en lot', 'offres envoyées en lot'));
    if (n('replies_auto')) parts.push(plural(n('replies_auto'), 'candidature mise à jour', 'candidatures mises à jour'));
    if (n('replies_pending')) parts.push(plural(n('replies_pending'), 'mail à confirmer', 'mails à confirmer'));
    let text = parts.join(', ');
    if (showCosts) text += ' · ' + money(r.cost_usd, 3);
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  function showRefreshResult(result) {
    const box = clear($('refresh-result'));
    const errors = Array.isArray(result.errors) ? result.errors : [];
    box.classList.toggle('has-errors', errors.length > 0);
    box.appendChild(h('div', { class: 'refresh-head' },
      h('strong', null, 'Mise à jour terminée'),
      h('span', { class: 'refresh-summary' },
        describeRefresh(result, state.meta && state.meta.show_costs)),
      h('button', { type: 'button', class: 'link close', 'aria-label': 'Fermer',
        onclick: () => { box.hidden = true; } }, '×')));
    if (errors.length) {
      box.appendChild(h('p', { class: 'refresh-errors-title' },
        errors.length === 1 ? 'Un problème :' : errors.length + ' problèmes :'));
      box.appendChild(h('ul', { class: 'refresh-errors' },
        errors.map((line) => h('li', null, String(line)))));
    }
    box.hidden = false;
  }

  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    const button = $('refresh');
    button.disabled = true;
    button.classList.add('busy');
    button.textContent = 'Mise à jour…';
    try {
      const result = await api('POST', '/api/refresh');
      showRefreshResult(result);
      toast('Mise à jour terminée', 'ok');
      await Promise.all([reloadOffers(), reloadMeta()]);
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      refreshing = false;
      button.disabled = false;
      button.classList.remove('busy');
      button.textContent = 'Mettre à jour';
    }
  }

  // ---------------------------------------------------------------------------------------
  // Offers: data

  let offersLoaded = false;

  async function reloadOffers() {
    const data = await api('GET', '/api/offers');
    state.offers = Array.isArray(data.offers) ? data.offers : [];
    offersLoaded = true;
    emit('offers', state.offers);
    if (data.meta) setMeta(data.meta, true);
    return state.offers;
  }

  function findOffer(id) { return state.offers.find((o) => o.id === id) || null; }

  // Edits go through here so that every screen sees the new values. Resolves with the offer.
  async function editOffer(id, fields) {
    await api('POST', '/api/offers/' + encodeURIComponent(id), fields);
    const offer = findOffer(id);
    if (offer) {
      Object.assign(offer, fields);
      if ('status' in fields) {
        const stamp = new Date().toISOString().slice(0, 19).replace('T', ' ');
        offer.status_updated_at = stamp;
        if (APPLIED.has(fields.status) && !offer.applied_at) offer.applied_at = stamp;
        offer.scoring = offer.score == null && offer.status === 'new';
      }
      emit('offer:changed', offer);
    }
    return offer;
  }

  async function openLink(url) {
    try {
      await api('POST', '/api/open', { url: url });
    } catch (e) {
      toast(e.message, 'error');
    }
  }

  // ---------------------------------------------------------------------------------------
  // Offers: screen

  const FILTER_KEY = 'veltora.filters';
  const PAGE = 150;  // items added to the list at a time, so long lists show at once

  function fold(text) {
    return String(text || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }

  // The searchable text of an offer, folded once per loaded list (descriptions are long).
  const folded = new WeakMap();
  function haystack(offer) {
    let text = folded.get(offer);
    if (text === undefined) {
      text = fold([offer.title, offer.company, offer.location, offer.contract_type,
        sourcesText(offer), offer.description].join(' '));
      folded.set(offer, text);
    }
    return text;
  }

  function loadFilters() {
    try {
      const saved = JSON.parse(localStorage.getItem(FILTER_KEY) || '{}');
      return { status: String(saved.status || ''), min: String(saved.min || ''), text: String(saved.text || '') };
    } catch (e) {
      return { status: '', min: '', text: '' };
    }
  }
  function saveFilters(f) {
    try { localStorage.setItem(FILTER_KEY, JSON.stringify(f)); } catch (e) { /* private mode */ }
  }

  function scoreClass(score) {
    if (score == null) return 's-none';
    if (score >= 75) return 's-high';
    if (score >= 50) return 's-mid';
    return 's-low';
  }

  function scoreBadge(offer) {
    if (offer.score == null) {
      return h('div', { class: 'score s-none', title: offer.scoring ? 'Notation en cours' : 'Pas de score' },
        offer.scoring ? '…' : '–');
    }
    return h('div', { class: 'score ' + scoreClass(offer.score), title: 'Score ' + offer.score + ' sur 100' },
      String(offer.score));
  }

  function offerAge(offer) {
    return parseTime(offer.published_at) || parseTime(offer.fetched_at);
  }

  function sourcesText(offer) {
    const list = Array.isArray(offer.sources) ? offer.sources : [];
    return list.map(sourceLabel).join(', ');
  }

  function OfferScreen() {
    let filters = loadFilters();
    let visible = [];
    let shown = 0;
    let listEl, countEl, detailEl, sentinel, observer, statusSel, minInput, textInput;
    let detail = null;  // the detail view of the selected offer

    function matches(offer, words) {
      const f = filters;
      if (f.status === 'applications') { if (!APPLIED.has(offer.status)) return false; }
      else if (f.status && offer.status !== f.status) return false;
      const min = parseInt(f.min, 10);
      if (Number.isFinite(min) && min > 0 && !(offer.score != null && offer.score >= min)) return false;
      if (words.length) {
        const hay = haystack(offer);
        for (const w of words) if (!hay.includes(w)) return false;
      }
      return true;
    }

    function itemFor(offer) {
      const tags = [];
      if (offer.verdict && VERDICTS[offer.verdict]) {
        tags.push(h('span', { class: 'tag verdict v-' + offer.verdict }, VERDICTS[offer.verdict]));
      }
      if (offer.status && offer.status !== 'new') {
        tags.push(h('span', { class: 'tag status st-' + offer.status },
          STATUS_LABEL.get(offer.status) || offer.status));
      }
      const src = sourcesText(offer);
      if (src) tags.push(h('span', { class: 'sources' }, src));
      const age = offerAge(offer);
      if (age) tags.push(h('span', { class: 'age' }, ago(age)));
      const sub = [offer.company, offer.location].filter(Boolean).join(' · ');
      return h('li', {
        class: 'offer' + (offer.id === state.selectedId ? ' selected' : '') +
          (offer.status === 'dismissed' ? ' dismissed' : ''),
        role: 'option',
        'aria-selected': offer.id === state.selectedId ? 'true' : 'false',
        dataset: { id: String(offer.id) },
      },
      scoreBadge(offer),
      h('div', { class: 'offer-body' },
        h('div', { class: 'offer-title' }, offer.title || 'Sans titre'),
        sub ? h('div', { class: 'offer-sub' }, sub) : null,
        h('div', { class: 'offer-tags' }, tags)));
    }

    function renderMore() {
      const end = Math.min(visible.length, shown + PAGE);
      const frag = document.createDocumentFragment();
      for (let i = shown; i < end; i++) frag.appendChild(itemFor(visible[i]));
      listEl.insertBefore(frag, sentinel);
      shown = end;
      sentinel.hidden = shown >= visible.length;
    }

    function renderList() {
      const words = fold(filters.text).split(/\s+/).filter(Boolean);
      visible = state.offers.filter((o) => matches(o, words));
      shown = 0;
      for (const li of Array.from(listEl.querySelectorAll('li.offer'))) li.remove();
      const total = state.offers.length;
      countEl.textContent = visible.length === total
        ? plural(total, 'offre', 'offres')
        : visible.length + ' sur ' + plural(total, 'offre', 'offres');
      listEl.classList.toggle('empty', visible.length === 0);
      listEl.dataset.empty = total === 0
        ? 'Aucune offre pour l\'instant. Lance une mise à jour pour en chercher.'
        : 'Aucune offre ne correspond à ces filtres.';
      // The selected offer stays reachable in the list even when far down.
      const at = visible.findIndex((o) => o.id === state.selectedId);
      while (shown < visible.length && (shown === 0 || shown <= at)) renderMore();
      if (!visible.length) sentinel.hidden = true;
    }

    function replaceItem(offer) {
      const old = listEl.querySelector('li.offer[data-id="' + offer.id + '"]');
      if (old) old.replaceWith(itemFor(offer));
    }

    function select(id, fromUser) {
      const offer = id == null ? null : findOffer(id);
      state.selectedId = offer ? offer.id : null;
      for (const li of listEl.querySelectorAll('li.offer')) {
        const on = Number(li.dataset.id) === state.selectedId;
        li.classList.toggle('selected', on);
        li.setAttribute('aria-selected', on ? 'true' : 'false');
        if (on && fromUser) li.scrollIntoView({ block: 'nearest' });
      }
      showDetail(offer);
      emit('offer:select', offer);
      const hash = offer ? '#/offres/' + offer.id : '#/offres';
      if (location.hash !== hash && (fromUser || offer)) history.replaceState(null, '', hash);
    }

    function showDetail(offer) {
      if (detail && (!offer || detail.id !== offer.id)) { detail.flush(); detail = null; }
      if (!offer) {
        clear(detailEl).appendChild(h('p', { class: 'placeholder' },
          state.offers.length ? 'Choisis une offre dans la liste.' : ''));
        return;
      }
      if (detail) detail.update(offer);
      else detail = OfferDetail(offer, detailEl);
    }

    function moveSelection(step) {
      if (!visible.length) return;
      let i = visible.findIndex((o) => o.id === state.selectedId);
      i = i < 0 ? 0 : Math.max(0, Math.min(visible.length - 1, i + step));
      while (i >= shown && shown < visible.length) renderMore();
      select(visible[i].id, true);
    }

    function mount(root) {
      statusSel = h('select', { id: 'filter-status', 'aria-label': 'Statut' },
        h('option', { value: '' }, 'Tous les statuts'),
        h('option', { value: 'applications' }, 'Candidatures'),
        STATUSES.map(([k, label]) => h('option', { value: k }, label)));
      minInput = h('input', { id: 'filter-score', type: 'number', min: '0', max: '100', step: '5',
        placeholder: '0', inputmode: 'numeric', 'aria-label': 'Score minimum' });
      textInput = h('input', { id: 'filter-text', type: 'search', placeholder: 'Rechercher un poste, une entreprise, un lieu…',
        'aria-label': 'Recherche', autocomplete: 'off' });
      statusSel.value = filters.status;
      minInput.value = filters.min;
      textInput.value = filters.text;
      const changed = () => {
        filters = { status: statusSel.value, min: minInput.value.trim(), text: textInput.value };
        saveFilters(filters);
        renderList();
      };
      statusSel.addEventListener('change', changed);
      minInput.addEventListener('input', changed);
      textInput.addEventListener('input', changed);

      countEl = h('span', { class: 'count', id: 'offer-count' });
      sentinel = h('li', { class: 'more', hidden: true }, 'Chargement…');
      listEl = h('ul', { class: 'offer-list', id: 'offer-list', role: 'listbox', tabindex: '0',
        'aria-label': 'Offres' }, sentinel);
      detailEl = h('article', { class: 'offer-detail', id: 'offer-detail', 'aria-live': 'polite' });

      listEl.addEventListener('click', (ev) => {
        const li = ev.target.closest('li.offer');
        if (li) select(Number(li.dataset.id), true);
      });
      listEl.addEventListener('keydown', (ev) => {
        if (ev.key === 'ArrowDown' || ev.key === 'j') { moveSelection(1); ev.preventDefault(); }
        else if (ev.key === 'ArrowUp' || ev.key === 'k') { moveSelection(-1); ev.preventDefault(); }
      });
      if ('IntersectionObserver' in window) {
        observer = new IntersectionObserver((entries) => {
          if (entries.some((e) => e.isIntersecting) && shown < visible.length) renderMore();
        }, { root: listEl, rootMargin: '400px' });
        observer.observe(sentinel);
      }
      sentinel.addEventListener('click', () => renderMore());
      // Notes typed just before the page goes away are sent on the way out.
      window.addEventListener('pagehide', () => { if (detail) detail.leave(); });

      root.appendChild(h('div', { class: 'offers-layout' },
        h('div', { class: 'offers-side' },
          h('div', { class: 'filters' },
            h('label', { class: 'filter' }, h('span', null, 'Statut'), statusSel),
            h('label', { class: 'filter small' }, h('span', null, 'Score min.'), minInput),
            h('label', { class: 'filter grow' }, h('span', null, 'Recherche'), textInput)),
          h('div', { class: 'list-head' }, countEl),
          listEl),
        detailEl));

      on('offers', () => {
        renderList();
        const still = state.selectedId != null && findOffer(state.selectedId);
        if (still) showDetail(still);
        else if (state.selectedId != null) select(null);
        else showDetail(null);
      });
      on('offer:changed', (offer) => {
        replaceItem(offer);
        if (detail && detail.id === offer.id) detail.update(offer);
        // An offer that no longer fits the filters leaves the list at the next render.
      });
    }

    function show(param) {
      const id = /^\d+$/.test(param) ? Number(param) : null;
      if (id != null && id !== state.selectedId && findOffer(id)) select(id, true);
      else if (id == null && state.selectedId != null && param === '') {
        // Back to the plain list address: keep the selection, the address follows it.
        history.replaceState(null, '', '#/offres/' + state.selectedId);
      }
    }

    return { id: 'offres', label: 'Offres', order: 10, mount, show,
      hide() { if (detail) detail.flush(); },
      select, pendingId: () => { const p = parseHash(); return /^\d+$/.test(p.param) ? Number(p.param) : null; } };
  }

  // ---------------------------------------------------------------------------------------
  // Offer detail

  // Notes are saved as the user types, one request at a time: a save in flight is followed
  // by one more with the latest text, so an older text never lands after a newer one.
  function NotesSaver(offerId, initial, onState) {
    let saved = initial;
    let latest = initial;
    let timer = null;
    let running = null;

    async function run() {
      while (latest !== saved) {
        const text = latest;
        onState('saving');
        try {
          await editOffer(offerId, { notes: text });
          saved = text;
        } catch (e) {
          onState('error', e.message);
          return;
        }
      }
      onState('saved');
    }
    function kick() {
      clearTimeout(timer);
      timer = null;
      if (!running) running = run().finally(() => { running = null; if (latest !== saved && !timer) schedule(2000); });
      return running;
    }
    function schedule(ms) { clearTimeout(timer); timer = setTimeout(kick, ms); }
    return {
      change(text) { latest = text; onState('dirty'); schedule(700); },
      flush() { return latest !== saved ? kick() : Promise.resolve(); },
      dirty() { return latest !== saved; },
      synced(text) { if (latest === saved) { saved = latest = text; } },
      // The page is going away: one last request that outlives it, without waiting.
      leave() {
        if (latest === saved) return;
        clearTimeout(timer);
        api('POST', '/api/offers/' + encodeURIComponent(offerId), { notes: latest }, { keepalive: true })
          .catch(() => {});
        saved = latest;
      },
    };
  }

  // The detail of one offer. Its upper part (titles, status, facts, analysis) and its
  // description are drawn again when the offer changes; the notes and the blocks of later
  // screens stay in place for as long as the offer is shown, so what is typed there survives.
  function OfferDetail(offer, container) {
    let current = offer;
    const notesState = h('span', { class: 'notes-state', id: 'notes-state', 'aria-live': 'polite' });
    const notes = h('textarea', { id: 'notes', rows: '4', placeholder: 'Tes notes sur cette offre (enregistrées au fil de la frappe)',
      'aria-label': 'Notes' });
    notes.value = offer.notes || '';
    const STATE_TEXT = { dirty: '', saving: 'Enregistrement…', saved: 'Enregistré' };
    const saver = NotesSaver(offer.id, notes.value, (s, message) => {
      notesState.textContent = s === 'error' ? 'Non enregistré : ' + message : STATE_TEXT[s];
      notesState.className = 'notes-state ' + s;
    });
    notes.addEventListener('input', () => saver.change(notes.value));
    notes.addEventListener('blur', () => saver.flush());

    const top = h('div', { class: 'detail-top' });
    const sectionsBox = h('div', { class: 'sections' });
    const description = h('section', { class: 'block description' });
    clear(container).appendChild(h('div', { class: 'detail-body' },
      top,
      h('section', { class: 'block notes' },
        h('div', { class: 'block-head' }, h('h3', null, 'Notes'), notesState), notes),
      sectionsBox,
      description));

    const sections = offerSections.map((def) => {
      const box = h('div', { class: 'offer-section', dataset: { section: def.id } });
      sectionsBox.appendChild(box);
      try { def.render(offer, box); } catch (e) { console.error(e); }
      return { def, box };
    });

    let topSignature = '';
    let descriptionShown;

    function statusButtons(o) {
      return h('div', { class: 'status-buttons', role: 'group', 'aria-label': 'Statut' },
        STATUSES.map(([key, label]) => h('button', {
          type: 'button',
          class: 'status-button st-' + key,
          'aria-pressed': o.status === key ? 'true' : 'false',
          dataset: { status: key },
          onclick: () => setStatus(key),
        }, label)));
    }

    async function setStatus(key) {
      if (current.status === key) return;
      const before = current.status;
      markStatus(key);
      try {
        await editOffer(current.id, { status: key });
        toast('Statut : ' + STATUS_LABEL.get(key), 'ok');
      } catch (e) {
        markStatus(before);
        toast(e.message, 'error');
      }
    }

    function markStatus(key) {
      for (const b of top.querySelectorAll('.status-button')) {
        b.setAttribute('aria-pressed', b.dataset.status === key ? 'true' : 'false');
      }
    }

    function list(items, cls) {
      const texts = Array.isArray(items) ? items.filter((t) => typeof t === 'string' && t) : [];
      return texts.length ? h('ul', { class: cls }, texts.map((t) => h('li', null, t))) : null;
    }

    function facts(o) {
      const rows = [];
      const add = (label, value) => { if (value) rows.push(h('div', { class: 'fact' }, h('dt', null, label), h('dd', null, value))); };
      add('Contrat', o.contract_type);
      add('Salaire', o.salary);
      const published = parseTime(o.published_at);
      if (published) add('Publiée', day(published) + ' (' + ago(published) + ')');
      const fetched = parseTime(o.fetched_at);
      if (fetched) add('Trouvée', day(fetched) + ' (' + ago(fetched) + ')');
      add('Sources', sourcesText(o));
      if (o.seniority && SENIORITY[o.seniority]) add('Niveau', SENIORITY[o.seniority]);
      const applied = parseTime(o.applied_at);
      if (applied) add('Candidature', day(applied));
      const mail = parseTime(o.last_mail_at);
      if (mail) add('Dernier mail', day(mail) + ' (' + ago(mail) + ')');
      return rows.length ? h('dl', { class: 'facts' }, rows) : null;
    }

    function renderTop(o) {
      const sub = [o.company, o.location].filter(Boolean).join(' · ');
      const reasons = list(o.reasons, 'reasons');
      const concerns = list(o.concerns, 'concerns');
      return [
        h('div', { class: 'detail-head' },
          scoreBadge(o),
          h('div', { class: 'detail-titles' },
            h('h2', { class: 'detail-title' }, o.title || 'Sans titre'),
            sub ? h('p', { class: 'detail-sub' }, sub) : null,
            o.verdict && VERDICTS[o.verdict]
              ? h('span', { class: 'tag verdict v-' + o.verdict }, VERDICTS[o.verdict]) : null,
            o.scoring ? h('span', { class: 'tag scoring' }, 'Notation en cours') : null)),
        h('div', { class: 'detail-actions' },
          statusButtons(o),
          o.url ? h('button', { type: 'button', class: 'button', id: 'open-offer',
            onclick: () => openLink(current.url) }, 'Voir l\'offre ↗') : null),
        facts(o),
        reasons || concerns ? h('section', { class: 'block analysis' },
          reasons ? h('div', null, h('h3', null, 'Points forts'), reasons) : null,
          concerns ? h('div', null, h('h3', null, 'Points de vigilance'), concerns) : null) : null,
      ];
    }

    function update(o) {
      current = o;
      const copy = Object.assign({}, o);
      delete copy.notes;
      delete copy.description;
      const signature = JSON.stringify(copy);
      if (signature !== topSignature) {
        topSignature = signature;
        // A status button that had the focus gets it back once drawn again.
        const active = document.activeElement;
        const focusedStatus = top.contains(active) && active.dataset ? active.dataset.status : null;
        append(clear(top), renderTop(o));
        if (focusedStatus) {
          const again = top.querySelector('.status-button[data-status="' + focusedStatus + '"]');
          if (again) again.focus();
        }
        for (const { def, box } of sections) {
          if (def.update) { try { def.update(o, box); } catch (e) { console.error(e); } }
        }
      }
      if (o.description !== descriptionShown) {
        descriptionShown = o.description;
        append(clear(description), [
          h('h3', null, 'Description'),
          o.description
            ? h('div', { class: 'description-text' }, o.description)
            : h('p', { class: 'muted' }, 'Pas de description pour cette offre.'),
        ]);
      }
      const serverNotes = o.notes || '';
      if (!saver.dirty() && notes.value !== serverNotes && document.activeElement !== notes) {
        notes.value = serverNotes;
        saver.synced(serverNotes);
      }
    }

    update(offer);
    container.scrollTop = 0;
    return { id: offer.id, update, flush: () => saver.flush(), leave: () => saver.leave() };
  }

  // ---------------------------------------------------------------------------------------
  // Start

  const offersScreen = OfferScreen();
  screen(offersScreen);

  let started = false;
  async function start() {
    if (started) return;
    started = true;
    mountScreens();
    $('refresh').addEventListener('click', refresh);
    window.addEventListener('hashchange', route);
    route();
    try {
      await reloadOffers();
      const pending = offersScreen.pendingId();
      if (pending != null && findOffer(pending)) offersScreen.select(pending, true);
      route();
    } catch (e) {
      // Shown in place of the list; the next meta poll tries again.
      toast(e.message, 'error');
      const list = $('offer-list');
      list.classList.add('empty');
      list.dataset.empty = e.message;
    }
    setInterval(() => { reloadMeta().catch(() => {}); }, 60000);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') reloadMeta().catch(() => {});
    });
  }

  window.Veltora = {
    api, ApiError, toast, h, clear, on, emit,
    screen, gate, offerSection, banner,
    state, reloadMeta, reloadOffers, editOffer, openLink, go, refresh,
    fmt, labels,
  };
  // The desktop shell's update notice calls this global.
  window.toast = function (message) { toast(message); };

  // Deferred scripts run while readyState is already "interactive": wait for the event, so
  // that the screens loaded after this file are registered first.
  if (document.readyState === 'complete') start();
  else {
    document.addEventListener('DOMContentLoaded', start);
    window.addEventListener('load', start);
  }
})();
