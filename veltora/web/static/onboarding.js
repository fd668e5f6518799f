/*
 * The first-run wizard: the CV as PDF (file picker or drag and drop), the model's
 * suggestion read from it, the user's corrections, the preferences, and the end, which
 * writes the profile and the searches and starts the first search.
 * The page is held here while meta.onboarding is true.
 */
(function () {
  'use strict';
  const V = window.Veltora;
  const { h, clear, api } = V;

  const MAX_CV_BYTES = 15728640;
  const MAX_TITLES = 4;
  const STEPS = [
    ['cv', 'Ton CV'],
    ['suggest', 'Lecture du CV'],
    ['profile', 'Ton profil'],
    ['preferences', 'Tes critères'],
  ];
  const REMOTE = V.labels.REMOTE;
  const LANGS = [['fr', 'Français'], ['en', 'Anglais']];

  let root = null;
  let body = null;
  let progress = null;
  let step = 'cv';
  let status = null;
  // What the user has typed so far, kept across the steps.
  const data = {
    name: '', titles: [], places: [], radius: '', contract: 'CDI', remote: '',
    salary_min: '', salary_low: '', salary_high: '', rules: '',
  };
  let suggested = false;
  // The language of the next CV imported; kept when the step is drawn again.
  let lang = 'fr';

  function errorLine() { return h('p', { class: 'wizard-error', role: 'alert', hidden: true }); }
  function showError(line, message) { line.textContent = message || ''; line.hidden = !message; }

  function input(props) {
    return h('input', Object.assign({ type: 'text', class: 'wizard-input' }, props));
  }
  function field(label, control, hint) {
    return h('label', { class: 'wizard-field' }, h('span', { class: 'wizard-label' }, label), control,
      hint ? h('span', { class: 'wizard-hint' }, hint) : null);
  }

  function drawProgress() {
    clear(progress);
    const at = STEPS.findIndex(([id]) => id === step);
    STEPS.forEach(([id, label], i) => {
      progress.appendChild(h('li', {
        class: 'wizard-step' + (i === at ? ' current' : '') + (i < at ? ' done' : ''),
        'aria-current': i === at ? 'step' : null,
      }, label));
    });
  }

  function go(next) {
    step = next;
    drawProgress();
    clear(body);
    ({ cv: drawCv, suggest: drawSuggest, profile: drawProfile, preferences: drawPreferences })[step]();
    const first = body.querySelector('input, textarea, select, button');
    if (first && step !== 'suggest') first.focus();
  }

  function nav(back, nextButton) {
    return h('div', { class: 'wizard-nav' },
      back ? h('button', { type: 'button', class: 'button', onclick: () => go(back) }, 'Retour') : h('span'),
      nextButton);
  }

  // --- CV ----------------------------------------------------------------------------

  // The raw bytes of the file as the body; the engine answers the stored CV.
  async function upload(file, lang) {
    if (file.size > MAX_CV_BYTES) throw new V.ApiError(400, 'CV trop lourd (15 Mo au plus)');
    if (file.size === 0) throw new V.ApiError(400, 'fichier vide');
    let response;
    try {
      response = await fetch('/api/onboarding/cv?lang=' + lang, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/pdf', 'X-Filename': encodeURIComponent(file.name) },
        body: file,
      });
    } catch (e) {
      throw new V.ApiError(0, 'Le moteur ne répond pas. Réessaie dans un instant.');
    }
    let answer = null;
    try { answer = await response.json(); } catch (e) { answer = null; }
    if (!response.ok) {
      throw new V.ApiError(response.status, answer && typeof answer.error === 'string' && answer.error
        ? answer.error : 'Erreur du moteur (HTTP ' + response.status + ')');
    }
    return answer;
  }

  function drawCv() {
    const cvs = (status && Array.isArray(status.cvs)) ? status.cvs : [];
    const error = errorLine();
    const langs = h('div', { class: 'wizard-langs', role: 'radiogroup', 'aria-label': 'Langue du CV' },
      LANGS.map(([key, label]) => h('label', { class: 'wizard-radio' },
        h('input', { type: 'radio', name: 'cv-lang', value: key, checked: key === lang,
          onchange: () => { lang = key; } }),
        label)));
    const picker = h('input', { type: 'file', id: 'cv-file', accept: 'application/pdf,.pdf', hidden: true });
    const state = h('p', { class: 'wizard-drop-state', 'aria-live': 'polite' });
    // Named by what it shows; a touch screen has nothing to drop, only a file to choose.
    const zone = h('div', { class: 'wizard-drop', id: 'cv-drop', tabindex: '0', role: 'button' },
      h('strong', { class: 'drop-pointer' }, 'Dépose ton CV ici'),
      h('span', { class: 'drop-pointer' }, 'ou clique pour choisir un fichier PDF (15 Mo au plus)'),
      h('strong', { class: 'drop-touch' }, 'Choisis ton CV'),
      h('span', { class: 'drop-touch' }, 'un fichier PDF de 15 Mo au plus'),
      state);
    let busy = false;
    async function take(file) {
      if (!file || busy) return;
      busy = true;
      showError(error, '');
      zone.classList.add('busy');
      state.textContent = 'Import de « ' + file.name + ' »…';
      try {
        const cv = await upload(file, lang);
        state.textContent = '';
        V.toast('CV importé (' + V.fmt.number(cv.chars) + ' caractères lus)', 'ok');
        status = await api('GET', '/api/onboarding');
        suggested = false;
        go('cv');
      } catch (e) {
        state.textContent = '';
        showError(error, e.message);
      } finally {
        busy = false;
        zone.classList.remove('busy');
        picker.value = '';
      }
    }
    zone.addEventListener('click', () => picker.click());
    zone.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); picker.click(); }
    });
    picker.addEventListener('change', () => take(picker.files && picker.files[0]));
    zone.addEventListener('dragover', (e) => { e.preventDefault(); zone.classList.add('over'); });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('over');
      const files = e.dataTransfer && e.dataTransfer.files;
      take(files && files[0]);
    });

    const list = cvs.length ? h('ul', { class: 'wizard-cvs' }, cvs.map((cv) => h('li', null,
      h('span', { class: 'tag' }, cv.lang === 'en' ? 'Anglais' : 'Français'), ' ', cv.name,
      cv.exists ? null : h('span', { class: 'wizard-missing' }, ' (fichier introuvable)')))) : null;
    const next = h('button', { type: 'button', class: 'button primary', id: 'wizard-next',
      disabled: !cvs.some((cv) => cv.exists), onclick: () => go('suggest') }, 'Continuer');
    append(body, [
      h('h2', null, 'Commence par ton CV'),
      h('p', { class: 'wizard-lead' },
        'Veltora le lit pour te proposer des recherches et noter chaque offre. ' +
        'Tu peux importer un CV en français et un en anglais.'),
      langs, zone, picker, error, list, nav(null, next),
    ]);
  }

  // --- suggestion --------------------------------------------------------------------

  // One reading at a time: the step drawn again meanwhile waits for the same answer, which
  // fills the profile once, before its step can be reached.
  let suggesting = null;
  function suggest() {
    if (!suggesting) {
      suggesting = api('POST', '/api/onboarding/suggest', {}).then((s) => {
        suggested = true;
        if (s.name) data.name = s.name;
        if (Array.isArray(s.titles) && s.titles.length) data.titles = s.titles.slice(0, MAX_TITLES);
        if (s.city && !data.places.length) data.places = [s.city];
      }).finally(() => { suggesting = null; });
    }
    return suggesting;
  }

  async function drawSuggest() {
    const note = h('p', { class: 'wizard-lead', 'aria-live': 'polite' }, 'Lecture de ton CV…');
    const error = errorLine();
    const next = h('button', { type: 'button', class: 'button primary', id: 'wizard-next', disabled: true,
      onclick: () => go('profile') }, 'Continuer');
    append(body, [h('h2', null, 'Ce que dit ton CV'), note, error, nav('cv', next)]);
    if (suggested) {
      note.textContent = 'Ton CV a déjà été lu : vérifie ce qui en a été tiré à l\'étape suivante.';
      next.disabled = false;
      return;
    }
    next.classList.add('busy');
    try {
      await suggest();
      note.textContent = 'C\'est lu. Vérifie et corrige ce qui a été proposé à l\'étape suivante.';
    } catch (e) {
      note.textContent = 'Tu peux remplir ton profil toi-même à l\'étape suivante.';
      // The engine's short word, with where the key goes.
      showError(error, e.message === 'IA non configurée'
        ? 'IA non configurée : ajoute ta clé Anthropic au fichier .env du dossier de Veltora (celui de config.toml), ' +
          'sur une ligne ANTHROPIC_API_KEY=…, puis relance Veltora ; ou connecte-toi à un compte Veltora.'
        : e.message);
    } finally {
      next.classList.remove('busy');
      next.disabled = false;
      if (step === 'suggest') next.focus();
    }
  }

  // --- profile -----------------------------------------------------------------------

  function drawProfile() {
    const error = errorLine();
    const name = input({ id: 'wizard-name', autocomplete: 'name', value: data.name,
      oninput: (e) => { data.name = e.target.value; } });
    const titles = [];
    for (let i = 0; i < MAX_TITLES; i++) {
      titles.push(input({ class: 'wizard-input wizard-title', value: data.titles[i] || '',
        placeholder: i === 0 ? 'ex. développeur full-stack' : '',
        'aria-label': 'Poste recherché ' + (i + 1),
        oninput: () => { data.titles = titles.map((t) => t.value); } }));
    }
    const places = input({ id: 'wizard-places', value: data.places.join(', '),
      placeholder: 'ex. Lyon, Villeurbanne, France entière',
      oninput: (e) => { data.places = splitList(e.target.value); } });
    const radius = input({ id: 'wizard-radius', type: 'number', min: '0', step: '1', value: data.radius,
      oninput: (e) => { data.radius = e.target.value; } });
    const next = h('button', { type: 'button', class: 'button primary', id: 'wizard-next',
      onclick: () => {
        if (!data.name.trim()) return showError(error, 'Indique ton prénom et ton nom');
        if (!data.titles.some((t) => t && t.trim())) return showError(error, 'Indique au moins un poste recherché');
        go('preferences');
      } }, 'Continuer');
    append(body, [
      h('h2', null, 'Ton profil'),
      field('Prénom et nom', name),
      h('fieldset', { class: 'wizard-titles' }, h('legend', null, 'Postes recherchés (4 au plus)'), titles),
      field('Lieux', places, 'Séparés par des virgules ; « France entière » pour chercher partout.'),
      field('Rayon autour de ces lieux (km)', radius),
      error, nav('suggest', next),
    ]);
  }

  function splitList(text) {
    return String(text).split(/[,\n;]/).map((s) => s.trim()).filter(Boolean);
  }

  // --- preferences and finish --------------------------------------------------------

  function amount(text) {
    // A text that is no number goes as it is, so that the engine's refusal names the field.
    const t = String(text).trim().replace(/\s/g, '');
    if (t === '') return null;
    const n = Number(t.replace(',', '.'));
    return Number.isFinite(n) ? n : t;
  }

  function preferences() {
    const prefs = {
      contract: data.contract,
      places: data.places,
      remote: data.remote,
      radius_km: amount(data.radius),
      salary_min: amount(data.salary_min),
      rules: data.rules.split('\n'),
    };
    const low = amount(data.salary_low);
    const high = amount(data.salary_high);
    if (low !== null || high !== null) prefs.salary_target = [low, high];
    return prefs;
  }

  function drawPreferences() {
    const error = errorLine();
    const bind = (key, props) => input(Object.assign({ value: data[key],
      oninput: (e) => { data[key] = e.target.value; } }, props));
    const remote = h('select', { id: 'wizard-remote', class: 'wizard-input',
      onchange: (e) => { data.remote = e.target.value; } },
    REMOTE.map(([key, label]) => h('option', { value: key, selected: key === data.remote }, label)));
    const rules = h('textarea', { id: 'wizard-rules', class: 'wizard-input', rows: '4',
      placeholder: 'Une règle par ligne, ex. « pas de stage »',
      oninput: (e) => { data.rules = e.target.value; } });
    rules.value = data.rules;
    const finish = h('button', { type: 'button', class: 'button primary', id: 'wizard-finish' },
      'Terminer et lancer la recherche');
    finish.addEventListener('click', async () => {
      if (finish.disabled) return;
      showError(error, '');
      finish.disabled = true;
      finish.classList.add('busy');
      try {
        status = await api('POST', '/api/onboarding/finish', {
          name: data.name,
          titles: data.titles.filter((t) => t && t.trim()),
          preferences: preferences(),
        });
        V.toast('Profil enregistré : première recherche en cours', 'ok');
        await V.reloadMeta();
        if (V.refresh) V.refresh();
      } catch (e) {
        showError(error, e.message);
      } finally {
        finish.disabled = false;
        finish.classList.remove('busy');
      }
    });
    append(body, [
      h('h2', null, 'Tes critères'),
      h('p', { class: 'wizard-lead' }, 'Ils servent à écarter les offres hors sujet et à noter les autres.'),
      field('Contrat', bind('contract', { id: 'wizard-contract', placeholder: 'ex. CDI' })),
      field('Télétravail', remote),
      field('Salaire minimum (brut annuel, €)', bind('salary_min', { id: 'wizard-salary-min', inputmode: 'numeric' })),
      h('div', { class: 'wizard-pair' },
        field('Salaire idéal : de', bind('salary_low', { id: 'wizard-salary-low', inputmode: 'numeric' })),
        field('à', bind('salary_high', { id: 'wizard-salary-high', inputmode: 'numeric' }))),
      field('Règles de tri', rules),
      error, nav('profile', finish),
    ]);
  }

  function append(node, children) {
    for (const c of children) if (c) node.appendChild(c);
  }

  // --- screen and gate ---------------------------------------------------------------

  let loading = null;  // the first load, shared by a show that comes while it runs

  async function load() {
    try {
      status = await api('GET', '/api/onboarding');
    } catch (e) {
      status = null;
      V.toast(e.message, 'error');
    }
    if (status) {
      if (status.name && !data.name) data.name = status.name;
      if (Array.isArray(status.titles) && status.titles.length && !data.titles.length) {
        data.titles = status.titles.slice(0, MAX_TITLES);
      }
      const p = status.preferences || {};
      if (Array.isArray(p.places) && p.places.length && !data.places.length) data.places = p.places.slice();
      if (typeof p.contract === 'string' && p.contract) data.contract = p.contract;
      if (typeof p.remote === 'string') data.remote = p.remote;
      if (p.radius_km != null) data.radius = String(p.radius_km);
      if (p.salary_min != null) data.salary_min = String(p.salary_min);
      if (Array.isArray(p.salary_target) && p.salary_target.length === 2) {
        data.salary_low = String(p.salary_target[0]);
        data.salary_high = String(p.salary_target[1]);
      }
      if (Array.isArray(p.rules) && p.rules.length && !data.rules) data.rules = p.rules.join('\n');
    }
    go('cv');
  }

  V.screen({
    id: 'bienvenue',
    label: 'Bienvenue',
    nav: false,
    order: 2,
    mount(node) {
      root = node;
      root.classList.add('wizard-screen');
      progress = h('ol', { class: 'wizard-progress', 'aria-label': 'Étapes' });
      body = h('div', { class: 'wizard-body' });
      root.appendChild(h('div', { class: 'wizard-card' },
        h('p', { class: 'wizard-kicker' }, 'Bienvenue sur Veltora'), progress, body));
      // A file dropped beside the zone would make the window show the PDF in place of the page.
      const keep = (e) => { if (!root.hidden) e.preventDefault(); };
      document.addEventListener('dragover', keep);
      document.addEventListener('drop', keep);
    },
    show() {
      if (!status && !loading) loading = load().finally(() => { loading = null; });
    },
  });

  V.gate({
    id: 'onboarding',
    order: 2,
    screen: 'bienvenue',
    needed: (meta) => !!meta.onboarding,
  });
})();
