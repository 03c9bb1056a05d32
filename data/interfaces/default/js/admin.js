// The administrator's state actions (restart, shut down, update, branch
// switch, reset, the restart after a configuration import and the update
// check), wherever a button with data-state-action sits, and the change log
// shown once on the home page after an update.
//
// The state pages are POST-only (CSRF-checked): the page the POST answers
// replaces this one in place, and its own script counts down and follows
// the program back.
(function () {
  'use strict';

  const K = window.Kestrune;
  if (!K || !K.isAdmin) return;

  const QUESTIONS = {
    restart: { title: 'Restart Kestrune?', message: 'The web interface is away for a moment while Kestrune starts again.', label: 'Restart' },
    shutdown: { title: 'Shut Kestrune down?', message: 'Kestrune stops following the media server until it is started again by hand.', label: 'Shut down' },
    update: { title: 'Update Kestrune?', message: 'Kestrune installs the new version and restarts.', label: 'Update' },
    reset_git_install: { title: 'Reset the git install?', message: 'The program folder goes back to the running release; local changes are lost.', label: 'Reset' },
    checkout_git_branch: { title: 'Switch the git branch?', message: 'Kestrune switches to the branch and restarts.', label: 'Switch' },
  };

  // The state page's script, loaded here before the change is asked for: the
  // program may stop before the page it answers has fetched its own copy.
  function loadStatePage() {
    const own = document.querySelector('script[src*="js/admin.js"]');
    if (window.KestruneStatePage || !own) return Promise.resolve();
    return new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = own.src.replace('js/admin.js', 'js/shutdown.js');
      script.onload = script.onerror = () => resolve();
      document.head.appendChild(script);
    });
  }

  // POSTs a state route and puts the page it answers in place of this one.
  async function changeState(route, params) {
    await loadStatePage();
    const response = await K.request(route, { method: 'POST', params: params });
    const html = await response.text();
    if (!response.ok) {
      let message = 'Kestrune refused: ' + response.status + '.';
      try {
        const value = JSON.parse(html);
        if (value && value.message) message = String(value.message);
      } catch (e) {
        // The error page of a page route says why in its own words.
        const doc = new DOMParser().parseFromString(html, 'text/html');
        const said = doc.querySelector('#error-message') || doc.querySelector('main');
        const text = said ? said.textContent.trim() : '';
        if (text) message = text;
      }
      K.toast(message, 'error');
      return;
    }
    // A redirect (an update that does not apply here) lands elsewhere.
    if (response.redirected) {
      window.location.assign(response.url);
      return;
    }
    K.stopPolls();
    document.open();
    document.write(html);
    document.close();
    const start = () => window.KestruneStatePage && window.KestruneStatePage();
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }
  K.changeState = changeState;

  async function updateCheck() {
    try {
      const answer = await K.json('update_check');
      K.toast(answer && answer.message ? answer.message : 'The update check gave no answer.', answer && answer.result === 'error' ? 'error' : 'success');
      if (answer && answer.update && !answer.install_type) {
        const confirmed = await K.confirm({ title: 'Update Kestrune?', message: answer.message + ' Install it now?', confirmLabel: 'Update' });
        if (confirmed) await changeState('update');
      }
    } catch (e) {
      K.toast(e.message, 'error');
    }
  }

  document.addEventListener('click', async (event) => {
    const button = event.target.closest('[data-state-action]');
    if (!button) return;
    event.preventDefault();
    const route = button.dataset.stateAction;
    if (route === 'update_check') {
      await updateCheck();
      return;
    }
    const question = QUESTIONS[route] || { title: 'Are you sure?', message: '', label: 'Confirm' };
    const confirmed = await K.confirm({ title: question.title, message: button.dataset.confirm || question.message, confirmLabel: question.label });
    if (!confirmed) return;
    try {
      await changeState(route, button.stateParams ? button.stateParams() : undefined);
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  // The change log of the releases since the last start (on a fresh install
  // the newest release's), once, on the home page; closing it says it was seen.
  async function showChangelog() {
    let html;
    try {
      const response = await K.request('get_changelog', { params: { since_prev_release: 'true' } });
      if (!response.ok) return;
      html = await response.text();
    } catch (e) {
      return;
    }
    const modal = K.el('div', { class: 'modal fade', id: 'changelog-modal', tabindex: '-1', 'aria-labelledby': 'changelog-title', 'aria-hidden': 'true' });
    const dialog = K.el('div', { class: 'modal-dialog modal-dialog-centered modal-lg modal-dialog-scrollable' });
    const content = K.el('div', { class: 'modal-content' });
    const header = K.el('div', { class: 'modal-header' });
    header.appendChild(K.el('h2', { class: 'modal-title fs-5', id: 'changelog-title' }, "What's new in Kestrune"));
    header.appendChild(K.el('button', { type: 'button', class: 'btn-close', 'data-bs-dismiss': 'modal', 'aria-label': 'Close' }));
    const body = K.el('div', { class: 'modal-body changelog' });
    // The change log is our own file, rendered by Kestrune.
    body.innerHTML = html;
    content.append(header, body);
    dialog.appendChild(content);
    modal.appendChild(dialog);
    document.body.appendChild(modal);
    modal.addEventListener('hidden.bs.modal', () => {
      K.request('get_changelog', { method: 'POST', params: { update_shown: 'true' } }).catch(() => {});
      modal.remove();
    });
    window.bootstrap.Modal.getOrCreateInstance(modal).show();
  }

  const home = document.getElementById('home-sections');
  if (home && home.dataset.showChangelog === '1') showChangelog();
})();
