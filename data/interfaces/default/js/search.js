// The search page: the media server's results for the query, one group per
// media type (get_search_results_children).
(function () {
  'use strict';
  const K = window.Kestrune;
  const holder = document.getElementById('search-results');
  const status = document.getElementById('search-status');
  const query = holder.dataset.query || '';

  async function search() {
    if (!query.trim()) {
      status.textContent = 'Type what to look for in the media server.';
      return;
    }
    status.textContent = 'Searching…';
    try {
      const count = await K.items.loadCards(holder, 'get_search_results_children', { query: query }, { parents: true });
      status.textContent = count ? count + (count === 1 ? ' result for "' : ' results for "') + query + '"' : 'Nothing found for "' + query + '".';
    } catch (e) {
      holder.replaceChildren();
      status.textContent = e.message;
    }
    holder.dataset.state = 'ready';
  }

  search();
})();
