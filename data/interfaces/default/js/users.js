// The users page, and what the user pages share: the edit dialog, the
// administrator's actions on a user and the cells of the user tables.
//
// Cells are text or nodes built here; the table script has already turned
// the sanitised answers back into the text as typed.
(function () {
  'use strict';
  const K = window.Kestrune;
  const D = window.KestruneDates;
  const U = (K.users = {});

  U.formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };

  U.text = (value) => (value === null || value === undefined ? '' : String(value));

  U.dateTime = (value) => (value ? K.formatDateTime(value, U.formats) : '');

  U.duration = (seconds) => (seconds === null || seconds === undefined || seconds === '' ? '' : D.duration(seconds));

  U.userLink = (userId, name) => K.el('a', { href: K.root + 'user?user_id=' + encodeURIComponent(userId) }, U.text(name));

  // The item a row names: a link to its page (from history, so items gone
  // from the server still show), or plain text when the row hides it.
  U.itemLink = (ratingKey, title) => {
    const text = U.text(title);
    if (ratingKey === null || ratingKey === undefined || ratingKey === '') return K.el('span', null, text);
    return K.el('a', { href: K.root + 'info?rating_key=' + encodeURIComponent(ratingKey) + '&source=history' }, text);
  };

  U.picture = (thumb, size) => {
    const img = K.el('img', { class: 'user-thumb-small rounded-circle', alt: '', width: size, height: size });
    K.image(img, { img: thumb || undefined, width: size, height: size, fallback: 'user' });
    return img;
  };

  // The answer of an action route as a toast: its message, green on success.
  U.report = function (answer) {
    const ok = !!answer && answer.result === 'success';
    K.toast(answer && answer.message ? String(answer.message) : ok ? 'Done.' : 'Something went wrong.', ok ? 'success' : 'error');
    return ok;
  };

  // POSTs `route` after a confirmation; answers the route's answer, or null
  // when cancelled (nothing is sent then).
  U.confirmed = async function (route, params, confirm) {
    if (!(await K.confirm(confirm))) return null;
    try {
      const answer = await K.json(route, { method: 'POST', params: params, anyStatus: true });
      U.report(answer);
      return answer || {};
    } catch (e) {
      K.toast(e.message, 'error');
      return {};
    }
  };

  // The edit dialog of one user. Resolves with the saved friendly name, or
  // null when it closed without a save; focus goes back to `opener`.
  U.edit = async function (userId, opener) {
    let fragment;
    try {
      fragment = await K.fragment('edit_user_dialog', { user_id: userId });
    } catch (e) {
      K.toast(e.message, 'error');
      return null;
    }
    const modal = fragment.querySelector('#edit-user-modal');
    const form = modal.querySelector('form');
    for (const box of form.querySelectorAll('input[type="checkbox"][data-value]')) box.checked = box.dataset.value === '1';
    const message = form.querySelector('.edit-user-message');
    const save = form.querySelector('.edit-user-save');
    let saved = null;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (!save) return;
      const params = {
        user_id: form.elements.user_id.value,
        friendly_name: form.elements.friendly_name.value,
        keep_history: form.elements.keep_history.checked ? 1 : 0,
        allow_guest: form.elements.allow_guest.checked ? 1 : 0,
      };
      // An empty address would drop a custom picture set before.
      const thumb = form.elements.custom_thumb.value.trim();
      if (thumb) params.custom_thumb = thumb;
      save.disabled = true;
      try {
        const response = await K.request('edit_user', { method: 'POST', params: params });
        const text = (await response.text()).trim();
        if (response.ok && text === 'Successfully updated user.') {
          saved = params.friendly_name;
          K.toast(text, 'success');
          window.bootstrap.Modal.getInstance(modal).hide();
        } else {
          message.textContent = text || 'Failed to update user.';
          message.classList.add('text-danger');
        }
      } catch (e) {
        message.textContent = e.message;
        message.classList.add('text-danger');
      } finally {
        save.disabled = false;
      }
    });
    modal.addEventListener('shown.bs.modal', () => (form.querySelector('#edit-friendly-name') || form.querySelector('.btn-close')).focus(), { once: true });
    await K.dialog(modal, opener);
    return saved;
  };

  // ---- the users page ----
  function usersTableOf(element) {
    const columns = [
      { data: 'user_thumb', title: 'Picture', orderable: false, searchable: false, priority: 8, render: (value) => U.picture(value, 32) },
      { data: 'friendly_name', title: 'Name', orderable: true, searchable: true, keep: true, render: (value, row) => K.goneMark(U.userLink(row.user_id, value), row.is_active) },
      { data: 'username', title: 'User name', orderable: true, searchable: true, priority: 9, render: (value) => U.text(value) },
      { data: 'title', title: 'Title', orderable: true, searchable: true, priority: 11, render: (value) => U.text(value) },
      { data: 'email', title: 'Email', orderable: true, searchable: true, priority: 10, render: (value) => U.text(value) },
      { data: 'last_seen', title: 'Last seen', orderable: true, searchable: false, priority: 1, className: 'cell-date', render: (value) => U.dateTime(value) },
      { data: 'ip_address', title: 'Last address', orderable: true, searchable: true, priority: 6, render: (value) => K.addressText(U.text(value)) },
      { data: 'platform', title: 'Platform', orderable: true, searchable: true, priority: 7, render: (value) => U.text(value) },
      { data: 'player', title: 'Player', orderable: true, searchable: true, priority: 12, render: (value) => U.text(value) },
      { data: 'last_played', title: 'Last played', orderable: true, searchable: false, priority: 2, render: (value, row) => U.itemLink(row.rating_key, value) },
      { data: 'plays', title: 'Plays', orderable: true, searchable: false, priority: 3, render: (value) => U.text(value) },
      { data: 'duration', title: 'Played for', orderable: true, searchable: false, priority: 4, render: (value) => U.duration(value) },
    ];
    if (K.isAdmin)
      columns.push({
        data: 'row_id',
        title: 'Actions',
        orderable: false,
        searchable: false,
        priority: 5,
        render: (value, row) =>
          K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary edit-user-row', 'data-user-id': row.user_id, 'aria-label': 'Edit ' + U.text(row.friendly_name) }, 'Edit'),
      });
    const table = Kestrune.table(element, {
      route: 'get_user_list',
      columns: columns,
      order: [[1, 'asc']],
      stateKey: 'users',
      empty: 'nothing to show',
    });
    U.table = table;
    return table;
  }

  function usersPage(element) {
    // The refresh button answers from the start: the table waits for the
    // date formats, a click made while they are on their way is not lost.
    const built = K.dateFormats().then((f) => {
      U.formats = f;
      return usersTableOf(element);
    });
    if (!K.isAdmin) return;
    element.addEventListener('click', async (event) => {
      const button = event.target.closest('.edit-user-row');
      if (!button) return;
      if ((await U.edit(button.dataset.userId, button)) !== null) (await built).reload();
    });
    const refresh = document.getElementById('refresh-users');
    refresh.addEventListener('click', async () => {
      refresh.disabled = true;
      try {
        U.report(await K.json('refresh_users_list', { method: 'POST', anyStatus: true }));
        (await built).reload();
      } catch (e) {
        K.toast(e.message, 'error');
      } finally {
        refresh.disabled = false;
      }
    });
  }

  const usersTable = document.getElementById('users-table');
  if (usersTable) usersPage(usersTable);
})();
