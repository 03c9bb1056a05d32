// The libraries page: the table of library sections (get_library_list) and,
// for the administrator, refreshing the list from the media server and
// restoring a deleted section by its name.
(function () {
  'use strict';
  const K = window.Kestrune;
  const D = window.KestruneDates;
  let formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };

  // The table script gives the texts of this sanitised route back as typed.
  const text = (value) => (value === null || value === undefined ? '' : String(value));
  const number = (value) => (value === null || value === undefined || value === '' ? '' : String(value));

  function thumbCell(value, row) {
    const img = K.el('img', { class: 'table-thumb rounded', alt: '', width: 40, height: 40 });
    K.image(img, { img: text(value) || undefined, width: 40, height: 40, fallback: 'cover' });
    return img;
  }

  function nameCell(value, row) {
    return K.el('a', { href: K.root + 'library?section_id=' + encodeURIComponent(row.section_id) }, text(value));
  }

  function lastPlayedCell(value, row) {
    const title = text(value);
    if (!title) return '';
    if (!row.rating_key) return title;
    return K.el('a', { href: K.root + 'info?rating_key=' + encodeURIComponent(row.rating_key) }, title);
  }

  let table = null;
  const columns = () => [
    { data: 'library_thumb', title: 'Picture', orderable: false, searchable: false, render: thumbCell },
    { data: 'section_name', title: 'Library', orderable: true, searchable: true, className: 'library-name', render: nameCell },
    { data: 'section_type', title: 'Type', orderable: true, searchable: true, render: text },
    { data: 'count', title: 'Items', orderable: true, searchable: true, render: number },
    { data: 'parent_count', title: 'Seasons or albums', orderable: true, searchable: true, render: number },
    { data: 'child_count', title: 'Episodes or tracks', orderable: true, searchable: true, render: number },
    { data: 'last_accessed', title: 'Last played', orderable: true, searchable: false, render: (v) => (v ? K.formatDateTime(v, formats) : '') },
    { data: 'last_played', title: 'Last item', orderable: true, searchable: true, render: lastPlayedCell },
    { data: 'plays', title: 'Plays', orderable: true, searchable: false, render: number },
    { data: 'duration', title: 'Played for', orderable: true, searchable: false, render: (v) => (v ? D.duration(v) : '') },
  ];

  // The dates need the formats first.
  K.dateFormats().then((f) => {
    formats = f;
    table = K.table(document.getElementById('libraries-table'), {
      route: 'get_library_list',
      columns: columns(),
      order: [[1, 'asc']],
      stateKey: 'libraries',
      empty: 'nothing to show',
    });
  });

  async function act(route, params) {
    try {
      const answer = await K.json(route, { method: 'POST', params: params, anyStatus: true });
      const ok = !!answer && answer.result === 'success';
      K.toast(answer && answer.message ? answer.message : ok ? 'Done.' : 'Failed.', ok ? 'success' : 'error');
      if (ok && table) table.reload();
    } catch (e) {
      K.toast(e.message, 'error');
    }
  }

  const refresh = document.getElementById('refresh-libraries');
  if (refresh)
    refresh.addEventListener('click', async () => {
      const ok = await K.confirm({
        title: 'Refresh the libraries list',
        message: 'Kestrune reads the library sections of the media server again.',
        confirmLabel: 'Refresh',
      });
      if (!ok) return;
      refresh.disabled = true;
      await act('refresh_libraries_list', {});
      refresh.disabled = false;
    });

  const restore = document.getElementById('restore-library');
  if (restore)
    restore.addEventListener('click', async () => {
      const extra = document.createDocumentFragment();
      const input = K.el('input', { class: 'form-control', id: 'restore-name', type: 'text', maxlength: '200', autocomplete: 'off' });
      extra.append(K.el('label', { class: 'form-label', for: 'restore-name' }, 'Name of the deleted library'), input);
      const ok = await K.confirm({
        title: 'Restore a library',
        message: 'A deleted library section comes back and its plays are recorded again.',
        confirmLabel: 'Restore',
        content: extra,
      });
      if (!ok) return;
      await act('undelete_library', { section_name: input.value });
    });
})();
