// The home page: its sections in the order of home_sections. Live activity
// follows get_activity every home_refresh_interval seconds (counters, states
// and progress move in place, a new session fetches its card, an ended one
// goes); the other sections reload at most once a minute and when their
// choices change.
(function () {
  'use strict';
  const K = window.Kestrune;
  const main = document.getElementById('home-sections');
  const refreshMs = Math.max(1, Number(document.body.dataset.refresh) || 10) * 1000;
  const SLOW_MS = 60000;
  let formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };

  function show(container, content) {
    container.replaceChildren(content);
  }

  function message(text, cls) {
    return K.el('p', { class: cls || 'text-body-secondary' }, text);
  }

  // ---- live activity ----
  function posterOf(img) {
    const type = img.dataset.mediaType;
    const thumb = type === 'episode' && img.dataset.grandparentThumb ? img.dataset.grandparentThumb : img.dataset.thumb;
    const live = img.dataset.live === '1';
    K.image(img, { img: thumb, rating_key: thumb ? undefined : img.dataset.ratingKey, width: 60, height: 90, fallback: live ? 'poster-live' : type === 'track' ? 'cover' : 'poster' });
  }

  function setProgress(card, session) {
    const bar = card.querySelector('.progress-bar');
    const holder = card.querySelector('.activity-progress');
    const percent = Math.max(0, Math.min(100, Number(session ? session.progress_percent : bar.dataset.percent) || 0));
    bar.style.width = percent + '%';
    holder.setAttribute('aria-valuenow', String(percent));
    const offset = card.querySelector('.activity-offset');
    const duration = card.querySelector('.activity-duration');
    if (session) {
      offset.dataset.ms = session.view_offset;
      duration.dataset.ms = session.stream_duration || session.duration;
    }
    offset.textContent = window.KestruneDates.clock(offset.dataset.ms);
    duration.textContent = window.KestruneDates.clock(duration.dataset.ms);
  }

  function updateCard(card, session) {
    const state = card.querySelector('.activity-state');
    state.textContent = session.state;
    state.dataset.state = session.state;
    const decision = card.querySelector('.activity-decision');
    decision.textContent = session.transcode_decision;
    decision.dataset.decision = session.transcode_decision;
    setProgress(card, session);
  }

  function wireCard(card) {
    const item = K.infoHref(card.dataset.ratingKey, { live: card.dataset.live, guid: card.dataset.guid });
    K.linkTo(card.querySelector('.activity-title'), item);
    K.linkTo(card.querySelector('.activity-poster-link'), item);
    K.linkTo(card.querySelector('.activity-user'), K.userHref(card.dataset.userId));
    posterOf(card.querySelector('.activity-poster'));
    setProgress(card, null);
    const stop = card.querySelector('.terminate-session');
    if (stop) stop.addEventListener('click', () => terminate(card, stop));
  }

  async function terminate(card, button) {
    const who = card.querySelector('.activity-user').textContent;
    const what = card.querySelector('.activity-title').textContent;
    const label = K.el('label', { class: 'form-label', for: 'terminate-message' }, 'Message shown on the player');
    const input = K.el('input', { class: 'form-control', id: 'terminate-message', type: 'text', maxlength: '200' });
    const extra = document.createDocumentFragment();
    extra.append(label, input);
    const ok = await K.confirm({
      title: 'Terminate stream',
      message: 'This stops the stream of "' + what + '" for ' + who + '. Their playback position since the last report is lost.',
      confirmLabel: 'Terminate',
      content: extra,
    });
    if (!ok) return;
    button.disabled = true;
    try {
      const answer = await K.json('terminate_session', {
        method: 'POST',
        params: { session_key: card.dataset.sessionKey, session_id: button.dataset.sessionId, message: input.value },
      });
      K.toast(answer && answer.message ? answer.message : 'Done.', answer && answer.result === 'success' ? 'success' : 'error');
    } catch (e) {
      K.toast(e.message, 'error');
    } finally {
      button.disabled = false;
    }
  }

  function countsText(activity) {
    const n = Number(activity.stream_count) || 0;
    const parts = [n + (n === 1 ? ' stream' : ' streams')];
    if (n) {
      parts.push(
        activity.stream_count_direct_play + ' direct play, ' + activity.stream_count_direct_stream + ' direct stream, ' + activity.stream_count_transcode + ' transcode'
      );
      parts.push('bandwidth ' + (Number(activity.total_bandwidth) / 1000).toFixed(1) + ' Mbps');
    }
    return parts.join(' · ');
  }

  function activitySection(section) {
    const holder = section.querySelector('.activity-cards');
    const counts = section.querySelector('.activity-counts');
    let shown = false;

    function cards() {
      return Array.from(holder.querySelectorAll('.activity-card'));
    }

    function unavailable() {
      counts.textContent = '';
      if (!holder.querySelector('.activity-unavailable'))
        // The page's banner says that the server is down; this only says
        // why the section is empty.
        show(holder, message('No live activity: the media server could not be read.', 'text-body-secondary activity-unavailable'));
      holder.dataset.state = 'unavailable';
    }

    async function first() {
      const fragment = await K.fragment('get_current_activity');
      show(holder, fragment);
      const list = holder.querySelector('.activity-list');
      // The cards sit in the grid row directly.
      if (list) list.replaceWith(...list.childNodes);
      holder.dataset.state = list ? 'ready' : 'unavailable';
      cards().forEach(wireCard);
      shown = !!list;
    }

    async function tick() {
      if (!shown) {
        await first();
        if (!shown) return;
      }
      const activity = await K.json('get_activity');
      if (!activity || !Array.isArray(activity.sessions)) {
        unavailable();
        shown = false;
        return;
      }
      holder.dataset.state = 'ready';
      counts.textContent = countsText(activity);
      const keys = new Set(activity.sessions.map((s) => String(s.session_key)));
      for (const card of cards()) if (!keys.has(card.dataset.sessionKey)) card.remove();
      for (const session of activity.sessions) {
        const key = String(session.session_key);
        const card = cards().find((c) => c.dataset.sessionKey === key);
        if (card) {
          updateCard(card, session);
        } else {
          const fragment = await K.fragment('get_current_activity_instance', { session_key: key });
          const added = fragment.querySelector('.activity-card');
          if (added && !cards().some((c) => c.dataset.sessionKey === key)) {
            holder.querySelector('.activity-empty')?.remove();
            holder.appendChild(added);
            wireCard(added);
          }
        }
      }
      if (!activity.sessions.length && !holder.querySelector('.activity-empty'))
        holder.appendChild(message('Nothing is playing right now.', 'text-body-secondary activity-empty'));
    }

    K.poll(tick, refreshMs);
  }

  // ---- statistics ----
  function statValue(card, badge) {
    const type = card.dataset.statType;
    const id = card.dataset.statId;
    if (type === 'total_duration') return window.KestruneDates.duration(badge.dataset.duration);
    if (type === 'total_plays') return badge.dataset.plays + (badge.dataset.plays === '1' ? ' play' : ' plays');
    if (id === 'most_concurrent') return badge.dataset.count + (badge.dataset.count === '1' ? ' stream' : ' streams');
    if (id && id.startsWith('popular_')) return badge.dataset.users + (badge.dataset.users === '1' ? ' user' : ' users');
    return '';
  }

  // Which value of a row names it, by card; the others stay hidden (a row
  // carries the values of several cards).
  const NAMED_BY = { top_users: 'user', top_platforms: 'platform', top_libraries: 'section' };

  function nameRows(card) {
    const by = NAMED_BY[card.dataset.statId] || 'title';
    for (const row of card.querySelectorAll('.stat-row')) {
      const name = row.querySelector('.stat-name');
      row.querySelector('.stat-title').hidden = by !== 'title';
      row.querySelector('.stat-section').hidden = by !== 'section';
      row.querySelector('.stat-platform').hidden = by !== 'platform';
      name.hidden = by === 'user';
      const user = row.querySelector('.stat-user');
      user.hidden = !(by === 'user' || card.dataset.statId === 'last_watched');
      user.classList.toggle('small', by !== 'user');
      user.classList.toggle('text-body-secondary', by !== 'user');
    }
  }

  // Each row leads to its page: the item, the library, the user, or the
  // history of the platform. The name becomes the link.
  function linkRows(card) {
    const id = card.dataset.statId;
    for (const row of card.querySelectorAll('.stat-row')) {
      const d = row.dataset;
      let href = null;
      let target = row.querySelector('.stat-title');
      if (id === 'top_libraries') {
        href = K.libraryHref(d.sectionId);
        target = row.querySelector('.stat-section');
      } else if (id === 'top_users') {
        href = K.userHref(d.userId);
        target = row.querySelector('.stat-user');
      } else if (id === 'top_platforms') {
        href = d.platform ? K.root + 'history?' + K.query({ 'history.search': d.platform }).toString() : null;
        target = row.querySelector('.stat-platform');
      } else if (id !== 'most_concurrent') {
        href = K.infoHref(d.ratingKey, { live: d.live, guid: d.guid, fromHistory: true });
      }
      if (id === 'last_watched') {
        const userHref = K.userHref(d.userId);
        const user = row.querySelector('.stat-user');
        if (userHref && user) user.replaceChildren(K.el('a', { href: userHref, class: 'stat-link' }, user.textContent));
      }
      if (href && target) target.replaceChildren(K.el('a', { href: href, class: 'stat-link' }, target.textContent));
    }
  }

  function wireStats(holder) {
    for (const card of holder.querySelectorAll('.stat-card')) {
      nameRows(card);
      linkRows(card);
      for (const badge of card.querySelectorAll('.stat-value')) {
        const text = statValue(card, badge);
        badge.textContent = text;
        badge.hidden = !text;
      }
      for (const date of card.querySelectorAll('.stat-date')) {
        date.textContent = date.dataset.date ? K.formatDateTime(date.dataset.date, formats) : '';
        date.hidden = !date.dataset.date;
      }
    }
  }

  function statsSection(section) {
    const holder = section.querySelector('.stats-cards');
    const range = section.querySelector('#stats-range');
    const chosen = () => section.querySelector('input[name="stats-type"]:checked').value;
    let loaded = 0;
    let latest = 0;
    // Choices may change while a load is under way: only the answer to the
    // latest choices is shown.
    async function load() {
      const asked = { time_range: range.value, stats_type: chosen() };
      const mine = ++latest;
      const [fragment] = await Promise.all([K.fragment('home_stats', asked), formatsKnown]);
      if (mine !== latest) return;
      show(holder, fragment);
      wireStats(holder);
      holder.dataset.timeRange = asked.time_range;
      holder.dataset.statsType = asked.stats_type;
      loaded = Date.now();
    }
    const poller = K.poll(async () => {
      if (Date.now() - loaded >= SLOW_MS - 1000) await load();
    }, SLOW_MS);
    range.addEventListener('change', () => load().catch((e) => K.toast(e.message, 'error')));
    for (const radio of section.querySelectorAll('input[name="stats-type"]'))
      radio.addEventListener('change', () => load().catch((e) => K.toast(e.message, 'error')));
    return poller;
  }

  function simpleSection(section, selector, route, params, wire) {
    const holder = section.querySelector(selector);
    K.poll(async () => {
      const fragment = await K.fragment(route, params);
      show(holder, fragment);
      if (wire) wire(holder);
    }, SLOW_MS);
  }

  function wireRecent(holder) {
    for (const link of holder.querySelectorAll('.recent-link')) K.linkTo(link, K.infoHref(link.dataset.ratingKey));
    for (const img of holder.querySelectorAll('.recent-poster')) {
      const type = img.dataset.mediaType;
      const thumb = type === 'season' || type === 'episode' ? img.dataset.grandparentThumb || img.dataset.parentThumb || img.dataset.thumb : img.dataset.thumb;
      K.image(img, { img: thumb, width: 100, height: 150, fallback: type === 'album' || type === 'track' ? 'cover' : 'poster' });
    }
  }

  const builders = {
    current_activity: activitySection,
    watch_stats: statsSection,
    library_stats: (s) =>
      simpleSection(s, '.library-cards', 'library_stats', null, (holder) => {
        for (const link of holder.querySelectorAll('.library-link')) K.linkTo(link, K.libraryHref(link.dataset.sectionId));
        const list = holder.querySelector('.library-list');
        if (list && !list.querySelector('li')) list.appendChild(K.el('li', { class: 'list-group-item text-body-secondary libraries-none' }, 'No library cards are chosen.'));
      }),
    recently_added: (s) => simpleSection(s, '.recent-cards', 'get_recently_added', { count: 10 }, wireRecent),
  };

  // Asked for beside the sections' own requests; only the statistics' dates
  // wait for it.
  const formatsKnown = K.dateFormats().then((f) => (formats = f));

  function start() {
    const names = (main.dataset.sections || '').split(/\s+/).filter(Boolean);
    for (const name of names) {
      const template = document.getElementById('section-' + name);
      if (!template || !builders[name]) continue;
      main.appendChild(template.content.cloneNode(true));
      builders[name](main.lastElementChild);
    }
    if (!main.children.length) main.appendChild(message('No home sections are chosen in the settings.'));
  }

  start();
})();
