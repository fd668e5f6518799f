/*
 * The profile page: activity statistics and model costs, the search preferences (the
 * engine's refusals shown beside the form), the letter template with the analysis of a
 * pasted letter and the trial of an unsaved section on an offer, the mailbox connection,
 * and the account's deletion.
 */
(function () {
  'use strict';
  const V = window.Veltora;
  const { h, clear, api, fmt } = V;

  const REMOTE = V.labels.REMOTE;
  const SECTIONS = [
    ['lettre', 'Lettre type', 'La lettre de base, avec tes formules et ton ton.'],
    ['spontanee', 'Lettre type spontanée', 'Pour une candidature sans offre précise.'],
    ['court', 'Message court', 'Le message envoyé par un formulaire ou une messagerie.'],
    ['consignes', 'Consignes', 'Ce que l\'IA doit toujours faire ou éviter.'],
    ['entete', 'En-tête', 'Tes coordonnées, une par ligne, en tête de la lettre imprimable.'],
  ];
  const TRIAL_KEYS = ['lettre', 'spontanee', 'court'];
  // Each count, and what it covers: every offer of the store, whatever its age, where the
  // offer list shows the last 30 days' and the applications.
  const TOTALS = [
    ['received', 'Offres trouvées', 'toutes, depuis le début'],
    ['to_sort', 'À trier', 'statut « À trier », toutes dates'],
    ['sent', 'Candidatures envoyées', 'depuis le début'],
    ['waiting', 'En attente de réponse', 'statut « Postulée »'],
    ['interviews', 'Entretiens', 'entretiens et propositions'],
    ['offers', 'Propositions d\'embauche', 'statut « Offre reçue »'],
    ['rejected', 'Refus', 'statut « Refusée »'],
    ['dismissed', 'Écartées', 'par toi ou par le tri'],
  ];
  // One name per series, the same in the legend, the tooltips and the tables.
  const SERIES = {
    received: ['offre trouvée', 'offres trouvées'],
    sent: ['candidature envoyée', 'candidatures envoyées'],
    dismissed: ['offre écartée', 'offres écartées'],
  };

  let root = null;
  let profile = null;
  let refillTrialOffers = null;  // the trial's offer list follows the loaded offers
  const boxes = {};

  function errorLine() { return h('p', { class: 'profile-error', role: 'alert', hidden: true }); }
  function showError(line, message) { line.textContent = message || ''; line.hidden = !message; }

  // A button that shows its wait and whose failure goes to `error`.
  function action(label, props, run, error) {
    const button = h('button', Object.assign({ type: 'button', class: 'button' }, props), label);
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      if (error) showError(error, '');
      button.disabled = true;
      button.classList.add('busy');
      try {
        await run(button);
      } catch (e) {
        if (error) showError(error, e.message);
        else V.toast(e.message, 'error');
      } finally {
        button.disabled = false;
        button.classList.remove('busy');
      }
    });
    return button;
  }

  // Forms are drawn again from the engine's answers; what the user typed meanwhile stays,
  // but for the values `sent` in the request the answer is for.
  function redraw(draw, sent) {
    const taken = V.edits.take(root, sent);
    draw();
    V.edits.put(root, taken);
  }

  function section(id, title, ...children) {
    return h('section', { class: 'profile-section', id: 'profile-' + id },
      h('h2', null, title), children);
  }

  // --- statistics ----------------------------------------------------------------------

  function isoDate(iso) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso));
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  }
  function dayLabel(iso) { const d = isoDate(iso); return d ? fmt.day(d) : String(iso); }

  // The height goes through the style object: the page's policy refuses style attributes.
  function barOf(series, percent) {
    const bar = h('span', { class: 'chart-bar b' + series });
    bar.style.height = percent.toFixed(1) + '%';
    return bar;
  }

  // The axis top: 2, 4, 6, 8 or 10 times a power of ten, at least the highest value (its
  // middle tick stays a whole number).
  function niceTop(max) {
    if (max <= 2) return 2;
    const p = Math.pow(10, Math.floor(Math.log10(max)));
    for (const m of [2, 4, 6, 8, 10]) if (m * p >= max) return m * p;
    return 10 * p;
  }

  const count = (it, k) => Number(it[k]) || 0;
  const series = (k, n) => fmt.plural(n, SERIES[k][0], SERIES[k][1]);

  // A bar chart with its axis, its values (`values`: written over the bars), one label every
  // `every` columns counted back from the last, a legend, and the same numbers as a table for
  // who cannot see the bars.
  function chart(id, title, items, keys, labelOf, longLabelOf, options) {
    const top = niceTop(Math.max(0, ...items.map((it) => Math.max(...keys.map((k) => count(it, k))))));
    const every = options.every || 1;
    const sums = keys.map((k) => items.reduce((n, it) => n + count(it, k), 0));
    const summary = title + ' : ' + keys.map((k, i) => series(k, sums[i])).join(', ') + '.';
    const columns = items.map((it, i) => h('div', { class: 'chart-col',
      title: longLabelOf(it) + ' : ' + keys.map((k) => series(k, count(it, k))).join(', ') },
    h('div', { class: 'chart-bars' }, keys.map((k, j) => {
      const n = count(it, k);
      return h('span', { class: 'chart-slot' },
        options.values && n ? h('span', { class: 'chart-value' }, fmt.number(n)) : null,
        barOf(j, (n / top) * 100));
    })),
    h('span', { class: 'chart-label' }, (items.length - 1 - i) % every === 0 ? labelOf(it) : '')));
    const ticks = [top, top / 2, 0].map((t) => h('span', null, fmt.number(t)));
    return h('figure', { class: 'chart-figure', id: id },
      h('figcaption', null, h('h3', null, title)),
      h('div', { class: 'chart', role: 'img', 'aria-label': summary },
        h('div', { class: 'chart-axis', 'aria-hidden': 'true' }, ticks),
        h('div', { class: 'chart-plot', 'aria-hidden': 'true' },
          h('div', { class: 'chart-grid' }, h('span'), h('span'), h('span')),
          h('div', { class: 'chart-cols' }, columns))),
      h('p', { class: 'legend', 'aria-hidden': 'true' },
        keys.map((k, j) => h('span', { class: 'legend-item' }, h('span', { class: 'key b' + j }), SERIES[k][1]))),
      h('details', { class: 'chart-data' },
        h('summary', null, 'Voir les chiffres'),
        h('table', null,
          h('thead', null, h('tr', null, h('th', { scope: 'col' }, options.column),
            keys.map((k) => h('th', { scope: 'col' }, SERIES[k][1].replace(/^./, (c) => c.toUpperCase()))))),
          h('tbody', null, items.map((it) => h('tr', null, h('th', { scope: 'row' }, longLabelOf(it)),
            keys.map((k) => h('td', null, fmt.number(count(it, k))))))))));
  }

  function drawStats(stats) {
    const box = clear(boxes.stats);
    const t = stats.totals || {};
    const since = fmt.parseTime(stats.since);
    box.appendChild(h('p', { class: 'muted', id: 'stats-scope' },
      'Ces comptes portent sur toutes tes offres' + (since ? ', depuis le ' + fmt.day(since) : '') +
      '. La liste des offres ne montre que celles trouvées ces 30 derniers jours et tes candidatures : ' +
      '« À trier » peut en compter davantage.'));
    box.appendChild(h('div', { class: 'totals' }, TOTALS.map(([k, label, covers]) => h('div', { class: 'total', dataset: { key: k } },
      h('strong', null, fmt.number(t[k] == null ? 0 : t[k])), h('span', null, label), h('small', null, covers)))));
    const rate = t.response_rate == null ? '—' : fmt.percent(t.response_rate);
    box.appendChild(h('p', { class: 'muted', id: 'response-rate' }, 'Taux de réponse : ' + rate +
      ' (entretiens et refus sur les candidatures envoyées)' + (since ? ' · depuis le ' + fmt.day(since) : '')));
    if (Array.isArray(stats.weekly) && stats.weekly.length) {
      box.appendChild(chart('chart-weekly', 'Par semaine', stats.weekly, ['received', 'sent', 'dismissed'],
        (w) => dayLabel(w.week), (w) => 'Semaine du ' + dayLabel(w.week), { values: true, column: 'Semaine' }));
    }
    if (Array.isArray(stats.daily) && stats.daily.length) {
      box.appendChild(chart('chart-daily', '30 derniers jours', stats.daily, ['received', 'sent'],
        (d) => dayLabel(d.day), (d) => dayLabel(d.day), { every: 7, column: 'Jour' }));
    }
    const ai = stats.ai || {};
    box.appendChild(h('div', { class: 'costs', id: 'profile-costs' },
      h('h3', null, 'Dépenses IA'),
      h('p', null, 'Ce mois-ci : ', h('strong', null, fmt.money(ai.month_usd)), ' · au total : ',
        h('strong', null, fmt.money(ai.total_usd)))));
  }

  // --- preferences ---------------------------------------------------------------------

  function lines(text) { return String(text).split('\n').map((s) => s.trim()).filter(Boolean); }
  function amount(text) {
    const t = String(text).trim().replace(/\s/g, '');
    if (t === '') return null;
    const n = Number(t.replace(',', '.'));
    return Number.isFinite(n) ? n : t;  // a text goes as it is: the engine names the field it refuses
  }

  function drawPreferences(prefs) {
    const box = clear(boxes.preferences);
    const error = errorLine();
    error.id = 'preferences-error';
    const text = (id, value, props) => h('input', Object.assign({ type: 'text', id: id, class: 'profile-input',
      value: value == null ? '' : String(value) }, props || {}));
    const contract = text('pref-contract', prefs.contract);
    const location = text('pref-location', prefs.location);
    const places = h('textarea', { id: 'pref-places', class: 'profile-input', rows: '3' });
    places.value = (prefs.places || []).join('\n');
    const radius = text('pref-radius', prefs.radius_km, { inputmode: 'numeric' });
    const remote = h('select', { id: 'pref-remote', class: 'profile-input' },
      REMOTE.map(([k, label]) => h('option', { value: k, selected: (prefs.remote || '') === k }, label)));
    const salaryMin = text('pref-salary-min', prefs.salary_min, { inputmode: 'numeric' });
    const target = Array.isArray(prefs.salary_target) ? prefs.salary_target : [];
    const low = text('pref-salary-low', target[0], { inputmode: 'numeric', 'aria-label': 'Salaire idéal, de' });
    const high = text('pref-salary-high', target[1], { inputmode: 'numeric', 'aria-label': 'Salaire idéal, à' });
    const rules = h('textarea', { id: 'pref-rules', class: 'profile-input', rows: '5' });
    rules.value = (prefs.rules || []).join('\n');
    const field = (label, control, hint) => h('label', { class: 'profile-field' },
      h('span', { class: 'profile-label' }, label), control, hint ? h('span', { class: 'profile-hint' }, hint) : null);
    const save = action('Enregistrer les critères', { class: 'button primary', id: 'save-preferences' }, async () => {
      const sent = V.edits.values(box);
      const body = {
        contract: contract.value,
        location: location.value,
        places: lines(places.value),
        radius_km: amount(radius.value),
        remote: remote.value,
        salary_min: amount(salaryMin.value),
        salary_target: [amount(low.value), amount(high.value)],
        rules: lines(rules.value),
      };
      const answer = await api('POST', '/api/profile/preferences', body);
      if (profile) profile.preferences = answer.preferences;
      redraw(() => drawPreferences(answer.preferences), sent);
      V.toast('Critères enregistrés', 'ok');
    }, error);
    box.appendChild(h('div', { class: 'profile-grid' },
      field('Contrat', contract),
      field('Télétravail', remote),
      field('Lieux', places, 'Un par ligne ; ils remplacent le lieu libre.'),
      field('Lieu (texte libre)', location),
      field('Rayon (km)', radius),
      field('Salaire minimum (€ brut / an)', salaryMin),
      h('div', { class: 'profile-field' }, h('span', { class: 'profile-label' }, 'Salaire idéal (€ brut / an)'),
        h('div', { class: 'profile-pair' }, low, h('span', null, 'à'), high)),
      field('Règles de tri', rules, 'Une par ligne, par exemple « pas de poste de manager ».')));
    box.appendChild(error);
    box.appendChild(h('div', { class: 'profile-actions' }, save));
  }

  // --- template, analysis and trial ----------------------------------------------------

  // "{{passage}}" shown as marked text, everything as text nodes.
  function marked(text) {
    const out = [];
    const re = /\{\{([\s\S]*?)\}\}/g;
    let last = 0;
    let m;
    while ((m = re.exec(text))) {
      if (m.index > last) out.push(text.slice(last, m.index));
      out.push(h('mark', null, m[1]));
      last = re.lastIndex;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }

  function drawTemplates(templates, fileName) {
    const box = clear(boxes.templates);
    const areas = {};
    const error = errorLine();
    error.id = 'templates-error';
    box.appendChild(h('p', { class: 'muted' }, 'Fichier : ', fileName || 'modeles/lettre.md'));
    const empty = SECTIONS.every(([key]) => !(templates && typeof templates[key] === 'string' && templates[key].trim()));
    // The file is read by sections: a text above the first title is not used.
    if (empty) {
      box.appendChild(h('div', { class: 'template-note', id: 'template-empty', role: 'note' },
        h('p', null, 'Aucune section n\'est remplie dans ' + (fileName || 'lettre.md') + '. Le modèle y est lu par sections, ' +
          'chacune sous son titre (« ## Lettre type », « ## Lettre type spontanée », « ## Message court », ' +
          '« ## Consignes », « ## En-tête ») : un texte écrit avant le premier titre n\'est pas utilisé.'),
        h('p', null, 'Colle ta lettre dans « Lettre type » ci-dessous et enregistre : elle sera rangée sous son titre.'),
        h('button', { type: 'button', class: 'button', id: 'template-start',
          onclick: () => { areas.lettre.focus(); areas.lettre.scrollIntoView({ block: 'center' }); } },
        'Remplir la lettre type')));
    }
    for (const [key, title, hint] of SECTIONS) {
      const area = h('textarea', { id: 'template-' + key, class: 'profile-input template-text',
        rows: key === 'entete' || key === 'court' ? '4' : '9' });
      area.value = (templates && typeof templates[key] === 'string') ? templates[key] : '';
      areas[key] = area;
      box.appendChild(h('label', { class: 'profile-field' },
        h('span', { class: 'profile-label' }, title), area, h('span', { class: 'profile-hint' }, hint)));
    }
    const save = action('Enregistrer le modèle', { class: 'button primary', id: 'save-templates' }, async () => {
      const sent = V.edits.values(box);
      const body = {};
      for (const [key] of SECTIONS) body[key] = areas[key].value;
      const answer = await api('POST', '/api/profile/templates', body);
      redraw(() => drawTemplates(answer.templates, fileName), sent);
      V.toast('Modèle enregistré', 'ok');
    }, error);
    box.appendChild(error);
    box.appendChild(h('div', { class: 'profile-actions' }, save));
    drawAnalysis(areas);
    drawTrial(areas);
  }

  function cost(value) {
    return V.state.meta && V.state.meta.show_costs && value != null ? ' · ' + fmt.money(value) : '';
  }

  function drawAnalysis(areas) {
    const box = clear(boxes.analysis);
    const error = errorLine();
    const pasted = h('textarea', { id: 'analysis-text', class: 'profile-input', rows: '8',
      placeholder: 'Colle ici une lettre que tu as déjà écrite.' });
    const result = h('div', { class: 'analysis-result', id: 'analysis-result', hidden: true });
    const run = action('Analyser la lettre', { id: 'analyze' }, async () => {
      const answer = await api('POST', '/api/profile/templates/analyze', { text: pasted.value });
      clear(result);
      const template = typeof answer.template === 'string' ? answer.template : '';
      result.appendChild(h('p', { class: 'muted' },
        fmt.plural(Number(answer.marked) || 0, 'passage propre à une offre', 'passages propres à une offre') +
        ' surligné' + ((Number(answer.marked) || 0) > 1 ? 's' : '') + cost(answer.cost_usd)));
      result.appendChild(h('div', { class: 'analysis-text' }, marked(template)));
      result.appendChild(h('button', { type: 'button', class: 'button', id: 'use-analysis', onclick: () => {
        areas.lettre.value = template;
        areas.lettre.focus();
        V.toast('Copié dans « Lettre type » : pense à enregistrer', 'ok');
      } }, 'Reprendre comme lettre type'));
      result.hidden = false;
    }, error);
    box.appendChild(h('p', { class: 'muted' },
      'L\'IA repère dans ta lettre les passages propres à une offre, pour en faire un modèle.'));
    box.appendChild(pasted);
    box.appendChild(error);
    box.appendChild(h('div', { class: 'profile-actions' }, run));
    box.appendChild(result);
  }

  function drawTrial(areas) {
    const box = clear(boxes.trial);
    const error = errorLine();
    const key = h('select', { id: 'trial-key', class: 'profile-input', 'aria-label': 'Modèle à essayer' },
      TRIAL_KEYS.map((k) => h('option', { value: k }, SECTIONS.find(([s]) => s === k)[1])));
    const offer = h('select', { id: 'trial-offer', class: 'profile-input', 'aria-label': 'Offre sur laquelle l\'essayer' });
    const fillOffers = () => {
      const chosen = offer.value;
      clear(offer);
      offer.appendChild(h('option', { value: '' }, 'Choisis une offre'));
      for (const o of V.state.offers || []) {
        offer.appendChild(h('option', { value: String(o.id), selected: String(o.id) === chosen },
          (o.title || 'Sans titre') + (o.company ? ' · ' + o.company : '')));
      }
    };
    fillOffers();
    refillTrialOffers = fillOffers;
    const result = h('div', { class: 'trial-result', id: 'trial-result', hidden: true });
    const run = action('Essayer sur cette offre', { id: 'try-template' }, async () => {
      const answer = await api('POST', '/api/profile/templates/try', {
        offer_id: offer.value ? Number(offer.value) : 0,
        key: key.value,
        text: areas[key.value].value,
      });
      clear(result);
      if (typeof answer.message === 'string') {
        result.appendChild(h('p', { class: 'muted' }, fmt.plural(Number(answer.length) || 0, 'caractère', 'caractères') +
          cost(answer.cost_usd)));
        result.appendChild(h('div', { class: 'trial-text' }, answer.message));
      } else {
        result.appendChild(h('p', { class: 'muted' }, 'Objet : ', h('strong', null, answer.subject || ''),
          cost(answer.cost_usd)));
        result.appendChild(h('div', { class: 'trial-text' }, answer.body || ''));
      }
      result.hidden = false;
    }, error);
    box.appendChild(h('p', { class: 'muted' },
      'Le texte en cours d\'édition, même non enregistré, est essayé sur l\'offre choisie ; rien n\'est gardé.'));
    box.appendChild(h('div', { class: 'profile-pair' }, key, offer));
    box.appendChild(error);
    box.appendChild(h('div', { class: 'profile-actions' }, run));
    box.appendChild(result);
  }

  // --- mailbox ---------------------------------------------------------------------------

  const PROVIDERS = [['gmail', 'Gmail'], ['outlook', 'Outlook']];
  let connecting = null;  // the provider key whose consent is awaited

  function drawMail() {
    const box = clear(boxes.mail);
    const meta = V.state.meta || {};
    const available = meta.mail_available || {};
    const provider = meta.mail_provider || 'gmail';
    const name = meta.mail_name || 'Gmail';
    const enabled = meta.gmail_enabled !== false;
    const error = errorLine();
    error.id = 'mail-error';
    let state;
    if (connecting) {
      state = 'En attente de ton accord dans le navigateur pour ' +
        (PROVIDERS.find(([k]) => k === connecting) || ['', connecting])[1] +
        '… (5 minutes au plus)';
    } else if (!enabled) {
      state = 'Aucune boîte mail connectée : les alertes et les réponses ne sont pas lues.';
    } else if (meta.gmail_disconnected) {
      state = name + ' est déconnecté : reconnecte-le pour reprendre la lecture.';
    } else {
      state = name + ' est connecté : Veltora y lit les alertes et les réponses.';
    }
    box.appendChild(h('p', { id: 'mail-state', class: connecting ? 'waiting' : '', 'aria-live': 'polite' }, state));
    const buttons = h('div', { class: 'profile-actions' });
    for (const [key, label] of PROVIDERS) {
      if (!available[key]) continue;
      const current = enabled && key === provider;
      const text = current ? 'Reconnecter ' + label : (enabled ? 'Passer à ' + label : 'Connecter ' + label);
      const button = h('button', { type: 'button', class: 'button' + (current ? '' : ' primary'),
        id: 'mail-connect-' + key, disabled: !!connecting }, text);
      button.addEventListener('click', () => connect(key, error));
      buttons.appendChild(button);
    }
    if (enabled) {
      buttons.appendChild(action('Déconnecter', { id: 'mail-disconnect', disabled: !!connecting }, async () => {
        const answer = await api('POST', '/api/mail/disconnect');
        V.toast(answer.revoked ? 'Boîte mail déconnectée, accès révoqué' : 'Boîte mail déconnectée', 'ok');
        await V.reloadMeta();
      }, error));
    }
    if (!buttons.childElementCount) {
      box.appendChild(h('p', { class: 'muted' }, 'Cette version de l\'app ne propose aucune boîte mail.'));
    }
    box.appendChild(buttons);
    box.appendChild(error);
  }

  async function connect(key, error) {
    if (connecting) return;
    connecting = key;
    drawMail();
    try {
      const answer = await api('POST', '/api/mail/connect', { provider: key });
      V.toast(answer.name + ' connecté', 'ok');
      connecting = null;
      await V.reloadMeta();
    } catch (e) {
      connecting = null;
      drawMail();
      showError(boxes.mail.querySelector('#mail-error') || error, e.message);
    }
  }

  // --- account ---------------------------------------------------------------------------

  function drawAccount() {
    const box = clear(boxes.account);
    const meta = V.state.meta || {};
    const user = meta.auth && meta.auth.user && meta.auth.user.email;
    boxes.account.parentNode.hidden = !user;
    if (!user) return;
    const error = errorLine();
    box.appendChild(h('p', null, 'Connecté avec ', h('strong', null, user), '.'));
    const confirmBox = h('div', { class: 'danger', hidden: true, id: 'delete-confirm' },
      h('p', null, 'Ton compte sera supprimé, l\'accès à ta boîte mail révoqué, et tes données (offres, CV, ' +
        'réglages) mises à la corbeille, d\'où tu peux encore les récupérer.'),
      action('Supprimer définitivement', { class: 'button danger-button', id: 'delete-account' }, async () => {
        const answer = await api('POST', '/api/auth/delete');
        V.toast(answer.trash ? 'Compte supprimé : tes données sont dans la corbeille' : 'Compte supprimé', 'ok');
        profile = null;
        await V.reloadMeta();
      }, error),
      h('button', { type: 'button', class: 'link', onclick: () => { confirmBox.hidden = true; } }, 'Annuler'));
    box.appendChild(h('button', { type: 'button', class: 'button', id: 'delete-start',
      onclick: () => { confirmBox.hidden = false; } }, 'Supprimer mon compte…'));
    box.appendChild(confirmBox);
    box.appendChild(error);
  }

  // --- screen ----------------------------------------------------------------------------

  async function load() {
    try {
      profile = await api('GET', '/api/profile');
    } catch (e) {
      clear(boxes.stats).appendChild(h('p', { class: 'profile-error' }, e.message));
      return;
    }
    clear(boxes.head).appendChild(h('div', null,
      h('h1', { class: 'profile-name' }, profile.name || 'Ton profil'),
      (profile.cvs || []).length
        ? h('p', { class: 'muted profile-cvs' }, 'CV : ', profile.cvs.map((cv, i) => [i ? ', ' : '', cv.name,
          ' (', cv.lang === 'en' ? 'anglais' : 'français', ')',
          cv.exists ? '' : h('strong', { class: 'profile-missing' }, ' introuvable')]))
        : h('p', { class: 'muted' }, 'Aucun CV importé.')));
    drawStats(profile.stats || {});
    redraw(() => {
      drawPreferences(profile.preferences || {});
      drawTemplates(profile.templates || {}, profile.template_file);
    });
  }

  V.screen({
    id: 'profil',
    label: 'Profil',
    order: 30,
    mount(node) {
      root = node;
      root.classList.add('profile-screen');
      for (const k of ['head', 'stats', 'preferences', 'templates', 'analysis', 'trial', 'mail', 'account']) {
        boxes[k] = h('div', { class: 'profile-box', id: 'profile-box-' + k });
      }
      root.appendChild(h('div', { class: 'profile-page' },
        boxes.head,
        section('stats', 'Activité', boxes.stats),
        section('preferences', 'Critères de recherche', boxes.preferences),
        section('mail', 'Boîte mail', boxes.mail),
        section('templates', 'Modèle de lettre', boxes.templates),
        section('analysis', 'Analyser une lettre', boxes.analysis),
        section('trial', 'Essayer le modèle', boxes.trial),
        section('account', 'Compte', boxes.account)));
    },
    show() {
      // Edits left unsaved on an earlier visit give way to the stored values; what is typed
      // while they load stays.
      V.edits.forget(root);
      load();
      drawMail();
      drawAccount();
    },
  });

  V.on('offers', () => { if (refillTrialOffers) refillTrialOffers(); });
  V.on('meta', () => {
    if (!root) return;
    drawMail();
    drawAccount();
  });
})();
