//# allFunctionsCalledOnLoad
// Paged tables over the table routes (DataTables, server-side), and the
// history dialog that the history, user, library, item and graph pages open.
//
// Loaded after page_foot's scripts and js/vendor/dataTables(+bs5) files:
//
//   const table = Kestrune.table(element, {
//     route: 'get_history',           // JSON route answering a table page
//     columns: [{ data, title, orderable, searchable, render(value, row), className,
//                 priority, keep }],
//     params: () => ({ user_id: 5 }), // extra request values, read at every draw
//     order: [[0, 'desc']],
//     stateKey: 'history',            // page, length, order, search and params kept in the address
//     empty: 'nothing to show',
//     ready: promise,                 // optional: settled before the rows are drawn
//     first: K.tableFirst(options),   // optional: the first page, asked for earlier
//   });
//   table.reload();                   // draw again with the current params
//   table.dt                          // the DataTable instance
//
// The request goes as json_data in a POST with the CSRF header. Cells are
// text or nodes built by script, never HTML made from data.
//
// A table never scrolls sideways: the columns that do not fit its width fold
// into a details row under each row (the Responsive extension), opened by the
// button of the last column, which shows only while something is folded.
// Columns fold from the highest `priority` number down (without one, from
// the right); a column with `keep` never folds.
(function () {
  'use strict';
  const K = window.Kestrune;
  const DT = window.DataTable;

  // A failed request is shown in the table's card, not in an alert box.
  DT.ext.errMode = 'none';

  // Routes whose web answers carry < and > as entities (sanitize_out): their
  // text is turned back so that it shows as typed.
  const SANITIZED = new Set([
    'get_history',
    'get_library_list',
    'get_library_sections',
    'get_user_list',
    'get_user_ips',
    'get_user_logins',
    'get_user_names',
    'get_sync',
    'get_notification_log',
    'get_newsletter_log',
    'get_synced_items',
  ]);

  const LENGTHS = [10, 25, 50, 100];

  function unsanitizeValue(value) {
    if (typeof value === 'string') return K.unsanitize(value);
    if (Array.isArray(value)) return value.map(unsanitizeValue);
    return value;
  }

  function unsanitizeRow(row) {
    if (!row || typeof row !== 'object') return row;
    const out = {};
    for (const [key, value] of Object.entries(row)) out[key] = unsanitizeValue(value);
    return out;
  }

  function cellNode(value) {
    if (value instanceof Node) return value;
    return document.createTextNode(value === null || value === undefined ? '' : String(value));
  }

  // ---- state in the address: <key>.page, .length, .order, .search, .<param> ----

  // What the address holds for the table `key`: {page, length, order:
  // [[name, dir]], search, params}; missing parts are undefined.
  function readState(key) {
    const state = { params: {} };
    if (!key) return state;
    const prefix = key + '.';
    for (const [name, value] of new URLSearchParams(window.location.search)) {
      if (!name.startsWith(prefix)) continue;
      const part = name.slice(prefix.length);
      if (part === 'page') {
        const n = parseInt(value, 10);
        if (n >= 1) state.page = n;
      } else if (part === 'length') {
        const n = parseInt(value, 10);
        if (LENGTHS.includes(n)) state.length = n;
      } else if (part === 'order') {
        state.order = value
          .split(',')
          .map((entry) => {
            const at = entry.lastIndexOf('.');
            return at > 0 ? [entry.slice(0, at), entry.slice(at + 1) === 'asc' ? 'asc' : 'desc'] : null;
          })
          .filter(Boolean);
      } else if (part === 'search') {
        state.search = value;
      } else if (part.startsWith('p.')) {
        state.params[part.slice(2)] = value;
      }
    }
    return state;
  }
  K.tableState = readState;

  function writeState(key, state) {
    const query = new URLSearchParams(window.location.search);
    const prefix = key + '.';
    for (const name of Array.from(query.keys())) if (name.startsWith(prefix)) query.delete(name);
    if (state.page > 1) query.set(prefix + 'page', String(state.page));
    if (state.length) query.set(prefix + 'length', String(state.length));
    if (state.order && state.order.length) query.set(prefix + 'order', state.order.map((o) => o[0] + '.' + o[1]).join(','));
    if (state.search) query.set(prefix + 'search', state.search);
    for (const [name, value] of Object.entries(state.params || {})) {
      if (value === undefined || value === null || value === '') continue;
      query.set(prefix + 'p.' + name, Array.isArray(value) ? value.join(',') : String(value));
    }
    const text = query.toString();
    const address = window.location.pathname + (text ? '?' + text : '') + window.location.hash;
    if (address !== window.location.pathname + window.location.search + window.location.hash)
      window.history.replaceState(window.history.state, '', address);
  }

  // The table request as the table engine reads it.
  function tableRequest(data, columns) {
    return {
      draw: data.draw,
      columns: data.columns.map((c, i) => ({
        data: columns[i].data === null || columns[i].data === undefined ? '' : String(columns[i].data),
        name: c.name || '',
        searchable: !!c.searchable,
        orderable: !!c.orderable,
        search: { value: '', regex: false },
      })),
      order: data.order.map((o) => ({ column: o.column, dir: o.dir === 'asc' ? 'asc' : 'desc' })),
      start: data.start,
      length: data.length,
      search: { value: data.search ? String(data.search.value || '') : '', regex: false },
    };
  }

  function emptyPage(draw) {
    return { draw: draw, recordsTotal: 0, recordsFiltered: 0, data: [] };
  }

  // What a table of `options` starts from: its columns, the state the
  // address holds, and the order, page and search of its first draw.
  // The last column: the button that opens the row's folded columns.
  const DETAILS_COLUMN = {
    data: null,
    title: '',
    heading: 'Details',
    orderable: false,
    searchable: false,
    details: true,
    className: 'dtr-control row-details-cell',
    render: () => {
      const button = K.el('button', { type: 'button', class: 'btn btn-link btn-sm p-0 row-details', 'aria-expanded': 'false', 'aria-label': 'More of this row' });
      button.append(K.icon('chevron-down', 'row-details-icon'));
      return button;
    },
  };

  function plan(options) {
    const columns = options.columns.map((c) => Object.assign({ orderable: true, searchable: false }, c));
    columns.push(DETAILS_COLUMN);
    const restored = readState(options.stateKey || null);
    const pageLength = restored.length || options.pageLength || 25;
    let order = options.order || [[0, 'desc']];
    if (restored.order && restored.order.length) {
      const byName = restored.order
        .map(([name, dir]) => [columns.findIndex((c) => c.data === name && c.orderable), dir])
        .filter(([index]) => index >= 0);
      if (byName.length) order = byName;
    }
    const displayStart = restored.page ? (restored.page - 1) * pageLength : 0;
    return { columns, restored, pageLength, order, displayStart };
  }

  const hasData = (c) => c.data !== null && c.data !== undefined;

  // The first request of a table as DataTables will ask it (draw 1), sent
  // at once so that the answer is on its way while the table sets itself
  // up: K.table(element, Object.assign({ first }, options)) takes it.
  K.tableFirst = function (options) {
    const p = plan(options);
    const request = tableRequest(
      {
        draw: 1,
        columns: p.columns.map((c) => ({ name: '', searchable: !!c.searchable && hasData(c), orderable: !!c.orderable && hasData(c) })),
        order: p.order.map(([column, dir]) => ({ column, dir })),
        start: p.displayStart,
        length: p.pageLength,
        search: { value: p.restored.search || '' },
      },
      p.columns
    );
    const params = Object.assign({}, (options.params || (() => ({})))());
    const controller = new AbortController();
    const values = Object.assign({}, params, { json_data: JSON.stringify(request) });
    const answer = K.json(options.route, { method: 'POST', params: values, signal: controller.signal });
    // A first answer that nobody takes is no fault of the page.
    answer.catch(() => {});
    return { route: options.route, body: JSON.stringify(values), controller, answer };
  };

  K.table = function (element, options) {
    const { columns, restored, pageLength, order, displayStart } = plan(options);
    const params = options.params || (() => ({}));
    const key = options.stateKey || null;
    const sanitized = options.sanitized !== undefined ? !!options.sanitized : SANITIZED.has(options.route);
    const empty = options.empty || 'nothing to show';
    // Something the cells need (the date formats) that is asked for while
    // the first page is.
    const ready = options.ready || Promise.resolve();
    let first = options.first && options.first.route === options.route ? options.first : null;

    const failure = K.el('div', { class: 'alert alert-danger table-error', role: 'alert', hidden: true });
    element.before(failure);
    // What a table page says it could not show (a refused token).
    const notice = K.el('div', { class: 'alert alert-warning table-notice', role: 'status', hidden: true });
    element.before(notice);

    let inFlight = null;
    let lastParams = {};

    function ajax(data, callback) {
      if (inFlight) inFlight.abort();
      const controller = new AbortController();
      inFlight = controller;
      const request = tableRequest(data, columns);
      lastParams = Object.assign({}, params());
      if (key)
        writeState(key, {
          page: data.length > 0 ? Math.floor(data.start / data.length) + 1 : 1,
          length: data.length !== (options.pageLength || 25) ? data.length : undefined,
          order: request.order.map((o) => [columns[o.column].data, o.dir]),
          search: request.search.value,
          params: lastParams,
        });
      const values = Object.assign({}, lastParams, { json_data: JSON.stringify(request) });
      let answer;
      if (first && first.body === JSON.stringify(values)) {
        answer = first.answer;
        inFlight = first.controller;
      } else {
        if (first) first.controller.abort();
        answer = K.json(options.route, { method: 'POST', params: values, signal: controller.signal });
      }
      const signal = inFlight.signal;
      first = null;
      Promise.all([answer, ready])
        .then(([answer]) => {
          if (signal.aborted) return;
          failure.hidden = true;
          failure.textContent = '';
          const said = answer && typeof answer === 'object' && typeof answer.error === 'string' ? answer.error : '';
          notice.textContent = said;
          notice.hidden = !said;
          // A refused table answers draw 0, which DataTables would drop as
          // stale and leave the table loading for ever.
          if (!answer || typeof answer !== 'object' || !Array.isArray(answer.data) || Number(answer.draw) !== data.draw) {
            callback(Object.assign({}, answer && typeof answer === 'object' ? answer : {}, emptyPage(data.draw)));
            return;
          }
          if (sanitized) answer.data = answer.data.map(unsanitizeRow);
          callback(answer);
        })
        .catch((error) => {
          if (signal.aborted) return;
          failure.textContent = error && error.message ? error.message : 'The table could not be loaded.';
          failure.hidden = false;
          callback(emptyPage(data.draw));
        })
        .finally(() => {
          if (inFlight && inFlight.signal === signal) inFlight = null;
        });
    }

    const dt = new DT(element, {
      serverSide: true,
      processing: true,
      ajax: ajax,
      searchDelay: 300,
      autoWidth: false,
      orderMulti: false,
      pageLength: pageLength,
      lengthMenu: LENGTHS,
      displayStart: displayStart,
      order: order,
      search: { search: restored.search || '' },
      searching: options.searching !== false,
      language: {
        emptyTable: DT.util.escapeHtml(empty),
        zeroRecords: DT.util.escapeHtml(empty),
        infoFiltered: '',
        // A column never loses its order, it turns round (orderSequence).
        aria: { orderableRemove: ': Activate to invert sorting' },
      },
      // The count under the table: none beside the empty-table message, and
      // "filtered from" only while a search narrows the rows.
      infoCallback: (settings, start, end, max, total, text) => {
        if (!total) return '';
        text = String(text).trim();
        const searching = String(new DT.Api(settings).search() || '') !== '';
        if (!searching || max === total) return text;
        return text + ' (filtered from ' + settings.formatNumber(max, settings) + ' total entries)';
      },
      columns: columns.map((c) => ({
        data: c.data === undefined ? null : c.data,
        // The details column's heading is there for screen readers only.
        title: c.heading ? '<span class="visually-hidden">' + DT.util.escapeHtml(c.heading) + '</span>' : DT.util.escapeHtml(c.title || ''),
        responsivePriority: c.priority,
        orderable: !!c.orderable && c.data !== null && c.data !== undefined,
        searchable: !!c.searchable && c.data !== null && c.data !== undefined,
        // Always ordered one way or the other: an unordered page has no
        // stable rows to page through.
        orderSequence: ['asc', 'desc'],
        className: ((c.className || '') + (c.keep ? ' all' : '')).trim(),
        visible: c.visible !== false,
        defaultContent: '',
        render: (value, type, row) => {
          if (type !== 'display') return value;
          return cellNode(c.render ? c.render(value, row) : value);
        },
      })),
      createdRow: options.createdRow,
      responsive: {
        details: {
          type: 'column',
          target: 'button.row-details',
          // The cells' own nodes move into the details row, with their
          // links and buttons working, and back when it closes.
          renderer: DT.Responsive.renderer.listHiddenNodes(),
        },
      },
    });

    // The button says whether its row's details are open.
    dt.on('responsive-display', (event, api, row, shown) => {
      const node = row.node();
      const button = node && node.querySelector('button.row-details');
      if (button) button.setAttribute('aria-expanded', shown ? 'true' : 'false');
    });

    // Paging buttons that lead nowhere are disabled, not only marked so: the
    // keyboard passes over them as over any disabled control.
    // The paging of the first page is drawn only when the table is set up.
    const disablePaging = () => {
      const container = element.closest('.dt-container');
      if (container)
        for (const button of container.querySelectorAll('.dt-paging button')) button.disabled = button.getAttribute('aria-disabled') === 'true';
    };
    dt.on('draw', disablePaging);
    dt.on('init', disablePaging);

    return {
      dt: dt,
      element: element,
      // The last answer (a table page), or null before the first.
      answer: () => dt.ajax.json() || null,
      // The params of the last request.
      params: () => lastParams,
      reload: (resetPaging) => dt.ajax.reload(null, resetPaging !== false),
    };
  };
  // ---- dialogs ----

  // Shows a .modal element (added to the page), and removes it again once
  // it is closed; the focus goes back to where it was. Resolves on closing.
  K.dialog = function (modal, opener) {
    const back = opener || document.activeElement;
    if (!modal.isConnected) document.body.appendChild(modal);
    const instance = window.bootstrap.Modal.getOrCreateInstance(modal);
    const closed = new Promise((resolve) => {
      modal.addEventListener(
        'hidden.bs.modal',
        () => {
          modal.dispatchEvent(new CustomEvent('kestrune:closed'));
          instance.dispose();
          modal.remove();
          if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
          resolve();
        },
        { once: true }
      );
    });
    instance.show();
    return closed;
  };

  // ---- the history table's columns, shared by the history page and the dialog ----

  // The item page of a history row: items gone from the server still show
  // from the history (source=history); a live play goes by its guid.
  function itemLink(row) {
    const live = Number(row.live) === 1;
    if (live && row.guid) return K.root + 'info?' + K.query({ guid: row.guid, source: 'history' }).toString();
    if (row.rating_key === '' || row.rating_key === null || row.rating_key === undefined) return null;
    return K.root + 'info?' + K.query({ rating_key: row.rating_key, source: 'history' }).toString();
  }

  function watchedText(value) {
    const n = Number(value);
    if (n >= 1) return 'Watched';
    if (n > 0) return 'Partly watched';
    return '';
  }

  // options: formats (get_date_formats), dialog (no row actions), onStream,
  // onAddress, onDelete (row, button): the row controls of the history page.
  K.historyColumns = function (options) {
    const f = options.formats;
    const dates = window.KestruneDates;
    const title = (row) => row.full_title || row.title || '';
    const columns = [
      {
        data: 'date',
        title: 'Date',
        orderable: true,
        className: 'cell-date',
        priority: 1,
        render: (value, row) => {
          const holder = document.createDocumentFragment();
          holder.append(K.el('span', { class: 'history-date' }, K.formatDate(value, f)));
          if (row.state) holder.append(' ', K.el('span', { class: 'badge text-bg-info history-live' }, row.state));
          if (options.onStream && (row.row_id || row.session_key)) {
            const button = K.el('button', { type: 'button', class: 'btn btn-link btn-sm p-0 ms-1 stream-data', 'aria-label': 'Stream data of ' + title(row) });
            button.append(K.icon('info-circle'));
            button.addEventListener('click', () => options.onStream(row, button));
            holder.append(' ', button);
          }
          return holder;
        },
      },
      {
        data: 'friendly_name',
        title: 'User',
        orderable: true,
        searchable: true,
        keep: true,
        render: (value, row) => {
          if (row.user_id === null || row.user_id === undefined) return value;
          return K.el('a', { href: K.root + 'user?' + K.query({ user_id: row.user_id }).toString(), class: 'history-user' }, value);
        },
      },
      {
        data: 'ip_address',
        title: 'IP Address',
        orderable: true,
        searchable: true,
        className: 'text-nowrap',
        priority: 7,
        render: (value, row) => {
          if (!options.onAddress || !value || value === 'n/a') return K.addressText(value || '');
          const button = K.el('button', { type: 'button', class: 'btn btn-link btn-sm p-0 ip-address cell-address', 'aria-label': 'Details of the address ' + value, title: value }, value);
          button.addEventListener('click', () => options.onAddress(row, button));
          return button;
        },
      },
      { data: 'platform', title: 'Platform', orderable: true, searchable: true, priority: 6 },
      { data: 'product', title: 'Product', orderable: true, searchable: true, priority: 8 },
      { data: 'player', title: 'Player', orderable: true, searchable: true, priority: 9 },
      {
        data: 'full_title',
        title: 'Title',
        orderable: true,
        searchable: true,
        keep: true,
        render: (value, row) => {
          const holder = document.createDocumentFragment();
          const href = itemLink(row);
          holder.append(href ? K.el('a', { href: href, class: 'history-title' }, value) : K.el('span', { class: 'history-title' }, value));
          if (Number(row.group_count) > 1) holder.append(' ', K.el('span', { class: 'badge text-bg-secondary history-group' }, row.group_count + ' plays'));
          return holder;
        },
      },
      { data: 'started', title: 'Started', orderable: true, className: 'text-nowrap', priority: 4, render: (value) => (value ? dates.format(value, f.time_format) : '') },
      { data: 'paused_counter', title: 'Paused', orderable: true, className: 'text-nowrap', priority: 10, render: (value) => dates.duration(value) },
      { data: 'stopped', title: 'Stopped', orderable: true, className: 'text-nowrap', priority: 5, render: (value) => (value ? dates.format(value, f.time_format) : '') },
      { data: 'duration', title: 'Duration', orderable: true, className: 'text-nowrap', priority: 2, render: (value) => dates.duration(value) },
      { data: 'watched_status', title: 'Watched', orderable: false, priority: 3, render: (value) => watchedText(value) },
    ];
    if (options.onDelete)
      columns.push({
        data: null,
        title: 'Delete',
        orderable: false,
        priority: 3,
        render: (value, row) => {
          if (!row.row_id) return '';
          const button = K.el('button', { type: 'button', class: 'btn btn-outline-danger btn-sm delete-play', 'aria-label': 'Delete the play of ' + title(row) }, '×');
          button.addEventListener('click', () => options.onDelete(row, button));
          return button;
        },
      });
    return columns;
  };

  // An address cut to its cell's width, the whole of it in the tooltip.
  K.addressText = function (value) {
    const text = value === null || value === undefined ? '' : String(value);
    if (!text) return '';
    return K.el('span', { class: 'cell-address', title: text }, text);
  };

  // Marks a history table row with its history row id or live session key.
  K.markHistoryRow = function (tr, row) {
    tr.dataset.rowId = row.row_id === null || row.row_id === undefined ? '' : String(row.row_id);
    tr.dataset.sessionKey = row.session_key === null || row.session_key === undefined ? '' : String(row.session_key);
  };

  // The ids that make up the play of a history row: every row of its group.
  K.playIds = function (row) {
    const ids = String(row.group_ids === null || row.group_ids === undefined ? '' : row.group_ids)
      .split(',')
      .map((s) => s.trim())
      .filter((s) => /^\d+$/.test(s));
    if (!ids.length && row.row_id) ids.push(String(row.row_id));
    return ids;
  };

  function filterValues(filters) {
    const out = {};
    for (const [name, value] of Object.entries(filters || {})) {
      if (value === undefined || value === null || value === '') continue;
      out[name] = Array.isArray(value) ? value.join(',') : String(value);
    }
    return out;
  }

  // The history dialog over the filters of get_history (start_date,
  // media_type, user_id, rating_key, transcode_decision, after, before, ...).
  // Resolves when it is shown: {modal, table, closed}.
  K.historyDialog = async function (filters) {
    const opener = document.activeElement;
    const values = filterValues(filters);
    const [formats, fragment] = await Promise.all([K.dateFormats(), K.fragment('history_table_modal', values)]);
    const modal = fragment.querySelector('.modal');
    document.body.appendChild(modal);
    const element = modal.querySelector('table.history-dialog-table');
    let table = null;
    if (element)
      table = K.table(element, {
        route: 'get_history',
        columns: K.historyColumns({ formats: formats }),
        params: () => values,
        order: [[0, 'desc']],
        pageLength: 10,
        empty: 'nothing to show',
        createdRow: K.markHistoryRow,
      });
    const shown = new Promise((resolve) => modal.addEventListener('shown.bs.modal', resolve, { once: true }));
    const closed = K.dialog(modal, opener).then(() => {
      if (table) table.dt.destroy();
    });
    await shown;
    return { modal: modal, table: table, closed: closed };
  };

  // "1 play", "3 plays".
  K.playsText = function (n) {
    const count = Number(n) || 0;
    return count + (count === 1 ? ' play' : ' plays');
  };

  // Words the watch-time fragment (user_watch_time_stats.html), which the
  // user, library and item pages share: it carries raw numbers.
  K.wordWatchTime = function (holder) {
    const span = (days) => {
      const n = Number(days);
      if (n === 0) return 'All time';
      if (n === 1) return 'Last 24 hours';
      return 'Last ' + n + ' days';
    };
    for (const card of holder.querySelectorAll('.watch-time')) {
      const label = card.querySelector('.watch-time-label');
      const count = card.querySelector('.watch-time-plays');
      const time = card.querySelector('.watch-time-duration');
      if (label) label.textContent = span(card.dataset.days);
      if (count) count.textContent = K.playsText(card.dataset.plays);
      if (time) time.textContent = window.KestruneDates.duration(card.dataset.time);
    }
  };
})();
