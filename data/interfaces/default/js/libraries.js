// The libraries page and the page of one library section.
//
// Libraries: the table of library sections (get_library_list) and, for the
// administrator, refreshing the list from the media server and restoring a
// deleted section by its name.
//
// One section: watch time, user statistics, recently watched and recently
// added; the media info table with its file-size totals, its refresh from
// the media server and the file-size job (shown while it runs, here or in
// another window); the collections and playlists tables, each drawn when its
// part is first opened. The administrator edits the section, deletes its
// history or the section, and restores a deleted one, each after a
// confirmation.
(function () {
  'use strict';
  const K = window.Kestrune;
  const D = window.KestruneDates;
  const text = (value) => (value === null || value === undefined ? '' : String(value));

  // The table script gives the texts of get_library_list, a sanitised route,
  // back as typed.
  function librariesPage() {
    let formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };

    function thumbCell(value, row) {
      const img = K.el('img', { class: 'table-thumb rounded', alt: '', width: 40, height: 40 });
      K.image(img, { img: text(value) || undefined, width: 40, height: 40, fallback: 'cover' });
      return img;
    }

    function nameCell(value, row) {
      const link = K.el('a', { href: K.root + 'library?section_id=' + encodeURIComponent(row.section_id) }, text(value));
      return K.goneMark(link, row.is_active);
    }

    function lastPlayedCell(value, row) {
      const title = text(value);
      if (!title) return '';
      if (!row.rating_key) return title;
      return K.el('a', { href: K.root + 'info?rating_key=' + encodeURIComponent(row.rating_key) }, title);
    }

    let table = null;
    const columns = () => [
      { data: 'library_thumb', title: 'Picture', orderable: false, searchable: false, priority: 8, render: thumbCell },
      { data: 'section_name', title: 'Library', orderable: true, searchable: true, className: 'library-name', keep: true, render: nameCell },
      { data: 'section_type', title: 'Type', orderable: true, searchable: true, priority: 3, render: (v) => K.typeName(v) },
      { data: 'count', title: 'Items', orderable: true, searchable: true, priority: 2, render: text },
      { data: 'parent_count', title: 'Seasons or albums', orderable: true, searchable: true, priority: 9, render: text },
      { data: 'child_count', title: 'Episodes or tracks', orderable: true, searchable: true, priority: 10, render: text },
      { data: 'last_accessed', title: 'Last played', orderable: true, searchable: false, className: 'cell-date', priority: 4, render: (v) => (v ? K.formatDateTime(v, formats) : '') },
      { data: 'last_played', title: 'Last item', orderable: true, searchable: true, priority: 7, render: lastPlayedCell },
      { data: 'plays', title: 'Plays', orderable: true, searchable: false, priority: 1, render: text },
      { data: 'duration', title: 'Played for', orderable: true, searchable: false, priority: 5, render: (v) => (v ? D.duration(v) : '') },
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
  }

  function libraryPage(header) {
    const sectionId = header.dataset.sectionId;
    const sectionType = header.dataset.sectionType;
    const sectionName = header.querySelector('.library-name').textContent;
    let formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };

    const plays = K.playsText;
    const date = (seconds) => (Number(seconds) > 0 ? K.formatDate(seconds, formats) : '');
    const dateTime = (seconds) => (Number(seconds) > 0 ? K.formatDateTime(seconds, formats) : '');

    // Bytes in binary units, as file managers show sizes.
    const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
    function fileSize(value) {
      if (value === null || value === undefined || value === '') return '';
      let n = Number(value);
      if (!Number.isFinite(n) || n < 0) return '';
      let unit = 0;
      while (n >= 1024 && unit < UNITS.length - 1) {
        n /= 1024;
        unit += 1;
      }
      return (unit === 0 ? String(n) : n.toFixed(n < 10 ? 2 : 1)) + ' ' + UNITS[unit];
    }

    // ---- the header ----
    const COUNT_WORDS = {
      movie: [['movie', 'movies']],
      show: [['show', 'shows'], ['season', 'seasons'], ['episode', 'episodes']],
      artist: [['artist', 'artists'], ['album', 'albums'], ['track', 'tracks']],
      photo: [['album', 'albums'], ['photo', 'photos'], ['video', 'videos']],
    };

    function showHeader() {
      K.image(header.querySelector('.library-thumb'), { img: header.dataset.thumb || undefined, width: 80, height: 80, fallback: 'cover' });
      const counts = header.querySelector('.library-counts');
      const values = [counts.dataset.count, counts.dataset.parentCount, counts.dataset.childCount];
      const words = COUNT_WORDS[sectionType] || [['item', 'items']];
      const parts = [sectionType];
      words.forEach((w, i) => {
        if (values[i] === '' || values[i] === undefined) return;
        parts.push(values[i] + ' ' + (Number(values[i]) === 1 ? w[0] : w[1]));
      });
      counts.textContent = parts.filter(Boolean).join(' · ');
    }

    // ---- the overview's fragments ----

    function poster(img, fallbackType) {
      const type = img.dataset.mediaType;
      let thumb = img.dataset.thumb;
      if (type === 'season' || type === 'episode') thumb = img.dataset.grandparentThumb || img.dataset.parentThumb || thumb;
      K.image(img, {
        img: thumb || undefined,
        rating_key: thumb ? undefined : img.dataset.ratingKey,
        width: 100,
        height: 150,
        fallback: type === 'track' || type === 'album' || fallbackType === 'cover' ? 'cover' : 'poster',
      });
    }

    const WIRE = {
      library_watch_time_stats: K.wordWatchTime,
      library_user_stats(holder) {
        for (const row of holder.querySelectorAll('.user-stat')) {
          const img = row.querySelector('.user-stat-thumb');
          K.image(img, { img: img.dataset.thumb || undefined, width: 32, height: 32, fallback: 'user' });
          const count = row.querySelector('.user-stat-plays');
          count.textContent = plays(count.dataset.plays);
          const time = row.querySelector('.user-stat-time');
          time.textContent = D.duration(time.dataset.seconds);
        }
      },
      library_recently_watched(holder) {
        for (const item of holder.querySelectorAll('.recent-watched')) {
          const img = item.querySelector('.recent-poster');
          if (img) poster(img);
          const time = item.querySelector('.recent-time');
          if (time) time.textContent = dateTime(time.dataset.time);
        }
      },
      library_recently_added(holder) {
        for (const item of holder.querySelectorAll('.recent-item')) {
          poster(item.querySelector('.recent-poster'));
          // A season or an episode is named by its show first, an album or a
          // track by its artist.
          const heading = item.querySelector('.recent-heading');
          const above = heading.dataset.grandparentTitle || heading.dataset.parentTitle;
          if (above) {
            heading.textContent = above;
            item.querySelector('.recent-sub').textContent = heading.dataset.title;
          }
          const added = item.querySelector('.recent-added');
          added.textContent = date(added.dataset.added);
        }
      },
    };

    async function loadFragment(holder) {
      const route = holder.dataset.fragment;
      try {
        const content = await K.fragment(route, { section_id: sectionId });
        holder.replaceChildren(content);
        if (!holder.children.length) holder.replaceChildren(K.el('p', { class: 'text-body-secondary fragment-empty' }, 'nothing to show'));
        if (WIRE[route]) WIRE[route](holder);
        holder.dataset.loaded = '1';
      } catch (e) {
        holder.replaceChildren(K.el('p', { class: 'alert alert-warning', role: 'status' }, e.message));
      }
    }

    function loadOverview() {
      return Promise.all(Array.from(document.querySelectorAll('.library-fragment')).map(loadFragment));
    }

    // ---- the tables ----
    const itemLink = (value, key) => (key ? K.el('a', { href: K.root + 'info?' + K.query({ rating_key: key }).toString() }, text(value)) : text(value));

    let refreshNext = false;
    const sizeJob = { running: false, watching: false };

    function mediaInfoTable() {
      const audio = sectionType === 'artist';
      const video = sectionType === 'movie' || sectionType === 'show';
      const columns = [
        { data: 'added_at', title: 'Added', orderable: true, searchable: false, className: 'text-nowrap', priority: 3, render: (v) => date(v) },
        { data: 'sort_title', title: 'Title', orderable: true, searchable: true, className: 'media-title', keep: true, render: (v, row) => itemLink(row.title || v, row.rating_key) },
        { data: 'container', title: 'Container', orderable: true, searchable: true },
        { data: 'bitrate', title: 'Bitrate', orderable: true, searchable: true, className: 'text-nowrap', priority: 6, render: (v) => (v ? K.bitrate(v) : '') },
        { data: 'video_codec', title: 'Video codec', orderable: true, searchable: true, visible: !audio },
        { data: 'video_resolution', title: 'Resolution', orderable: true, searchable: true, visible: !audio, priority: 4, render: (v) => K.resolution(v) },
        { data: 'video_framerate', title: 'Frame rate', orderable: true, searchable: true, visible: !audio },
        { data: 'audio_codec', title: 'Audio codec', orderable: true, searchable: true, visible: video || audio },
        { data: 'audio_channels', title: 'Audio channels', orderable: true, searchable: true, visible: video || audio },
        { data: 'file_size', title: 'File size', orderable: true, searchable: false, className: 'text-nowrap file-size', priority: 2, render: (v) => fileSize(v) },
        { data: 'last_played', title: 'Last played', orderable: true, searchable: false, className: 'text-nowrap', priority: 5, render: (v) => dateTime(v) },
        { data: 'play_count', title: 'Plays', orderable: true, searchable: false, priority: 1, render: (v) => text(v) },
      ];
      const table = K.table(document.getElementById('media-info-table'), {
        route: 'get_library_media_info',
        columns: columns,
        params: () => {
          const values = { section_id: sectionId, section_type: sectionType };
          // A refresh is asked for once: the next pages read the new cache.
          if (refreshNext) values.refresh = 'true';
          refreshNext = false;
          return values;
        },
        order: [[1, 'asc']],
        stateKey: 'media',
        empty: 'nothing to show',
      });
      const totals = document.querySelector('.media-info-totals');
      table.dt.on('draw', () => {
        const answer = table.answer();
        if (!answer || !Array.isArray(answer.data)) return;
        const parts = [];
        parts.push(answer.recordsFiltered + (Number(answer.recordsFiltered) === 1 ? ' item' : ' items'));
        parts.push('total size ' + (fileSize(answer.total_file_size) || '0 B'));
        parts.push('this page ' + (fileSize(answer.filtered_file_size) || '0 B'));
        parts.push(answer.last_refreshed ? 'read from the media server ' + dateTime(answer.last_refreshed) : 'not read from the media server yet');
        totals.textContent = parts.join(' · ');
        totals.dataset.totalFileSize = text(answer.total_file_size);
        totals.dataset.filteredFileSize = text(answer.filtered_file_size);
        totals.dataset.lastRefreshed = text(answer.last_refreshed);
      });
      return table;
    }

    const COLLECTION_MODE = { '-1': 'Library Default', 0: 'Hide collection', 1: 'Hide items in this collection', 2: 'Show this collection and its items' };
    const COLLECTION_SORT = { 0: 'Release date', 1: 'Alphabetical', 2: 'Custom' };

    function collectionsTable() {
      return K.table(document.getElementById('collections-table'), {
        route: 'get_collections_list',
        columns: [
          { data: 'titleSort', title: 'Collection', orderable: true, searchable: true, className: 'collection-title', render: (v, row) => itemLink(row.title || v, row.ratingKey) },
          { data: 'collectionMode', title: 'Mode', orderable: true, searchable: true, render: (v) => text(COLLECTION_MODE[v] !== undefined ? COLLECTION_MODE[v] : v) },
          { data: 'collectionSort', title: 'Sorted by', orderable: true, searchable: true, render: (v) => text(COLLECTION_SORT[v] !== undefined ? COLLECTION_SORT[v] : v) },
          { data: 'childCount', title: 'Items', orderable: true, searchable: false },
        ],
        params: () => ({ section_id: sectionId }),
        order: [[0, 'asc']],
        stateKey: 'collections',
        empty: 'nothing to show',
      });
    }

    function playlistsTable() {
      return K.table(document.getElementById('playlists-table'), {
        route: 'get_playlists_list',
        columns: [
          { data: 'title', title: 'Playlist', orderable: true, searchable: true, className: 'playlist-title', render: (v, row) => itemLink(v, row.ratingKey) },
          { data: 'leafCount', title: 'Items', orderable: true, searchable: true },
          // The media server gives playlist durations in milliseconds.
          { data: 'duration', title: 'Duration', orderable: true, searchable: true, render: (v) => (Number(v) > 0 ? D.duration(Number(v) / 1000) : '') },
        ],
        params: () => ({ section_id: sectionId }),
        order: [[0, 'asc']],
        stateKey: 'playlists',
        empty: 'nothing to show',
      });
    }

    // ---- the parts of the page ----
    const tables = {};
    const BUILD = {
      'pane-media-info': () => {
        tables.media = mediaInfoTable();
        if (sizeJob.running || held()) showSizeJob(true);
        else if (header.dataset.getFileSizes === '1') getFileSizes();
      },
      'pane-collections': () => (tables.collections = collectionsTable()),
      'pane-playlists': () => (tables.playlists = playlistsTable()),
    };
    const built = new Set();

    function showPane(id) {
      for (const button of document.querySelectorAll('.library-parts [data-pane]')) {
        const on = button.dataset.pane === id;
        button.classList.toggle('active', on);
        button.setAttribute('aria-pressed', on ? 'true' : 'false');
      }
      for (const pane of document.querySelectorAll('.library-pane')) pane.hidden = pane.id !== id;
      if (!built.has(id) && BUILD[id]) {
        built.add(id);
        BUILD[id]();
      }
    }

    // ---- the file-size job ----
    // The page as rendered tells whether a job of this section was running
    // then; while one runs for another window, the page is read again until
    // the section is let go.
    function held(source) {
      const value = (source || header).dataset.held || '';
      return value.split(/\s+/).includes(String(sectionId));
    }

    function showSizeJob(running) {
      const status = document.querySelector('.file-sizes-status');
      const button = document.getElementById('get-file-sizes');
      if (!status) return;
      status.hidden = !running;
      button.disabled = running;
      if (running && !sizeJob.running) watchSizeJob();
    }

    async function stillHeld() {
      const response = await K.request('library', { params: { section_id: sectionId } });
      const page = new DOMParser().parseFromString(await response.text(), 'text/html');
      const other = page.querySelector('.library-header');
      return !!other && held(other);
    }

    async function watchSizeJob() {
      if (sizeJob.watching) return;
      sizeJob.watching = true;
      try {
        while (!sizeJob.running && (await stillHeld())) await new Promise((resolve) => setTimeout(resolve, 2000));
      } catch (e) {
        K.toast(e.message, 'error');
      } finally {
        sizeJob.watching = false;
      }
      if (!sizeJob.running) {
        showSizeJob(false);
        if (tables.media) tables.media.reload(false);
      }
    }

    async function getFileSizes() {
      if (sizeJob.running) return;
      sizeJob.running = true;
      showSizeJob(true);
      try {
        const answer = await K.json('get_media_info_file_sizes', { method: 'POST', params: { section_id: sectionId } });
        if (answer && answer.success) K.toast('The file sizes are up to date.', 'success');
        else K.toast('The file sizes could not be got: a job for this library may be running already.', 'error');
      } catch (e) {
        K.toast(e.message, 'error');
      } finally {
        sizeJob.running = false;
        showSizeJob(false);
        if (tables.media) tables.media.reload(false);
      }
    }

    // ---- the administrator's actions ----
    function setDeleted(deleted) {
      header.dataset.deleted = deleted ? '1' : '0';
      document.querySelector('.library-deleted').hidden = !deleted;
      const restore = document.getElementById('restore-library');
      if (!restore) return;
      restore.hidden = !deleted;
      document.getElementById('delete-library').hidden = deleted;
      document.getElementById('delete-library-history').hidden = deleted;
    }

    // Posts an action after its confirmation and shows the route's message;
    // answers whether it succeeded.
    async function confirmed(route, params, dialog) {
      if (!(await K.confirm(dialog))) return false;
      try {
        const answer = await K.json(route, { method: 'POST', params: params, anyStatus: true });
        const ok = !!answer && answer.result === 'success';
        K.toast(answer && answer.message ? answer.message : ok ? 'Done.' : 'Failed.', ok ? 'success' : 'error');
        return ok;
      } catch (e) {
        K.toast(e.message, 'error');
        return false;
      }
    }

    const sectionKey = () => ({ server_id: header.dataset.serverId, section_id: sectionId });

    function wireAdmin() {
      if (!K.isAdmin || !document.getElementById('edit-library')) return;
      document.getElementById('edit-library').addEventListener('click', (event) => editDialog(event.currentTarget));
      document.getElementById('delete-library-history').addEventListener('click', async () => {
        const ok = await confirmed('delete_all_library_history', sectionKey(), {
          title: 'Delete the history of ' + sectionName,
          message: 'Every play of this library is removed from the history. This cannot be undone.',
          confirmLabel: 'Delete history',
        });
        if (ok) loadOverview();
      });
      document.getElementById('delete-library').addEventListener('click', async () => {
        const ok = await confirmed('delete_library', sectionKey(), {
          title: 'Delete ' + sectionName,
          message: 'The library is removed from Kestrune and all its history is erased. This cannot be undone; the library can be restored, without its history.',
          confirmLabel: 'Delete library',
        });
        if (ok) {
          setDeleted(true);
          loadOverview();
          document.getElementById('restore-library').focus();
        }
      });
      document.getElementById('restore-library').addEventListener('click', async () => {
        const ok = await confirmed('undelete_library', { section_id: sectionId }, {
          title: 'Restore ' + sectionName,
          message: 'The library comes back and its plays are recorded again.',
          confirmLabel: 'Restore',
        });
        if (ok) {
          setDeleted(false);
          document.getElementById('delete-library').focus();
        }
      });
      document.getElementById('refresh-media-info').addEventListener('click', () => {
        if (!tables.media) return;
        refreshNext = true;
        tables.media.reload(false);
      });
      document.getElementById('get-file-sizes').addEventListener('click', getFileSizes);
    }

    async function editDialog(opener) {
      const modal = document.getElementById('edit-library-modal');
      const holder = modal.querySelector('.modal-content');
      try {
        holder.replaceChildren(await K.fragment('edit_library_dialog', { section_id: sectionId }));
      } catch (e) {
        K.toast(e.message, 'error');
        return;
      }
      const form = holder.querySelector('.edit-library-form');
      if (form) {
        // A custom picture is an address of its own; the server's are paths.
        const custom = (value) => (/^https?:\/\//i.test(value || '') ? value : '');
        form.elements.custom_thumb.value = custom(form.dataset.libraryThumb);
        form.elements.custom_art.value = custom(form.dataset.libraryArt);
        form.elements.keep_history.checked = form.dataset.keepHistory === '1';
        form.addEventListener('submit', async (event) => {
          event.preventDefault();
          const save = form.querySelector('.edit-library-save');
          save.disabled = true;
          try {
            const response = await K.request('edit_library', {
              method: 'POST',
              params: {
                section_id: sectionId,
                custom_thumb: form.elements.custom_thumb.value.trim(),
                custom_art: form.elements.custom_art.value.trim(),
                keep_history: form.elements.keep_history.checked ? 1 : 0,
              },
            });
            const message = (await response.text()).trim();
            const ok = response.ok && message === 'Successfully updated library.';
            K.toast(message || (ok ? 'Saved.' : 'The library could not be saved.'), ok ? 'success' : 'error');
            if (ok) {
              window.bootstrap.Modal.getOrCreateInstance(modal).hide();
              const thumb = form.elements.custom_thumb.value.trim();
              if (thumb) header.dataset.thumb = thumb;
              showHeader();
            }
          } catch (e) {
            K.toast(e.message, 'error');
          } finally {
            save.disabled = false;
          }
        });
      }
      const shown = () => {
        const first = holder.querySelector('input, button.btn-close');
        if (first) first.focus();
      };
      modal.addEventListener('shown.bs.modal', shown, { once: true });
      modal.addEventListener('hidden.bs.modal', () => opener && document.contains(opener) && opener.focus(), { once: true });
      window.bootstrap.Modal.getOrCreateInstance(modal).show();
    }

    async function start() {
      // The controls answer from the start: a click while the date formats
      // are still on their way is not lost, and a part waits for them.
      const ready = K.dateFormats().then((f) => (formats = f));
      for (const button of document.querySelectorAll('.library-parts [data-pane]'))
        button.addEventListener('click', () => ready.then(() => showPane(button.dataset.pane)));
      wireAdmin();
      await ready;
      showHeader();
      setDeleted(header.dataset.deleted === '1');
      await loadOverview();
    }

    start();
  }

  const header = document.querySelector('.library-header');
  if (document.getElementById('libraries-table')) librariesPage();
  else if (header) libraryPage(header);
})();
