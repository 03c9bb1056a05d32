// The synced items page: what the media server's users have synced to their
// devices (a guest sees only his own), with delete for the administrator.
(function () {
  'use strict';
  const K = window.Kestrune;
  const text = (value) => K.unsanitize(value === null || value === undefined ? '' : value);

  function size(bytes) {
    const n = Number(bytes);
    if (!bytes || !Number.isFinite(n) || n <= 0) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    const i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
    return (n / Math.pow(1024, i)).toFixed(i ? 1 : 0) + ' ' + units[i];
  }

  function progress(item) {
    const count = Number(item.item_count) || 0;
    const done = Number(item.item_downloaded_count) || 0;
    const percent = item.item_downloaded_percent_complete;
    return done + ' of ' + count + (percent !== undefined && percent !== null && percent !== '' ? ' (' + text(percent) + '%)' : '');
  }

  async function load() {
    const body = document.querySelector('#sync-table tbody');
    const empty = document.getElementById('sync-empty');
    body.replaceChildren();
    let answer;
    try {
      answer = await K.json('get_sync');
    } catch (e) {
      K.toast(e.message, 'error');
      return;
    }
    const items = answer && Array.isArray(answer.data) ? answer.data : [];
    empty.hidden = items.length > 0;
    for (const item of items) {
      const tr = document.createElement('tr');
      tr.dataset.syncId = text(item.sync_id);
      for (const value of [item.device_name, item.user || item.username, item.sync_title || item.root_title, item.state, progress(item), size(item.total_size)])
        tr.appendChild(K.el('td', null, text(value)));
      if (K.isAdmin) {
        const cell = K.el('td');
        const button = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger', 'aria-label': 'Delete ' + text(item.sync_title) }, 'Delete');
        button.addEventListener('click', async () => {
          const confirmed = await K.confirm({ title: 'Delete the synced item?', message: text(item.sync_title) + ' on ' + text(item.device_name), confirmLabel: 'Delete' });
          if (!confirmed) return;
          try {
            const result = await K.json('delete_sync_rows', { method: 'POST', params: { client_id: item.client_id, sync_id: item.sync_id } });
            const ok = result && result.result === 'success';
            K.toast(result && result.message ? result.message : 'Done.', ok ? 'success' : 'error');
            if (ok) tr.remove();
          } catch (e) {
            K.toast(e.message, 'error');
          }
        });
        cell.appendChild(button);
        tr.appendChild(cell);
      }
      body.appendChild(tr);
    }
  }

  document.addEventListener('DOMContentLoaded', load);
})();
