/*
 * Sign-in by a code sent by e-mail, and sign-out.
 * While the account server asks for a sign-in (meta.auth.required), the page is held on
 * this screen; once signed in, the header's account menu shows the address and the sign-out.
 */
(function () {
  'use strict';
  const V = window.Veltora;
  const { h, clear, api } = V;

  let root = null;
  let email = '';

  function field(label, input) {
    return h('label', { class: 'login-field' }, h('span', null, label), input);
  }

  function errorLine() {
    return h('p', { class: 'login-error', role: 'alert', hidden: true });
  }
  function showError(line, message) {
    line.textContent = message;
    line.hidden = !message;
  }

  // A form whose submit button shows the wait and whose failure is written under it.
  function form(id, children, submitLabel, run) {
    const error = errorLine();
    const submit = h('button', { type: 'submit', class: 'button primary' }, submitLabel);
    const node = h('form', { class: 'login-form', id: id, novalidate: true }, children, error, submit);
    node.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (submit.disabled) return;
      showError(error, '');
      submit.disabled = true;
      submit.classList.add('busy');
      try {
        await run();
      } catch (e) {
        showError(error, e.message);
      } finally {
        submit.disabled = false;
        submit.classList.remove('busy');
      }
    });
    return node;
  }

  function askEmail() {
    const input = h('input', {
      type: 'email', name: 'email', autocomplete: 'email', required: true, value: email,
      placeholder: 'prenom.nom@exemple.fr',
    });
    const node = form('login-email', [
      h('p', { class: 'login-lead' }, 'Entre ton adresse e-mail : tu y recevras un code à 6 chiffres.'),
      field('Adresse e-mail', input),
    ], 'Recevoir un code', async () => {
      await api('POST', '/api/auth/start', { email: input.value });
      email = input.value.trim();
      askCode();
    });
    draw(node);
    input.focus();
  }

  function askCode() {
    const input = h('input', {
      type: 'text', name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code',
      maxlength: '12', placeholder: 'Les six chiffres reçus',
    });
    const node = form('login-code', [
      h('p', { class: 'login-lead' }, 'Un code a été envoyé à ', h('strong', null, email), '.'),
      field('Code reçu', input),
    ], 'Se connecter', async () => {
      await api('POST', '/api/auth/verify', { email: email, code: input.value });
      email = '';
      V.toast('Connexion réussie', 'ok');
      await V.reloadMeta();
      V.reloadOffers().catch(() => {});
    });
    // A code that did not come, or came too late: another one to the same address.
    const again = h('button', { type: 'button', class: 'link login-again', id: 'login-resend' },
      'Recevoir un nouveau code');
    again.addEventListener('click', async () => {
      if (again.disabled) return;
      again.disabled = true;
      try {
        await api('POST', '/api/auth/start', { email: email });
        V.toast('Nouveau code envoyé à ' + email, 'ok');
        input.value = '';
        input.focus();
      } catch (e) {
        V.toast(e.message, 'error');
      } finally {
        again.disabled = false;
      }
    });
    node.appendChild(h('div', { class: 'login-links' }, again, h('button', {
      type: 'button', class: 'link login-back', onclick: askEmail,
    }, 'Changer d\'adresse')));
    draw(node);
    input.focus();
  }

  function draw(content) {
    clear(root).appendChild(h('div', { class: 'login-card' },
      h('h2', null, 'Connexion à Veltora'),
      content));
  }

  V.screen({
    id: 'connexion',
    label: 'Connexion',
    nav: false,
    order: 1,
    mount(node) { root = node; root.classList.add('login-screen'); askEmail(); },
    // Shown again after a sign-out or an expired session: from the address, not from the
    // code form of the last sign-in.
    show() {
      if (!root.querySelector('form') || !email) askEmail();
    },
  });

  V.gate({
    id: 'login',
    order: 1,
    screen: 'connexion',
    needed: (meta) => !!(meta.auth && meta.auth.required),
  });

  // --- the signed-in account in the header ---------------------------------------------

  async function logout() {
    try {
      await api('POST', '/api/auth/logout', {});
      email = '';
      const meta = await V.reloadMeta();
      if (!(meta.auth && meta.auth.required)) V.toast('Déconnecté', 'ok');
    } catch (e) {
      V.toast(e.message, 'error');
    }
  }

  // The account sits in a menu at the header's end: its initial, then the address and the
  // sign-out once opened.
  let account = null;
  let accountButton = null;
  let accountMenu = null;
  let shown = null;  // what the menu shows, so that a poll leaves an open menu alone

  function setOpen(open, focusButton) {
    accountMenu.hidden = !open;
    accountButton.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) {
      const first = accountMenu.querySelector('button');
      if (first) first.focus();
    } else if (focusButton) {
      accountButton.focus();
    }
  }

  function buildAccount() {
    account = h('div', { class: 'account', id: 'account' });
    accountButton = h('button', { type: 'button', class: 'account-button', id: 'account-button',
      'aria-haspopup': 'true', 'aria-expanded': 'false', 'aria-controls': 'account-menu' });
    accountMenu = h('div', { class: 'account-menu', id: 'account-menu', hidden: true });
    accountButton.addEventListener('click', () => setOpen(accountMenu.hidden));
    account.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && !accountMenu.hidden) { ev.preventDefault(); setOpen(false, true); }
    });
    document.addEventListener('click', (ev) => {
      if (!accountMenu.hidden && !account.contains(ev.target)) setOpen(false);
    });
    account.addEventListener('focusout', (ev) => {
      if (!accountMenu.hidden && ev.relatedTarget && !account.contains(ev.relatedTarget)) setOpen(false);
    });
    account.appendChild(accountButton);
    account.appendChild(accountMenu);
    const refresh = document.getElementById('refresh');
    refresh.parentNode.insertBefore(account, refresh.nextSibling);
  }

  // The engine checks the session apart ("checking"): its answer is asked for again
  // shortly, so that an expired session shows the sign-in without waiting for the next poll.
  let recheck = null;
  V.on('meta', (meta) => {
    if (meta.auth && meta.auth.checking && !recheck) {
      recheck = setTimeout(() => { recheck = null; V.reloadMeta().catch(() => {}); }, 3000);
    }
  });

  V.on('meta', (meta) => {
    const auth = meta.auth || {};
    const user = auth.user && typeof auth.user.email === 'string' ? auth.user.email : '';
    if (!account) buildAccount();
    account.hidden = !user;
    account.classList.toggle('offline', !!auth.offline);
    if (!user) { shown = null; setOpen(false); clear(accountMenu); return; }
    const signature = user + '|' + !!auth.offline;
    if (signature === shown) return;
    shown = signature;
    const initial = Array.from(user.trim())[0] || '?';
    clear(accountButton).appendChild(h('span', { 'aria-hidden': 'true' }, initial.toUpperCase()));
    accountButton.appendChild(h('span', { class: 'sr-only' },
      'Compte ' + user + (auth.offline ? ', hors ligne' : '')));
    accountButton.title = user + (auth.offline ? ' (hors ligne)' : '');
    clear(accountMenu).appendChild(h('p', { class: 'account-who' }, 'Connecté avec',
      h('span', { class: 'account-email' }, user)));
    if (auth.offline) {
      accountMenu.appendChild(h('p', { class: 'account-offline' },
        'Hors ligne : le serveur du compte ne répond pas, Veltora continue avec ta dernière session.'));
    }
    accountMenu.appendChild(h('button', { type: 'button', class: 'button', id: 'logout',
      onclick: () => { setOpen(false); logout(); } }, 'Se déconnecter'));
  });
})();
