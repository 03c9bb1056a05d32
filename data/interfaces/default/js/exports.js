// The export dialog and the exports tables of the library, user, item and
// settings pages (administrators only).
//
// A page marks its place with
//   <section class="exports" data-section-id=".." data-user-id=".."
//            data-rating-key=".." data-media-type=".." data-sub-media-type=".."
//            data-export-type="..">
//     <button class="export-open">Export</button>           (optional)
//     <button class="exports-delete-all">Delete all</button> (optional)
//     <table class="exports-table"></table>
//   </section>
// The table lists the exports of that source (every export without one) and
// draws itself again every few seconds while one of its rows runs.
(function () {
  'use strict';
  const K = window.Kestrune;
  const POLL_MS = 2000;

  function sizeText(bytes) {
    const n = Number(bytes);
    if (!(n > 0)) return '';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let v = n;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function stateCell(row) {
    const complete = Number(row.complete);
    if (complete === 0) {
      const wrap = K.el('span', { class: 'export-state export-running' });
      const done = Number(row.exported_items) || 0;
      const total = Number(row.total_items) || 0;
      wrap.appendChild(K.el('span', { class: 'spinner-border spinner-border-sm me-1', 'aria-hidden': 'true' }));
      wrap.appendChild(document.createTextNode(total > 0 ? 'Running ' + done + ' / ' + total : 'Running'));
      return wrap;
    }
    if (complete === -1) return K.el('span', { class: 'export-state export-failed text-danger' }, 'Failed');
    if (!row.exists) return K.el('span', { class: 'export-state export-missing text-warning' }, 'File missing');
    return K.el('span', { class: 'export-state export-done' }, 'Done');
  }

  function actionsCell(row, onDelete) {
    const wrap = K.el('div', { class: 'd-flex flex-wrap gap-1 export-actions' });
    const ready = Number(row.complete) === 1 && row.exists;
    const label = row.title || 'export';
    if (ready && !Number(row.individual_files)) {
      const view = K.el('a', { class: 'btn btn-sm btn-outline-secondary export-view', href: K.root + 'view_export?' + K.query({ export_id: row.export_id }).toString(), target: '_blank', rel: 'noopener', 'aria-label': 'View ' + label }, 'View');
      wrap.appendChild(view);
    }
    if (ready) {
      const down = K.el('a', { class: 'btn btn-sm btn-outline-secondary export-download', href: K.root + 'download_export?' + K.query({ export_id: row.export_id }).toString(), download: '', 'aria-label': 'Download ' + label }, 'Download');
      wrap.appendChild(down);
    }
    if (Number(row.complete) !== 0) {
      const del = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger export-delete', 'aria-label': 'Delete ' + label }, 'Delete');
      del.addEventListener('click', () => onDelete(row, del));
      wrap.appendChild(del);
    }
    return wrap;
  }

  function filters(holder) {
    const out = {};
    for (const [key, name] of [['sectionId', 'section_id'], ['userId', 'user_id'], ['ratingKey', 'rating_key']])
      if (holder.dataset[key]) out[name] = holder.dataset[key];
    return out;
  }

  // The exports table in `holder`; answers {reload}.
  function exportsTable(holder) {
    const element = holder.querySelector('table.exports-table');
    const params = filters(holder);
    let timer = null;
    let table = null;

    async function remove(row, button) {
      const yes = await K.confirm({ title: 'Delete export', message: 'Delete the export "' + (row.title || '') + '" and its files?', confirmLabel: 'Delete' });
      if (!yes) return;
      button.disabled = true;
      try {
        const answer = await K.json('delete_export', { method: 'POST', params: { export_id: row.export_id } });
        K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
      } catch (e) {
        K.toast(e.message, 'error');
      }
      table.reload(false);
    }

    let formats = null;
    const ready = K.dateFormats().then((f) => (formats = f));
    table = K.table(element, {
      ready: ready,
      route: 'get_export_list',
      columns: [
        { data: 'timestamp', title: 'Exported', orderable: true, render: (v) => (formats ? K.formatDateTime(v, formats) : '') },
        { data: 'media_type_title', title: 'Type', orderable: true, searchable: true, priority: 4 },
        { data: 'title', title: 'Title', orderable: true, searchable: true, keep: true, className: 'export-title' },
        { data: 'file_format', title: 'Format', orderable: true, searchable: true, className: 'export-format' },
        { data: 'metadata_level', title: 'Metadata', orderable: true, searchable: true, priority: 5 },
        { data: 'media_info_level', title: 'Media info', orderable: true, searchable: true, priority: 6 },
        { data: 'file_size', title: 'Size', orderable: true, priority: 3, render: (v) => sizeText(v) },
        { data: 'complete', title: 'State', orderable: true, keep: true, render: (v, row) => stateCell(row) },
        { data: null, title: 'Actions', orderable: false, keep: true, render: (v, row) => actionsCell(row, remove) },
      ],
      params: () => params,
      order: [[0, 'desc']],
      pageLength: 10,
      empty: 'no exports',
    });

    table.dt.on('draw', () => {
      const rows = table.dt.rows().data().toArray();
      const running = rows.some((row) => Number(row.complete) === 0);
      if (timer) clearTimeout(timer);
      timer = running ? setTimeout(() => table.reload(false), POLL_MS) : null;
    });

    const all = holder.querySelector('.exports-delete-all');
    if (all)
      all.addEventListener('click', async () => {
        if (!(await K.confirm({ title: 'Delete all exports', message: 'Delete every export and all of its files?', confirmLabel: 'Delete all' }))) return;
        if (!(await K.confirm({ title: 'Delete all exports', message: 'This cannot be undone. Delete all exports now?', confirmLabel: 'Yes, delete all' }))) return;
        try {
          const answer = await K.json('delete_export', { method: 'POST', params: { delete_all: 'true' } });
          K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
        } catch (e) {
          K.toast(e.message, 'error');
        }
        table.reload(false);
      });
    return table;
  }

  // Fills the dialog's field search from get_export_fields. The search
  // listens at once: what is typed before the fields arrive is shown when
  // they do.
  async function fieldSearch(form) {
    const search = form.querySelector('#export-field-search');
    const list = form.querySelector('.export-field-list');
    const chosen = form.querySelector('#export-custom-fields');
    let fields = [];
    function show() {
      list.replaceChildren();
      const text = search.value.trim().toLowerCase();
      if (!text) return;
      for (const name of fields.filter((f) => f.toLowerCase().includes(text)).slice(0, 20)) {
        const li = K.el('li');
        const pick = K.el('button', { type: 'button', class: 'btn btn-link btn-sm p-0 export-field' }, name);
        pick.addEventListener('click', () => {
          const have = chosen.value.split(',').map((v) => v.trim()).filter(Boolean);
          if (!have.includes(name)) have.push(name);
          chosen.value = have.join(',');
          search.value = '';
          list.replaceChildren();
          search.focus();
        });
        li.appendChild(pick);
        list.appendChild(li);
      }
    }
    search.addEventListener('input', show);
    try {
      const answer = await K.json('get_export_fields', { params: { media_type: form.dataset.mediaType, sub_media_type: form.dataset.subMediaType } });
      fields = [].concat(answer.metadata_fields || [], answer.media_info_fields || []).map((f) => f.field);
    } catch (e) {
      search.disabled = true;
      list.replaceChildren();
      return;
    }
    show();
  }

  // Opens the export dialog of `holder`'s source; `onStarted` on success.
  // The opener's data-media-type, data-sub-media-type and data-export-type
  // stand over the holder's.
  async function openDialog(holder, opener, onStarted) {
    const pick = (key) => opener.dataset[key] || holder.dataset[key] || '';
    const values = Object.assign(filters(holder), {
      media_type: pick('mediaType'),
      sub_media_type: pick('subMediaType'),
      export_type: pick('exportType'),
    });
    let fragment;
    try {
      fragment = await K.fragment('export_metadata_modal', values);
    } catch (e) {
      K.toast(e.message, 'error');
      return;
    }
    const modal = fragment.querySelector('.modal');
    const form = modal.querySelector('form.export-form');
    const docs = modal.querySelector('a[href="exporter_docs"]');
    if (docs) docs.href = K.root + 'exporter_docs';
    const answerLine = form.querySelector('.export-answer');
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const params = filters(holder);
      if (form.dataset.exportType) params.export_type = form.dataset.exportType;
      for (const field of form.elements) {
        if (!field.name) continue;
        if (field.type === 'checkbox') {
          if (field.checked) params[field.name] = field.value;
        } else if (field.value !== '') params[field.name] = field.value;
      }
      const start = form.querySelector('.export-start');
      start.disabled = true;
      try {
        const answer = await K.json('export_metadata', { method: 'POST', params: params });
        answerLine.textContent = answer.message;
        answerLine.className = 'mt-3 mb-0 export-answer ' + (answer.result === 'success' ? 'text-success' : 'text-danger');
        if (answer.result === 'success') onStarted(answer);
      } catch (e) {
        answerLine.textContent = e.message;
        answerLine.className = 'mt-3 mb-0 export-answer text-danger';
      }
      start.disabled = false;
    });
    fieldSearch(form);
    K.dialog(modal, opener);
  }

  function setUp() {
    if (!K.isAdmin) return;
    for (const holder of document.querySelectorAll('section.exports')) {
      // A table in a hidden part of the page is made once it shows, so that
      // its columns are measured at their width.
      let table = null;
      const build = () => {
        if (!table && holder.querySelector('table.exports-table')) table = exportsTable(holder);
      };
      if (holder.offsetParent !== null || !window.IntersectionObserver) build();
      else {
        const watch = new IntersectionObserver((entries) => {
          if (!entries.some((e) => e.isIntersecting)) return;
          watch.disconnect();
          build();
        });
        watch.observe(holder);
      }
      const openers = [...holder.querySelectorAll('.export-open')];
      if (holder.id) openers.push(...document.querySelectorAll('.export-open[data-for="' + holder.id + '"]'));
      for (const open of openers) open.addEventListener('click', () => openDialog(holder, open, () => table && table.reload(false)));
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setUp);
  else setUp();
})();
