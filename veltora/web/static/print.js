/*
 * The printable letter: once an offer has a cover letter, its detail offers, right under the
 * letter, to open it laid out on A4 in the browser, which prints it or saves it as a PDF.
 */
(function () {
  'use strict';
  const V = window.Veltora;
  const { h, clear } = V;

  function draw(offer, box) {
    clear(box);
    box.hidden = !offer.letter;
    if (!offer.letter) return;
    box.appendChild(h('div', { class: 'letter-print' },
      h('button', { type: 'button', class: 'button', id: 'print-letter',
        onclick: () => V.openLink('/lettre/' + encodeURIComponent(offer.id)) }, 'Lettre imprimable ↗'),
      h('span', { class: 'muted' }, 'Mise en page A4, prête à imprimer ou à enregistrer en PDF.')));
  }

  V.offerSection({
    id: 'print',
    order: 11,  // just after the letter
    render: draw,
    update: draw,
  });
})();
