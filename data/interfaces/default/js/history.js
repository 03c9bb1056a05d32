//# allFunctionsCalledOnLoad
// The history page: one table of plays with its filters (user, media type,
// stream type, dates, grouping, live sessions), kept in the address; each
// row opens its stream data and its address, and for the administrator
// deletes its whole play after a confirmation.
(function () {
  'use strict';
  const K = window.Kestrune;
  const body = document.body;
  const STATE = 'history';

  const element = document.getElementById('history-table');
  const totals = document.getElementById('history-totals');
  const selects = {
    user_id: document.getElementById('filter-user'),
    media_type: document.getElementById('filter-media-type'),
    transcode_decision: document.getElementById('filter-transcode'),
    after: document.getElementById('filter-after'),
    before: document.getElementById('filter-before'),
  };
  const switches = {
    grouping: document.getElementById('filter-grouping'),
    include_activity: document.getElementById('filter-activity'),
  };
  const defaults = { grouping: body.dataset.grouping === '1', include_activity: body.dataset.activity === '1' };

  // The chosen filters; the user list may arrive after the first draw, so
  // the controls are not read directly.
  const chosen = { user_id: '', media_type: '', transcode_decision: '', after: '', before: '' };
  const on = Object.assign({}, defaults);

  const saved = K.tableState(STATE).params;
  for (const name of Object.keys(chosen)) if (saved[name] !== undefined) chosen[name] = saved[name];
  for (const name of Object.keys(on)) if (saved[name] !== undefined) on[name] = saved[name] === '1';

  function showChoices() {
    for (const [name, control] of Object.entries(selects)) {
      if (control.tagName === 'SELECT' && chosen[name] && !Array.from(control.options).some((o) => o.value === chosen[name]))
        control.appendChild(K.el('option', { value: chosen[name] }, chosen[name]));
      control.value = chosen[name];
    }
    for (const [name, control] of Object.entries(switches)) control.checked = on[name];
  }

  function params() {
    const out = {};
    for (const [name, value] of Object.entries(chosen)) if (value) out[name] = value;
    out.grouping = on.grouping ? 1 : 0;
    out.include_activity = on.include_activity ? 1 : 0;
    return out;
  }

  const formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };
  const formatsKnown = K.dateFormats().then((f) => Object.assign(formats, f));

  // ---- dialogs of a row ----

  function streamDialog(modal) {
    const holder = modal.querySelector('.stream-data');
    const none = modal.querySelector('.stream-data-none');
    if (!holder || !holder.dataset.mediaType) {
      if (holder) holder.hidden = true;
      none.hidden = false;
      return;
    }
    const grandparent = holder.querySelector('.stream-data-grandparent');
    holder.querySelector('.stream-data-dash').hidden = !grandparent.textContent;
    holder.querySelector('.stream-data-by').hidden = !holder.querySelector('.stream-data-user').textContent;
    holder.querySelector('.stream-data-old').hidden = !(Number(holder.dataset.preKestrune) > 0);
    holder.querySelector('.stream-data-live').hidden = !(Number(holder.dataset.currentSession) > 0);
    const video = holder.querySelector('.stream-data-video');
    if (video) video.hidden = holder.dataset.mediaType === 'track';
    K.wordCells(holder);
  }

  async function openStream(row, button) {
    const values = row.row_id ? { row_id: row.row_id } : { session_key: row.session_key };
    values.user = row.friendly_name;
    try {
      const fragment = await K.fragment('get_stream_data', values);
      const modal = fragment.querySelector('.modal');
      streamDialog(modal);
      K.dialog(modal, button);
    } catch (e) {
      K.toast(e.message, 'error');
    }
  }

  function entries(list, pairs) {
    list.replaceChildren();
    for (const [label, value] of pairs) {
      if (value === undefined || value === null || value === '') continue;
      list.append(K.el('dt', { class: 'col-5' }, label), K.el('dd', { class: 'col-7 mb-1' }, value));
    }
    list.hidden = !list.children.length;
    return list.children.length > 0;
  }

  async function lookUp(modal, address) {
    const locationState = modal.querySelector('.ip-location-state');
    const connectionState = modal.querySelector('.ip-connection-state');
    const geo = K.json('get_geoip_lookup', { params: { ip_address: address } })
      .then((answer) => {
        if (!answer || answer.result !== 'success') throw new Error(answer && answer.message ? answer.message : 'The location is not known.');
        const d = answer.data || {};
        const shown = entries(modal.querySelector('.ip-location-list'), [
          ['Country', d.country],
          ['Region', d.region],
          ['City', d.city],
          ['Postal code', d.postal_code],
          ['Time zone', d.timezone],
          ['Coordinates', d.latitude !== undefined && d.longitude !== undefined ? d.latitude + ', ' + d.longitude : ''],
        ]);
        locationState.textContent = shown ? '' : 'The location is not known.';
        locationState.hidden = shown;
      })
      .catch((e) => (locationState.textContent = e.message));
    const whois = K.json('get_whois_lookup', { params: { ip_address: address } })
      .then((answer) => {
        const d = answer || {};
        const pairs = [['Host', d.host]];
        for (const net of Array.isArray(d.nets) ? d.nets : [])
          pairs.push(['Network', [net.description, net.address, net.city, net.state, net.postal_code, net.country].filter(Boolean).join(', ')]);
        entries(modal.querySelector('.ip-connection-list'), pairs);
        connectionState.textContent = d.error ? String(d.error) : '';
        connectionState.hidden = !d.error;
      })
      .catch((e) => (connectionState.textContent = e.message));
    await Promise.all([geo, whois]);
  }

  async function openAddress(row, button) {
    try {
      const fragment = await K.fragment('get_ip_address_details', { ip_address: row.ip_address });
      const modal = fragment.querySelector('.modal');
      K.dialog(modal, button);
      if (modal.dataset.public === '1') lookUp(modal, modal.dataset.address);
    } catch (e) {
      K.toast(e.message, 'error');
    }
  }

  // Every history row of the play: filters (a day, say) may leave some of
  // its rows out of the shown group, so its reference id is asked for too.
  async function wholePlay(row) {
    const ids = new Set(K.playIds(row));
    if (row.reference_id) {
      const request = {
        draw: 1,
        columns: [{ data: 'date', orderable: true, searchable: false }],
        order: [{ column: 0, dir: 'desc' }],
        start: 0,
        length: -1,
        search: { value: '' },
      };
      const answer = await K.json('get_history', {
        method: 'POST',
        params: { reference_id: row.reference_id, grouping: 0, include_activity: 0, json_data: JSON.stringify(request) },
      });
      for (const r of answer && Array.isArray(answer.data) ? answer.data : []) if (r.row_id) ids.add(String(r.row_id));
    }
    return Array.from(ids);
  }

  async function deletePlay(row, button) {
    let ids;
    try {
      ids = await wholePlay(row);
    } catch (e) {
      K.toast(e.message, 'error');
      return;
    }
    if (!ids.length) return;
    const what = row.full_title || row.title || 'this item';
    const ok = await K.confirm({
      title: 'Delete play',
      message:
        'This deletes the play of "' + what + '" by ' + row.friendly_name +
        (ids.length > 1 ? ' with its ' + ids.length + ' history rows' : '') + ' from the history. It cannot be undone.',
      confirmLabel: 'Delete',
    });
    if (!ok) return;
    button.disabled = true;
    try {
      const answer = await K.json('delete_history_rows', { method: 'POST', params: { row_ids: ids.join(',') } });
      const success = answer && answer.result === 'success';
      K.toast(answer && answer.message ? answer.message : 'Done.', success ? 'success' : 'error');
      table.reload(false);
    } catch (e) {
      K.toast(e.message, 'error');
      button.disabled = false;
    }
  }

  // ---- the table ----

  showChoices();
  const tableOptions = {
    route: 'get_history',
    columns: K.historyColumns({
      formats: formats,
      onStream: openStream,
      onAddress: openAddress,
      onDelete: K.isAdmin ? deletePlay : null,
    }),
    params: params,
    order: [[0, 'desc']],
    stateKey: STATE,
    ready: formatsKnown,
    createdRow: K.markHistoryRow,
    empty: 'nothing to show',
  };
  // The first page and the user names are asked for before the table sets
  // itself up, in a task of their own: the requests leave as soon as it ends.
  tableOptions.first = K.tableFirst(tableOptions);
  const userNames = K.json('get_user_names');
  userNames.catch(() => {});
  let table = null;
  window.setTimeout(setUp, 0);

  function setUp() {
    table = K.table(element, tableOptions);

    table.dt.on('draw', () => {
      const answer = table.answer();
      if (!answer) return;
      const n = Number(answer.recordsFiltered) || 0;
      // The durations come as text: of all the plays chosen, and of this page's.
      const parts = [n + (n === 1 ? ' play' : ' plays')];
      if (answer.total_duration) parts.push(answer.total_duration + ' watched');
      if (answer.filter_duration) parts.push('this page ' + answer.filter_duration);
      totals.textContent = parts.join(' · ');
    });

    for (const [name, control] of Object.entries(selects))
      control.addEventListener('change', () => {
        chosen[name] = control.value;
        table.reload();
      });
    for (const [name, control] of Object.entries(switches))
      control.addEventListener('change', () => {
        on[name] = control.checked;
        table.reload();
      });
    document.getElementById('filter-reset').addEventListener('click', () => {
      for (const name of Object.keys(chosen)) chosen[name] = '';
      Object.assign(on, defaults);
      showChoices();
      table.dt.search('');
      table.reload();
    });
    document.getElementById('history-filters').addEventListener('submit', (event) => event.preventDefault());

    // The user names for the filter, as typed: asked for at once, put in the
    // list once the first page of rows is on the screen (sorting and adding a
    // few hundred names would hold up the frame that shows it).
    const firstDraw = new Promise((resolve) => table.dt.one('draw', resolve)).then(K.afterFrame);
    Promise.all([userNames, firstDraw])
      .then(([names]) => {
        // One collator for the whole sort: localeCompare sets one up per call,
        // which took tens of milliseconds for a few hundred names.
        const collator = new Intl.Collator();
        const list = (Array.isArray(names) ? names : [])
          .map((user) => ({ user_id: user.user_id, name: K.unsanitize(user.friendly_name) }))
          .sort((a, b) => collator.compare(a.name, b.name));
        const select = selects.user_id;
        for (const option of Array.from(select.options)) if (option.value) option.remove();
        // In one go: a select lays out its list again after each option added.
        const options = document.createDocumentFragment();
        for (const user of list) options.append(K.el('option', { value: user.user_id }, user.name));
        select.append(options);
        showChoices();
      })
      .catch((e) => K.toast(e.message, 'error'));
  }
})();
