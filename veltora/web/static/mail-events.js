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

  let list = null;
  let loading = false;

  function offerLabel(o) {
    return (o.title || 'Sans titre') + (o.company ? ' · ' + o.company : '');
  }

  // The offers a mail may concern: applications first, then the others, as listed.
  function offerChoices(current) {
    const offers = (V.state.offers || []).slice();
    offers.sort((a, b) => Number(V.labels.APPLIED.has(b.status)) - Number(V.labels.APPLIED.has(a.status)));
    const select = h('select', { class: 'event-offer', 'aria-label': 'Offre concernée' },
      h('option', { value: '' }, current ? 'L\'offre trouvée' : 'Choisis l\'offre concernée'),
      offers.filter((o) => o.id !== current).map((o) => h('option', { value: String(o.id) }, offerLabel(o))));
    return select;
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
      const choice = offerChoices(ev.offer_id);
      actions.appendChild(choice);
      actions.appendChild(button('Confirmer', 'primary event-confirm', () => decide(ev.id,
        { action: 'confirm', offer_id: choice.value ? Number(choice.value) : null }, 'Candidature mise à jour'), error));
      const company = h('input', { type: 'text', class: 'event-company', placeholder: 'Entreprise',
        'aria-label': 'Entreprise de la nouvelle candidature',
        value: ev.sender_name && ev.sender_name !== UNKNOWN_SENDER ? ev.sender_name : '' });
      actions.appendChild(company);
      actions.appendChild(button('Nouvelle candidature', 'event-create', () => decide(ev.id,
        { action: 'create', company: company.value }, 'Candidature ajoutée'), error));
      actions.appendChild(button('Ignorer', 'event-ignore', () => decide(ev.id, { action: 'ignore' },
        'Mail ignoré'), error));
    } else if (MOVED.has(ev.state)) {
      actions.appendChild(button('Annuler', 'event-undo', () => decide(ev.id, { action: 'undo' },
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

  async function load() {
    if (loading) return;
    loading = true;
    try {
      const data = await api('GET', '/api/mail-events');
      const events = Array.isArray(data.events) ? data.events : [];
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
    show() { load(); },
  });
})();
