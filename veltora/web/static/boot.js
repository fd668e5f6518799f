/*
 * The page's first script, run before the others load: the offer list, the header data, the
 * page's saved state and an offer the address names are asked for at once, so that they
 * travel while app.js and the screens arrive. app.js takes each answer once from
 * window.VeltoraEarly; what it does not find there it asks for itself.
 */
(function () {
  'use strict';
  function ask(path) {
    const answer = fetch(path, { cache: 'no-store' });
    // A failure is told by app.js when it takes the answer.
    answer.catch(function () {});
    return answer;
  }
  const early = {
    offers: ask('/api/offers'),
    meta: ask('/api/meta'),
    // The saved state's text once come, read by app.js without waiting; null until then.
    state: null,
    // {id, answer}: the offer of an address "#/offres/<id>".
    offer: null,
  };
  ask('/api/state')
    .then(function (r) { return r.ok ? r.text() : null; })
    .then(function (text) { early.state = text; }, function () {});
  const linked = /^#\/?offres\/(\d+)$/.exec(location.hash);
  if (linked) early.offer = { id: Number(linked[1]), answer: ask('/api/offers/' + linked[1]) };
  window.VeltoraEarly = early;
})();
