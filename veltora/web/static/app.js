/*
 * Veltora's page: a small shared core, and the offer screen built on it.
 *
 * How the page is put together
 * - Plain scripts, no build step, no framework, nothing fetched but the engine's own API.
 *   index.html runs boot.js first, which sends the first requests (the list, the header
 *   data, the saved state), then loads app.js, then one deferred <script> per later screen
 *   (offer-help.js, login.js, onboarding.js, mail-events.js, profile.js, ...), and its
 *   stylesheet <link> after app.css.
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
 *   French text ("mise à jour déjà en cours") or a generic one. A request that finds the
 *   store busy (503) is sent once more after a short pause.
 * - Veltora.toast(message, kind)      a short notice, kind "error", "warn" or "ok" (optional).
 *   Also the global function `toast(message)`, which the desktop shell's update notice calls.
 * - Veltora.h(tag, props, ...children) and Veltora.clear(node).
 * - Veltora.edits: take(root, sent) before a form is drawn again from an answer, put(root,
 *   taken) after, and the fields the user changed meanwhile (found by id or data-keep) keep
 *   what they typed and the focus; values(root) when a request leaves, as `sent`, lets the
 *   answer's values through for what went in the request; forget(root) when a screen is
 *   shown again and loads afresh.
 * - Veltora.screen({id, label, short, order, nav, mount(root), show(param), hide()})
 *   A pane of <main>, reached at #/<id> or #/<id>/<param>. `mount` runs once with the pane's
 *   element; `show` each time it is shown. `nav: false` keeps it out of the header's tabs;
 *   `short` is the tab's visible text when `label` is too long for the header (the whole
 *   label stays the tab's name for screen readers).
 * - Veltora.badge(screenId, count, label)  a count on a screen's tab (0 hides it); `label`
 *   says what it counts ("3 mails à confirmer").
 * - Veltora.gate({id, order, needed(meta), screen})  checked on every meta load: the first
 *   gate whose needed(meta) is true holds the page on its screen (sign-in, first-run wizard)
 *   and hides the tabs and the refresh button until it no longer is.
 * - Veltora.offerSection({id, order, render(offer, container), update(offer, container)})
 *   a tool block of the offer detail (letters, contact, chat...), after the description and
 *   the notes: `render` runs once each time an offer is shown, `update` (optional) when that
 *   offer's data changes; the block's element stays in place meanwhile, so what the user
 *   types there is kept. A block that has an <h3> is listed in the detail's jump links.
 * - Veltora.banner(id, fn(meta) -> Node|null)  a notice under the header; registering an id
 *   again replaces it (the mailbox notice here is "mail").
 * - Veltora.on(event, fn) / Veltora.emit(event, data): "meta" (meta object), "offers" (list),
 *   "offer:select" (offer or null), "offer:changed" (offer after an edit), "refresh:done"
 *   (the refresh result).
 * - Veltora.state {meta, offers, selectedId}; Veltora.reloadMeta(), Veltora.reloadOffers(),
 *   Veltora.editOffer(id, fields), Veltora.openLink(url), Veltora.go(hash), Veltora.refresh()
 *   (what the header's button does).
 * - Veltora.unscored: why offers are left without a score (Veltora.unscored.note(id, reason)
 *   records one offer's reason, {kind, status, message, line} with the engine's kind and its
 *   own line; the list and the detail show it).
 * - Veltora.fmt: dates, ages, numbers, money and plurals in French; Veltora.labels:
 *   statuses, verdicts, sources, remote work; Veltora.problems: the engine's problems told in French;
 *   Veltora.fold(text): a text folded for a search as the engine folds its own.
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

  // ---------------------------------------------------------------------------------------
  // What the user typed: a form drawn again from an answer gives it back

  const EDITABLE = 'input:not([type="file"]):not([type="radio"]):not([type="checkbox"]), textarea, select';
  const typedIn = new WeakSet();
  for (const type of ['input', 'change']) {
    document.addEventListener(type, (ev) => {
      if (ev.target instanceof Element && ev.target.matches(EDITABLE)) typedIn.add(ev.target);
    }, true);
  }
  function fieldKey(el) { return el.dataset.keep || el.id; }
  function typedFields(root) {
    return Array.from(root.querySelectorAll(EDITABLE)).filter((el) => typedIn.has(el) && fieldKey(el));
  }

  const edits = {
    // The values of the fields under `root` the user changed, by the field's id (or data-keep).
    values(root) { return new Map(typedFields(root).map((el) => [fieldKey(el), el.value])); },
    // Those values and the focus, before `root` is drawn again; `sent` (a values() taken
    // when a request left) drops what the answer now holds.
    take(root, sent) {
      const values = this.values(root);
      if (sent) for (const [key, value] of sent) if (values.get(key) === value) values.delete(key);
      const active = document.activeElement;
      let focus = null;
      if (active && root.contains(active) && active.matches(EDITABLE) && fieldKey(active)) {
        focus = { key: fieldKey(active), start: active.selectionStart, end: active.selectionEnd };
      }
      return { values, focus };
    },
    // The fields are taken as drawn: what was typed before no longer counts.
    forget(root) { for (const el of root.querySelectorAll(EDITABLE)) typedIn.delete(el); },
    // Puts them back in the new fields of the same keys, still counted as typed.
    put(root, taken) {
      for (const el of root.querySelectorAll(EDITABLE)) {
        const key = fieldKey(el);
        if (!key || !taken.values.has(key)) continue;
        if (el.value !== taken.values.get(key)) el.value = taken.values.get(key);
        typedIn.add(el);
      }
      const f = taken.focus;
      if (!f) return;
      const el = Array.from(root.querySelectorAll(EDITABLE)).find((e) => fieldKey(e) === f.key);
      if (!el || el === document.activeElement) return;
      el.focus({ preventScroll: true });
      try { if (f.start != null) el.setSelectionRange(f.start, f.end); } catch (e) { /* no text selection here */ }
    },
  };

  const $ = (id) => document.getElementById(id);
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

  const BUSY_PAUSE_MS = 400;

  // What boot.js asked for before this file came; each answer is taken once.
  const early = window.VeltoraEarly && typeof window.VeltoraEarly === 'object' ? window.VeltoraEarly : {};
  function takeEarly(key) {
    const value = early[key] || null;
    early[key] = null;
    return value;
  }

  // The answer's head; `options.sent`: the request's first try, already sent (boot.js).
  async function send(method, path, body, options) {
    const init = { method: method, cache: 'no-store', headers: {} };
    if (options && options.keepalive) init.keepalive = true;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    for (let attempt = 0; ; attempt++) {
      try {
        response = await (attempt === 0 && options && options.sent ? options.sent : fetch(path, init));
      } catch (e) {
        engineFailed();
        throw new ApiError(0, 'Le moteur ne répond pas. Réessaie dans un instant.');
      }
      engineAnswered();
      // A busy store did nothing with the request: it goes once more after a pause.
      if (response.status !== 503 || attempt > 0) break;
      await response.text().catch(() => '');
      await wait(BUSY_PAUSE_MS);
    }
    return response;
  }

  async function api(method, path, body, options) {
    const response = await send(method, path, body, options);
    return answerOf(response, await response.text());
  }

  // The answer's data from its text, or the ApiError it stands for.
  function answerOf(response, text) {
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

  // The offer list's answer, {"offers": [...], "meta": {...}}, read as it comes: as soon as
  // `wanted` items of the array's beginning are there, they go to `first`, so that the list
  // shows long before the whole answer has come; the whole is parsed once complete.
  async function readList(response, wanted, first) {
    if (!response.ok || !response.body || typeof TextDecoder !== 'function') {
      return answerOf(response, await response.text());
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const parts = [];
    let head = listHead(wanted);
    let drawn = false;
    for (;;) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (e) {
        engineFailed();
        throw new ApiError(0, 'Le moteur ne répond pas. Réessaie dans un instant.');
      }
      if (chunk.done) break;
      const bytes = chunk.value;
      // While the first items are looked for, a long piece is read a bit at a time: they
      // lie at its start.
      const step = head ? HEAD_STEP : bytes.length;
      for (let at = 0; at < bytes.length; at += step) {
        const text = decoder.decode(step < bytes.length ? bytes.subarray(at, at + step) : bytes, { stream: true });
        parts.push(text);
        if (!head) continue;
        const items = head(text);
        if (items === undefined) continue;
        head = null;
        if (items && items.length) {
          try { first(items); drawn = true; } catch (e) { console.error(e); }
        }
      }
      // The first items are shown before the rest is read.
      if (drawn) { drawn = false; await painted(); }
    }
    parts.push(decoder.decode());
    return answerOf(response, parts.join(''));
  }
  const HEAD_STEP = 64 * 1024;

  // Resolves once what was just drawn could be painted (or soon, in a hidden tab).
  function painted() {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, 100);
      requestAnimationFrame(() => setTimeout(() => { clearTimeout(timer); resolve(); }, 0));
    });
  }

  // The first `wanted` items of the list's answer from the text of its beginning, fed as it
  // comes (the engine writes {"offers":[{...},{...},...). The function it gives answers each
  // piece with: the items, once that many are complete or the array has ended; null when the
  // text has another shape (the whole answer is waited for then); undefined while more is
  // needed.
  function listHead(wanted) {
    const OPEN = '{"offers":[';
    let text = '';
    let at = OPEN.length;  // where the scan goes on
    let depth = 0;  // braces and brackets open within the array
    let quoted = false;
    let escaped = false;
    let end = 0;  // just after the last complete item
    let count = 0;
    const items = () => {
      try {
        return JSON.parse('[' + text.slice(OPEN.length, end) + ']');
      } catch (e) {
        return null;
      }
    };
    return (piece) => {
      text += piece;
      if (text.length < OPEN.length) return OPEN.startsWith(text) ? undefined : null;
      if (!text.startsWith(OPEN)) return null;
      for (; at < text.length; at++) {
        const c = text.charCodeAt(at);
        if (quoted) {
          if (escaped) escaped = false;
          else if (c === 0x5c) escaped = true;  // backslash
          else if (c === 0x22) quoted = false;
        } else if (c === 0x22) {
          quoted = true;
        } else if (c === 0x7b || c === 0x5b) {  // { [
          depth++;
        } else if (c === 0x7d || c === 0x5d) {  // } ]
          if (depth === 0) return c === 0x5d ? items() : null;  // the array's end
          if (--depth === 0) {
            end = at + 1;
            if (++count === wanted) return items();
          }
        }
      }
      return undefined;
    };
  }

  // ---------------------------------------------------------------------------------------
  // Saved between visits, by the engine in its data folder: the browser's own storage is
  // tied to the address, whose port changes at each desktop launch. Read once, before the
  // first saved value is used; writes go one at a time, in order. Nothing breaks when the
  // engine keeps nothing.

  let savedState = null;
  let unsent = null;
  let sending = false;
  function savedAll() {
    if (savedState) return savedState;
    savedState = {};
    try {
      // Come already when boot.js asked for it; else asked for here, waiting for it.
      let text = takeEarly('state');
      if (typeof text !== 'string') {
        const xhr = new XMLHttpRequest();
        xhr.open('GET', '/api/state', false);
        xhr.send();
        text = xhr.status === 200 ? xhr.responseText : null;
      }
      const data = text ? JSON.parse(text) : null;
      if (data && typeof data === 'object' && !Array.isArray(data)) savedState = data;
    } catch (e) { /* no saved state */ }
    return savedState;
  }
  // Each write carries the time it was made, so that the engine keeps the later of two
  // writes that reach it out of order.
  const stamp = () => performance.timeOrigin + performance.now();
  function post(body) {
    return fetch('/api/state', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ _at: stamp() }, body)), keepalive: true,
    });
  }
  function sendSaved() {
    const body = unsent;
    unsent = null;
    sending = true;
    post(body).then((answer) => answer.text()).catch(() => {}).then(() => { sending = false; if (unsent) sendSaved(); });
  }
  // What is still waiting goes as the page goes (a reload, the window closed), without
  // waiting for the write before it.
  window.addEventListener('pagehide', () => {
    if (!unsent) return;
    const body = unsent;
    unsent = null;
    post(body).catch(() => {});
  });
  function loadSaved(key, fallback) {
    const value = savedAll()[key];
    return value && typeof value === 'object' ? value : fallback;
  }
  function save(key, value) {
    savedAll()[key] = value;
    unsent = Object.assign(unsent || {}, { [key]: value });
    if (!sending) sendSaved();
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
    // A success says the last try went through: the failures told before it are stale.
    if (kind === 'ok') for (const old of box.querySelectorAll('.toast-error, .toast-warn')) old.remove();
    box.appendChild(item);
    // Old notices go first when many pile up.
    while (box.childElementCount > 4) box.removeChild(box.firstElementChild);
    // Short, so that a notice does not hide the controls under it for long; failures stay
    // written beside what failed.
    setTimeout(close, kind === 'error' || kind === 'warn' ? 7000 : 4000);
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
  const badges = new Map();
  const byOrder = (a, b) => (a.order || 0) - (b.order || 0);

  function screen(def) {
    const s = Object.assign({ order: 100, nav: true }, def);
    screens.push(s);
    screens.sort(byOrder);
    // A screen registered late is shown only if the address or a gate asks for it.
    if (mounted) { mountScreen(s); if (!currentScreen || targetScreen() !== currentScreen) route(); }
  }
  function gate(def) { gates.push(Object.assign({ order: 100 }, def)); gates.sort(byOrder); }
  function offerSection(def) {
    offerSections.push(Object.assign({ order: 100 }, def));
    offerSections.sort(byOrder);
  }
  function banner(id, fn) { banners.set(id, fn); if (state.meta) renderBanners(state.meta); }

  function badge(id, count, label) {
    badges.set(id, { count: Number(count) || 0, label: label || '' });
    const s = screens.find((o) => o.id === id);
    if (s && s.badgeEl) drawBadge(s);
  }
  function drawBadge(s) {
    const b = badges.get(s.id);
    const n = b ? b.count : 0;
    s.badgeEl.hidden = n <= 0;
    s.badgeEl.textContent = n > 99 ? '99+' : String(n);
    s.badgeLabel.textContent = n > 0 && b.label ? ' (' + b.label + ')' : '';
  }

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

  // "1 234", "56,2": French digits, grouping and decimal comma.
  const numberFormats = new Map();
  function number(value, decimals) {
    const key = decimals == null ? -1 : decimals;
    let f = numberFormats.get(key);
    if (!f) {
      f = new Intl.NumberFormat('fr-FR', decimals == null ? { maximumFractionDigits: 1 }
        : { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
      numberFormats.set(key, f);
    }
    return f.format(Number(value) || 0);
  }

  // A ratio (0.562) as "56,2 %".
  let percentFormat = null;
  function percent(ratio) {
    if (!percentFormat) percentFormat = new Intl.NumberFormat('fr-FR', { style: 'percent', maximumFractionDigits: 1 });
    return percentFormat.format(Number(ratio) || 0);
  }

  // Dollars with two decimals ("5,14 $"); a cost under a cent but not nothing: "< 0,01 $".
  function money(value, decimals) {
    const n = Number(value) || 0;
    const d = decimals == null ? 2 : decimals;
    const step = Math.pow(10, -d);
    if (n > 0 && n < step) return '< ' + number(step, d) + ' $';
    return number(n, d) + ' $';
  }

  function plural(n, one, many) { return number(n) + ' ' + (n === 1 || n === 0 ? one : many); }

  // A duration in seconds: "8 s", "1 min 05".
  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    return s < 60 ? s + ' s' : Math.floor(s / 60) + ' min ' + pad(s % 60);
  }

  const fmt = { parseTime, ago, when, day, clock, money, plural, number, percent, duration };

  // ---------------------------------------------------------------------------------------
  // Labels

  const STATUSES = [
    ['new', 'À trier'],
    ['applied', 'Postulée'],
    ['interview', 'Entretien'],
    ['offer', 'Offre reçue'],
    ['rejected', 'Refusée'],
    ['dismissed', 'Écartée'],
  ];
  const STATUS_LABEL = new Map(STATUSES);
  const APPLIED = new Set(['applied', 'interview', 'offer', 'rejected']);
  const VERDICTS = {
    postuler: 'Conseillée',
    spontanee: 'Candidature spontanée',
    ecarter: 'À écarter',
  };
  const SENIORITY = { junior: 'Junior', confirme: 'Confirmé', senior: 'Senior' };
  // The choices of [preferences] remote, for the wizard and the profile.
  const REMOTE = [
    ['', 'Non précisé'],
    ['any', 'Indifférent'],
    ['onsite', 'Sur site'],
    ['hybrid', 'Hybride'],
    ['full', 'Télétravail complet'],
  ];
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
  function sourceKey(key) { return String(key).replace(/_alert$/, ''); }
  function sourceLabel(key) {
    const base = sourceKey(key);
    return Object.prototype.hasOwnProperty.call(SOURCES, base) ? SOURCES[base] : base;
  }
  const labels = { STATUSES, STATUS_LABEL, APPLIED, VERDICTS, SENIORITY, REMOTE, sourceLabel };

  // ---------------------------------------------------------------------------------------
  // The engine's problems, told in French. Beside its `errors` lines, a refresh answers one
  // problem for each: {step, source, item, offer, kind, status, message}, step "fetch" for a
  // source, "score" or "replies" for a step that stopped (item null) or one of its items
  // (an offer, a mail's subject, a batch). The page words each kind here, and only here;
  // the engine's own text is shown as it is when its kind says nothing more.

  const FETCH_SOURCES = {
    france_travail: 'France Travail',
    adzuna: 'Adzuna',
    gmail: null,  // the mailbox, named after its provider
  };

  function lowerFirst(text) {
    return /^[A-ZÀ-Ý][a-zà-ÿ]/.test(text) ? text.charAt(0).toLowerCase() + text.slice(1) : text;
  }
  function sentence(text) { return /[.!?…]$/.test(text) ? text : text + '.'; }
  function httpStatus(status) { return Number.isFinite(status) ? ' (HTTP ' + status + ')' : ''; }

  // The model's failures: [key, now, as it was at the last refresh, tried again at the next];
  // offers and mails failing for one key share it.
  const MODEL = {
    overloaded: ['overloaded', 'le service du modèle est surchargé', 'le service du modèle était surchargé', true],
    rate: ['rate', 'le service du modèle a reçu trop de demandes à la fois',
      'le service du modèle avait reçu trop de demandes à la fois', true],
    down: ['down', 'le service du modèle est en panne', 'le service du modèle était en panne', true],
    unreachable: ['unreachable', 'le service du modèle est injoignable', 'le service du modèle était injoignable', true],
    batch: ['batch', 'le lot de notation ne les a pas rendues', 'le lot de notation ne l\'a pas rendue', true],
    refused: ['refused', 'le service du modèle a refusé la demande', 'le service du modèle a refusé la demande', false],
    answer: ['answer', 'la réponse du modèle était inutilisable', 'la réponse du modèle était inutilisable', true],
  };
  const SERVICE_DOWN = (s) => 'le service est en panne ou surchargé' + httpStatus(s);

  // Each kind the engine names: `service` what went wrong with a web service (a source, the
  // mailbox), `model` with the model, `step` why the scoring step stopped.
  const KINDS = {
    denied: { service: (s) => 'les identifiants ont été refusés' + httpStatus(s), model: MODEL.refused },
    not_found: { service: (s) => 'adresse inconnue du service' + httpStatus(s), model: MODEL.refused },
    rate: { service: (s) => 'trop de demandes, le service demande d\'attendre' + httpStatus(s), model: MODEL.rate },
    overloaded: { service: SERVICE_DOWN, model: MODEL.overloaded },
    down: { service: SERVICE_DOWN, model: MODEL.down },
    refused: { service: (s) => 'le service a refusé la demande' + httpStatus(s), model: MODEL.refused },
    unreachable: { service: () => 'le service est injoignable (connexion impossible)', model: MODEL.unreachable },
    timeout: { service: () => 'le service ne répond pas (délai dépassé)', model: MODEL.unreachable },
    unknown_host: { service: () => 'le service est introuvable : vérifie ta connexion internet' },
    broken: { service: () => 'la connexion a été interrompue' },
    tls: { service: () => 'la connexion sécurisée a échoué' },
    redirects: { service: () => 'le service renvoie d\'adresse en adresse' },
    too_large: { service: () => 'la réponse du service est trop volumineuse' },
    answer: { service: () => 'la réponse du service est inattendue', model: MODEL.answer },
    store: { service: () => 'la base locale n\'a pas pu être écrite' },
    batch: { model: MODEL.batch },
    cv: { step: 'ton CV est introuvable : importe-le, ou corrige [profile] cv_fr dans config.toml' },
    auth: { step: 'la clé du service du modèle est invalide ou absente (ANTHROPIC_API_KEY dans .env)' },
    session: { step: 'ta session a expiré : reconnecte-toi' },
  };

  function kindOf(p) {
    return p && typeof p.kind === 'string' && Object.prototype.hasOwnProperty.call(KINDS, p.kind) ? KINDS[p.kind] : {};
  }
  function messageOf(p) { return p && p.message != null ? String(p.message) : ''; }

  // What went wrong with a web service; null when the kind says nothing of it.
  function serviceCause(p) {
    const k = kindOf(p);
    return k.service ? k.service(p.status) : null;
  }

  // Why the model did not answer, now and as it was at the last refresh. `later`: the next
  // refresh tries again.
  function modelCause(p) {
    const m = kindOf(p).model;
    if (m) return { key: m[0], text: m[1], past: m[2], later: m[3] };
    const text = lowerFirst(messageOf(p));
    return { key: 'other:' + messageOf(p), text, past: text, later: false };
  }

  // The scoring step's own failures: nothing was scored.
  function stepCause(p) { return kindOf(p).step || serviceCause(p) || lowerFirst(messageOf(p)); }

  // Groups of problems: {kind, key, ..., offers: [ids], mails: [subjects]}.
  function readProblems(list, meta) {
    const groups = [];
    const byKey = new Map();
    function group(kind, key, make) {
      const k = kind + '|' + key;
      let g = byKey.get(k);
      if (!g) {
        g = Object.assign({ kind, key, offers: [], mails: [] }, make());
        byKey.set(k, g);
        groups.push(g);
      }
      return g;
    }
    for (const p of Array.isArray(list) ? list : []) {
      if (!p || typeof p !== 'object') continue;
      const message = messageOf(p);
      const item = p.item == null ? null : String(p.item);
      const source = p.source == null ? '' : String(p.source);
      if (p.step === 'fetch') {
        const known = Object.prototype.hasOwnProperty.call(FETCH_SOURCES, source);
        const name = known ? FETCH_SOURCES[source] || (meta && meta.mail_name) || 'La boîte mail' : source;
        group('source', source, () => ({ source, name, cause: serviceCause(p) || lowerFirst(message) }));
      } else if (p.step === 'score' && item !== null && Number.isFinite(p.offer)) {
        const cause = modelCause(p);
        group('offers', cause.key, () => ({ cause })).offers.push(p.offer);
      } else if (p.step === 'score' && item !== null) {
        const cause = modelCause(p);
        group('batch', cause.key, () => ({ cause }));
      } else if (p.step === 'replies' && item !== null) {
        const cause = modelCause(p);
        group('mails', cause.key, () => ({ cause })).mails.push(item || '(sans objet)');
      } else if (p.step === 'replies') {
        group('replies', p.kind + '|' + message, () => ({ cause: serviceCause(p) || lowerFirst(message) }));
      } else {
        group('step', p.kind + '|' + message, () => ({ cause: stepCause(p) }));
      }
    }
    return groups;
  }

  // One offer's reason in a sentence: "le service du modèle était surchargé".
  function offerReason(p) {
    const step = kindOf(p).step;
    if (step) return { text: step, past: step, later: false };
    const cause = modelCause(p);
    return { text: cause.text, past: cause.past, later: cause.later };
  }

  const problems = { read: readProblems, offerReason, serviceCause };

  // ---------------------------------------------------------------------------------------
  // Offers left without a score: the reasons the last refresh gave, kept between visits.
  // Each reason is {kind, status, message, line}, `line` the engine's own line.

  function reasonOf(value) {
    return value && typeof value === 'object' && typeof value.line === 'string' ? value : null;
  }
  function reasonFrom(p, line) {
    return {
      kind: typeof p.kind === 'string' ? p.kind : 'other',
      status: Number.isFinite(p.status) ? p.status : null,
      message: messageOf(p),
      line: line == null ? messageOf(p) : String(line),
    };
  }

  const UNSCORED_KEY = 'veltora.unscored';
  const unscoredSaved = loadSaved(UNSCORED_KEY, {});
  const unscored = {
    at: typeof unscoredSaved.at === 'string' ? unscoredSaved.at : '',
    step: reasonOf(unscoredSaved.step),
    items: {},
    running: false,  // a refresh of this page is scoring now

    // The refresh's result replaces what the one before said.
    fromRefresh(result, at) {
      this.at = at;
      this.step = null;
      this.items = {};
      const lines = Array.isArray(result.errors) ? result.errors : [];
      const list = Array.isArray(result.problems) ? result.problems : [];
      list.forEach((p, i) => {
        if (!p || typeof p !== 'object' || p.step !== 'score') return;
        if (p.item == null) { if (!this.step) this.step = reasonFrom(p, lines[i]); }
        else if (Number.isFinite(p.offer)) this.items[p.offer] = reasonFrom(p, lines[i]);
      });
      this.keep();
    },
    // Why one offer was left without a score: {kind, status, message, line}.
    note(id, reason) {
      const kept = reasonOf(reason);
      if (!kept) return;
      this.items[id] = kept;
      this.keep();
    },
    keep() { save(UNSCORED_KEY, { at: this.at, step: this.step, items: this.items }); },
    // The reason this offer has no score, or null.
    reason(offer) {
      if (offer.score != null || !offer.scoring) return null;
      if (Object.prototype.hasOwnProperty.call(this.items, offer.id)) return this.items[offer.id];
      if (this.step && offer.fetched_at && offer.fetched_at <= this.at) return this.step;
      return null;
    },
    // "scored", "none" (no score expected), "running", "failed" or "waiting".
    state(offer) {
      if (offer.score != null) return 'scored';
      if (!offer.scoring) return 'none';
      if (this.running) return 'running';
      return this.reason(offer) ? 'failed' : 'waiting';
    },
  };
  if (unscoredSaved.items && typeof unscoredSaved.items === 'object') {
    for (const [id, value] of Object.entries(unscoredSaved.items)) {
      const kept = reasonOf(value);
      if (kept) unscored.items[id] = kept;
    }
  }

  // ---------------------------------------------------------------------------------------
  // Offers fetched since the user last looked: newer than the mark, and not opened since.

  const SEEN_KEY = 'veltora.seen';
  const seenSaved = loadSaved(SEEN_KEY, null);
  const seen = {
    until: seenSaved && typeof seenSaved.until === 'string' ? seenSaved.until : null,
    opened: new Set(seenSaved && Array.isArray(seenSaved.opened) ? seenSaved.opened.filter(Number.isFinite) : []),

    latest() {
      let top = '';
      for (const o of state.offers) if (o.fetched_at && o.fetched_at > top) top = o.fetched_at;
      return top;
    },
    // The first visit starts from what is there: nothing is new yet.
    start() { if (this.until === null) { this.until = this.latest(); this.keep(); } },
    isNew(offer) {
      return this.until !== null && !!offer.fetched_at && offer.fetched_at > this.until && !this.opened.has(offer.id);
    },
    open(offer) {
      if (!this.isNew(offer)) return false;
      this.opened.add(offer.id);
      this.keep();
      return true;
    },
    all() {
      this.until = this.latest() || this.until;
      this.opened.clear();
      this.keep();
    },
    keep() {
      // Opened offers older than the mark are no longer needed (told by the whole list only).
      if (offersLoaded) {
        const newer = new Set(state.offers.filter((o) => o.fetched_at > (this.until || '')).map((o) => o.id));
        for (const id of Array.from(this.opened)) if (!newer.has(id)) this.opened.delete(id);
      }
      save(SEEN_KEY, { until: this.until, opened: Array.from(this.opened) });
    },
  };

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
      const label = s.label || s.id;
      const short = s.short && label.startsWith(s.short) ? s.short : label;
      s.badgeEl = h('span', { class: 'tab-badge', 'aria-hidden': 'true', hidden: true });
      s.badgeLabel = h('span', { class: 'sr-only' });
      s.tab = h('a', { class: 'tab', href: '#/' + s.id, title: short !== label ? label : null },
        h('span', { class: 'tab-label' }, short),
        short !== label ? h('span', { class: 'sr-only' }, label.slice(short.length)) : null,
        s.badgeEl, s.badgeLabel);
      $('nav').insertBefore(s.tab, nextTab ? nextTab.tab : null);
      drawBadge(s);
    }
    if (s.mount) {
      try { s.mount(s.root); } catch (e) { console.error(e); }
    }
  }

  function mountScreens() {
    mounted = true;
    for (const s of screens) mountScreen(s);
  }

  // The screen the address and the gates choose.
  function targetScreen(wanted) {
    wanted = wanted || parseHash();
    let found = heldBy
      ? screens.find((s) => s.id === heldBy.screen)
      : screens.find((s) => s.id === wanted.id && s.nav !== false) ||
        screens.find((s) => s.id === wanted.id);
    // A screen that only a gate shows is not reachable from the address bar.
    if (!found || (!heldBy && gates.some((g) => g.screen === found.id))) {
      found = screens.find((s) => s.nav) || screens[0];
    }
    return found;
  }

  function route() {
    if (!screens.length) return;
    const wanted = parseHash();
    const target = targetScreen(wanted);
    const param = target.id === wanted.id ? wanted.param : '';
    if (currentScreen && currentScreen !== target) {
      currentScreen.root.hidden = true;
      if (currentScreen.hide) currentScreen.hide();
    }
    currentScreen = target;
    target.root.hidden = false;
    for (const s of screens) {
      if (!s.tab) continue;
      s.tab.classList.toggle('active', s === target);
      if (s === target) s.tab.setAttribute('aria-current', 'page');
      else s.tab.removeAttribute('aria-current');
    }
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

  // One short line ("Collecte il y a 2 h · Prochaine à 14:05 · IA 1,23 $"); the whole
  // sentence is the line's tooltip.
  function renderMeta(meta) {
    const box = clear($('meta'));
    const now = new Date();
    const last = parseTime(meta.last_fetch);
    const parts = [];
    const long = [];
    parts.push(h('span', { class: 'meta-item', dataset: { key: 'last_fetch' } },
      last ? 'Collecte ' + ago(last, now) : 'Aucune collecte'));
    long.push(last ? 'Dernière collecte le ' + day(last, now) + ' à ' + clock(last) : 'Aucune collecte pour l\'instant');
    const next = parseTime(meta.next_refresh_at);
    if (next) {
      parts.push(h('span', { class: 'meta-item', dataset: { key: 'next_refresh' } },
        'Prochaine ' + when(next, now)));
      long.push('Prochaine mise à jour automatique ' + when(next, now));
    }
    if (meta.show_costs) {
      parts.push(h('span', { class: 'meta-item meta-cost', dataset: { key: 'cost' } },
        'IA ' + money(meta.llm_cost_usd)));
      long.push('Coût IA total ' + money(meta.llm_cost_usd));
    }
    parts.forEach((p, i) => {
      if (i) box.appendChild(h('span', { class: 'sep', 'aria-hidden': 'true' }, ' · '));
      box.appendChild(p);
    });
    box.title = long.join('\n');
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

  // The engine gone from under the page: a request that found nobody starts asking the
  // engine every few seconds; past a short grace a lasting banner says what to do (the
  // window's engine is not started again by itself), and it goes as soon as the engine
  // answers again. What waits to be sent (notes) is retried meanwhile by its own senders.
  const GONE_FAILURES = 3;
  const GONE_GRACE_MS = 6000;
  const PROBE_MS = 2000;
  const engineWatch = { since: 0, failures: 0, gone: false, timer: null };
  function engineFailed() {
    const w = engineWatch;
    if (!w.since) w.since = Date.now();
    w.failures++;
    if (!w.gone && (w.failures >= GONE_FAILURES || Date.now() - w.since >= GONE_GRACE_MS)) {
      w.gone = true;
      renderBanners(state.meta || {});
    }
    if (!w.timer) w.timer = setTimeout(probeEngine, PROBE_MS);
  }
  function engineAnswered() {
    const w = engineWatch;
    if (!w.since) return;
    const was = w.gone;
    w.since = 0;
    w.failures = 0;
    w.gone = false;
    clearTimeout(w.timer);
    w.timer = null;
    if (was) { renderBanners(state.meta || {}); reloadMeta().catch(() => {}); }
  }
  function probeEngine() {
    engineWatch.timer = null;
    fetch('/api/meta', { cache: 'no-store' })
      .then((r) => { r.text().catch(() => {}); engineAnswered(); }, () => engineFailed());
  }

  banner('engine', (meta) => {
    if (!engineWatch.gone) return null;
    const desktop = meta.desktop != null ? !!meta.desktop : document.body.classList.contains('desktop');
    return h('div', { role: 'alert', class: 'banner-engine', id: 'engine-gone' },
      h('strong', null, 'Le moteur de Veltora s\'est arrêté.'),
      ' Ce qui était enregistré l\'est toujours ; ce que tu modifies maintenant attend son retour. ',
      desktop
        ? 'Ferme Veltora et rouvre-le pour reprendre.'
        : ['Relance ', h('code', null, 'veltora-server ui'), ' dans un terminal : la page reprendra dès qu\'il répondra.']);
  });

  banner('mail', (meta) => {
    if (!meta.gmail_disconnected) return null;
    const name = meta.mail_name ? 'Ta boîte mail ' + meta.mail_name : 'Ta boîte mail';
    if (meta.mail_never_connected) {
      return h('div', { role: 'status' },
        name + ' n\'a jamais été connectée : les alertes et les réponses ne sont pas lues. ',
        h('a', { href: '#/profil' }, 'Connecte-la'), ' pour les lire.');
    }
    return h('div', { role: 'status' },
      name + ' est déconnectée : les alertes et les réponses ne sont plus lues. ',
      h('a', { href: '#/profil' }, 'Reconnecte-la'), ' pour les reprendre.');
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

  function describeRefresh(r) {
    const n = (k) => (Number.isFinite(r[k]) ? r[k] : 0);
    const parts = [];
    // "Added" by this refresh; "not seen" (the list's tag and chip) is another count.
    parts.push(n('inserted')
      ? plural(n('inserted'), 'offre ajoutée', 'offres ajoutées')
      : 'aucune offre ajoutée');
    if (n('enriched')) parts.push(plural(n('enriched'), 'description complétée', 'descriptions complétées'));
    if (n('scored')) parts.push(plural(n('scored'), 'offre notée', 'offres notées'));
    if (n('prefiltered')) parts.push(plural(n('prefiltered'), 'offre écartée d\'office', 'offres écartées d\'office'));
    if (n('submitted')) parts.push(plural(n('submitted'), 'offre envoyée en lot', 'offres envoyées en lot'));
    if (n('replies_auto')) parts.push(plural(n('replies_auto'), 'candidature mise à jour', 'candidatures mises à jour'));
    if (n('replies_pending')) parts.push(plural(n('replies_pending'), 'mail à confirmer', 'mails à confirmer'));
    const text = parts.join(', ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // Offers named by their titles, each a link to the offer; the first few, then the rest on demand.
  function offerLinks(ids) {
    const SHOWN = 4;
    const link = (id) => {
      const o = findOffer(id);
      return h('a', { href: '#/offres/' + id, class: 'offer-link' },
        o ? (o.title || 'Sans titre') + (o.company ? ' · ' + o.company : '') : 'offre ' + id);
    };
    const box = h('p', { class: 'problem-offers' });
    const put = (list, at) => list.forEach((id) => {
      box.insertBefore(document.createTextNode(box.querySelector('a') ? ', ' : ''), at);
      box.insertBefore(link(id), at);
    });
    if (ids.length > SHOWN) {
      const more = h('button', { type: 'button', class: 'link more-offers' },
        'et ' + plural(ids.length - SHOWN, 'autre', 'autres'));
      more.addEventListener('click', () => {
        put(ids.slice(SHOWN), more);
        more.remove();
        const next = box.querySelectorAll('a')[SHOWN];
        if (next) next.focus();
      });
      box.appendChild(more);
      put(ids.slice(0, SHOWN), more);
      more.before(document.createTextNode(' '));
    } else {
      put(ids, null);
    }
    return box;
  }

  function problemItem(g) {
    const n = g.offers.length;
    if (g.kind === 'offers') {
      const later = g.cause.later
        ? (n === 1 ? ' ; elle sera classée à la prochaine mise à jour.' : ' ; elles seront classées à la prochaine mise à jour.')
        : '.';
      return h('li', { class: 'problem', dataset: { kind: g.kind, cause: g.key } },
        h('p', null, h('strong', null, plural(n, 'offre non classée', 'offres non classées')), ' : ', g.cause.text, later),
        offerLinks(g.offers));
    }
    if (g.kind === 'source') {
      const verb = g.source === 'gmail' ? ' n\'a pas pu être lue : ' : ' n\'a pas pu être consulté : ';
      return h('li', { class: 'problem', dataset: { kind: g.kind, source: g.source } },
        h('p', null, h('strong', null, g.name), verb, sentence(g.cause)));
    }
    if (g.kind === 'step') {
      const waiting = state.offers.filter((o) => o.scoring).map((o) => o.id);
      return h('li', { class: 'problem', dataset: { kind: g.kind } },
        h('p', null, h('strong', null, 'Aucune offre notée'),
          waiting.length ? ' (' + plural(waiting.length, 'en attente', 'en attente') + ')' : '', ' : ', sentence(g.cause)),
        waiting.length ? offerLinks(waiting) : null);
    }
    if (g.kind === 'mails') {
      return h('li', { class: 'problem', dataset: { kind: g.kind, cause: g.key } },
        h('p', null, h('strong', null, plural(g.mails.length, 'réponse non classée', 'réponses non classées')), ' : ',
          sentence(g.cause.text)),
        h('p', { class: 'problem-offers' }, g.mails.map((s) => '« ' + s + ' »').join(', ')));
    }
    if (g.kind === 'replies') {
      return h('li', { class: 'problem', dataset: { kind: g.kind } },
        h('p', null, h('strong', null, 'Réponses à tes candidatures non lues'), ' : ', sentence(g.cause)));
    }
    return h('li', { class: 'problem', dataset: { kind: g.kind } },
      h('p', null, h('strong', null, 'Notation par lot'), ' : ', sentence(g.cause.text)));
  }

  function showRefreshResult(result, freshCount) {
    const box = clear($('refresh-result'));
    const errors = Array.isArray(result.errors) ? result.errors.map(String) : [];
    const groups = readProblems(result.problems, state.meta);
    box.classList.toggle('has-errors', errors.length > 0);
    const showCosts = state.meta && state.meta.show_costs;
    const title = groups.length
      ? 'Mise à jour terminée, ' + plural(groups.length, 'problème', 'problèmes')
      : 'Mise à jour terminée';
    box.appendChild(h('div', { class: 'refresh-head' },
      h('strong', { class: 'refresh-title' }, title),
      h('span', { class: 'refresh-summary' }, describeRefresh(result),
        showCosts ? [' · ', h('span', { class: 'nowrap' }, money(result.cost_usd))] : null),
      freshCount ? h('button', { type: 'button', class: 'button small', id: 'show-new',
        onclick: () => { offersScreen.showNew(); } },
      freshCount === 1 ? 'Voir l\'offre non vue' : 'Voir les ' + number(freshCount) + ' offres non vues') : null,
      h('button', { type: 'button', class: 'link close', 'aria-label': 'Fermer',
        onclick: () => { box.hidden = true; } }, '×')));
    if (groups.length) {
      box.appendChild(h('ul', { class: 'refresh-problems' }, groups.map(problemItem)));
      box.appendChild(h('details', { class: 'refresh-raw' },
        h('summary', null, errors.length === 1 ? 'Message du moteur' : 'Messages du moteur (' + errors.length + ')'),
        h('ul', { class: 'refresh-errors' }, errors.map((line) => h('li', null, line)))));
    }
    box.hidden = false;
  }

  async function refresh() {
    if (refreshing) return;
    refreshing = true;
    const button = $('refresh');
    const started = Date.now();
    const tick = () => { button.textContent = 'Mise à jour… ' + duration((Date.now() - started) / 1000); };
    // A disabled button loses the focus: it gets it back once done, unless it went elsewhere.
    const focused = document.activeElement === button;
    button.disabled = true;
    button.classList.add('busy');
    tick();
    const timer = setInterval(tick, 1000);
    unscored.running = true;
    emit('refresh:start');
    try {
      const result = await api('POST', '/api/refresh');
      unscored.running = false;
      const stamp = new Date().toISOString().slice(0, 19).replace('T', ' ');
      unscored.fromRefresh(result, stamp);
      await Promise.all([reloadOffers(), reloadMeta()]).catch((e) => toast(e.message, 'error'));
      showRefreshResult(result, offersScreen.newCount());
      if (!(Array.isArray(result.errors) && result.errors.length)) toast('Mise à jour terminée', 'ok');
      emit('refresh:done', result);
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      clearInterval(timer);
      if (unscored.running) { unscored.running = false; emit('refresh:done', null); }
      refreshing = false;
      button.disabled = false;
      button.classList.remove('busy');
      button.textContent = 'Mettre à jour';
      if (focused && (!document.activeElement || document.activeElement === document.body)) button.focus();
    }
  }

  // ---------------------------------------------------------------------------------------
  // Offers: data

  let offersLoaded = false;
  // The first items of the list, shown while the rest of it comes (see readList); the
  // offer screen draws them, and they are the list's own items once it is complete.
  let firstItems = null;

  async function reloadOffers() {
    const sent = takeEarly('offers');
    let data;
    try {
      data = sent
        ? await readList(await send('GET', '/api/offers', undefined, { sent }), PAGE, (items) => {
          if (offersLoaded) return;
          firstItems = items;
          offersScreen.drawFirst();
        })
        : await api('GET', '/api/offers');
    } catch (e) {
      // What was shown of a list that did not come whole goes with it.
      if (firstItems && !offersLoaded) { firstItems = null; offersScreen.drawFirst(); }
      throw e;
    }
    const offers = Array.isArray(data.offers) ? data.offers : [];
    // The items shown early may have been opened or edited meanwhile: they stay.
    if (firstItems && !offersLoaded) {
      for (let i = 0; i < firstItems.length && i < offers.length; i++) {
        if (offers[i] && offers[i].id === firstItems[i].id) offers[i] = firstItems[i];
      }
    }
    firstItems = null;
    state.offers = offers;
    offersLoaded = true;
    for (const id of Array.from(outside.keys())) if (listed(id)) outside.delete(id);
    seen.start();
    emit('offers', state.offers);
    if (data.meta) setMeta(data.meta, true);
    return state.offers;
  }

  // A list that did not come at start is asked for again soon, then less often, not only at
  // the next header poll a minute later: a long answer is cut by the engine when the page
  // could not read it for a while (a busy machine), and a busy store passes.
  const LIST_RETRIES_MS = [2000, 5000, 15000, 30000];
  function retryList(attempt) {
    if (offersLoaded || attempt >= LIST_RETRIES_MS.length) return;
    setTimeout(() => {
      if (!offersLoaded) reloadOffers().catch(() => retryList(attempt + 1));
    }, LIST_RETRIES_MS[attempt]);
  }

  function findOffer(id) {
    const match = (o) => o.id === id;
    return state.offers.find(match) || (firstItems && firstItems.find(match)) || outside.get(id) || null;
  }

  // Offers opened from their address that the list does not hold (too old, set aside): their
  // own route answers them, and the detail says why they are not listed.
  const outside = new Map();
  let awaitedLink = null;  // the offer of the address at start, while its own answer is on its way
  function listed(id) { return state.offers.some((o) => o.id === id); }
  function outsideWhy(o) {
    const at = (text) => { const d = parseTime(text); return d ? ' le ' + day(d) : ''; };
    if (o.status === 'dismissed') {
      return 'tu l\'as écartée' + at(o.status_updated_at) + ', et la liste ne garde une offre écartée qu\'un jour.';
    }
    if (o.status === 'new' && o.verdict === 'ecarter') {
      return 'le tri l\'a écartée' + at(o.scored_at) + ', et la liste ne la garde qu\'un jour après.';
    }
    const found = parseTime(o.fetched_at);
    if (found && Date.now() - found.getTime() > LIST_DAYS * 86400000) {
      return 'trouvée' + at(o.fetched_at) + ', elle a plus de ' + LIST_DAYS +
        ' jours : la liste montre les offres des ' + LIST_DAYS + ' derniers jours et tes candidatures.';
    }
    return 'elle n\'en fait plus partie.';
  }
  const LIST_DAYS = 30;  // the engine's list, asked for without `days`

  // The list carries what the list shows; an offer's description, letters, company and the
  // scoring's reasons come when it is opened. Offers of the list that got them are here.
  const whole = new WeakSet();
  function loadWhole(id) { return api('GET', '/api/offers/' + encodeURIComponent(id)); }

  // Edits go through here so that every screen sees the new values. Resolves with the offer.
  async function editOffer(id, fields) {
    const answer = await api('POST', '/api/offers/' + encodeURIComponent(id), fields);
    const offer = findOffer(id);
    if (offer) {
      // The texts as sent, then the offer as the engine stored it (its dates, whether it is
      // still to be scored), as the list gives it.
      Object.assign(offer, fields, answer && answer.offer);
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
  const PAGE = 30;  // items added to the list at a time: a screenful and some, so long lists show at once

  // The engine's folding (text::fold), so that what is typed meets the engine's "search":
  // NFKD, every mark dropped, lower case one character at a time (a capital sigma is always
  // "σ", where toLowerCase alone would make a final one "ς").
  function fold(text) {
    return String(text || '').normalize('NFKD').replace(/\p{M}/gu, '').replace(/\u03a3/g, '\u03c3').toLowerCase();
  }

  // The searchable text of an offer, folded once per loaded list. The engine sends the
  // folded words of its texts, description included ("search"); the sources' names are the
  // page's own. A typed word holds no space, so it is found within one of them or not at all.
  const folded = new WeakMap();
  const foldedSources = new Map();
  function haystack(offer) {
    let text = folded.get(offer);
    if (text === undefined) {
      const src = sourcesText(offer);
      let names = foldedSources.get(src);
      if (names === undefined) { names = fold(src); foldedSources.set(src, names); }
      text = typeof offer.search === 'string'
        ? offer.search + '\n' + names
        : fold([offer.title, offer.company, offer.location, offer.contract_type, src, offer.description].join(' '));
      folded.set(offer, text);
    }
    return text;
  }

  function loadFilters() {
    const saved = loadSaved(FILTER_KEY, {});
    return {
      status: String(saved.status || ''),
      min: String(saved.min || ''),
      text: String(saved.text || ''),
      source: String(saved.source || ''),
      sort: saved.sort === 'date' ? 'date' : 'score',
    };
  }

  function scoreClass(score) {
    if (score == null) return 's-none';
    if (score >= 75) return 's-high';
    if (score >= 50) return 's-mid';
    return 's-low';
  }

  const SCORE_STATE_TEXT = {
    none: 'Pas de score',
    running: 'Notation en cours',
    failed: 'Non classée',
    waiting: 'En attente de notation',
  };

  function scoreBadge(offer) {
    const st = unscored.state(offer);
    if (st !== 'scored') {
      return h('div', { class: 'score s-none st-' + st, title: SCORE_STATE_TEXT[st], 'aria-hidden': 'true' },
        st === 'running' || st === 'waiting' ? '…' : '–');
    }
    return h('div', { class: 'score ' + scoreClass(offer.score), title: 'Score ' + offer.score + ' sur 100', 'aria-hidden': 'true' },
      String(offer.score));
  }

  // What the unscored state says in a sentence, for the tooltip and the detail.
  function unscoredText(offer) {
    const reason = unscored.reason(offer);
    if (!reason) return '';
    const r = offerReason(reason);
    return 'Non classée : ' + (r.later ? r.past + ' lors de la dernière mise à jour ; elle sera classée à la prochaine.' : sentence(r.text));
  }

  function offerAge(offer) {
    return parseTime(offer.published_at) || parseTime(offer.fetched_at);
  }

  function sourcesText(offer) {
    const list = Array.isArray(offer.sources) ? offer.sources : [];
    return list.map(sourceLabel).join(', ');
  }
  function sourceKeys(offer) {
    return (Array.isArray(offer.sources) ? offer.sources : []).map(sourceKey);
  }

  function OfferScreen() {
    let filters = loadFilters();
    let newOnly = null;  // the ids shown while "Non vues" is on, fixed when it is switched on
    let visible = [];
    // The list draws the items from `from` to `shown` of `visible`: a long list is reached
    // far down (End, a link) without drawing all that lies before.
    let from = 0;
    let shown = 0;
    let layoutEl, listEl, countEl, detailEl, topSentinel, sentinel, observer, statusSel, minInput, textInput,
      sourceSel, sortSel, newButton, seenButton, hiddenNote;
    let detail = null;  // the detail view of the selected offer

    function matches(offer, words) {
      const f = filters;
      if (newOnly && !newOnly.has(offer.id)) return false;
      if (f.status === 'applications') { if (!APPLIED.has(offer.status)) return false; }
      else if (f.status && offer.status !== f.status) return false;
      if (f.source && !sourceKeys(offer).includes(f.source)) return false;
      const min = parseInt(f.min, 10);
      if (Number.isFinite(min) && min > 0 && !(offer.score != null && offer.score >= min)) return false;
      if (words.length) {
        const text = haystack(offer);
        for (const w of words) if (!text.includes(w)) return false;
      }
      return true;
    }

    function itemId(id) { return 'offer-' + id; }

    function itemFor(offer) {
      const tags = [];
      const fresh = seen.isNew(offer);
      const st = unscored.state(offer);
      if (fresh) tags.push(h('span', { class: 'tag fresh' }, 'Non vue'));
      if (offer.verdict && VERDICTS[offer.verdict]) {
        tags.push(h('span', { class: 'tag verdict v-' + offer.verdict }, VERDICTS[offer.verdict]));
      }
      if (st === 'failed') tags.push(h('span', { class: 'tag unscored', title: unscoredText(offer) }, 'Non classée'));
      else if (st === 'running') tags.push(h('span', { class: 'tag scoring' }, 'Notation en cours'));
      if (offer.status && offer.status !== 'new') {
        tags.push(h('span', { class: 'tag status st-' + offer.status },
          STATUS_LABEL.get(offer.status) || offer.status));
      }
      const src = sourcesText(offer);
      if (src) tags.push(h('span', { class: 'sources' }, src));
      const age = offerAge(offer);
      if (age) tags.push(h('span', { class: 'age' }, ago(age)));
      const sub = [offer.company, offer.location].filter(Boolean).join(' · ');
      const selected = offer.id === state.selectedId;
      // Named by what it shows, in its order (source and age included), then by its score,
      // which the badge shows to the eye only.
      const scoreText = st === 'scored' ? 'score ' + offer.score : SCORE_STATE_TEXT[st];
      return h('li', {
        class: 'offer' + (selected ? ' selected' : '') + (fresh ? ' is-new' : '') +
          (offer.status === 'dismissed' ? ' dismissed' : ''),
        id: itemId(offer.id),
        role: 'option',
        'aria-selected': selected ? 'true' : 'false',
        dataset: { id: String(offer.id) },
      },
      scoreBadge(offer),
      h('div', { class: 'offer-body' },
        h('div', { class: 'offer-title' }, offer.title || 'Sans titre'),
        sub ? h('div', { class: 'offer-sub' }, sub) : null,
        h('div', { class: 'offer-tags' }, tags),
        st === 'failed' ? null : h('span', { class: 'sr-only' }, scoreText)));
    }

    function renderMore() {
      const end = Math.min(visible.length, shown + PAGE);
      const frag = document.createDocumentFragment();
      for (let i = shown; i < end; i++) frag.appendChild(itemFor(visible[i]));
      listEl.insertBefore(frag, sentinel);
      shown = end;
      sentinel.hidden = shown >= visible.length;
    }

    // The items before the first drawn, above it: what was in view stays in view.
    function renderBefore() {
      if (from <= 0) return;
      const start = Math.max(0, from - PAGE);
      const frag = document.createDocumentFragment();
      for (let i = start; i < from; i++) frag.appendChild(itemFor(visible[i]));
      const height = listEl.scrollHeight;
      const top = listEl.scrollTop;
      listEl.insertBefore(frag, topSentinel.nextSibling);
      from = start;
      topSentinel.hidden = from === 0;
      listEl.scrollTop = top + (listEl.scrollHeight - height);
    }

    function clearItems() { listEl.replaceChildren(topSentinel, sentinel); }

    // Draws the item at `at` of `visible`: the drawn items are extended when it is near them;
    // else (unless `near` only) the list is drawn again around it, what lies between left out.
    const NEAR = 150;
    function reach(at, nearOnly) {
      if (at < 0 || at >= visible.length) return false;
      if (at >= from && at < shown) return true;
      if (at >= shown && at - shown < NEAR) { while (shown <= at) renderMore(); return true; }
      if (at < from && from - at <= NEAR) { while (from > at) renderBefore(); return true; }
      if (nearOnly) return false;
      clearItems();
      from = shown = Math.max(0, Math.min(at - (PAGE >> 1), visible.length - PAGE));
      topSentinel.hidden = from === 0;
      renderMore();
      return true;
    }

    // This offer's item is drawn.
    function drawUpTo(id, nearOnly) {
      return reach(visible.findIndex((o) => o.id === id), nearOnly);
    }

    let collator = null;
    const ageTimes = new WeakMap();
    function ageTime(o) {
      let t = ageTimes.get(o);
      if (t === undefined) { const d = offerAge(o); t = d ? d.getTime() : 0; ageTimes.set(o, t); }
      return t;
    }
    function sorted(list) {
      if (filters.sort !== 'date') return list;
      return list.map((o, i) => [o, ageTime(o), i]).sort((a, b) => b[1] - a[1] || a[2] - b[2]).map((x) => x[0]);
    }

    // The searched text and the age of each offer, made a slice at a time while the page is
    // idle once the list has come: the first letter typed or sort chosen on a long list
    // does not make them all at once.
    let warming = null;
    function warm() {
      const list = state.offers;
      if (warming === list) return;
      warming = list;
      let at = 0;
      const idle = window.requestIdleCallback || ((fn) => setTimeout(() => fn({ timeRemaining: () => 8 }), 16));
      const slice = (deadline) => {
        if (warming !== list) return;
        // Short slices: a key pressed meanwhile waits little.
        const stop = performance.now() + Math.min(10, deadline.timeRemaining());
        for (; at < list.length && performance.now() < stop; at++) { haystack(list[at]); ageTime(list[at]); }
        if (at < list.length) idle(slice);
      };
      idle(slice);
    }

    // The counts of the whole list, in one pass over it: each status, the applications, the
    // sources and the offers not seen yet.
    function drawCounts() {
      if (!offersLoaded) return;
      const byStatus = new Map();
      const bySource = new Map();
      let applications = 0;
      let fresh = 0;
      for (const o of state.offers) {
        byStatus.set(o.status, (byStatus.get(o.status) || 0) + 1);
        if (APPLIED.has(o.status)) applications++;
        if (seen.isNew(o)) fresh++;
        const keys = sourceKeys(o);
        for (let i = 0; i < keys.length; i++) {
          if (keys.indexOf(keys[i]) === i) bySource.set(keys[i], (bySource.get(keys[i]) || 0) + 1);
        }
      }
      const text = (label, n) => label + ' (' + number(n) + ')';
      for (const option of statusSel.options) {
        const k = option.value;
        const label = option.dataset.label;
        if (k === '') option.textContent = text(label, state.offers.length);
        else if (k === 'applications') option.textContent = text(label, applications);
        else option.textContent = text(label, byStatus.get(k) || 0);
      }
      // Sources as they come in the list, most frequent first.
      if (filters.source && !bySource.has(filters.source)) bySource.set(filters.source, 0);
      const wanted = filters.source;
      clear(sourceSel).appendChild(h('option', { value: '' }, 'Toutes'));
      if (!collator) collator = new Intl.Collator('fr');
      for (const [k, n] of Array.from(bySource).sort((a, b) => b[1] - a[1] || collator.compare(sourceLabel(a[0]), sourceLabel(b[0])))) {
        sourceSel.appendChild(h('option', { value: k }, text(sourceLabel(k), n)));
      }
      sourceSel.value = wanted;
      newButton.hidden = !fresh && !newOnly;
      newButton.textContent = 'Non vues (' + number(newOnly ? newOnly.size : fresh) + ')';
      newButton.setAttribute('aria-pressed', newOnly ? 'true' : 'false');
      seenButton.hidden = !fresh;
    }

    // The last results and what gave them: a search that only lengthens the last one (a
    // letter typed) looks through these instead of the whole list.
    let last = null;

    // `top`: a new search or filter, whose results start at the top. The counts are of the
    // whole list: a filter leaves them as they are (`counts` false).
    function renderList(top, counts) {
      // Before the items change, while the page's layout is still nearly clean: setting the
      // scroll lays it out.
      if (top) listEl.scrollTop = 0;
      const text = fold(filters.text);
      const words = text.split(/\s+/).filter(Boolean);
      // Before the whole list, its first items in the engine's order: the first of the
      // list, unless sorted otherwise.
      const early = !offersLoaded && firstItems != null;
      const offers = !early ? state.offers : filters.sort !== 'date' && !newOnly ? firstItems : [];
      const others = [filters.status, filters.min, filters.source, filters.sort].join('\n');
      const within = last && last.offers === offers && last.others === others && last.newOnly === newOnly &&
        text.startsWith(last.text) ? last.visible : null;
      visible = within ? within.filter((o) => matches(o, words)) : sorted(offers.filter((o) => matches(o, words)));
      last = { offers, others, newOnly, text, visible };
      // The same results drawn again keep the part of them drawn, and so the scroll.
      const kept = top ? PAGE : Math.max(PAGE, shown - from);
      from = top ? 0 : Math.max(0, Math.min(from, visible.length - kept));
      shown = from;
      clearItems();
      topSentinel.hidden = from === 0;
      const total = state.offers.length;
      if (early) countEl.textContent = '';
      else {
        countEl.textContent = visible.length === total
          ? plural(total, 'offre', 'offres')
          : number(visible.length) + ' sur ' + plural(total, 'offre', 'offres');
      }
      listEl.classList.toggle('empty', visible.length === 0);
      listEl.dataset.empty = early ? 'Chargement des offres…' : total === 0
        ? 'Aucune offre pour l\'instant. Lance une mise à jour pour en chercher.'
        : 'Aucune offre ne correspond à ces filtres.';
      if (counts !== false) drawCounts();
      // The selected offer stays reachable in the list when near what is drawn.
      renderMore();
      while (shown < visible.length && shown - from < kept) renderMore();
      if (state.selectedId != null) drawUpTo(state.selectedId, true);
      // More is on its way.
      if (early) sentinel.hidden = visible.length === 0;
      else if (!visible.length) sentinel.hidden = true;
      markActive(false);
    }

    function replaceItem(offer) {
      const old = listEl.querySelector('li.offer[data-id="' + offer.id + '"]');
      if (old) old.replaceWith(itemFor(offer));
      markActive(false);
    }

    // The listbox's active option is the selected offer, when it is drawn.
    function markActive(scroll) {
      const selected = state.selectedId;
      const inList = selected != null && visible.some((o) => o.id === selected);
      hiddenNote.hidden = selected == null || inList || !listed(selected);
      let active = null;
      for (const li of listEl.querySelectorAll('li.offer[aria-selected="true"]')) {
        if (Number(li.dataset.id) !== selected) { li.classList.remove('selected'); li.setAttribute('aria-selected', 'false'); }
      }
      if (inList) {
        // Moved to (or named by the address): drawn wherever it is.
        if (scroll) drawUpTo(selected);
        active = $(itemId(selected));
      }
      if (active) {
        active.classList.add('selected');
        active.setAttribute('aria-selected', 'true');
        listEl.setAttribute('aria-activedescendant', active.id);
        if (scroll) scrollToItem(active, scroll);
      } else {
        listEl.removeAttribute('aria-activedescendant');
      }
    }

    function scrollToItem(li, how) {
      const box = listEl.getBoundingClientRect();
      const r = li.getBoundingClientRect();
      if (how === 'center') listEl.scrollTop += (r.top - box.top) - (box.height - r.height) / 2;
      else if (r.top < box.top) listEl.scrollTop -= box.top - r.top + 4;
      else if (r.bottom > box.bottom) listEl.scrollTop += r.bottom - box.bottom + 4;
    }

    // `how`: "nearest" (arrows, clicks), "center" (an address that names the offer) or none.
    function select(id, fromUser, how) {
      const offer = id == null ? null : findOffer(id);
      state.selectedId = offer ? offer.id : null;
      if (offer && seen.open(offer)) { drawCounts(); replaceItem(offer); }
      markActive(fromUser ? how || 'nearest' : null);
      showDetail(offer);
      emit('offer:select', offer);
      const hash = offer ? '#/offres/' + offer.id : '#/offres';
      if (location.hash !== hash && (fromUser || offer)) history.replaceState(null, '', hash);
    }

    let wanted = null;  // the offer whose whole data is on its way
    function showDetail(offer) {
      if (detail && (!offer || detail.id !== offer.id)) { detail.flush(); detail = null; }
      if (!offer) {
        wanted = null;
        layoutEl.classList.remove('detail-open');
        clear(detailEl).appendChild(h('p', { class: 'placeholder' },
          state.offers.length ? 'Choisis une offre dans la liste.' : ''));
        return;
      }
      if (whole.has(offer)) {
        if (detail) detail.update(offer);
        else detail = OfferDetail(offer, detailEl, closeDetail);
        return;
      }
      // The offer shown stays as it is until its new data comes.
      if (!detail) {
        clear(detailEl).appendChild(h('p', { class: 'placeholder', role: 'status' },
          'Chargement de « ' + (offer.title || 'Sans titre') + ' »…'));
      }
      if (wanted === offer) return;
      wanted = offer;
      loadWhole(offer.id).then((data) => {
        if (wanted !== offer) return;
        wanted = null;
        Object.assign(offer, data);
        whole.add(offer);
        if (state.selectedId === offer.id) showDetail(offer);
      }, (e) => {
        if (wanted !== offer) return;
        wanted = null;
        if (state.selectedId !== offer.id || detail) { toast(e.message, 'error'); return; }
        clear(detailEl).appendChild(h('p', { class: 'placeholder', role: 'alert' },
          '« ' + (offer.title || 'Sans titre') + ' » n\'a pas pu être ouverte : ' + e.message));
      });
    }

    // An offer the address names, come whole before the list: shown at once.
    function showEarly(offer) {
      if (offersLoaded || detail) return;
      state.selectedId = offer.id;
      whole.add(offer);
      showDetail(offer);
      openDetail();
    }

    // The detail is drawn from whole offers only: a list item that changed gives its values
    // to the offer the detail holds.
    function updateDetail(offer, force) {
      if (!detail || detail.id !== offer.id) return;
      if (whole.has(offer)) { detail.update(offer, force); return; }
      const current = detail.offer();
      if (current !== offer) Object.assign(current, offer);
      detail.update(current, force);
    }

    // On a phone the detail takes the screen; this brings the list back.
    function closeDetail() {
      // Opened with an entry of its own: Back closes it, and so does this.
      if (pushed && location.hash === '#/offres/' + state.selectedId) { history.back(); return; }
      listBack();
    }
    function listBack() {
      pushed = false;
      layoutEl.classList.remove('detail-open');
      const li = state.selectedId != null ? $(itemId(state.selectedId)) : null;
      if (li) scrollToItem(li, 'center');
      listEl.focus({ preventScroll: true });
    }
    // Where the detail takes the whole screen (the layout's single column), opening an offer
    // is a step of the history: Back comes back to the list instead of leaving the screen.
    const single = window.matchMedia('(max-width: 760px)');
    let pushed = false;
    function openDetail() {
      const was = layoutEl.classList.contains('detail-open');
      layoutEl.classList.add('detail-open');
      if (was || !single.matches || state.selectedId == null || heldBy) return;
      const hash = '#/offres/' + state.selectedId;
      history.replaceState(null, '', '#/offres');
      history.pushState(null, '', hash);
      pushed = true;
    }

    function moveSelection(step, to) {
      if (!visible.length) return;
      let i = visible.findIndex((o) => o.id === state.selectedId);
      if (to === 'first') i = 0;
      else if (to === 'last') i = visible.length - 1;
      else i = i < 0 ? 0 : Math.max(0, Math.min(visible.length - 1, i + step));
      reach(i);
      select(visible[i].id, true);
    }

    function changed() {
      filters = {
        status: statusSel.value, min: minInput.value.trim(), text: textInput.value,
        source: sourceSel.value, sort: sortSel.value,
      };
      save(FILTER_KEY, filters);
      renderList(true, false);
    }

    function setNewOnly(on) {
      newOnly = on ? new Set(state.offers.filter((o) => seen.isNew(o)).map((o) => o.id)) : null;
      renderList(true);
    }

    function mount(root) {
      const field = (label, control, cls) => h('label', { class: 'filter ' + (cls || '') }, h('span', null, label), control);
      statusSel = h('select', { id: 'filter-status' },
        h('option', { value: '', dataset: { label: 'Tous' } }, 'Tous'),
        h('option', { value: 'applications', dataset: { label: 'Candidatures' } }, 'Candidatures'),
        STATUSES.map(([k, label]) => h('option', { value: k, dataset: { label } }, label)));
      sourceSel = h('select', { id: 'filter-source' }, h('option', { value: '' }, 'Toutes'));
      minInput = h('input', { id: 'filter-score', type: 'number', min: '0', max: '100', step: '5',
        placeholder: '0', inputmode: 'numeric' });
      sortSel = h('select', { id: 'sort' },
        h('option', { value: 'score' }, 'Pertinence'),
        h('option', { value: 'date' }, 'Plus récentes'));
      textInput = h('input', { id: 'filter-text', type: 'search', placeholder: 'Poste, entreprise, lieu…',
        'aria-label': 'Recherche', 'aria-keyshortcuts': '/', autocomplete: 'off' });
      statusSel.value = filters.status;
      minInput.value = filters.min;
      textInput.value = filters.text;
      sortSel.value = filters.sort;
      statusSel.addEventListener('change', changed);
      sourceSel.addEventListener('change', changed);
      sortSel.addEventListener('change', changed);
      minInput.addEventListener('input', changed);
      textInput.addEventListener('input', changed);
      textInput.addEventListener('keydown', (ev) => {
        if (ev.key === 'Escape' && textInput.value) { textInput.value = ''; changed(); ev.stopPropagation(); }
        else if (ev.key === 'ArrowDown') {
          ev.preventDefault();
          listEl.focus();
          // Nothing chosen among the results (the open offer may be one the search hides):
          // the first result is.
          if (!visible.some((o) => o.id === state.selectedId)) moveSelection(0, 'first');
        }
      });

      countEl = h('span', { class: 'count', id: 'offer-count' });
      newButton = h('button', { type: 'button', class: 'chip', id: 'filter-new', hidden: true,
        onclick: () => setNewOnly(!newOnly) }, 'Non vues');
      seenButton = h('button', { type: 'button', class: 'link', id: 'mark-seen', hidden: true,
        onclick: () => { seen.all(); newOnly = null; renderList(); } }, 'Tout marquer comme vu');
      hiddenNote = h('p', { class: 'hidden-note', id: 'selected-hidden', hidden: true },
        'L\'offre ouverte est masquée par les filtres. ',
        h('button', { type: 'button', class: 'link', onclick: () => {
          statusSel.value = ''; sourceSel.value = ''; minInput.value = ''; textInput.value = ''; newOnly = null;
          changed();
          markActive('center');
        } }, 'Tout afficher'));
      sentinel = h('li', { class: 'more', hidden: true, role: 'presentation' }, 'Chargement…');
      topSentinel = h('li', { class: 'more', hidden: true, role: 'presentation' }, 'Chargement…');
      listEl = h('ul', { class: 'offer-list', id: 'offer-list', role: 'listbox', tabindex: '0',
        'aria-label': 'Offres' }, topSentinel, sentinel);
      detailEl = h('article', { class: 'offer-detail', id: 'offer-detail', tabindex: '-1', 'aria-label': 'Détail de l\'offre' });

      listEl.addEventListener('click', (ev) => {
        const li = ev.target.closest('li.offer');
        if (!li) return;
        select(Number(li.dataset.id), true);
        openDetail();
      });
      listEl.addEventListener('keydown', (ev) => {
        if (ev.altKey || ev.ctrlKey || ev.metaKey) return;
        const keys = {
          ArrowDown: () => moveSelection(1), j: () => moveSelection(1),
          ArrowUp: () => moveSelection(-1), k: () => moveSelection(-1),
          PageDown: () => moveSelection(10), PageUp: () => moveSelection(-10),
          Home: () => moveSelection(0, 'first'), End: () => moveSelection(0, 'last'),
          Enter: () => { if (state.selectedId != null) { openDetail(); detailEl.focus(); } },
        };
        if (keys[ev.key]) { keys[ev.key](); ev.preventDefault(); }
      });
      // Reached with the keyboard and nothing chosen yet: the first offer is.
      listEl.addEventListener('focus', () => {
        if (state.selectedId == null && visible.length && listEl.matches(':focus-visible')) moveSelection(0, 'first');
      });
      if ('IntersectionObserver' in window) {
        observer = new IntersectionObserver((entries) => {
          for (const e of entries) {
            if (!e.isIntersecting) continue;
            if (e.target === topSentinel) renderBefore();
            else if (shown < visible.length) renderMore();
          }
        }, { root: listEl, rootMargin: '400px' });
        observer.observe(sentinel);
        observer.observe(topSentinel);
      }
      sentinel.addEventListener('click', () => renderMore());
      topSentinel.addEventListener('click', () => renderBefore());
      // Notes typed just before the page goes away are sent on the way out.
      window.addEventListener('pagehide', () => { if (detail) detail.leave(); });

      layoutEl = h('div', { class: 'offers-layout' },
        h('div', { class: 'offers-side' },
          h('div', { class: 'filters', role: 'search' },
            h('label', { class: 'filter grow search' }, h('span', { class: 'sr-only' }, 'Recherche'), textInput,
              h('kbd', { class: 'shortcut', 'aria-hidden': 'true', title: 'Touche / pour chercher' }, '/')),
            field('Statut', statusSel, 'status'),
            field('Source', sourceSel, 'source'),
            field('Score min.', minInput, 'small')),
          h('div', { class: 'list-head' }, countEl, newButton, seenButton,
            h('label', { class: 'sort' }, h('span', null, 'Tri'), sortSel)),
          hiddenNote,
          listEl),
        detailEl);
      root.appendChild(layoutEl);

      on('offers', () => {
        renderList();
        warm();
        const still = state.selectedId != null && findOffer(state.selectedId);
        if (still) showDetail(still);
        else if (state.selectedId != null && state.selectedId !== awaitedLink) select(null);
        else if (state.selectedId == null) showDetail(null);
      });
      on('offer:changed', (offer) => {
        // It may now fit the filters, or no longer.
        last = null;
        replaceItem(offer);
        updateDetail(offer);
        // An offer that no longer fits the filters leaves the list at the next render.
      });
      const redraw = () => { if (listEl) { renderList(); if (detail) { const o = findOffer(detail.id); if (o) updateDetail(o, true); } } };
      on('refresh:start', redraw);
      on('refresh:done', redraw);
    }

    // An offer the address names that the list does not hold: asked for on its own.
    let linkWait = null;
    function openOutside(id) {
      if (linkWait === id) return;
      linkWait = id;
      loadWhole(id).then((offer) => {
        linkWait = null;
        if (!offer || offer.id !== id) return;
        if (!findOffer(id)) { outside.set(id, offer); whole.add(offer); }
        if (parseHash().id === 'offres' && parseHash().param === String(id)) { select(id, true, 'center'); openDetail(); }
      }, (e) => {
        linkWait = null;
        if (state.selectedId === id && !findOffer(id)) select(null);
        toast(e.message, 'error');
      });
    }

    function show(param) {
      const id = /^\d+$/.test(param) ? Number(param) : null;
      if (id != null && findOffer(id)) {
        if (id !== state.selectedId) select(id, true, 'center');
        openDetail();
      }
      else if (id != null && offersLoaded) openOutside(id);
      else if (id == null && state.selectedId != null && param === '') {
        // Back to the plain list address: keep the selection, the address follows it.
        if (pushed) listBack();
        else layoutEl.classList.remove('detail-open');
        history.replaceState(null, '', '#/offres/' + state.selectedId);
      }
    }

    return { id: 'offres', label: 'Offres', order: 10, mount, show,
      hide() { if (detail) detail.flush(); },
      select, open: openDetail, showEarly,
      // The list's first items have come (or gone, when the rest failed).
      drawFirst() { if (listEl) renderList(false, false); },
      newCount: () => state.offers.filter((o) => seen.isNew(o)).length,
      // The offers fetched since the user last looked, newest first, the first one open.
      showNew() {
        setNewOnly(true);
        listEl.scrollTop = 0;
        const first = visible[0];
        if (first) select(first.id, true, 'nearest');
        go(first ? '#/offres/' + first.id : '#/offres');
        listEl.focus({ preventScroll: true });
      },
      focusSearch() { textInput.focus(); textInput.select(); },
      // The keys that work from anywhere on the screen (see keys() below).
      move: moveSelection,
      backToList: closeDetail,
      inList: (node) => listEl.contains(node),
      pendingId: () => { const p = parseHash(); return p.id === 'offres' && /^\d+$/.test(p.param) ? Number(p.param) : null; } };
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

  // The detail of one offer: what it is first (titles, status, facts, the score's reasons and
  // concerns, the description), then the tools (notes, then the blocks of later screens).
  // The upper part and the description are drawn again when the offer changes; the notes and
  // the tool blocks stay in place for as long as the offer is shown, so what is typed there
  // survives.
  function OfferDetail(offer, container, back) {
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
    const jumps = h('nav', { class: 'detail-jumps', 'aria-label': 'Outils de l\'offre' });
    const description = h('section', { class: 'block description', id: 'detail-description' });
    const notesBlock = h('section', { class: 'block notes tool' },
      h('div', { class: 'block-head' }, h('h3', null, 'Notes'), notesState), notes);
    const sectionsBox = h('div', { class: 'sections' });
    clear(container).appendChild(h('div', { class: 'detail-body' },
      h('button', { type: 'button', class: 'link detail-back', id: 'detail-back', onclick: back }, '← Toutes les offres'),
      top,
      jumps,
      description,
      h('div', { class: 'tools' }, notesBlock, sectionsBox)));

    const sections = offerSections.map((def) => {
      const box = h('div', { class: 'offer-section', dataset: { section: def.id } });
      sectionsBox.appendChild(box);
      try { def.render(offer, box); } catch (e) { console.error(e); }
      return { def, box };
    });

    // Links to the tools, which come after a description that may be long.
    function drawJumps() {
      const heads = [notesBlock].concat(sections.map((s) => s.box)).filter((b) => !b.hidden)
        .map((b) => [b, b.querySelector('h3')]).filter(([, h3]) => h3);
      clear(jumps).appendChild(h('span', { class: 'muted' }, 'Aller à :'));
      for (const [b, h3] of heads) {
        jumps.appendChild(h('button', { type: 'button', class: 'link jump', onclick: () => {
          b.scrollIntoView({ block: 'start', behavior: 'smooth' });
          const field = b.querySelector('textarea:not([hidden]), input:not([hidden]), button');
          if (field) field.focus({ preventScroll: true });
        } }, h3.textContent));
      }
    }
    drawJumps();

    let topSignature = '';
    let descriptionShown;

    function statusButtons(o) {
      return h('div', { class: 'status-buttons', role: 'group', 'aria-label': 'Statut' },
        STATUSES.map(([key, label]) => h('button', {
          type: 'button',
          class: 'status-button st-' + key,
          'aria-pressed': o.status === key ? 'true' : 'false',
          dataset: { status: key },
          'aria-keyshortcuts': String(STATUSES.findIndex(([k]) => k === key) + 1),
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

    // Why there is no score, with the engine's own line on demand.
    function unscoredNote(o) {
      const st = unscored.state(o);
      if (st === 'failed') {
        return h('div', { class: 'unscored-note', id: 'unscored-note', role: 'note' },
          h('p', null, unscoredText(o)),
          h('details', null, h('summary', null, 'Message du moteur'), h('p', { class: 'raw' }, unscored.reason(o).line)));
      }
      if (st === 'waiting') {
        return h('p', { class: 'unscored-note waiting', id: 'unscored-note', role: 'note' },
          'Pas encore notée : elle le sera à la prochaine mise à jour.');
      }
      return null;
    }

    function renderTop(o) {
      const sub = [o.company, o.location].filter(Boolean).join(' · ');
      const reasons = list(o.reasons, 'reasons');
      const concerns = list(o.concerns, 'concerns');
      const st = unscored.state(o);
      return [
        h('div', { class: 'detail-head' },
          scoreBadge(o),
          h('div', { class: 'detail-titles' },
            h('h2', { class: 'detail-title' }, o.title || 'Sans titre'),
            sub ? h('p', { class: 'detail-sub' }, sub) : null,
            h('p', { class: 'detail-tags' },
              o.score != null ? h('span', { class: 'sr-only' }, 'Score ' + o.score + ' sur 100. ') : null,
              o.verdict && VERDICTS[o.verdict]
                ? h('span', { class: 'tag verdict v-' + o.verdict }, VERDICTS[o.verdict]) : null,
              st === 'running' ? h('span', { class: 'tag scoring' }, 'Notation en cours') : null,
              st === 'failed' ? h('span', { class: 'tag unscored' }, 'Non classée') : null))),
        h('div', { class: 'detail-actions' },
          statusButtons(o),
          o.url ? h('button', { type: 'button', class: 'button', id: 'open-offer',
            onclick: () => openLink(current.url) }, 'Voir l\'offre ↗') : null),
        offersLoaded && !listed(o.id) ? h('p', { class: 'outside-note', id: 'outside-note', role: 'note' },
          'Cette offre n\'est pas dans la liste actuelle : ' + outsideWhy(o)) : null,
        unscoredNote(o),
        facts(o),
        reasons || concerns ? h('section', { class: 'block analysis' },
          reasons ? h('div', null, h('h3', null, 'Points forts'), reasons) : null,
          concerns ? h('div', null, h('h3', null, 'Points de vigilance'), concerns) : null) : null,
      ];
    }

    function update(o, force) {
      current = o;
      const copy = Object.assign({}, o);
      delete copy.notes;
      delete copy.description;
      // The line on an offer the list does not hold follows the list.
      const signature = JSON.stringify(copy) + (offersLoaded && !listed(o.id) ? '\noutside' : '');
      if (signature !== topSignature || force) {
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
        drawJumps();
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
    return { id: offer.id, update, offer: () => current, flush: () => saver.flush(), leave: () => saver.leave() };
  }

  // ---------------------------------------------------------------------------------------
  // Start

  const offersScreen = OfferScreen();
  screen(offersScreen);

  // Keys of the offer screen, from anywhere but a field being typed in: "/" goes to the
  // search box, arrows and j/k move through the list, 1 to 6 set the open offer's status,
  // Escape closes what is open (menu, panel, this list of keys) or goes back to the list,
  // "?" lists the keys.
  const KEYS = [
    ['/', 'Chercher dans les offres'],
    ['↓ ou j', 'Offre suivante'],
    ['↑ ou k', 'Offre précédente'],
    ['Début, Fin', 'Première, dernière offre (dans la liste)'],
    ['Entrée', 'Ouvrir l\'offre choisie (dans la liste)'],
    ['1 à 6', 'Statut de l\'offre ouverte : ' + STATUSES.map(([, label], i) => (i + 1) + ' ' + label).join(', ')],
    ['Échap', 'Fermer un menu ou un panneau, sinon revenir à la liste'],
    ['?', 'Afficher cette liste des touches'],
  ];
  let keysDialog = null;
  function showKeys() {
    if (!keysDialog) {
      keysDialog = h('dialog', { class: 'keys-dialog', id: 'keys-dialog', 'aria-labelledby': 'keys-title' },
        h('h2', { id: 'keys-title' }, 'Raccourcis clavier'),
        h('dl', { class: 'keys-list' }, KEYS.map(([key, what]) => [h('dt', null, h('kbd', null, key)), h('dd', null, what)])),
        h('form', { method: 'dialog' }, h('button', { type: 'submit', class: 'button' }, 'Fermer')));
      document.body.appendChild(keysDialog);
    }
    if (!keysDialog.open) keysDialog.showModal();
  }

  const TYPING = /^(INPUT|TEXTAREA|SELECT)$/;
  function typing(t) {
    if (!t || !(t instanceof Element)) return false;
    if (t.isContentEditable || TYPING.test(t.tagName)) {
      return !(t.tagName === 'INPUT' && /^(button|checkbox|radio|submit|reset|file|range|color)$/.test(t.type));
    }
    return false;
  }

  // Escape closes the topmost thing open; true when it did.
  function closeOpen() {
    const menu = document.querySelector('#account-menu:not([hidden])');
    if (menu) { const b = $('account-button'); if (b) b.click(); return true; }
    const panel = $('refresh-result');
    if (panel && !panel.hidden) {
      const close = panel.querySelector('.close');
      if (close) close.click(); else panel.hidden = true;
      return true;
    }
    return false;
  }

  function shortcuts(ev) {
    if (ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey || heldBy) return;
    const t = ev.target;
    if (ev.key === 'Escape') {
      if (keysDialog && keysDialog.open) return;  // the dialog closes itself
      if (closeOpen()) { ev.preventDefault(); return; }
      if (currentScreen && currentScreen.id === 'offres' && !offersScreen.inList(t) && state.selectedId != null) {
        if (typing(t)) t.blur();
        ev.preventDefault();
        offersScreen.backToList();
      }
      return;
    }
    if (typing(t)) return;
    if (ev.key === '?') { ev.preventDefault(); showKeys(); return; }
    if (ev.key === '/') {
      ev.preventDefault();
      if (!currentScreen || currentScreen.id !== 'offres') go('#/offres');
      offersScreen.focusSearch();
      return;
    }
    if (!currentScreen || currentScreen.id !== 'offres') return;
    if (/^[1-6]$/.test(ev.key)) {
      const key = STATUSES[Number(ev.key) - 1][0];
      const button = document.querySelector('#offer-detail .status-button[data-status="' + key + '"]');
      if (button) { ev.preventDefault(); button.click(); }
      return;
    }
    if (offersScreen.inList(t)) return;
    // What scrolls or chooses by itself keeps its arrows.
    if (t instanceof Element && t.closest('[role="listbox"], [role="menu"], .chat-messages, dialog')) return;
    const step = { ArrowDown: 1, j: 1, ArrowUp: -1, k: -1 }[ev.key];
    if (step) { ev.preventDefault(); offersScreen.move(step); }
  }

  let started = false;
  async function start() {
    if (started) return;
    started = true;
    mountScreens();
    $('refresh').addEventListener('click', refresh);
    window.addEventListener('hashchange', route);
    document.addEventListener('keydown', shortcuts);
    // The address holds the screen: the skip link moves the focus without touching it.
    const skip = $('skip-content');
    if (skip) skip.addEventListener('click', (ev) => { ev.preventDefault(); $('screens').focus(); });
    // The first stop of the page: straight to the list, whatever screen is shown.
    const toList = $('skip-list');
    if (toList) {
      toList.addEventListener('click', (ev) => {
        ev.preventDefault();
        if (!currentScreen || currentScreen.id !== 'offres') go('#/offres');
        const list = $('offer-list');
        if (list) list.focus();
      });
    }
    // The offer the address names is the one chosen when the list first comes.
    const pending = offersScreen.pendingId();
    const linked = takeEarly('offer');
    if (pending != null) {
      state.selectedId = pending;
      // Its own answer is small: the offer shows before the list has come.
      const whole = linked && linked.id === pending
        ? api('GET', '/api/offers/' + encodeURIComponent(pending), undefined, { sent: linked.answer })
        : loadWhole(pending);
      awaitedLink = pending;
      whole.then((offer) => {
        awaitedLink = null;
        // Kept aside until the list says whether it holds it.
        if (offer && offer.id === pending && !(offersLoaded && listed(pending))) outside.set(pending, offer);
        if (state.selectedId !== pending || !currentScreen || currentScreen.id !== 'offres') return;
        if (!offersLoaded) offersScreen.showEarly(offer);
        else if (!listed(pending)) { offersScreen.select(pending, true, 'center'); offersScreen.open(); }
      }, () => {
        awaitedLink = null;
        if (offersLoaded && state.selectedId === pending && !findOffer(pending)) offersScreen.select(null);
      });
    }
    route();
    const waiting = $('offer-list');
    if (waiting && !state.offers.length) {
      waiting.classList.add('empty');
      waiting.dataset.empty = 'Chargement des offres…';
    }
    // The header data before the list, whose answer carries them at its end: the gates and
    // the header are settled before the list's first items show.
    const meta = takeEarly('meta');
    if (meta) {
      try {
        setMeta(await api('GET', '/api/meta', undefined, { sent: meta }), true);
      } catch (e) { /* they come with the list */ }
    }
    // The screen is shown once: the list's arrival reaches what depends on it through the
    // "offers" event, and a form the user may already be typing in is left alone.
    try {
      await reloadOffers();
      if (pending != null && findOffer(pending)) { offersScreen.select(pending, true, 'center'); offersScreen.open(); }
    } catch (e) {
      state.selectedId = null;
      // Shown in place of the list until it comes.
      toast(e.message, 'error');
      const list = $('offer-list');
      list.classList.add('empty');
      list.dataset.empty = e.message;
      retryList(0);
    }
    setInterval(() => { reloadMeta().catch(() => {}); }, 60000);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') reloadMeta().catch(() => {});
    });
  }

  window.Veltora = {
    api, ApiError, toast, h, clear, on, emit,
    screen, gate, offerSection, banner, badge,
    state, reloadMeta, reloadOffers, editOffer, openLink, go, refresh,
    fmt, labels, problems, unscored, edits, fold,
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
