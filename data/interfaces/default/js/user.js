// The page of one user: watch time, players and recently watched, and tabs
// for the history, addresses, logins and playlists tables, each drawn when
// its tab is first opened. The administrator edits the user, deletes the
// history or the user, restores a deleted user and signs out chosen logins.
(function () {
  'use strict';
  const K = window.Kestrune;
  const U = K.users;
  const D = window.KestruneDates;
  const header = document.getElementById('user-header');
  if (!header) return;
  const userId = header.dataset.userId;
  const tables = {};

  const plays = K.playsText;
  // The controls answer from the start: what needs the date formats waits
  // for them, so a click made while they are on their way is not lost.
  const formatsKnown = K.dateFormats().then((f) => (U.formats = f));

  async function fragment(holder, route, params, wire) {
    try {
      const content = await K.fragment(route, params);
      await formatsKnown;
      holder.replaceChildren(content);
      if (wire) wire(holder);
    } catch (e) {
      holder.replaceChildren(K.el('p', { class: 'alert alert-warning', role: 'status' }, e.message));
    }
  }

  function wirePlayers(holder) {
    for (const row of holder.querySelectorAll('.player-row')) {
      row.querySelector('.player-plays').textContent = plays(row.dataset.plays);
      row.querySelector('.player-time').textContent = D.duration(row.dataset.time);
    }
  }

  function wireRecent(holder) {
    for (const item of holder.querySelectorAll('.recent-watched')) {
      const img = item.querySelector('.recent-poster');
      const type = img.dataset.mediaType;
      K.image(img, {
        img: img.dataset.thumb || undefined,
        rating_key: img.dataset.thumb ? undefined : img.dataset.ratingKey,
        width: 100,
        height: 150,
        fallback: type === 'track' || type === 'album' ? 'cover' : 'poster',
      });
      const time = item.querySelector('.recent-time');
      time.textContent = U.dateTime(time.dataset.time);
    }
  }

  function loadProfile() {
    const params = { user_id: userId };
    fragment(document.getElementById('watch-time'), 'user_watch_time_stats', params, K.wordWatchTime);
    fragment(document.getElementById('player-stats'), 'user_player_stats', params, wirePlayers);
    fragment(document.getElementById('recently-watched'), 'get_user_recently_watched', Object.assign({ limit: 10 }, params), wireRecent);
  }

  // ---- the tables ----
  const text = (value) => U.text(value);
  const when = (value) => U.dateTime(value);

  function historyTable() {
    return Kestrune.table(document.getElementById('user-history-table'), {
      route: 'get_history',
      params: () => ({ user_id: userId }),
      columns: K.historyColumns({ formats: U.formats }),
      order: [[0, 'desc']],
      stateKey: 'user-history',
      empty: 'nothing to show',
    });
  }

  function ipsTable() {
    return Kestrune.table(document.getElementById('user-ips-table'), {
      route: 'get_user_ips',
      params: () => ({ user_id: userId }),
      columns: [
        { data: 'last_seen', title: 'Last seen', orderable: true, searchable: false, render: when },
        { data: 'first_seen', title: 'First seen', orderable: true, searchable: false, render: when },
        { data: 'ip_address', title: 'Address', orderable: true, searchable: true, render: (value) => K.addressText(text(value)) },
        { data: 'platform', title: 'Last platform', orderable: true, searchable: true, render: text },
        { data: 'player', title: 'Last player', orderable: true, searchable: true, render: text },
        { data: 'last_played', title: 'Last played', orderable: true, searchable: true, render: (value, row) => U.itemLink(row.rating_key, value) },
        { data: 'play_count', title: 'Plays', orderable: true, searchable: true, render: text },
      ],
      order: [[0, 'desc']],
      stateKey: 'user-ips',
      empty: 'nothing to show',
    });
  }

  const signOut = document.getElementById('logout-logins');

  function chosenLogins() {
    return Array.from(document.querySelectorAll('#user-logins-table .login-choice:checked')).map((box) => box.value);
  }

  function loginsTable() {
    const columns = [];
    if (K.isAdmin)
      columns.push({
        data: 'row_id',
        title: 'Choose',
        orderable: false,
        searchable: false,
        // Only a login that is still valid can be signed out.
        render: (value, row) =>
          K.el('input', {
            type: 'checkbox',
            class: 'form-check-input login-choice',
            value: row.row_id,
            disabled: !row.expiry,
            'aria-label': 'Choose the login of ' + U.dateTime(row.timestamp) + ' from ' + U.text(row.ip_address),
          }),
      });
    columns.push(
      {
        data: 'timestamp',
        title: 'Logged in',
        orderable: true,
        searchable: false,
        render: (value, row) => {
          const cell = K.el('span', null, U.dateTime(value));
          if (row.current) {
            cell.append(' ');
            cell.appendChild(K.el('span', { class: 'badge text-bg-secondary login-current' }, 'this browser'));
          }
          return cell;
        },
      },
      { data: 'ip_address', title: 'Address', orderable: true, searchable: true, render: (value) => K.addressText(text(value)) },
      { data: 'host', title: 'Host', orderable: true, searchable: true, render: text },
      { data: 'os', title: 'System', orderable: true, searchable: true, render: text },
      { data: 'browser', title: 'Browser', orderable: true, searchable: true, render: text },
      { data: 'expiry', title: 'Valid until', orderable: false, searchable: false, render: (value) => (value ? text(value) : 'signed out or expired') }
    );
    const table = Kestrune.table(document.getElementById('user-logins-table'), {
      route: 'get_user_logins',
      params: () => ({ user_id: userId }),
      columns: columns,
      order: [[K.isAdmin ? 1 : 0, 'desc']],
      stateKey: 'user-logins',
      empty: 'nothing to show',
    });
    if (signOut) {
      const update = () => (signOut.disabled = chosenLogins().length === 0);
      document.getElementById('user-logins-table').addEventListener('change', update);
      table.dt.on('draw', update);
    }
    return table;
  }

  function playlistsTable() {
    return Kestrune.table(document.getElementById('user-playlists-table'), {
      route: 'get_playlists_list',
      params: () => ({ user_id: userId }),
      columns: [
        { data: 'title', title: 'Playlist', orderable: true, searchable: true, render: (value, row) => U.itemLink(row.ratingKey, value) },
        { data: 'leafCount', title: 'Items', orderable: true, searchable: true, render: text },
        // The media server counts milliseconds.
        { data: 'duration', title: 'Length', orderable: true, searchable: true, render: (value) => (value ? D.duration(Number(value) / 1000) : '') },
      ],
      order: [[0, 'asc']],
      stateKey: 'user-playlists',
      empty: 'nothing to show',
    });
  }

  const builders = { history: historyTable, ips: ipsTable, logins: loginsTable, playlists: playlistsTable };

  // ---- tabs: every tab is reached by Tab; arrows move between them ----
  const tabs = Array.from(document.querySelectorAll('.user-tabs [role="tab"]'));

  function select(tab) {
    for (const other of tabs) {
      const on = other === tab;
      other.classList.toggle('active', on);
      other.setAttribute('aria-selected', on ? 'true' : 'false');
      document.getElementById(other.getAttribute('aria-controls')).hidden = !on;
    }
    const name = tab.id.replace(/^tab-/, '');
    if (builders[name] && !tables[name]) tables[name] = builders[name]();
    else if (tables[name]) tables[name].dt.columns.adjust();
  }

  for (const tab of tabs) {
    tab.addEventListener('click', () => formatsKnown.then(() => select(tab)));
    tab.addEventListener('keydown', (event) => {
      const at = tabs.indexOf(tab);
      let next = null;
      if (event.key === 'ArrowRight') next = tabs[(at + 1) % tabs.length];
      else if (event.key === 'ArrowLeft') next = tabs[(at - 1 + tabs.length) % tabs.length];
      else if (event.key === 'Home') next = tabs[0];
      else if (event.key === 'End') next = tabs[tabs.length - 1];
      if (!next) return;
      event.preventDefault();
      next.focus();
      formatsKnown.then(() => select(next));
    });
  }

  function reloadAll() {
    loadProfile();
    for (const table of Object.values(tables)) table.reload();
  }

  // ---- the administrator's actions ----
  function setDeleted(deleted) {
    header.dataset.deleted = deleted ? '1' : '0';
    header.querySelector('.user-deleted-note').hidden = !deleted;
    const restore = document.getElementById('restore-user');
    if (restore) restore.hidden = !deleted;
    const remove = document.getElementById('delete-user');
    if (remove) remove.hidden = deleted;
  }

  function wireActions() {
    const name = () => header.querySelector('.user-name').textContent;
    const edit = document.getElementById('edit-user');
    edit.addEventListener('click', async () => {
      const saved = await U.edit(userId, edit);
      if (saved === null) return;
      // The record decides the name shown (an empty one falls back to the user name).
      const record = await K.json('get_user', { params: { user_id: userId } }).catch(() => null);
      const shown = record && record.friendly_name ? record.friendly_name : saved;
      header.querySelector('.user-name').textContent = shown;
      document.title = 'User: ' + shown + ' - Kestrune';
      reloadAll();
    });
    document.getElementById('delete-user-history').addEventListener('click', async () => {
      const answer = await U.confirmed('delete_all_user_history', { user_id: userId }, {
        title: 'Delete history',
        message: 'This deletes every play of ' + name() + ' from the history. It cannot be undone.',
        confirmLabel: 'Delete history',
      });
      if (answer) reloadAll();
    });
    document.getElementById('delete-user').addEventListener('click', async () => {
      const answer = await U.confirmed('delete_user', { user_id: userId }, {
        title: 'Delete user',
        message: 'This deletes ' + name() + ' and every play of this user from the history. The plays cannot be restored.',
        confirmLabel: 'Delete user',
      });
      if (!answer) return;
      if (answer.result === 'success') setDeleted(true);
      reloadAll();
    });
    document.getElementById('restore-user').addEventListener('click', async () => {
      const answer = await U.confirmed('undelete_user', { user_id: userId }, {
        title: 'Restore user',
        message: 'This restores ' + name() + ' to the users list. The deleted history stays deleted.',
        confirmLabel: 'Restore',
      });
      if (answer && answer.result === 'success') setDeleted(false);
    });
    if (signOut)
      signOut.addEventListener('click', async () => {
        const ids = chosenLogins();
        if (!ids.length) return;
        const answer = await U.confirmed('logout_user_session', { row_ids: ids.join(',') }, {
          title: 'Sign out logins',
          message: ids.length === 1 ? 'The chosen login ends at its next request.' : 'The ' + ids.length + ' chosen logins end at their next request.',
          confirmLabel: 'Sign out',
        });
        if (answer && tables.logins) tables.logins.reload();
      });
  }

  function start() {
    const thumb = header.querySelector('.user-thumb');
    K.image(thumb, { img: header.dataset.thumb || undefined, width: 64, height: 64, fallback: 'user' });
    setDeleted(header.dataset.deleted === '1');
    if (K.isAdmin) wireActions();
    loadProfile();
  }

  start();
})();
