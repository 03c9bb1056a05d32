// The page of one item: poster and art, details, its children or the items
// of its collections, watch and user statistics, and its history at its own
// level. For the administrator: the recently-added notice and the link into
// the media server's web app.
(function () {
  'use strict';
  const K = window.Kestrune;
  const D = window.KestruneDates;
  const item = document.getElementById('item');
  if (!item) return;
  const d = item.dataset;
  const type = d.mediaType;

  // Which history filter is this item's own level.
  const HISTORY_LEVEL = {
    show: 'grandparent_rating_key',
    artist: 'grandparent_rating_key',
    season: 'parent_rating_key',
    album: 'parent_rating_key',
  };
  const WITH_CHILDREN = new Set(['show', 'season', 'artist', 'album', 'collection', 'playlist']);
  const LISTS = new Set(['collection', 'playlist']);

  function historyFilters() {
    const filters = {};
    if (LISTS.has(type)) {
      filters.rating_key = d.ratingKey;
      filters.media_type = type;
    } else {
      filters[HISTORY_LEVEL[type] || 'rating_key'] = d.ratingKey;
    }
    if (d.userId) filters.user_id = d.userId;
    return filters;
  }

  function pictures() {
    const poster = item.querySelector('.item-poster');
    const src = type === 'episode' || type === 'track' ? poster.dataset.thumb || poster.dataset.parentThumb || poster.dataset.grandparentThumb : poster.dataset.thumb;
    K.image(poster, { img: src, width: 150, height: 225, fallback: K.items.fallbackOf(type) });
    const art = item.querySelector('.item-art');
    if (art.dataset.art) K.image(art, { img: art.dataset.art, width: 1280, height: 720, fallback: 'art' });
    else item.querySelector('.item-backdrop').hidden = true;
  }

  function headline(formats) {
    for (const link of item.querySelectorAll('.item-parents a')) {
      if (link.dataset.key && link.textContent.trim()) link.setAttribute('href', K.root + 'info?rating_key=' + encodeURIComponent(link.dataset.key));
      else link.remove();
    }
    const parents = item.querySelector('.item-parents');
    if (!parents.children.length) parents.remove();

    const index = item.querySelector('.item-index');
    if (type === 'episode' && index.dataset.mediaIndex)
      index.textContent = (index.dataset.parentMediaIndex ? 'Season ' + index.dataset.parentMediaIndex + ' · ' : '') + 'Episode ' + index.dataset.mediaIndex;
    else if (type === 'track' && index.dataset.mediaIndex) index.textContent = 'Track ' + index.dataset.mediaIndex;
    const duration = item.querySelector('.item-duration');
    if (Number(duration.dataset.ms) > 0) duration.textContent = D.duration(Number(duration.dataset.ms) / 1000);
    for (const part of item.querySelectorAll('.item-subtitle > span, .item-rating > span, .item-media > span')) if (!part.textContent.trim()) part.remove();

    for (const date of item.querySelectorAll('.item-date')) if (date.dataset.date) date.textContent = K.formatDate(date.dataset.date, formats);
    for (const fact of item.querySelectorAll('.item-fact')) {
      const value = fact.querySelector('dd');
      if (!value.textContent.trim()) fact.remove();
    }
    for (const el of item.querySelectorAll('.item-tagline, .item-summary, .item-subtitle')) if (!el.textContent.trim()) el.remove();
  }

  function adminControls() {
    const web = item.querySelector('.item-pms-web');
    if (web) {
      const base = web.dataset.pmsWebUrl;
      if (base && /^https?:\/\//i.test(base) && web.dataset.pmsIdentifier)
        web.setAttribute('href', base.replace(/\/+$/, '') + '#!/server/' + encodeURIComponent(web.dataset.pmsIdentifier) + '/details?key=' + encodeURIComponent('/library/metadata/' + d.ratingKey));
      else web.remove();
    }
    const notify = item.querySelector('.item-notify');
    if (notify) notify.addEventListener('click', () => sendNotice(notify));
  }

  async function sendNotice(button) {
    const title = item.querySelector('.item-title').textContent;
    const ok = await K.confirm({
      title: 'Send recently added notification',
      message: 'Every notification agent with the recently added event sends a notice of "' + title + '" now.',
      confirmLabel: 'Send',
    });
    if (!ok) return;
    button.disabled = true;
    try {
      const answer = await K.json('send_manual_on_created', { method: 'POST', params: { rating_key: d.ratingKey } });
      K.toast(answer && answer.message ? answer.message : 'Done.', answer && answer.result === 'success' ? 'success' : 'error');
    } catch (e) {
      K.toast(e.message, 'error');
    } finally {
      button.disabled = false;
    }
  }

  async function section(selector, holderSelector, load) {
    const box = selector ? item.querySelector(selector) : null;
    const holder = item.querySelector(holderSelector);
    if (box) box.hidden = false;
    try {
      await load(holder);
    } catch (e) {
      holder.replaceChildren(K.el('p', { class: 'alert alert-warning mb-0', role: 'status' }, e.message));
    }
    holder.dataset.state = 'ready';
  }

  function lists() {
    if (WITH_CHILDREN.has(type))
      section('.item-children-section', '.item-children', (holder) =>
        K.items.loadCards(holder, 'get_item_children', { rating_key: d.ratingKey, media_type: type }, { parents: LISTS.has(type) })
      );
    if (item.querySelector('.item-collections li'))
      section('.item-related-section', '.item-related', (holder) =>
        K.items.loadCards(holder, 'get_item_children_related', { rating_key: d.ratingKey, title: 'In its collections' })
      );
  }

  const plays = K.playsText;

  // The statistics fragments carry raw numbers; they are worded here.
  function wordStats(box) {
    K.wordWatchTime(box);
    for (const badge of box.querySelectorAll('.user-stat-plays')) badge.textContent = plays(badge.dataset.plays);
    for (const time of box.querySelectorAll('.user-stat-time')) time.textContent = D.duration(time.dataset.seconds);
    for (const img of box.querySelectorAll('.user-stat-thumb')) {
      // Pictures of the account service are not fetched; the default one stands in.
      const thumb = img.dataset.thumb || '';
      if (thumb.startsWith('interfaces/default/images/')) img.setAttribute('src', K.root + thumb);
      else img.setAttribute('src', K.root + K.DEFAULT_IMAGES.user);
    }
  }

  function statistics() {
    const params = { rating_key: d.ratingKey, media_type: type };
    for (const [holder, route] of [
      ['.item-watch-stats', 'item_watch_time_stats'],
      ['.item-user-stats', 'item_user_stats'],
    ])
      section(null, holder, async (box) => {
        box.replaceChildren(await K.fragment(route, params));
        wordStats(box);
      });
  }

  // The history page's columns that make sense for one item: the title only
  // where the item has several (a show's episodes, a collection's items).
  function history(formats) {
    const multi = type !== 'movie' && type !== 'episode' && type !== 'track';
    const wanted = ['date', 'friendly_name', 'platform', 'player', multi ? 'full_title' : null, 'duration', 'watched_status'];
    const columns = K.historyColumns({ formats: formats }).filter((c) => wanted.includes(c.data));
    const filters = historyFilters();
    const element = item.querySelector('#item-history');
    const table = K.table(element, {
      route: 'get_history',
      columns: columns,
      params: () => filters,
      order: [[0, 'desc']],
      empty: 'nothing to show',
    });
    table.dt.on('draw', () => (element.dataset.state = 'ready'));
  }

  async function start() {
    const formats = await K.dateFormats();
    pictures();
    headline(formats);
    adminControls();
    lists();
    statistics();
    history(formats);
  }

  start();
})();
