// Item cards of the item, search and fix-match pages: posters through the
// image proxy, one line of details per media type, and result groups that
// show only when they hold something. Every value goes in as text.
(function () {
  'use strict';
  const K = window.Kestrune;
  const D = window.KestruneDates;

  const MUSIC = new Set(['artist', 'album', 'track']);

  // The picture that stands for an item: episodes and tracks by their show
  // or album where they have one.
  function posterSource(type, data) {
    if (type === 'episode') return data.grandparentThumb || data.parentThumb || data.thumb;
    if (type === 'track') return data.parentThumb || data.thumb;
    if (type === 'season') return data.thumb || data.parentThumb;
    return data.thumb;
  }

  function fallbackOf(type) {
    return MUSIC.has(type) ? 'cover' : 'poster';
  }

  // The details line of a card, by media type. `parents`: name the show or
  // artist too (search results stand alone; children sit under their parent).
  function metaText(type, card, meta, parents) {
    const m = meta.dataset;
    const c = card.dataset;
    const parts = [];
    if (type === 'episode') {
      if (parents && c.grandparentTitle) parts.push(c.grandparentTitle);
      if (m.mediaIndex) parts.push('Episode ' + m.mediaIndex);
    } else if (type === 'season') {
      if (parents && m.parentTitle) parts.push(m.parentTitle);
    } else if (type === 'track') {
      if (m.mediaIndex) parts.push('Track ' + m.mediaIndex);
      if (parents && c.grandparentTitle) parts.push(c.grandparentTitle);
      if (m.duration) parts.push(D.clock(m.duration));
    } else if (type === 'album') {
      if (parents && m.parentTitle) parts.push(m.parentTitle);
      if (m.year) parts.push(m.year);
    } else if (m.year) {
      parts.push(m.year);
    }
    return parts.join(' · ');
  }

  // Wires every card below `root`; hides the groups without cards and
  // answers the number of cards.
  function wireCards(root, parents) {
    let count = 0;
    for (const card of root.querySelectorAll('.item-card')) {
      const type = card.dataset.mediaType || '';
      const img = card.querySelector('.item-card-poster');
      const source = Object.assign({}, img.dataset, { grandparentThumb: card.dataset.grandparentThumb });
      K.image(img, { img: posterSource(type, source), width: 100, height: 150, fallback: fallbackOf(type) });
      const meta = card.querySelector('.item-card-meta');
      meta.textContent = metaText(type, card, meta, parents);
      meta.hidden = !meta.textContent;
      count += 1;
    }
    for (const group of root.querySelectorAll('.item-group')) {
      const n = group.querySelectorAll('.item-card').length;
      group.hidden = n === 0;
      const badge = group.querySelector('.item-group-count');
      if (badge) badge.textContent = String(n);
    }
    return count;
  }

  // Loads a fragment route into `holder` and wires its cards; answers the
  // number of cards (the fragment's own message stays when there is none).
  async function loadCards(holder, route, params, options) {
    const opts = options || {};
    const fragment = await K.fragment(route, params);
    holder.replaceChildren(fragment);
    const count = wireCards(holder, !!opts.parents);
    if (!count && !holder.querySelector('.children-empty, .related-empty, .search-unavailable'))
      holder.replaceChildren(K.el('p', { class: 'text-body-secondary mb-0 items-none' }, opts.empty || 'nothing to show'));
    return count;
  }

  K.items = { wireCards, loadCards, posterSource, fallbackOf };
})();
