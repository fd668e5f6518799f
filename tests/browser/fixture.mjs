// The seeded store of the page tests: a handful of offers chosen so that order, duplicates,
// sources, statuses and hostile text all show on one screen. Times are hours before now.

export const HOSTILE_TITLE = '<img src=x onerror="window.__pwned=1">Chef de projet';
export const HOSTILE_COMPANY = '<b>Évil</b> & Cie';
export const HOSTILE_DESCRIPTION =
  '<script>window.__pwned=2</script>Missions :\n<i>piloter</i> & livrer';
export const HOSTILE_REASON = '<img src=y onerror="window.__pwned=3">Bon salaire';

export const OFFERS = [
  {
    id: 1, source: 'adzuna', source_id: 'az-1', title: 'Développeuse C++ confirmée',
    company: 'Acme Robotique', location: 'Lyon (69)', url: 'https://jobs.example.test/acme/1',
    contract_type: 'CDI', salary: '50 000 € par an', published_h: 50,
    fetched_h: 20, score: 88, verdict: 'postuler', language: 'fr', scored_h: 19,
    description: 'Courte.',
    details: {
      score: 88, verdict: 'postuler', language: 'fr', seniority: 'confirme', salary: 'cible',
      reasons: ['C++20 au quotidien', 'Équipe à Lyon'], concerns: ['Astreintes un week-end sur quatre'],
    },
  },
  {
    // A duplicate of 1 from a LinkedIn alert mail, with the longer description.
    id: 2, source: 'linkedin', source_id: 'li-9', via: 'gmail:linkedin', duplicate_of: 1,
    title: 'Développeuse C++ confirmée', company: 'Acme Robotique', location: 'Lyon',
    url: 'https://www.linkedin.test/jobs/view/999999/', fetched_h: 18,
    description: 'Description complète de l\'offre :\nrobots industriels, C++20, CMake.',
  },
  {
    id: 3, source: 'france_travail', source_id: 'ft-3', title: 'Ingénieur logiciel embarqué',
    company: 'Thalès Avionique', location: 'Toulouse (31)', url: 'https://candidat.example.test/ft-3',
    contract_type: 'CDD', fetched_h: 30, score: 72, verdict: 'spontanee', language: 'fr', scored_h: 29,
    description: 'Logiciel de vol.',
    details: { score: 72, verdict: 'spontanee', language: 'fr', seniority: 'senior', salary: 'inconnu',
      reasons: ['Embarqué temps réel'], concerns: [] },
  },
  {
    id: 4, source: 'adzuna', source_id: 'az-4', title: HOSTILE_TITLE, company: HOSTILE_COMPANY,
    location: 'Paris', url: 'https://jobs.example.test/4', fetched_h: 40, score: 65,
    verdict: 'postuler', language: 'fr', scored_h: 39, description: HOSTILE_DESCRIPTION,
    details: { score: 65, verdict: 'postuler', language: 'fr', seniority: 'inconnu', salary: 'inconnu',
      reasons: [HOSTILE_REASON], concerns: ['<b>gras</b>'] },
  },
  {
    // Discarded by the pre-filter two hours ago: still listed for a day.
    id: 5, source: 'adzuna', source_id: 'az-5', title: 'Stage développement web',
    company: 'Webagence', location: 'Nantes (44)', url: 'https://jobs.example.test/5',
    fetched_h: 3, score: 0, verdict: 'ecarter', scored_h: 2,
    details: { score: 0, verdict: 'ecarter', reasons: [], concerns: ['Stage : hors de tes contrats'],
      prefiltered: true },
  },
  {
    // Not scored yet: listed last, with its score on its way.
    id: 6, source: 'adzuna', source_id: 'az-6', title: 'Développeur Rust', company: 'Ferris SAS',
    location: 'Grenoble (38)', url: 'https://jobs.example.test/6', fetched_h: 1,
  },
  {
    // An application from three months ago: listed whatever its age.
    id: 7, source: 'manuel', source_id: 'm-7', title: 'Architecte logiciel', company: 'Octo Conseil',
    location: 'Lyon (69)', url: '', fetched_h: 24 * 90, score: 80, verdict: 'postuler',
    language: 'fr', scored_h: 24 * 90, status: 'applied', status_h: 24 * 80, applied_h: 24 * 80,
    notes: 'Relancer en mars', description: 'Conseil en architecture.',
    details: { score: 80, verdict: 'postuler', language: 'fr', seniority: 'senior', salary: 'acceptable',
      reasons: ['Architecture logicielle'], concerns: [] },
  },
  {
    // Set aside 25 hours ago: no longer listed.
    id: 8, source: 'adzuna', source_id: 'az-8', title: 'Offre écartée hier', company: 'Ailleurs',
    location: 'Lille', url: 'https://jobs.example.test/8', fetched_h: 48, score: 55,
    verdict: 'postuler', scored_h: 47, status: 'dismissed', status_h: 25,
    details: { score: 55, verdict: 'postuler', reasons: [], concerns: [] },
  },
];

