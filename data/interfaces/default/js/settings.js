// The settings page: the form of every setting in tabs, saved through
// configUpdate. A check box that is not ticked is left out of the form and
// so switched off; the home lists go as comma-separated texts; the flags
// server_changed and auth_changed go along when fields of the media server
// or of the login changed. Also the API key, the maintenance buttons, the
// import dialogs with their server-side file picker, and the help tab's
// configuration, scheduler and queue fragments.
(function () {
  'use strict';

  const K = window.Kestrune;
  const form = document.getElementById('settings-form');
  if (!form) return;
  const message = document.getElementById('settings-message');
  const MASK = '    ';

  const SECTIONS = [
    ['current_activity', 'Activity'],
    ['watch_stats', 'Watch statistics'],
    ['library_stats', 'Library cards'],
    ['recently_added', 'Recently added'],
  ];
  const STATS_CARDS = [
    ['top_movies', 'Most watched films'],
    ['popular_movies', 'Most popular films'],
    ['top_tv', 'Most watched shows'],
    ['popular_tv', 'Most popular shows'],
    ['top_music', 'Most played artists'],
    ['popular_music', 'Most popular artists'],
    ['last_watched', 'Recently watched'],
    ['top_libraries', 'Most active libraries'],
    ['top_users', 'Most active users'],
    ['top_platforms', 'Most active platforms'],
    ['most_concurrent', 'Most concurrent streams'],
  ];

  function say(text, kind) {
    message.textContent = text;
    message.className = 'mb-0 small settings-message ' + (kind === 'error' ? 'text-danger-emphasis' : 'text-success-emphasis');
  }

  // Selects show their stored value.
  for (const select of form.querySelectorAll('select[data-value]')) {
    const value = select.dataset.value;
    if (Array.from(select.options).some((o) => o.value === value)) select.value = value;
  }

  const passwordHelp = document.getElementById('http_password-help');
  function passwordState() {
    const field = document.getElementById('http_password');
    passwordHelp.textContent =
      field.value === MASK
        ? 'A password is set. Type a new one to change it; clear the field to remove it.'
        : field.value
          ? 'This password is set when the settings are saved.'
          : 'No password is set: anyone who reaches this server can use Kestrune.';
  }
  document.getElementById('http_password').addEventListener('input', passwordState);
  passwordState();

  // ---- Home lists -------------------------------------------------------

  function storedList(input) {
    try {
      const value = JSON.parse(input.dataset.list || '[]');
      return Array.isArray(value) ? value.map(String) : [];
    } catch (e) {
      return [];
    }
  }

  // The hidden field of a list: the ticked items, in the order shown.
  function syncList(list) {
    const target = document.getElementById(list.dataset.target);
    const ticked = Array.from(list.querySelectorAll('input[type="checkbox"]:checked')).map((box) => box.dataset.item);
    target.value = ticked.join(',');
  }

  function moveButton(label, text, onClick) {
    const button = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', 'aria-label': label }, text);
    button.addEventListener('click', onClick);
    return button;
  }

  // One list of check boxes; `ordered` adds buttons that move an item.
  function fillList(list, items, stored, ordered) {
    const prefix = list.dataset.prefix;
    const chosen = Array.from(new Set(stored));
    const order = ordered ? chosen.concat(items.map((i) => i[0]).filter((id) => !chosen.includes(id))) : items.map((i) => i[0]);
    const labels = new Map(items);
    list.replaceChildren();
    for (const id of order) {
      if (!labels.has(id)) continue;
      const boxId = prefix + id;
      const row = K.el('li', { class: 'd-flex align-items-center gap-2 mb-1 home-list-item' });
      const check = K.el('div', { class: 'form-check mb-0 me-auto' });
      const box = K.el('input', { class: 'form-check-input', type: 'checkbox', id: boxId, name: boxId, value: '1' });
      box.dataset.item = id;
      box.checked = chosen.includes(id);
      box.addEventListener('change', () => syncList(list));
      check.append(box, K.el('label', { class: 'form-check-label', for: boxId }, labels.get(id)));
      row.appendChild(check);
      if (ordered) {
        row.appendChild(
          moveButton('Move ' + labels.get(id) + ' up', '↑', () => {
            if (row.previousElementSibling) list.insertBefore(row, row.previousElementSibling);
            syncList(list);
          })
        );
        row.appendChild(
          moveButton('Move ' + labels.get(id) + ' down', '↓', () => {
            if (row.nextElementSibling) list.insertBefore(row.nextElementSibling, row);
            syncList(list);
          })
        );
      }
      list.appendChild(row);
    }
    syncList(list);
  }

  const sectionsList = document.getElementById('home-sections-list');
  const statsList = document.getElementById('home-stats-list');
  const libraryList = document.getElementById('home-library-list');
  fillList(sectionsList, SECTIONS, storedList(document.getElementById('home_sections')), true);
  fillList(statsList, STATS_CARDS, storedList(document.getElementById('home_stats_cards')), false);

  // The library cards: the media server's sections as Kestrune knows them.
  // Until they are listed the stored choice stays as it is.
  const libraryInput = document.getElementById('home_library_cards');
  libraryInput.value = storedList(libraryInput).join(',');
  const librariesLoaded = K.json('get_library_sections')
    .then((sections) => {
      // A section the media server lists twice (another server's rows kept
      // in the history) is one card.
      const seen = new Map();
      for (const s of Array.isArray(sections) ? sections : [])
        if (!seen.has(String(s.section_id))) seen.set(String(s.section_id), K.unsanitize(s.section_name));
      const items = Array.from(seen);
      if (!items.length) {
        libraryList.replaceChildren(K.el('li', { class: 'text-body-secondary small' }, 'No libraries are known yet.'));
        return;
      }
      fillList(libraryList, items, storedList(libraryInput), false);
    })
    .catch((e) => libraryList.replaceChildren(K.el('li', { class: 'text-danger-emphasis small' }, e.message)));

  // ---- Changes and the save ---------------------------------------------

  function fieldValue(field) {
    return field.type === 'checkbox' ? (field.checked ? '1' : '') : field.value;
  }
  function snapshot() {
    const out = new Map();
    for (const field of form.querySelectorAll('[name]')) out.set(field.name, fieldValue(field));
    return out;
  }
  let saved;
  librariesLoaded.finally(() => {
    saved = snapshot();
    form.dataset.ready = '1';
  });

  function changed() {
    const now = snapshot();
    const names = [];
    for (const [name, value] of now) if (!saved || saved.get(name) !== value) names.push(name);
    return names;
  }

  function formParams() {
    const params = {};
    for (const [name, value] of new FormData(form)) {
      if (name in params) params[name] = [].concat(params[name], value);
      else params[name] = value;
    }
    return params;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    await librariesLoaded;
    const names = changed();
    const fields = names.map((n) => form.elements.namedItem(n)).filter((f) => f && f.dataset);
    const params = formParams();
    if (fields.some((f) => 'server' in f.dataset)) params.server_changed = '1';
    if (fields.some((f) => 'auth' in f.dataset)) params.auth_changed = '1';
    const needsRestart = fields.some((f) => 'restart' in f.dataset);
    const button = document.getElementById('settings-save');
    button.disabled = true;
    say('Saving…');
    try {
      const answer = await K.json('configUpdate', { method: 'POST', params: params });
      const ok = answer && answer.result === 'success';
      say(answer && answer.message ? answer.message : 'The save gave no answer.', ok ? 'success' : 'error');
      if (ok) {
        const password = document.getElementById('http_password');
        if (password.value && password.value !== MASK) password.value = MASK;
        passwordState();
        saved = snapshot();
        if (needsRestart) document.getElementById('restart-needed').hidden = false;
      }
    } catch (e) {
      say(e.message, 'error');
    } finally {
      button.disabled = false;
    }
  });

  // ---- API key ------------------------------------------------------------

  const apiKey = document.getElementById('api_key');
  document.getElementById('new-api-key').addEventListener('click', async () => {
    try {
      const key = await K.json('generate_api_key', { method: 'POST' });
      apiKey.value = String(key);
      say('A new API key is ready: save the settings to use it.');
    } catch (e) {
      say(e.message, 'error');
    }
  });
  document.getElementById('copy-api-key').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(apiKey.value);
      say('The API key is copied.');
    } catch (e) {
      apiKey.select();
      say('Press Ctrl+C to copy the selected key.');
    }
  });

  // ---- Media server -------------------------------------------------------

  document.getElementById('verify-server').addEventListener('click', async () => {
    const status = document.getElementById('server-status');
    status.textContent = 'Asking the server…';
    try {
      const answer = await K.json('get_server_id', {
        method: 'POST',
        params: {
          hostname: document.getElementById('pms_ip').value.trim(),
          port: document.getElementById('pms_port').value.trim(),
          ssl: document.getElementById('pms_ssl').value,
        },
      });
      if (answer && answer.identifier) {
        document.getElementById('pms_identifier').value = answer.identifier;
        status.textContent = 'The server answered. Save the settings to use it.';
      } else {
        status.textContent = 'No media server answered at this address.';
      }
    } catch (e) {
      status.textContent = e.message;
    }
  });

  // The branch switch takes the remote and branch typed here.
  const switchBranch = document.getElementById('switch-branch');
  switchBranch.dataset.stateAction = 'checkout_git_branch';
  switchBranch.stateParams = () => ({
    git_remote: document.getElementById('git_remote').value.trim(),
    git_branch: document.getElementById('git_branch').value.trim(),
  });

  // ---- Maintenance actions --------------------------------------------------

  for (const button of document.querySelectorAll('[data-action]')) {
    button.addEventListener('click', async () => {
      if (button.dataset.confirm) {
        const confirmed = await K.confirm({ message: button.dataset.confirm, confirmLabel: button.textContent });
        if (!confirmed) return;
      }
      try {
        const answer = await K.json(button.dataset.action, { method: 'POST' });
        K.toast(answer && answer.message ? answer.message : 'Done.', answer && answer.result === 'error' ? 'error' : 'success');
      } catch (e) {
        K.toast(e.message, 'error');
      }
    });
  }

  // ---- Dialogs: imports, queues -------------------------------------------

  const modal = document.getElementById('settings-modal');
  const modalBody = document.getElementById('settings-modal-body');
  const modalTitle = document.getElementById('settings-modal-title');

  function openModal(title, content) {
    modalTitle.textContent = title;
    modalBody.replaceChildren(content);
    window.bootstrap.Modal.getOrCreateInstance(modal).show();
  }

  // The server's folders and files under a path field.
  async function browse(button) {
    const field = document.getElementById(button.dataset.browse);
    const list = modalBody.querySelector('[data-browse-list="' + button.dataset.browse + '"]');
    async function show(params) {
      const answer = await K.json('browse_path', { params: Object.assign({ filter_ext: button.dataset.filter || '' }, params) });
      list.replaceChildren();
      if (!answer || answer.result !== 'success') {
        list.appendChild(K.el('p', { class: 'small text-danger-emphasis mb-0' }, (answer && answer.message) || 'Nothing to list.'));
        return;
      }
      for (const entry of answer.data) {
        const item = K.el('button', { type: 'button', class: 'list-group-item list-group-item-action small' }, (entry.type === 'folder' ? '📁 ' : '') + entry.title);
        item.addEventListener('click', () => {
          if (entry.type === 'folder') show({ key: entry.key }).catch((e) => K.toast(e.message, 'error'));
          else {
            field.value = entry.path;
            list.replaceChildren();
          }
        });
        list.appendChild(item);
      }
    }
    await show(field.value ? { path: field.value } : {});
  }

  // Uploads an import form as multipart data with the CSRF header.
  async function submitImport(importForm) {
    const status = importForm.querySelector('.import-message');
    const data = new FormData(importForm);
    for (const input of importForm.querySelectorAll('input[type="file"]')) if (!input.files.length) data.delete(input.name);
    for (const input of importForm.querySelectorAll('input[type="text"]')) if (!input.value.trim()) data.delete(input.name);
    status.textContent = 'Sending…';
    const route = importForm.dataset.route;
    let answer;
    try {
      const response = await fetch(K.root + route, {
        method: 'POST',
        body: data,
        credentials: 'same-origin',
        headers: { 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': K.csrf },
      });
      answer = await response.json();
    } catch (e) {
      status.textContent = 'Kestrune could not be reached.';
      return;
    }
    status.textContent = answer && answer.message ? answer.message : 'No answer.';
    if (route === 'import_config' && answer && answer.result === 'success') {
      window.bootstrap.Modal.getOrCreateInstance(modal).hide();
      await K.changeState('restart_import_config');
    }
  }

  for (const button of document.querySelectorAll('[data-import]')) {
    button.addEventListener('click', async () => {
      try {
        const fragment = await K.fragment(button.dataset.import, button.dataset.app ? { app: button.dataset.app } : undefined);
        const importForm = fragment.querySelector('form');
        if (!importForm) throw new Error('The import dialog could not be loaded.');
        const kestrune = (importForm.dataset.app || '').toLowerCase() === 'kestrune';
        for (const part of importForm.querySelectorAll('.kestrune-only')) part.hidden = importForm.dataset.route !== 'import_database' || !kestrune;
        for (const part of importForm.querySelectorAll('.other-only')) part.hidden = importForm.dataset.route !== 'import_database' || kestrune;
        for (const part of importForm.querySelectorAll('.kestrune-only [name], .other-only [name]'))
          part.disabled = part.closest('[hidden]') !== null;
        importForm.addEventListener('submit', (event) => {
          event.preventDefault();
          submitImport(importForm);
        });
        for (const b of importForm.querySelectorAll('[data-browse]')) b.addEventListener('click', () => browse(b).catch((e) => K.toast(e.message, 'error')));
        openModal(button.textContent, fragment);
      } catch (e) {
        K.toast(e.message, 'error');
      }
    });
  }

  for (const button of document.querySelectorAll('[data-queue]')) {
    button.addEventListener('click', async () => {
      try {
        openModal(button.textContent, await K.fragment('get_queue_modal', { queue: button.dataset.queue }));
      } catch (e) {
        K.toast(e.message, 'error');
      }
    });
  }

  // ---- Tabs: every tab is reached by Tab; arrows move between them -------

  const tabs = Array.from(document.querySelectorAll('.settings-tabs [role="tab"]'));
  let helpLoaded = false;

  // The help tab's fragments, once it is first shown.
  async function loadHelp() {
    helpLoaded = true;
    for (const [route, id] of [
      ['get_configuration_table', 'configuration-table'],
      ['get_scheduler_table', 'scheduler-table'],
    ]) {
      const place = document.getElementById(id);
      try {
        place.replaceChildren(await K.fragment(route));
      } catch (e) {
        place.replaceChildren(K.el('p', { class: 'small text-danger-emphasis' }, e.message));
      }
    }
  }

  function select(tab) {
    for (const other of tabs) {
      const on = other === tab;
      other.classList.toggle('active', on);
      other.setAttribute('aria-selected', on ? 'true' : 'false');
      document.getElementById(other.dataset.pane).hidden = !on;
    }
    if (tab.id === 'tab-help' && !helpLoaded) loadHelp();
    if (window.history.replaceState) window.history.replaceState(null, '', '#' + tab.dataset.pane);
  }

  for (const tab of tabs) {
    tab.addEventListener('click', () => select(tab));
    tab.addEventListener('keydown', (event) => {
      const at = tabs.indexOf(tab);
      let next = null;
      if (event.key === 'ArrowDown' || event.key === 'ArrowRight') next = tabs[(at + 1) % tabs.length];
      else if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') next = tabs[(at - 1 + tabs.length) % tabs.length];
      else if (event.key === 'Home') next = tabs[0];
      else if (event.key === 'End') next = tabs[tabs.length - 1];
      if (!next) return;
      event.preventDefault();
      next.focus();
      select(next);
    });
  }

  // A tab named in the address (#pane-web) opens first.
  const named = tabs.find((tab) => '#' + tab.dataset.pane === window.location.hash);
  if (named) select(named);
})();
