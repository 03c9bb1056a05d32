// The chart script over Chart.js: one card per chart route, its series drawn
// with a fixed colour per series name, a heading, the canvas as an image
// with a summary, and the same values in a visually hidden table. A point
// opens the history dialog only where it maps onto get_history's filters; a
// weekday, an hour, a platform or a resolution has no such filter, and the
// point's tooltip says so.
//
// Loaded after chart.umd.min.js and js/kestrune.js.
(function () {
  'use strict';
  const K = window.Kestrune;
  const Chart = window.Chart;
  const Dates = window.KestruneDates;

  // Each at least 3:1 against the light (#fff) and the dark (#212529) page
  // background, so a line or a bar reads in both schemes.
  const COLOURS = {
    TV: '#1c7ed6',
    Movies: '#e8590c',
    Music: '#0ca678',
    'Live TV': '#ae3ec9',
    Total: '#868e96',
    'Direct Play': '#2b8a3e',
    'Direct Stream': '#5c7cfa',
    Transcode: '#d9480f',
    'Max. Concurrent Streams': '#d6336c',
  };
  const SPARE = ['#7950f2', '#e03131', '#1f77b4', '#d6336c'];

  function colourOf(name) {
    if (COLOURS[name]) return COLOURS[name];
    let h = 0;
    for (const c of String(name)) h = (h * 31 + c.codePointAt(0)) >>> 0;
    return SPARE[h % SPARE.length];
  }

  // Series names that are get_history filters.
  const MEDIA_TYPES = { TV: 'episode', Movies: 'movie', Music: 'track', 'Live TV': 'live' };
  const DECISIONS = { 'Direct Play': 'direct play', 'Direct Stream': 'copy', Transcode: 'transcode' };

  // What each kind of category is called, and why it opens nothing.
  const CATEGORY = {
    date: { header: 'Date' },
    month: { header: 'Month' },
    user: { header: 'User' },
    weekday: { header: 'Day of the week', none: 'a day of the week' },
    hour: { header: 'Hour of the day', none: 'an hour of the day' },
    platform: { header: 'Platform', none: 'a platform' },
    resolution: { header: 'Resolution', none: 'a resolution' },
  };

  const ymd = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');

  // The get_history filters behind one point, or the reason there are none.
  // context: users (get_user_names), userId (the page's user filter), today
  // ("YYYY-MM-DD" of the server, for the month labels).
  function pointFilters(def, data, index, seriesName, context) {
    const label = data.categories[index];
    const filters = {};
    if (def.category === 'date') {
      filters.start_date = String(label);
    } else if (def.category === 'month') {
      // The labels follow the server's locale: the month is known by its
      // position, the last category being the current month.
      const today = /^(\d{4})-(\d{2})/.exec(context.today || '') || [null, String(new Date().getFullYear()), String(new Date().getMonth() + 1)];
      const back = data.categories.length - 1 - index;
      const first = new Date(Number(today[1]), Number(today[2]) - 1 - back, 1);
      const next = new Date(first.getFullYear(), first.getMonth() + 1, 1);
      filters.after = ymd(first);
      filters.before = ymd(next);
    } else if (def.category === 'user') {
      const named = (context.users || []).filter((u) => u.friendly_name === String(label));
      if (named.length !== 1) return { reason: 'This name is not the name of one user: this point opens nothing.' };
      filters.user_id = String(named[0].user_id);
    } else {
      return { reason: 'There is no history filter for ' + CATEGORY[def.category].none + ': this point opens nothing.' };
    }
    if (!filters.user_id && context.userId) filters.user_id = String(context.userId);
    if (MEDIA_TYPES[seriesName]) filters.media_type = MEDIA_TYPES[seriesName];
    if (DECISIONS[seriesName]) filters.transcode_decision = DECISIONS[seriesName];
    return { filters };
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  // Text, grid and tooltip colours of the current scheme.
  function schemeColours() {
    const style = getComputedStyle(document.body);
    const text = style.getPropertyValue('--bs-body-color').trim() || style.color;
    const grid = style.getPropertyValue('--bs-border-color-translucent').trim() || 'rgba(128,128,128,0.3)';
    return { text, grid };
  }

  function valueText(value, yAxis) {
    if (yAxis === 'duration') return Dates.duration(value);
    return String(Number(value) || 0);
  }

  // Cards redraw when the scheme changes while the page is open
  // (colour-scheme.js), their text and grid taking its colours.
  const redraws = new Set();
  new MutationObserver(() => redraws.forEach((redraw) => redraw())).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ['data-bs-theme'],
  });

  // One chart card in `holder`. def: id, route, title, type ("line" or
  // "bar"), category (a key of CATEGORY), plain (the route takes only
  // time_range and user_id: its values are counts of streams).
  // context(): the users, the page's user filter and today, read at each use.
  K.chart = function (holder, def, context) {
    const titleId = def.id + '-title';
    const card = K.el('section', { class: 'card h-100 chart-card', id: def.id, 'data-route': def.route, 'data-state': 'loading', 'aria-labelledby': titleId });
    const body = K.el('div', { class: 'card-body d-flex flex-column' });
    const heading = K.el('h3', { class: 'h6 card-title', id: titleId }, def.title);
    const status = K.el('p', { class: 'chart-status small text-body-secondary mb-1', 'aria-live': 'polite' }, 'Loading…');
    const box = K.el('div', { class: 'chart-box' });
    const canvas = K.el('canvas', { role: 'img', tabindex: '0', 'aria-label': def.title + ': loading.' });
    box.appendChild(canvas);
    const hint = K.el(
      'p',
      { class: 'chart-hint small text-body-secondary mt-2 mb-0' },
      CATEGORY[def.category].none
        ? 'Its points open nothing: there is no history filter for ' + CATEGORY[def.category].none + '.'
        : 'Select a point, or focus the chart and use the arrow keys and Enter, to show its plays.'
    );
    // The wrapper hides it: a table is never narrower than its cells.
    const hidden = K.el('div', { class: 'visually-hidden' });
    const table = K.el('table', { class: 'chart-table' });
    hidden.appendChild(table);
    body.append(heading, status, box, hint, hidden);
    card.appendChild(body);
    holder.appendChild(card);

    let chart = null;
    let shown = null; // { data, yAxis }
    let latest = 0;
    let active = null; // { datasetIndex, index } chosen by keyboard

    function yAxisOf(params) {
      return def.plain ? 'plays' : params.y_axis;
    }

    function axisTitle(yAxis) {
      if (def.plain) return 'Streams';
      return yAxis === 'duration' ? 'Duration' : 'Plays';
    }

    function summary(data, yAxis) {
      const cats = data.categories;
      const parts = [];
      for (const s of data.series) {
        let best = -1;
        s.data.forEach((v, i) => {
          if (best < 0 || Number(v) > Number(s.data[best])) best = i;
        });
        if (best >= 0 && Number(s.data[best]) > 0) parts.push(s.name + ' highest ' + valueText(s.data[best], yAxis) + ' at ' + cats[best]);
        else parts.push(s.name + ' none');
      }
      return (
        def.title + ', ' + axisTitle(yAxis).toLowerCase() + ' of ' + cats.length + ' categories from ' + cats[0] + ' to ' + cats[cats.length - 1] +
        ': ' + parts.join('; ') + '. Every value is in the table that follows.'
      );
    }

    function fillTable(data, yAxis) {
      const caption = K.el('caption', null, def.title + ' (' + axisTitle(yAxis).toLowerCase() + ')');
      const head = K.el('thead');
      const headRow = K.el('tr');
      headRow.appendChild(K.el('th', { scope: 'col' }, CATEGORY[def.category].header));
      for (const s of data.series) headRow.appendChild(K.el('th', { scope: 'col' }, s.name));
      head.appendChild(headRow);
      const rows = K.el('tbody');
      data.categories.forEach((label, i) => {
        const tr = K.el('tr');
        tr.appendChild(K.el('th', { scope: 'row' }, label));
        for (const s of data.series) tr.appendChild(K.el('td', null, valueText(s.data[i], yAxis)));
        rows.appendChild(tr);
      });
      table.replaceChildren(caption, head, rows);
    }

    function filtersAt(datasetIndex, index) {
      return pointFilters(def, shown.data, index, shown.data.series[datasetIndex].name, context());
    }

    function open(datasetIndex, index) {
      const point = filtersAt(datasetIndex, index);
      if (point.filters) K.historyDialog(point.filters);
    }

    function options(yAxis) {
      const c = schemeColours();
      const o = {
        responsive: true,
        maintainAspectRatio: false,
        animation: reducedMotion() ? false : { duration: 300 },
        interaction: { mode: 'nearest', intersect: true },
        scales: {
          x: { ticks: { color: c.text }, grid: { color: c.grid } },
          y: {
            beginAtZero: true,
            ticks: {
              color: c.text,
              precision: 0,
              // Seconds as hours, to a tenth.
              callback: (v) => (yAxis === 'duration' ? Math.round(Number(v) / 360) / 10 + ' h' : v),
            },
            grid: { color: c.grid },
            title: { display: true, text: axisTitle(yAxis), color: c.text },
          },
        },
        plugins: {
          legend: { labels: { color: c.text } },
          tooltip: {
            callbacks: {
              label: (item) => item.dataset.label + ': ' + valueText(item.raw, yAxis),
              footer: (items) => {
                if (!items.length) return '';
                const point = filtersAt(items[0].datasetIndex, items[0].dataIndex);
                return point.filters ? 'Select to show these plays.' : point.reason;
              },
            },
          },
        },
        onClick: (event, elements) => {
          if (elements.length) open(elements[0].datasetIndex, elements[0].index);
        },
        onHover: (event, elements) => {
          const point = elements.length ? filtersAt(elements[0].datasetIndex, elements[0].index) : null;
          canvas.classList.toggle('chart-opens', !!(point && point.filters));
        },
      };
      return o;
    }

    function draw(data, yAxis) {
      const datasets = data.series.map((s) => ({
        label: s.name,
        data: s.data.map((v) => Number(v) || 0),
        borderColor: colourOf(s.name),
        backgroundColor: colourOf(s.name),
        pointRadius: def.type === 'line' ? 3 : undefined,
        pointHitRadius: def.type === 'line' ? 8 : undefined,
        borderWidth: 2,
        tension: 0,
      }));
      const labels = data.categories.map(String);
      destroy();
      chart = new Chart(canvas, { type: def.type, data: { labels, datasets }, options: options(yAxis) });
      active = null;
    }

    function destroy() {
      if (!chart) return;
      chart.destroy();
      chart = null;
    }

    redraws.add(() => {
      if (chart && shown) draw(shown.data, shown.yAxis);
    });

    function say(state, text) {
      card.dataset.state = state;
      status.textContent = text;
      status.hidden = !text;
    }

    // Draws the route's answer for these request values; an answer to
    // values that have changed meanwhile is dropped.
    async function load(params) {
      const mine = ++latest;
      const asked = { time_range: params.time_range };
      if (params.user_id) asked.user_id = params.user_id;
      if (!def.plain) asked.y_axis = params.y_axis;
      say('loading', 'Loading…');
      let data;
      try {
        data = await K.json(def.route, { params: asked });
      } catch (e) {
        if (mine !== latest) return;
        destroy();
        box.hidden = true;
        table.replaceChildren();
        say('error', 'The chart could not be loaded: ' + e.message);
        return;
      }
      if (mine !== latest) return;
      const yAxis = yAxisOf(params);
      card.dataset.asked = JSON.stringify(asked);
      if (!data || !Array.isArray(data.categories) || !Array.isArray(data.series) || !data.series.length || !data.categories.length) {
        destroy();
        shown = null;
        box.hidden = true;
        table.replaceChildren();
        say('empty', 'nothing to show');
        return;
      }
      shown = { data, yAxis };
      box.hidden = false;
      draw(data, yAxis);
      canvas.setAttribute('aria-label', summary(data, yAxis));
      fillTable(data, yAxis);
      say('ready', '');
    }

    // Arrow keys move between points (left and right along the categories,
    // up and down between the series), Enter or Space opens the point.
    canvas.addEventListener('keydown', (event) => {
      if (!chart || !shown) return;
      const nSeries = shown.data.series.length;
      const nCats = shown.data.categories.length;
      let next = active ? Object.assign({}, active) : null;
      switch (event.key) {
        case 'ArrowRight':
          next = next ? { datasetIndex: next.datasetIndex, index: Math.min(nCats - 1, next.index + 1) } : { datasetIndex: 0, index: 0 };
          break;
        case 'ArrowLeft':
          next = next ? { datasetIndex: next.datasetIndex, index: Math.max(0, next.index - 1) } : { datasetIndex: 0, index: nCats - 1 };
          break;
        case 'ArrowUp':
          next = next ? { datasetIndex: Math.max(0, next.datasetIndex - 1), index: next.index } : { datasetIndex: 0, index: 0 };
          break;
        case 'ArrowDown':
          next = next ? { datasetIndex: Math.min(nSeries - 1, next.datasetIndex + 1), index: next.index } : { datasetIndex: 0, index: 0 };
          break;
        case 'Enter':
        case ' ':
          event.preventDefault();
          if (active) open(active.datasetIndex, active.index);
          return;
        default:
          return;
      }
      event.preventDefault();
      active = next;
      const element = chart.getDatasetMeta(active.datasetIndex).data[active.index];
      chart.setActiveElements([active]);
      chart.tooltip.setActiveElements([active], element ? { x: element.x, y: element.y } : undefined);
      chart.update('none');
    });
    canvas.addEventListener('blur', () => {
      if (!chart || !active) return;
      active = null;
      chart.setActiveElements([]);
      chart.tooltip.setActiveElements([]);
      chart.update('none');
    });

    return { card, canvas, load };
  };

  K.charts = { COLOURS, colourOf, pointFilters };
})();