// The titles in the order the list must show them: best score first, unscored last.
export const LISTED_ORDER = [1, 7, 3, 4, 5, 6];

export const LAST_FETCH_H = 2;  // the last successful fetch, hours ago
export const COST_USD = 1.2345;

// The store's cross-source key, as its writer makes it (accents, case and punctuation aside);
// a duplicate always shares its canonical offer's.
function fingerprint(o) {
  const norm = (t) => (String(t || '').normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase()
    .match(/[a-z0-9]+/g) || []).join(' ');
  return o.title && o.company ? norm(o.title) + '|' + norm(o.company) : null;
}

function sqlText(value) {
  if (value == null) return 'NULL';
  return "'" + String(value).replace(/'/g, "''") + "'";
}
function ago(hours) {
  return hours == null ? 'NULL' : `datetime('now', '-${Math.round(hours * 3600)} seconds')`;
}

// Publication dates come from the sources as ISO 8601 with "T" and an offset.
function iso(hours) {
  return hours == null ? 'NULL'
    : `strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-${Math.round(hours * 3600)} seconds')`;
}

// SQL that fills a freshly migrated store with the fixture.
export function seedSql() {
  const lines = ['BEGIN;'];
  for (const o of OFFERS) {
    lines.push(
      'INSERT INTO offers (id, source, source_id, via, title, company, location, description, url, fingerprint, ' +
      'contract_type, salary, published_at, fetched_at, duplicate_of, status, status_updated_at, ' +
      'applied_at, notes, score, verdict, language, score_details, scored_at) VALUES (' + [
        o.id, sqlText(o.source), sqlText(o.source_id), sqlText(o.via), sqlText(o.title),
        sqlText(o.company), sqlText(o.location), sqlText(o.description), sqlText(o.url), sqlText(fingerprint(o)),
        sqlText(o.contract_type), sqlText(o.salary), iso(o.published_h), ago(o.fetched_h),
        o.duplicate_of == null ? 'NULL' : o.duplicate_of, sqlText(o.status || 'new'),
        ago(o.status_h), ago(o.applied_h), sqlText(o.notes),
        o.score == null ? 'NULL' : o.score, sqlText(o.verdict), sqlText(o.language),
        o.details ? sqlText(JSON.stringify(o.details)) : 'NULL', ago(o.scored_h),
      ].join(', ') + ');');
  }
  lines.push(
    `INSERT INTO fetch_runs (source, started_at, finished_at, fetched, inserted, error) VALUES ` +
    `('adzuna', ${ago(LAST_FETCH_H + 0.01)}, ${ago(LAST_FETCH_H)}, 7, 7, NULL);`);
  lines.push(
    `INSERT INTO llm_usage (task, offer_id, model, input_tokens, output_tokens, cost_usd, created_at) ` +
    `VALUES ('score', 1, 'claude-test', 1000, 100, ${COST_USD}, ${ago(19)});`);
  lines.push('COMMIT;');
  return lines.join('\n') + '\n';
}

// A long list on top of the fixture: `count` canonical offers from id `first` on, of every
// score, source and status, best scores first from `first` down (so the highest ids sort last).
const JOBS = ['Développeur backend Java', 'Ingénieure DevOps', 'Développeur full-stack TypeScript',
  'Data engineer Spark', 'Architecte cloud AWS', 'Développeuse mobile Kotlin', 'Ingénieur QA automatisation',
  'Lead développeur Python', 'Administrateur systèmes Linux', 'Ingénieur sécurité applicative',
  'Développeur C++ temps réel', 'Product owner technique', 'Ingénieure machine learning', 'Développeur PHP Symfony'];
const FIRMS = ['Capgemini', 'Sopra Steria', 'Atos', 'Doctolib', 'BlaBlaCar', 'Decathlon Digital', 'Michelin',
  'Orange Business', 'Ubisoft', 'Leboncoin', 'Back Market', 'Alan', 'Qonto', 'Criteo', 'OVHcloud'];
const TOWNS = ['Lyon (69)', 'Paris (75)', 'Villeurbanne (69)', 'Grenoble (38)', 'Nantes (44)', 'Toulouse (31)',
  'Bordeaux (33)', 'Lille (59)', 'Rennes (35)', 'Marseille (13)'];
const VIA = [['adzuna', null], ['france_travail', null], ['linkedin', 'gmail:linkedin'], ['indeed', 'gmail:indeed'],
  ['adzuna', null], ['welcome', 'gmail:wttj']];

// A job ad's wording, as the sources send it: 1 000 to 1 500 characters put together from
// varied paragraphs, so that the list's search words and the descriptions' sizes are those
// of real offers. No paragraph holds "dev": the titles alone decide what it finds.
const AD_INTROS = [
  (c, t) => `${c} recrute pour renforcer son pôle technique à ${t}. Acteur reconnu de son secteur, l'entreprise ` +
    'accompagne chaque année des milliers de clients en France et en Europe, et investit dans des outils internes ' +
    'robustes, sobres et bien documentés.',
  (c, t) => `Rejoins ${c}, à ${t}, dans une organisation qui a doublé de taille en trois ans sans perdre son ` +
    'esprit de collectif : décisions prises au plus près du terrain, entraide, curiosité et droit à l\'erreur.',
  (c, t) => `Au sein de la direction des systèmes d'information de ${c}, basée à ${t}, tu rejoins une ` +
    'communauté de passionnés qui modernise des applications critiques utilisées par plusieurs milliers ' +
    'd\'agents chaque jour.',
  (c, t) => `${c} poursuit sa croissance et ouvre un poste à ${t}. Notre ambition : proposer des services ` +
    'numériques simples, accessibles et durables, pensés avec nos utilisateurs et mesurés sur leurs usages réels.',
];
const AD_MISSIONS = [
  '- concevoir et livrer des services fiables',
  '- travailler avec les équipes produit et données',
  '- participer aux revues de code et au partage de connaissances',
  '- améliorer l\'observabilité, la supervision et les alertes de la plateforme',
  '- automatiser les tests, les déploiements et les montées de version',
  '- accompagner les profils juniors et animer des ateliers techniques',
  '- analyser les incidents de production et proposer des corrections durables',
  '- rédiger la documentation d\'architecture et les guides d\'exploitation',
  '- estimer, découper et prioriser les sujets avec le responsable produit',
];
const AD_PROFILES = [
  'Profil : diplômé d\'une école d\'ingénieurs ou d\'un master en informatique, tu as au moins trois ans ' +
    'd\'expérience sur un poste similaire. Rigoureux, autonome et pédagogue, tu aimes le travail bien fait.',
  'Profil : de formation Bac+5, tu justifies d\'une première expérience réussie en environnement agile. ' +
    'Ton anglais technique te permet d\'échanger avec des équipes internationales.',
  'Profil : tu as cinq ans d\'expérience ou plus et tu sais défendre un choix technique avec des arguments ' +
    'clairs. Une connaissance du secteur bancaire ou de l\'assurance serait un plus.',
];
const AD_STACKS = [
  'Environnement technique : Java 21, Spring Boot, PostgreSQL, Kafka, Kubernetes, GitLab CI, Grafana et ' +
    'Prometheus, le tout hébergé sur un cloud souverain.',
  'Environnement technique : TypeScript, React, Node.js, GraphQL, Terraform, AWS (Lambda, S3, RDS), ' +
    'Datadog et Sentry pour le suivi des erreurs.',
  'Environnement technique : Python, FastAPI, Airflow, Spark, BigQuery, dbt, Docker et GitHub Actions ; ' +
    'revues de code systématiques et intégration continue.',
  'Environnement technique : C++20, CMake, Linux embarqué, Yocto, Qt, tests sur banc matériel et ' +
    'analyse statique à chaque fusion.',
];
const AD_PERKS = [
  'Avantages : télétravail jusqu\'à trois jours par semaine, tickets restaurant, mutuelle prise en charge à ' +
    '70 %, intéressement, budget formation annuel et participation aux conférences.',
  'Ce que nous proposons : un poste en CDI, des horaires flexibles, un accord de télétravail, un comité ' +
    'd\'entreprise, des locaux accessibles en transports en commun et une prime de cooptation.',
  'Rémunération selon profil et expérience, RTT, plan d\'épargne entreprise, abonnement vélo et transports ' +
    'remboursés à 75 %, séminaire annuel et journées dédiées aux projets personnels.',
];
const AD_PROCESS = [
  'Processus de recrutement : un premier échange téléphonique avec notre chargée de recrutement, un entretien ' +
    'technique avec deux membres de l\'équipe, puis une rencontre avec le manager. Réponse sous quinze jours.',
  'Étapes : appel de découverte, cas pratique à préparer chez toi (deux heures au plus), restitution face à ' +
    'l\'équipe et entretien final. Nous nous engageons à répondre à chaque candidature.',
];

function adText(i, title, company, town) {
  const missions = [0, 1, 2, 3 + (i % 6)].map((k) => AD_MISSIONS[k]);
  if (i % 2) missions.push(AD_MISSIONS[3 + ((i + 3) % 6)]);
  const parts = [
    `${title} chez ${company}.`,
    AD_INTROS[i % AD_INTROS.length](company, town),
    'Missions :\n' + missions.join('\n'),
    AD_STACKS[(i >> 2) % AD_STACKS.length],
    AD_PROFILES[i % AD_PROFILES.length],
    AD_PERKS[(i >> 1) % AD_PERKS.length],
  ];
  if (i % 3) parts.push(AD_PROCESS[i % AD_PROCESS.length]);
  return parts.join('\n\n') + '\n';
}

export function manyOffersSql(count, first = 1000) {
  const lines = ['BEGIN;'];
  for (let i = 0; i < count; i++) {
    const id = first + i;
    const title = JOBS[i % JOBS.length];
    const company = FIRMS[(i * 7) % FIRMS.length];
    const [source, via] = VIA[i % VIA.length];
    // Scores fall with the id; every ninth offer has none yet.
    const unscored = i % 9 === 4;
    const score = unscored ? null : Math.max(5, 96 - Math.floor((i * 90) / count));
    const verdict = score == null ? null : score >= 60 ? 'postuler' : score >= 40 ? 'spontanee' : 'ecarter';
    const status = unscored ? 'new' : ['new', 'new', 'new', 'new', 'applied', 'new', 'interview', 'new', 'rejected',
      'new', 'new', 'offer'][i % 12];
    const fetched = 2 + ((i * 37) % (24 * 28));
    const details = score == null ? null : {
      score, verdict, language: 'fr', seniority: ['junior', 'confirme', 'senior'][i % 3], salary: 'inconnu',
      reasons: ['Stack proche de ton expérience', 'Équipe produit à taille humaine'],
      concerns: i % 2 ? ['Déplacements fréquents chez les clients'] : [],
    };
    const description = adText(i, title, company, TOWNS[i % TOWNS.length]);
    lines.push(
      'INSERT INTO offers (id, source, source_id, via, title, company, location, description, url, fingerprint, ' +
      'contract_type, salary, published_at, fetched_at, status, status_updated_at, applied_at, score, verdict, ' +
      'language, score_details, scored_at) VALUES (' + [
        id, sqlText(source), sqlText('many-' + id), sqlText(via), sqlText(title), sqlText(company),
        sqlText(TOWNS[i % TOWNS.length]), sqlText(description), sqlText(`https://jobs.example.test/many/${id}`),
        sqlText(`many ${id}|${company}`), sqlText(i % 5 ? 'CDI' : 'CDD'), sqlText(i % 3 ? '45 000 – 55 000 € par an' : null),
        iso(fetched + 12), ago(fetched), sqlText(status), status === 'new' ? 'NULL' : ago(fetched - 1),
        status === 'new' ? 'NULL' : ago(fetched - 1), score == null ? 'NULL' : score, sqlText(verdict),
        sqlText(score == null ? null : 'fr'), details ? sqlText(JSON.stringify(details)) : 'NULL',
        score == null ? 'NULL' : ago(fetched - 0.5),
      ].join(', ') + ');');
  }
  lines.push('COMMIT;');
  return lines.join('\n') + '\n';
}
