/*
 * Help on one offer, in its detail pane: the cover letter, the short message, the employer's
 * contact and the conversation about the offer; and the screen that adds an offer by hand
 * from its link or its pasted text.
 *
 * Every request here may wait for the model for tens of seconds: the button that started it
 * stays busy and the rest of the page stays usable. Whatever the model or a web page wrote
 * reaches the page as text only (Veltora.h), and a link is opened only when it is http(s).
 */
(function () {
  'use strict';

  const V = window.Veltora;
  if (!V) return;
  const { api, h, clear, toast, fmt, state } = V;

  const SHORT_LIMIT = 500;

  const isWeb = (url) => typeof url === 'string' && /^https?:\/\//i.test(url);
  const showCosts = () => !!(state.meta && state.meta.show_costs);
  const path = (offer, tail) => '/api/offers/' + encodeURIComponent(offer.id) + tail;
  const length = (text) => Array.from(text || '').length;

  function stamp() { return new Date().toISOString().slice(0, 19).replace('T', ' '); }
  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function when(text) {
    const date = fmt.parseTime(text);
    return date ? fmt.day(date) + ' à ' + fmt.clock(date) : '';
  }

  // The offer of the list with this id, so that a change made here reaches every screen.
  function changed(offer, fields) {
    const listed = state.offers.find((o) => o.id === offer.id);
    const target = listed || offer;
    Object.assign(target, fields);
    if (target !== offer) Object.assign(offer, fields);
    V.emit('offer:changed', target);
  }

  // The failure of a block's last action, written in the block itself.
  function errorLine(id) {
    return h('div', { class: 'help-error', id: id, role: 'alert', hidden: true });
  }

  // The engine's French text, and its own technical text on demand when it gave one.
  function showFailure(line, e) {
    clear(line);
    line.appendChild(h('p', { class: 'help-error-text' }, e.message));
    const detail = e.body && typeof e.body.detail === 'string' ? e.body.detail : '';
    if (detail && detail !== e.message) {
      line.appendChild(h('details', { class: 'help-error-detail' },
        h('summary', null, 'Détails techniques'), h('code', null, detail)));
    }
    line.hidden = false;
  }

  // A button that shows its work while `job` runs; the same button cannot start it twice.
  // Its label is set with setLabel(), so that a redraw during the work does not hide it;
  // `after` runs once it is done, to set what the button's state depends on. A failure is
  // written in `error` (an errorLine) when given, and told in a notice.
  function busyButton(label, busyLabel, job, props, after, error) {
    const button = h('button', Object.assign({ type: 'button', class: 'button' }, props || {}), label);
    let running = false;
    let idle = label;
    button.setLabel = (text) => { idle = text; if (!running) button.textContent = text; };
    button.addEventListener('click', async () => {
      if (running) return;
      running = true;
      button.disabled = true;
      button.classList.add('busy');
      button.textContent = busyLabel;
      if (error) { error.hidden = true; clear(error); }
      try {
        await job();
      } catch (e) {
        if (error) showFailure(error, e);
        toast(e.message, 'error');
      } finally {
        running = false;
        button.disabled = false;
        button.classList.remove('busy');
        button.textContent = idle;
        if (after) after();
      }
    });
    return button;
  }

  function costLine(cost) {
    return showCosts() && Number.isFinite(cost) ? 'Coût ' + fmt.money(cost) : '';
  }

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      // Without clipboard access (some web views), the older way through a hidden field.
      const area = h('textarea', { class: 'copy-buffer', 'aria-hidden': 'true' });
      area.value = text;
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand && document.execCommand('copy');
      area.remove();
      if (!ok) throw new Error('Copie impossible : sélectionne le texte et copie-le à la main.');
    }
    toast('Copié dans le presse-papiers', 'ok');
  }

  // Per detail box: the controller that draws it and follows its offer.
  const controllers = new WeakMap();

  function section(def) {
    V.offerSection({
      id: def.id,
      order: def.order,
      render(offer, box) {
        const c = def.create(offer, box);
        controllers.set(box, c);
      },
      update(offer, box) {
        const c = controllers.get(box);
        if (c && c.update) c.update(offer);
      },
    });
  }

  // -------------------------------------------------------------------------------------
  // Contact

  section({
    id: 'contact',
    order: 40,
    create(offer, box) {
      let current = offer;
      const body = h('div', { class: 'contact-card', id: 'contact-card' });
      const cost = h('span', { class: 'help-cost', id: 'contact-cost' });
      const failure = errorLine('contact-error');
      const search = busyButton('', 'Recherche…', async () => {
        const data = await api('POST', path(current, '/contact'),
          current.contact_checked_at ? { force: true } : {});
        const c = data.company || {};
        changed(current, {
          employer: c.employer ?? null,
          intermediary: c.intermediary ?? null,
          contact_checked_at: c.contact_checked_at ?? stamp(),
          company_website: c.website ?? null,
          company_careers_url: c.careers_url ?? null,
          company_email: c.email ?? null,
          company_email_source: c.email_source ?? null,
          company_note: c.note ?? null,
        });
        draw();
        cost.textContent = costLine(data.cost_usd);
      }, { id: 'contact-search' }, null, failure);

      // An address that may be longer than the line breaks after its punctuation, not
      // within a word.
      function breakable(text) {
        return String(text).split(/(?<=[/.@?&=_-])/).flatMap((part, i) => (i ? [h('wbr'), part] : [part]));
      }

      function link(url, label) {
        if (!isWeb(url)) return null;
        return h('a', { href: url, class: 'ext', rel: 'noopener noreferrer',
          onclick: (ev) => { ev.preventDefault(); V.openLink(url); } }, label || breakable(url));
      }

      function row(key, label, value) {
        if (!value) return null;
        return h('div', { class: 'fact', dataset: { field: key } }, h('dt', null, label), h('dd', null, value));
      }

      function draw() {
        const o = current;
        const checked = !!o.contact_checked_at;
        search.setLabel(checked ? 'Nouvelle recherche' : 'Chercher le contact');
        const rows = [
          row('employer', 'Employeur', o.employer),
          row('intermediary', 'Intermédiaire', o.intermediary),
          row('website', 'Site', link(o.company_website)),
          row('careers', 'Carrières', link(o.company_careers_url)),
          row('email', 'Adresse', o.company_email
            ? h('a', { href: 'mailto:' + o.company_email, class: 'ext',
              onclick: (ev) => { ev.preventDefault(); V.openLink('mailto:' + o.company_email); } },
            breakable(o.company_email)) : null),
          row('source', 'Lue sur', link(o.company_email_source)),
        ].filter(Boolean);
        clear(body);
        if (!checked) {
          body.appendChild(h('p', { class: 'muted' },
            'L\'employeur réel et une adresse de contact publique, cherchés sur le web.'));
          return;
        }
        if (rows.length) body.appendChild(h('dl', { class: 'facts' }, rows));
        if (o.company_note) body.appendChild(h('p', { class: 'contact-note', id: 'contact-note' }, o.company_note));
        if (!rows.length && !o.company_note) {
          body.appendChild(h('p', { class: 'muted' }, 'Rien trouvé lors de la dernière recherche.'));
        }
        body.appendChild(h('p', { class: 'help-when' }, 'Cherché le ' + when(o.contact_checked_at)));
      }

      box.appendChild(h('section', { class: 'block help contact' },
        h('div', { class: 'block-head' }, h('h3', null, 'Contact'), cost),
        body,
        failure,
        h('div', { class: 'help-actions' }, search)));
      draw();
      return {
        update(o) { current = o; draw(); },
      };
    },
  });

  // -------------------------------------------------------------------------------------
  // Cover letter

  section({
    id: 'letter',
    order: 10,
    create(offer, box) {
      let current = offer;
      let saved = { subject: offer.letter_subject || '', body: offer.letter || '' };
      const subject = h('input', { id: 'letter-subject', type: 'text', 'aria-label': 'Objet de la lettre',
        placeholder: 'Objet' });
      const text = h('textarea', { id: 'letter-body', rows: '14', 'aria-label': 'Lettre de motivation' });
      const choice = h('select', { id: 'letter-kind', 'aria-label': 'Modèle de lettre' },
        h('option', { value: '' }, 'Selon le verdict'),
        h('option', { value: 'offer' }, 'Lettre pour l\'offre'),
        h('option', { value: 'spontaneous' }, 'Candidature spontanée'));
      const info = h('span', { class: 'help-when', id: 'letter-when' });
      const cost = h('span', { class: 'help-cost', id: 'letter-cost' });
      const editor = h('div', { class: 'letter-editor' }, subject, text);
      const failure = errorLine('letter-error');

      const dirty = () => subject.value !== saved.subject || text.value !== saved.body;
      function fill(o) {
        saved = { subject: o.letter_subject || '', body: o.letter || '' };
        subject.value = saved.subject;
        text.value = saved.body;
      }
      function draw() {
        const has = !!(current.letter || current.letter_subject);
        editor.hidden = !has && !dirty();
        generate.setLabel(has ? 'Régénérer' : 'Rédiger la lettre');
        info.textContent = current.letter_generated_at ? 'Rédigée le ' + when(current.letter_generated_at) : '';
        save.disabled = !dirty();
        copy.disabled = !text.value.trim();
      }

      const generate = busyButton('', 'Rédaction…', async () => {
        const body = {};
        if (choice.value) body.spontaneous = choice.value === 'spontaneous';
        const data = await api('POST', path(current, '/letter'), body);
        const fields = { letter_subject: data.subject || '', letter: data.body || '', letter_generated_at: stamp() };
        changed(current, fields);
        fill(current);
        cost.textContent = costLine(data.cost_usd);
        draw();
        toast('Lettre rédigée', 'ok');
      }, { id: 'letter-generate' }, () => draw(), failure);

      const save = busyButton('Enregistrer', 'Enregistrement…', async () => {
        const fields = { letter_subject: subject.value, letter: text.value };
        await V.editOffer(current.id, fields);
        saved = { subject: fields.letter_subject, body: fields.letter };
        draw();
        toast('Lettre enregistrée', 'ok');
      }, { id: 'letter-save' }, () => draw(), failure);

      const copy = busyButton('Copier', 'Copie…', async () => {
        const parts = [];
        if (subject.value.trim()) parts.push('Objet : ' + subject.value.trim());
        parts.push(text.value);
        await copyText(parts.join('\n\n'));
      }, { id: 'letter-copy' }, () => draw());

      subject.addEventListener('input', draw);
      text.addEventListener('input', draw);

      box.appendChild(h('section', { class: 'block help letter' },
        h('div', { class: 'block-head' }, h('h3', null, 'Lettre de motivation'), info, cost),
        editor,
        failure,
        h('div', { class: 'help-actions' }, generate, choice, save, copy)));
      fill(offer);
      draw();
      return {
        update(o) {
          current = o;
          // What the user is typing stays; a letter written elsewhere shows once it is saved.
          if (!dirty() && ((o.letter || '') !== saved.body || (o.letter_subject || '') !== saved.subject)) fill(o);
          draw();
        },
      };
    },
  });

  // -------------------------------------------------------------------------------------
  // Short message

  section({
    id: 'short',
    order: 30,
    create(offer, box) {
      let current = offer;
      let saved = offer.short_message || '';
      const text = h('textarea', { id: 'short-text', rows: '5', 'aria-label': 'Message court' });
      const count = h('span', { class: 'short-count', id: 'short-count' });
      const info = h('span', { class: 'help-when', id: 'short-when' });
      const cost = h('span', { class: 'help-cost', id: 'short-cost' });
      const editor = h('div', { class: 'short-editor' }, text, count);
      const failure = errorLine('short-error');

      const dirty = () => text.value !== saved;
      function draw() {
        const has = !!current.short_message;
        editor.hidden = !has && !dirty();
        const n = length(text.value);
        count.textContent = n + ' / ' + SHORT_LIMIT;
        count.classList.toggle('over', n > SHORT_LIMIT);
        generate.setLabel(has ? 'Régénérer' : 'Rédiger le message');
        info.textContent = current.short_message_generated_at
          ? 'Rédigé le ' + when(current.short_message_generated_at) : '';
        save.disabled = !dirty();
        copy.disabled = !text.value.trim();
      }

      const generate = busyButton('', 'Rédaction…', async () => {
        const data = await api('POST', path(current, '/short'));
        changed(current, { short_message: data.message || '', short_message_generated_at: stamp() });
        saved = text.value = current.short_message || '';
        cost.textContent = costLine(data.cost_usd);
        draw();
        toast('Message rédigé', 'ok');
      }, { id: 'short-generate' }, () => draw(), failure);

      const save = busyButton('Enregistrer', 'Enregistrement…', async () => {
        const value = text.value;
        await V.editOffer(current.id, { short_message: value });
        saved = value;
        draw();
        toast('Message enregistré', 'ok');
      }, { id: 'short-save' }, () => draw(), failure);

      const copy = busyButton('Copier', 'Copie…', () => copyText(text.value), { id: 'short-copy' }, () => draw());

      text.addEventListener('input', draw);
      text.value = saved;
      box.appendChild(h('section', { class: 'block help short' },
        h('div', { class: 'block-head' }, h('h3', null, 'Message court'), info, cost),
        editor,
        failure,
        h('div', { class: 'help-actions' }, generate, save, copy)));
      draw();
      return {
        update(o) {
          current = o;
          if (!dirty() && (o.short_message || '') !== saved) { saved = text.value = o.short_message || ''; }
          draw();
        },
      };
    },
  });

  // -------------------------------------------------------------------------------------
  // Chat

  section({
    id: 'chat',
    order: 50,
    create(offer, box) {
      const current = offer;
      let messages = [];
      let loaded = false;
      let sending = false;
      // Focusable, so that its history scrolls from the keyboard too.
      const list = h('ol', { class: 'chat-messages', id: 'chat-messages', 'aria-live': 'polite', tabindex: '0',
        'aria-label': 'Messages de la discussion' });
      const touch = window.matchMedia && window.matchMedia('(hover: none) and (pointer: coarse)').matches;
      const input = h('textarea', { id: 'chat-input', rows: '3', 'aria-label': 'Ton message',
        placeholder: touch ? 'Pose une question sur cette offre'
          : 'Pose une question sur cette offre (Ctrl+Entrée pour envoyer)' });
      const cost = h('span', { class: 'help-cost', id: 'chat-cost' });
      const send = h('button', { type: 'button', class: 'button primary', id: 'chat-send' }, 'Envoyer');
      const wipe = h('button', { type: 'button', class: 'button', id: 'chat-clear' }, 'Effacer la discussion');
      const failure = errorLine('chat-error');
      let confirming = false;

      function bubble(m, pending) {
        const date = fmt.parseTime(m.created_at);
        return h('li', { class: 'chat-message ' + (m.role === 'user' ? 'from-user' : 'from-model') +
          (pending ? ' pending' : ''), dataset: { role: m.role } },
        h('div', { class: 'chat-who' }, m.role === 'user' ? 'Toi' : 'Assistant',
          date ? h('span', { class: 'chat-time' }, ' · ' + (sameDay(date, new Date()) ? fmt.clock(date)
            : fmt.day(date) + ' à ' + fmt.clock(date))) : null),
        h('div', { class: 'chat-text' }, m.content));
      }

      function draw(pending) {
        clear(list);
        if (loaded && !messages.length && !pending) {
          list.appendChild(h('li', { class: 'chat-empty muted' },
            'Demande comment répondre à une question du formulaire, prépare un entretien ou demande un avis sur le poste.'));
        }
        for (const m of messages) list.appendChild(bubble(m));
        if (pending) {
          list.appendChild(bubble(pending, true));
          list.appendChild(h('li', { class: 'chat-message from-model pending', id: 'chat-waiting' },
            h('div', { class: 'chat-text muted' }, 'Réflexion…')));
        }
        wipe.hidden = !messages.length;
        list.scrollTop = list.scrollHeight;
      }

      async function load() {
        try {
          const data = await api('GET', path(current, '/chat'));
          messages = Array.isArray(data.messages) ? data.messages : [];
        } catch (e) {
          toast(e.message, 'error');
        }
        loaded = true;
        if (!sending) draw();
      }

      async function submit() {
        const message = input.value;
        if (sending || !message.trim()) return;
        sending = true;
        send.disabled = true;
        send.classList.add('busy');
        input.value = '';
        failure.hidden = true;
        draw({ role: 'user', content: message.trim(), created_at: stamp() });
        try {
          const data = await api('POST', path(current, '/chat'), { message: message });
          // The engine stores both messages; its stamps come with the next load.
          messages.push({ role: 'user', content: message.trim(), created_at: stamp() });
          messages.push({ role: 'assistant', content: data.reply || '', created_at: stamp() });
          cost.textContent = costLine(data.cost_usd);
          draw();
        } catch (e) {
          // The engine stored nothing: the message goes back where it was typed.
          if (!input.value) input.value = message;
          draw();
          showFailure(failure, e);
          toast(e.message, 'error');
        } finally {
          sending = false;
          send.disabled = false;
          send.classList.remove('busy');
        }
      }

      send.addEventListener('click', submit);
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); submit(); }
      });

      function unconfirm() { confirming = false; wipe.textContent = 'Effacer la discussion'; wipe.classList.remove('danger'); }
      wipe.addEventListener('blur', unconfirm);
      wipe.addEventListener('click', async () => {
        if (!confirming) {
          confirming = true;
          wipe.textContent = 'Confirmer l\'effacement';
          wipe.classList.add('danger');
          return;
        }
        unconfirm();
        wipe.disabled = true;
        try {
          await api('POST', path(current, '/chat/clear'));
          messages = [];
          cost.textContent = '';
          draw();
        } catch (e) {
          toast(e.message, 'error');
        } finally {
          wipe.disabled = false;
        }
      });

      box.appendChild(h('section', { class: 'block help chat' },
        h('div', { class: 'block-head' }, h('h3', null, 'Discussion'), cost),
        list,
        failure,
        h('div', { class: 'chat-compose' }, input,
          h('div', { class: 'help-actions' }, send, wipe))));
      draw();
      load();
      return {};
    },
  });

  // -------------------------------------------------------------------------------------
  // Adding an offer by hand

  function AddScreen() {
    let link;
    let text;
    let failure;

    const manual = (o) => Array.isArray(o.sources) && o.sources.includes('manuel');

    // The engine stores the offer before scoring it: after a failure, an offer added by hand
    // that the list did not hold before (or an offer that now has this source too) is the one.
    async function storedAnyway(before) {
      try { await V.reloadOffers(); } catch (e) { return null; }
      return state.offers.find((o) => manual(o) && (!before.has(o.id) || before.get(o.id) !== o.sources.join(','))) || null;
    }

    async function add() {
      const url = link.value.trim();
      const pasted = text.value.trim();
      const body = {};
      if (url) body.url = url;
      if (pasted) body.text = text.value;
      failure.hidden = true;
      const before = new Map(state.offers.map((o) => [o.id, (o.sources || []).join(',')]));
      let data;
      try {
        data = await api('POST', '/api/offers/import', body);
      } catch (e) {
        const stored = (url || pasted) ? await storedAnyway(before) : null;
        if (!stored) {
          showFailure(failure, e);
          throw e;
        }
        // Stored, not scored: the offer is there, and says why it has no score (told in
        // French from the engine's kind, its own line kept).
        const body = e.body && typeof e.body === 'object' ? e.body : {};
        const line = typeof body.detail === 'string' ? body.detail : e.message;
        const reason = { kind: typeof body.kind === 'string' ? body.kind : 'other', status: null, message: line, line };
        link.value = '';
        text.value = '';
        V.unscored.note(stored.id, reason);
        toast('Offre ajoutée, mais pas notée : ' + V.problems.offerReason(reason).text, 'warn');
        V.go('#/offres/' + stored.id);
        return;
      }
      link.value = '';
      text.value = '';
      const cost = costLine(data.cost_usd);
      toast('Offre ajoutée et notée' + (cost ? ' · ' + cost : ''), 'ok');
      await V.reloadOffers();
      V.go('#/offres/' + data.id);
    }

    function mount(root) {
      link = h('input', { id: 'import-url', type: 'url', placeholder: 'https://…', autocomplete: 'off' });
      text = h('textarea', { id: 'import-text', rows: '14',
        placeholder: 'Colle ici le texte de l\'offre si sa page demande une connexion.' });
      failure = errorLine('import-error');
      const submit = busyButton('Ajouter l\'offre', 'Lecture et notation…', add,
        { id: 'import-submit', class: 'button primary' });
      const form = h('form', { class: 'import-form', id: 'import-form',
        onsubmit: (ev) => { ev.preventDefault(); submit.click(); } },
      h('h2', null, 'Ajouter une offre'),
      h('p', { class: 'muted' },
        'Une offre qu\'aucune source n\'a trouvée : donne son lien, ou colle son texte. ' +
        'Elle est lue, ajoutée à ta liste et notée aussitôt.'),
      h('label', { class: 'import-field' }, h('span', null, 'Lien de l\'offre'), link),
      h('label', { class: 'import-field' }, h('span', null, 'ou son texte'), text),
      failure,
      h('div', { class: 'help-actions' }, submit));
      root.appendChild(h('div', { class: 'import-screen' }, form));
    }

    return {
      id: 'ajouter',
      label: 'Ajouter une offre',
      short: 'Ajouter',
      order: 20,
      mount,
      show() { if (link) link.focus(); },
    };
  }

  V.screen(AddScreen());
})();
