// The fix-match page: search the media server, pick the item that this
// history item is now, and after a confirmation move the history to it
// (update_metadata_details).
(function () {
  'use strict';
  const K = window.Kestrune;
  const box = document.getElementById('fix-match');
  if (!box) return;
  const form = document.getElementById('fix-match-form');
  const input = document.getElementById('fix-match-query');
  const holder = document.getElementById('fix-match-results');
  const status = document.getElementById('fix-match-status');
  const old = box.dataset;

  function historyName() {
    return Array.from(box.querySelectorAll('.fix-match-title > span'))
      .map((s) => s.textContent)
      .filter(Boolean)
      .join(' - ');
  }

  let latest = 0;

  async function search() {
    const text = input.value.trim();
    if (!text) return;
    // Only the answer to the latest search is shown.
    const mine = ++latest;
    delete holder.dataset.state;
    status.textContent = 'Searching…';
    const params = { query: text, media_type: old.mediaType };
    if (old.mediaType === 'season' && old.mediaIndex) params.season_index = old.mediaIndex;
    let count = 0;
    const target = document.createElement('div');
    try {
      count = await K.items.loadCards(target, 'get_search_results_children', params, { parents: true, empty: 'Nothing found.' });
    } catch (e) {
      if (mine !== latest) return;
      holder.replaceChildren();
      status.textContent = e.message;
      return;
    }
    if (mine !== latest) return;
    holder.replaceChildren(...target.childNodes);
    for (const card of holder.querySelectorAll('.item-card')) {
      const title = card.querySelector('.item-card-title').textContent;
      const pick = K.el('button', { type: 'button', class: 'btn btn-sm btn-primary mt-1 fix-match-pick' }, 'Pick');
      pick.setAttribute('aria-label', 'Pick ' + title);
      pick.addEventListener('click', () => choose(card, pick, title));
      card.appendChild(pick);
    }
    status.textContent = count ? count + (count === 1 ? ' match found.' : ' matches found.') : 'Nothing found for "' + text + '".';
    holder.dataset.state = 'ready';
  }

  async function choose(card, button, title) {
    const key = card.dataset.ratingKey;
    const ok = await K.confirm({
      title: 'Fix match',
      message: 'The history of "' + historyName() + '" (rating key ' + old.ratingKey + ') moves to "' + title + '" (rating key ' + key + '), with its parents and children.',
      confirmLabel: 'Move the history',
    });
    if (!ok) return;
    button.disabled = true;
    try {
      const answer = await K.json('update_metadata_details', {
        method: 'POST',
        params: { old_rating_key: old.ratingKey, new_rating_key: key, media_type: old.mediaType },
      });
      const message = answer && answer.message ? String(answer.message) : 'no data received';
      const moved = message.startsWith('Updated');
      K.toast(message, moved ? 'success' : 'error');
      status.replaceChildren(K.el('span', null, message + ' '));
      if (moved) status.appendChild(K.el('a', { class: 'fix-match-done', href: K.root + 'info?rating_key=' + encodeURIComponent(key) }, 'Open "' + title + '"'));
    } catch (e) {
      K.toast(e.message, 'error');
    } finally {
      button.disabled = false;
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    search();
  });
  search();
})();
