/*
 * The replies to applications read in the mailbox: those waiting for the user's decision
 * first (confirm, on the offer found or another one; turn into a new application; ignore),
 * then the recent ones, whose status move can be undone.
 */
(function () {
  'use strict';
  const V = window.Veltora;
  const { h, clear, api, fmt } = V;

  const KINDS = {
    accuse_reception: 'Accusé de réception',
    refus: 'Refus',
    entretien: 'Entretien',
    offre: 'Offre d\'emploi',
    autre: 'Autre',
  };
  const STATES = {
    pending: 'À confirmer',
    auto: 'Appliqué automatiquement',
    confirmed: 'Confirmé',
    ignored: 'Ignoré',
    noop: 'Sans effet',
  };
  const MOVED = new Set(['auto', 'confirmed']);
  // What the engine shows for a mail without a sender name: no company to offer from it.
  const UNKNOWN_SENDER = 'Expéditeur inconnu';
  // Words of a sender name that name a role or a service, not a company ("Talent Acquisition",
  // "Octo RH"), and the small words that go with them.
  const ROLE = '(talent|talents|acquisition|recrutement|recruiting|recruitment|recruiter|recruteur|recruteuse|rh|hr|' +
    'human resources|ressources humaines|people|careers?|carri[eè]res?|jobs?|emplois?|candidatures?|hiring|staffing|' +
    'no-?reply|noreply|ne pas r[ée]pondre|notifications?|[ée]quipe|team|service)';
  const WORD = (words) => new RegExp('(?<![\\p{L}\\p{N}])' + words + '(?![\\p{L}\\p{N}])', 'giu');
  const FILLER = '(de|du|des|la|le|les|l|d|chez|at|from|the|of|and|et)';
  // "Julie Martin", "Jean-Marc de La Tour": a person who wrote, not a company.
  const PERSON = /^\p{Lu}[\p{Ll}'’-]+(\s+(\p{Ll}{1,3}\s+)?\p{Lu}[\p{L}'’-]+){1,2}$/u;

  // The company a new application from this mail is likely for: the sender's name without
  // its role words, or "" when nothing else is left.
  function companyGuess(name) {
    const text = String(name || '').trim();
    if (!text || text === UNKNOWN_SENDER) return '';
    if (!WORD(ROLE).test(text)) return PERSON.test(text) ? '' : text;
    const rest = text.replace(WORD(ROLE), ' ').replace(/[|·:,()'’\-–—]/g, ' ').replace(WORD(FILLER), ' ')
      .replace(/\s+/g, ' ').trim();
    return /\p{L}{2,}/u.test(rest) ? rest : '';
  }

  let list = null;
  let loading = false;

  function offerLabel(o) {
    return (o.title || 'Sans titre') + (o.company ? ' · ' + o.company : '');
  }

  // The status each kind of mail gives its application.
  const TARGET = { refus: 'rejected', entretien: 'interview', offre: 'offer' };
  function targetLabel(ev) {
    const status = TARGET[ev.kind];
    return status ? V.labels.STATUS_LABEL.get(status) : '';
  }

  // The offer a mail concerns, found by typing: the best few matches of the list, the
  // applications first. The choice made stays while the list is drawn again.
  const chosen = new Map();  // event id -> offer id
  // The finders drawn, by event id: a list that arrives while one is open redraws its matches.
  const finders = new Map();
  V.on('offers', () => finders.forEach((refine) => refine()));
  const MATCHES = 8;
  function matches(query) {
    const fold = V.fold;
    const words = fold(query).split(/\s+/).filter(Boolean);
    const out = [];
    const offers = (V.state.offers || []).slice();
    offers.sort((a, b) => Number(V.labels.APPLIED.has(b.status)) - Number(V.labels.APPLIED.has(a.status)));
    for (const o of offers) {
      const hay = fold(offerLabel(o));
      if (words.every((w) => hay.includes(w))) out.push(o);
      if (out.length === MATCHES) break;
    }
    return out;
  }

  function offerFinder(ev) {
    const listId = 'event-offers-' + ev.id;
    const input = h('input', { type: 'search', class: 'event-offer', id: 'event-offer-' + ev.id, role: 'combobox',
      autocomplete: 'off', 'aria-autocomplete': 'list', 'aria-expanded': 'false', 'aria-controls': listId,
      placeholder: ev.offer_id != null ? 'L\'offre trouvée, ou tape pour en choisir une autre' : 'Tape un poste ou une entreprise',
      dataset: { keep: 'offer-' + ev.id } });
    const box = h('ul', { class: 'event-offer-list', id: listId, role: 'listbox', hidden: true,
      'aria-label': 'Offres trouvées' });
    // The offer the engine found is the field's value, taken whole at the first click to be
    // typed over.
    if (ev.offer_id != null) {
      const known = (V.state.offers || []).find((o) => o.id === ev.offer_id);
      input.value = known ? offerLabel(known)
        : offerLabel({ title: ev.offer_title || 'Offre ' + ev.offer_id, company: ev.offer_company });
      input.addEventListener('focus', () => { if (input.value) input.select(); }, { once: true });
    }
    let active = -1;
    let found = [];
    const pick = (o) => {
      chosen.set(ev.id, o.id);
      input.value = offerLabel(o);
      close();
    };
    const close = () => {
      box.hidden = true;
      input.setAttribute('aria-expanded', 'false');
      input.removeAttribute('aria-activedescendant');
      active = -1;
    };
    const draw = () => {
      clear(box);
      found.forEach((o, i) => {
        box.appendChild(h('li', { role: 'option', id: listId + '-' + i, class: i === active ? 'active' : '',
          'aria-selected': i === active ? 'true' : 'false', dataset: { id: String(o.id) },
          onmousedown: (e) => { e.preventDefault(); pick(o); } }, offerLabel(o)));
      });
      if (!found.length) box.appendChild(h('li', { class: 'muted event-offer-none' }, 'Aucune offre ne correspond'));
      box.hidden = false;
      input.setAttribute('aria-expanded', 'true');
      if (active >= 0) input.setAttribute('aria-activedescendant', listId + '-' + active);
      else input.removeAttribute('aria-activedescendant');
    };
    const search = () => {
      found = matches(input.value);
      active = found.length ? 0 : -1;
      draw();
    };
    input.addEventListener('input', () => {
      chosen.delete(ev.id);
      if (!input.value.trim()) { close(); return; }
      search();
    });
    finders.set(ev.id, () => {
      if (input.isConnected && !box.hidden && input.value.trim() && !chosen.has(ev.id)) search();
    });
    input.addEventListener('keydown', (e) => {
      if (box.hidden) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        e.stopPropagation();
        if (!found.length) return;
        active = (active + (e.key === 'ArrowDown' ? 1 : found.length - 1)) % found.length;
        draw();
      } else if (e.key === 'Enter' && active >= 0) {
        e.preventDefault();
        pick(found[active]);
      } else if (e.key === 'Escape') {
        e.stopPropagation();
        close();
      }
    });
    input.addEventListener('blur', close);
    const field = h('div', { class: 'event-field event-offer-field' },
      h('label', { for: input.id }, 'Offre concernée'), input, box);
    return { field, value: () => chosen.get(ev.id) || null };
  }

  async function decide(id, body, done) {
    await api('POST', '/api/mail-events/' + encodeURIComponent(id), body);
    V.toast(done, 'ok');
    await load();
    V.reloadOffers().catch(() => {});
  }

  function button(label, cls, run, error) {
    const b = h('button', { type: 'button', class: 'button ' + (cls || '') }, label);
    b.addEventListener('click', async () => {
      if (b.disabled) return;
      error.hidden = true;
      b.disabled = true;
      b.classList.add('busy');
      try {
        await run();
      } catch (e) {
        error.textContent = e.message;
        error.hidden = false;
      } finally {
        b.disabled = false;
        b.classList.remove('busy');
      }
    });
    return b;
  }

  function eventItem(ev) {
    const error = h('p', { class: 'event-error', role: 'alert', hidden: true });
    const received = fmt.parseTime(ev.received_at);
    const offer = ev.offer_id != null
      ? [ev.offer_title || 'Offre ' + ev.offer_id, ev.offer_company].filter(Boolean).join(' · ')
      : null;
    const actions = h('div', { class: 'event-actions' });
    if (ev.state === 'pending') {
      // Each choice with its own field: the offer beside "Confirmer", the company beside
      // "Créer une candidature".
      actions.classList.add('choices');
      const status = targetLabel(ev);
      const finder = offerFinder(ev);
      const confirm = h('div', { class: 'event-choice' }, finder.field);
      actions.appendChild(confirm);
      confirm.appendChild(button(status ? 'Confirmer : passer en « ' + status + ' »' : 'Confirmer',
        'primary event-confirm', () => decide(ev.id,
          { action: 'confirm', offer_id: finder.value() }, 'Candidature mise à jour'), error));
      const companyId = 'event-company-' + ev.id;
      const company = h('input', { type: 'text', class: 'event-company', id: companyId,
        value: ev.offer_company || companyGuess(ev.sender_name), dataset: { keep: 'company-' + ev.id } });
      // A guessed name is taken whole at the first click, to be typed over.
      company.addEventListener('focus', () => { if (company.value) company.select(); }, { once: true });
      actions.appendChild(h('div', { class: 'event-choice' },
        h('div', { class: 'event-field' }, h('label', { for: companyId }, 'Entreprise'), company),
        button(status ? 'Créer une candidature « ' + status + ' »' : 'Créer une candidature',
          'event-create', () => decide(ev.id, { action: 'create', company: company.value }, 'Candidature ajoutée'), error)));
      actions.appendChild(h('div', { class: 'event-choice' },
        button('Ignorer ce mail', 'event-ignore', () => decide(ev.id, { action: 'ignore' }, 'Mail ignoré'), error)));
    } else if (MOVED.has(ev.state)) {
      actions.appendChild(button('Annuler ce changement de statut', 'event-undo', () => decide(ev.id, { action: 'undo' },
        'Changement annulé'), error));
    }
    return h('li', { class: 'event state-' + ev.state, dataset: { id: String(ev.id), state: ev.state } },
      h('div', { class: 'event-head' },
        h('span', { class: 'tag event-kind k-' + ev.kind }, KINDS[ev.kind] || String(ev.kind || '')),
        h('span', { class: 'tag event-state' }, STATES[ev.state] || String(ev.state || '')),
        received ? h('span', { class: 'muted event-date' }, fmt.day(received) + ' à ' + fmt.clock(received)) : null),
      h('p', { class: 'event-subject' }, ev.subject || '(sans objet)'),
      ev.sender_name ? h('p', { class: 'muted event-sender' }, ev.sender_name) : null,
      ev.summary ? h('p', { class: 'event-summary' }, ev.summary) : null,
      ev.interview_at ? h('p', { class: 'event-interview' }, 'Entretien : ' + ev.interview_at) : null,
      offer ? h('p', { class: 'event-offer-line' }, 'Offre : ', offer) : h('p', { class: 'muted' }, 'Aucune offre reconnue'),
      ev.excerpt ? h('details', null, h('summary', null, 'Extrait du mail'),
        h('p', { class: 'event-excerpt' }, ev.excerpt)) : null,
      actions, error);
  }

  // The tab's count: the mails waiting for the user's decision.
  function count(events) {
    const n = events.filter((e) => e.state === 'pending').length;
    V.badge('mails', n, fmt.plural(n, 'mail à confirmer', 'mails à confirmer'));
  }

  let counting = false;
  async function recount() {
    if (counting || loading) return;
    counting = true;
    try {
      const data = await api('GET', '/api/mail-events');
      count(Array.isArray(data.events) ? data.events : []);
    } catch (e) {
      // The screen says why when it is opened; the count waits for the next try.
    } finally {
      counting = false;
    }
  }

  async function load() {
    if (loading) return;
    loading = true;
    try {
      const data = await api('GET', '/api/mail-events');
      const events = Array.isArray(data.events) ? data.events : [];
      count(events);
      // What is typed or chosen for the other mails stays when the list is drawn again.
      const taken = V.edits.take(list);
      clear(list);
      list.classList.toggle('empty', !events.length);
      const pending = events.filter((e) => e.state === 'pending');
      const others = events.filter((e) => e.state !== 'pending');
      if (pending.length) {
        list.appendChild(h('h2', null, fmt.plural(pending.length, 'mail à confirmer', 'mails à confirmer')));
        list.appendChild(h('ul', { class: 'events', id: 'events-pending' }, pending.map(eventItem)));
      }
      if (others.length) {
        list.appendChild(h('h2', null, 'Derniers mails lus'));
        list.appendChild(h('ul', { class: 'events', id: 'events-recent' }, others.map(eventItem)));
      }
      if (!events.length) {
        list.appendChild(h('p', { class: 'muted' },
          'Aucune réponse à tes candidatures pour l\'instant. Elles apparaissent ici après chaque mise à jour.'));
      }
      V.edits.put(list, taken);
    } catch (e) {
      clear(list).appendChild(h('p', { class: 'event-error' }, e.message));
    } finally {
      loading = false;
    }
  }

  V.screen({
    id: 'mails',
    label: 'Réponses',
    order: 20,
    mount(node) {
      node.classList.add('events-screen');
      list = h('div', { class: 'events-page' });
      node.appendChild(list);
    },
    show() { V.edits.forget(list); load(); },
  });

  // Counted once the page is past its gates, and again after each refresh (which reads the
  // replies) and when another collection shows up.
  let lastFetch;
  V.on('meta', (meta) => {
    if (meta.onboarding || (meta.auth && meta.auth.required)) return;
    if (meta.last_fetch === lastFetch) return;
    lastFetch = meta.last_fetch;
    recount();
  });
  V.on('refresh:done', () => recount());
})();
