// The graphs page: the twelve charts of the chart routes, in three groups,
// following the time range (days, and months for the month chart), plays or
// duration, and the user filter (get_user_names). A point that maps onto
// get_history's filters opens the history dialog (js/charts.js).
(function () {
  'use strict';
  const K = window.Kestrune;

  const CHARTS = [
    { group: 'graphs-plays', id: 'chart-plays-by-date', route: 'get_plays_by_date', title: 'Plays by date', type: 'line', category: 'date' },
    { group: 'graphs-plays', id: 'chart-plays-by-dayofweek', route: 'get_plays_by_dayofweek', title: 'Plays by day of the week', type: 'bar', category: 'weekday' },
    { group: 'graphs-plays', id: 'chart-plays-by-hourofday', route: 'get_plays_by_hourofday', title: 'Plays by hour of the day', type: 'bar', category: 'hour' },
    { group: 'graphs-plays', id: 'chart-plays-per-month', route: 'get_plays_per_month', title: 'Plays by month', type: 'bar', category: 'month', months: true },
    { group: 'graphs-top', id: 'chart-plays-by-top-10-platforms', route: 'get_plays_by_top_10_platforms', title: 'Plays by top 10 platforms', type: 'bar', category: 'platform' },
    { group: 'graphs-top', id: 'chart-plays-by-top-10-users', route: 'get_plays_by_top_10_users', title: 'Plays by top 10 users', type: 'bar', category: 'user' },
    { group: 'graphs-top', id: 'chart-stream-type-by-top-10-platforms', route: 'get_stream_type_by_top_10_platforms', title: 'Stream type by top 10 platforms', type: 'bar', category: 'platform' },
    { group: 'graphs-top', id: 'chart-stream-type-by-top-10-users', route: 'get_stream_type_by_top_10_users', title: 'Stream type by top 10 users', type: 'bar', category: 'user' },
    { group: 'graphs-streams', id: 'chart-plays-by-stream-type', route: 'get_plays_by_stream_type', title: 'Plays by stream type', type: 'line', category: 'date' },
    { group: 'graphs-streams', id: 'chart-concurrent-streams-by-stream-type', route: 'get_concurrent_streams_by_stream_type', title: 'Daily peak of concurrent streams by stream type', type: 'line', category: 'date', plain: true },
    { group: 'graphs-streams', id: 'chart-plays-by-source-resolution', route: 'get_plays_by_source_resolution', title: 'Plays by source resolution', type: 'bar', category: 'resolution' },
    { group: 'graphs-streams', id: 'chart-plays-by-stream-resolution', route: 'get_plays_by_stream_resolution', title: 'Plays by stream resolution', type: 'bar', category: 'resolution' },
  ];

  const days = document.getElementById('graph-days');
  const months = document.getElementById('graph-months');
  const user = document.getElementById('graph-user');
  const yAxis = () => document.querySelector('input[name="graph-y-axis"]:checked').value;

  let users = [];
  let today = '';
  const context = () => ({ users, userId: user.value, today });

  const shown = CHARTS.map((def) => {
    const col = K.el('div', { class: 'col-12 col-xl-6' });
    document.getElementById(def.group).appendChild(col);
    return { def, chart: K.chart(col, def, context) };
  });

  function params(def) {
    return { time_range: def.months ? months.value : days.value, y_axis: yAxis(), user_id: user.value };
  }

  const page = document.getElementById('graphs');
  let pending = 0;
  // data-state "ready" once no chart waits for its answer.
  async function draw(which) {
    ++pending;
    page.dataset.state = 'loading';
    await Promise.all(
      which.map(async ({ def, chart }) => {
        await chart.load(params(def));
        // The per-day chart ends with the server's today, which places the
        // month chart's labels.
        if (def.route === 'get_plays_by_date') {
          const last = chart.card.querySelector('.chart-table tbody tr:last-child th');
          if (last) today = last.textContent;
        }
      })
    );
    if (--pending === 0) page.dataset.state = 'ready';
  }

  async function loadUsers() {
    try {
      const list = await K.json('get_user_names');
      users = (Array.isArray(list) ? list : []).map((u) => ({ user_id: u.user_id, friendly_name: K.unsanitize(u.friendly_name) }));
    } catch (e) {
      users = [];
      K.toast('The user names could not be loaded: ' + e.message, 'error');
    }
    const collator = new Intl.Collator();
    users.sort((a, b) => collator.compare(a.friendly_name, b.friendly_name));
    for (const u of users) user.appendChild(K.el('option', { value: String(u.user_id) }, u.friendly_name));
  }

  const all = () => draw(shown);
  days.addEventListener('change', () => draw(shown.filter((s) => !s.def.months)));
  months.addEventListener('change', () => draw(shown.filter((s) => s.def.months)));
  user.addEventListener('change', all);
  for (const radio of document.querySelectorAll('input[name="graph-y-axis"]')) radio.addEventListener('change', all);

  (async function start() {
    await loadUsers();
    await all();
  })();
})();
