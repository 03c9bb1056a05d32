// The graphs page against the built program: each of the twelve charts draws
// what its route answers for the page's choices (time range, plays or
// duration, user), in the chart and in its hidden table; which points open
// the history dialog and with which filters; hostile names as typed; a
// guest's charts hold only his plays; layout, axe, keyboard and weight.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, until, routeJson } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const GUEST_ID = 2;
const HOSTILE = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(1)>', "' autofocus onfocus='alert(1)"];
const ROUTES = [
  'get_plays_by_date', 'get_plays_by_dayofweek', 'get_plays_by_hourofday', 'get_plays_per_month',
  'get_plays_by_top_10_platforms', 'get_plays_by_top_10_users', 'get_stream_type_by_top_10_platforms',
  'get_stream_type_by_top_10_users', 'get_plays_by_stream_type', 'get_concurrent_streams_by_stream_type',
  'get_plays_by_source_resolution', 'get_plays_by_stream_resolution',
];

let bed;
let page;
const requests = [];
// The chart answers each page got, by page: the windows end at the server's
// now, so an answer asked for again a moment later can differ from the one
// the page drew.
const answered = new WeakMap();
function keepAnswers(p) {
  const list = [];
  answered.set(p, list);
  p.on('response', (r) => {
    const url = new URL(r.url());
    if (ROUTES.includes(url.pathname.slice(1))) list.push({ route: url.pathname.slice(1), query: Object.fromEntries(url.searchParams), body: r.json().catch(() => null) });
  });
}
test.before(async () => {
  bed = await new Bed({
    // About two and a half weeks of plays: the 7-day charts are full, the
    // 30-day ones half.
    plays: 12000,
    users: 30,
    friendlyNames: { 3: HOSTILE[0], 4: HOSTILE[1], 5: HOSTILE[2] },
    allowGuests: [GUEST_ID],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1' },
  }).start();
  page = await bed.page();
  page.on('request', (r) => requests.push(r.url()));
  keepAnswers(page);
  await login(page, USER, PASSWORD, 'graphs');
  await ready(page);
});
test.after(async () => bed && bed.stop());

async function ready(p) {
  await p.waitForSelector('#graphs[data-state="ready"]', { timeout: 30000 });
}

// What each chart card shows: the chart's own labels and datasets, the
// hidden table, the summary, and the request values it drew.
function drawn(p) {
  return p.$$eval('.chart-card', (cards) =>
    cards.map((card) => {
      const canvas = card.querySelector('canvas');
      const chart = window.Chart.getChart(canvas);
      const table = card.querySelector('.chart-table');
      return {
        route: card.dataset.route,
        state: card.dataset.state,
        asked: card.dataset.asked ? JSON.parse(card.dataset.asked) : null,
        heading: card.querySelector('h3').textContent,
        role: canvas.getAttribute('role'),
        summary: canvas.getAttribute('aria-label'),
        labels: chart ? chart.data.labels : null,
        series: chart ? chart.data.datasets.map((d) => ({ name: d.label, data: d.data, colour: d.borderColor })) : null,
        head: Array.from(table.querySelectorAll('thead th')).map((th) => th.textContent),
        rows: Array.from(table.querySelectorAll('tbody tr')).map((tr) => Array.from(tr.children).map((c) => c.textContent)),
      };
    })
  );
}

// The last answer page `p` got from `route` for the values `asked`.
async function answerFor(p, route, asked) {
  const key = (q) => JSON.stringify(Object.entries(q).map(([k, v]) => [k, String(v)]).sort());
  const same = (answered.get(p) || []).filter((a) => a.route === route && key(a.query) === key(asked));
  assert.ok(same.length > 0, route + ' answered for ' + JSON.stringify(asked));
  return same[same.length - 1].body;
}

// Each chart equals its route's answer for the values it asked with, as
// this page's login got it; answers the route answers by route.
async function sameAsRoutes(p, yAxis) {
  const shown = await drawn(p);
  assert.deepEqual(shown.map((c) => c.route).sort(), [...ROUTES].sort());
  const answers = {};
  for (const c of shown) {
    assert.equal(c.state, 'ready', c.route);
    assert.equal(c.role, 'img', c.route);
    const want = await answerFor(p, c.route, c.asked);
    assert.ok(want && Array.isArray(want.series), c.route + ' answer');
    answers[c.route] = want;
    assert.deepEqual(c.labels, want.categories.map(String), c.route + ' categories');
    assert.deepEqual(c.series.map((s) => ({ name: s.name, data: s.data })), want.series.map((s) => ({ name: s.name, data: s.data.map(Number) })), c.route + ' series');
    const asDuration = yAxis === 'duration' && c.route !== 'get_concurrent_streams_by_stream_type';
    const cells = await p.evaluate(
      ([series, duration]) => series.map((s) => s.data.map((v) => (duration ? window.KestruneDates.duration(v) : String(v)))),
      [want.series, asDuration]
    );
    assert.deepEqual(c.head.slice(1), want.series.map((s) => s.name), c.route + ' table head');
    assert.deepEqual(c.rows, want.categories.map((cat, i) => [String(cat), ...cells.map((col) => col[i])]), c.route + ' table rows');
    assert.match(c.summary, new RegExp('^' + c.heading.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ', '), c.route + ' summary');
  }
  return answers;
}

// Point `index` of the series named `name` of a chart, scrolled into view,
// in viewport coordinates.
async function pointAt(p, card, name, index) {
  return p.evaluate(
    ([sel, n, i]) => {
      const canvas = document.querySelector(sel + ' canvas');
      // Clicks land in the viewport only.
      canvas.scrollIntoView({ block: 'center' });
      const chart = window.Chart.getChart(canvas);
      const d = chart.data.datasets.findIndex((s) => s.label === n);
      const el = chart.getDatasetMeta(d).data[i];
      const box = canvas.getBoundingClientRect();
      const { x, y, base } = el.getProps(['x', 'y', 'base'], true);
      // A bar is hit anywhere between its top and its base.
      const cy = base === undefined ? y : (y + base) / 2;
      return { x: box.left + x, y: box.top + cy };
    },
    [card, name, index]
  );
}

test('each chart draws its route answer for each choice of range, axis and user, sent in its request', async () => {
  const choices = [
    { days: '30', months: '12', y: 'plays', user: '' },
    { days: '7', months: '24', y: 'duration', user: '1' },
  ];
  try {
    for (const c of choices) {
      requests.length = 0;
      await page.selectOption('#graph-days', c.days);
      await page.selectOption('#graph-months', c.months);
      await page.click('label[for="graph-y-' + c.y + '"]');
      await page.selectOption('#graph-user', c.user);
      await ready(page);
      // The last request of each route carries the choices.
      for (const route of ROUTES) {
        const sent = requests.filter((u) => new URL(u).pathname === '/' + route);
        assert.ok(sent.length > 0, route + ' asked for ' + JSON.stringify(c));
        const q = Object.fromEntries(new URL(sent[sent.length - 1]).searchParams);
        const want = { time_range: route === 'get_plays_per_month' ? c.months : c.days };
        if (route !== 'get_concurrent_streams_by_stream_type') want.y_axis = c.y;
        if (c.user) want.user_id = c.user;
        assert.deepEqual(q, want, route + ' for ' + JSON.stringify(c));
      }
      const answers = await sameAsRoutes(page, c.y);
      // Not an empty match: every chart has values.
      for (const route of ROUTES) {
        const total = answers[route].series.reduce((sum, s) => sum + s.data.reduce((a, v) => a + Number(v), 0), 0);
        assert.ok(total > 0, route + ' has no values for ' + JSON.stringify(c));
      }
      assert.equal(answers.get_plays_by_date.categories.length, Number(c.days));
      assert.equal(answers.get_plays_per_month.categories.length, Number(c.months));
    }
  } finally {
    // The later tests start from the page's defaults.
    await page.selectOption('#graph-days', '30');
    await page.selectOption('#graph-months', '12');
    await page.click('label[for="graph-y-plays"]');
    await page.selectOption('#graph-user', '');
    await ready(page);
  }
  page.clean();
});

test('the filters behind a point, by kind of category and series', async () => {
  const users = [
    { user_id: 1, friendly_name: 'User 1' },
    { user_id: 7, friendly_name: 'Twin' },
    { user_id: 8, friendly_name: 'Twin' },
    { user_id: 3, friendly_name: HOSTILE[0] },
  ];
  const months = ['Nov 2025', 'Dec 2025', 'Jan 2026', 'Feb 2026'];
  const none = (what) => ({ reason: 'There is no history filter for ' + what + ': this point opens nothing.' });
  const cases = [
    ['date, a media series', { category: 'date' }, ['2026-02-03'], 0, 'Movies', '', { filters: { start_date: '2026-02-03', media_type: 'movie' } }],
    ['date, TV', { category: 'date' }, ['2026-02-03'], 0, 'TV', '', { filters: { start_date: '2026-02-03', media_type: 'episode' } }],
    ['date, Music with the page user', { category: 'date' }, ['2026-02-03'], 0, 'Music', '5', { filters: { start_date: '2026-02-03', user_id: '5', media_type: 'track' } }],
    ['date, Live TV', { category: 'date' }, ['2026-02-03'], 0, 'Live TV', '', { filters: { start_date: '2026-02-03', media_type: 'live' } }],
    ['date, Total', { category: 'date' }, ['2026-02-03'], 0, 'Total', '', { filters: { start_date: '2026-02-03' } }],
    ['date, Direct Stream', { category: 'date' }, ['2026-02-03'], 0, 'Direct Stream', '', { filters: { start_date: '2026-02-03', transcode_decision: 'copy' } }],
    ['date, peak of streams', { category: 'date' }, ['2026-02-03'], 0, 'Max. Concurrent Streams', '', { filters: { start_date: '2026-02-03' } }],
    ['month, the current one', { category: 'month' }, months, 3, 'TV', '', { filters: { after: '2026-02-01', before: '2026-03-01', media_type: 'episode' } }],
    ['month, across the new year', { category: 'month' }, months, 1, 'Movies', '', { filters: { after: '2025-12-01', before: '2026-01-01', media_type: 'movie' } }],
    ['month, a year back', { category: 'month' }, months, 0, 'Total', '', { filters: { after: '2025-11-01', before: '2025-12-01' } }],
    ['user named once', { category: 'user' }, ['User 1'], 0, 'Transcode', '', { filters: { user_id: '1', transcode_decision: 'transcode' } }],
    ['user over the page user', { category: 'user' }, ['User 1'], 0, 'Movies', '5', { filters: { user_id: '1', media_type: 'movie' } }],
    ['hostile user name', { category: 'user' }, [HOSTILE[0]], 0, 'TV', '', { filters: { user_id: '3', media_type: 'episode' } }],
    ['user name of two users', { category: 'user' }, ['Twin'], 0, 'TV', '', { reason: 'This name is not the name of one user: this point opens nothing.' }],
    ['masked user', { category: 'user' }, ['Plex User'], 0, 'TV', '', { reason: 'This name is not the name of one user: this point opens nothing.' }],
    ['weekday', { category: 'weekday' }, ['Sunday'], 0, 'TV', '', none('a day of the week')],
    ['hour', { category: 'hour' }, ['00'], 0, 'Movies', '', none('an hour of the day')],
    ['platform', { category: 'platform' }, ['Roku'], 0, 'Direct Play', '', none('a platform')],
    ['resolution', { category: 'resolution' }, ['1080'], 0, 'Transcode', '', none('a resolution')],
  ];
  for (const [what, def, categories, index, series, userId, want] of cases) {
    const got = await page.evaluate(
      ([d, cats, i, s, u, list]) => window.Kestrune.charts.pointFilters(d, { categories: cats }, i, s, { users: list, userId: u, today: '2026-02-17' }),
      [def, categories, index, series, userId, users]
    );
    assert.deepEqual(got, want, what);
  }
});

test('a weekday point opens nothing and its tooltip says so', async () => {
  const card = '#chart-plays-by-dayofweek';
  const modalAsked = requests.length;
  const at = await pointAt(page, card, 'Movies', 2);
  await page.mouse.move(at.x, at.y);
  const footer = await until(
    () => page.evaluate((sel) => window.Chart.getChart(document.querySelector(sel + ' canvas')).tooltip.footer.join(' '), card),
    5000,
    'the tooltip'
  );
  assert.equal(footer, 'There is no history filter for a day of the week: this point opens nothing.');
  await page.mouse.click(at.x, at.y);
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(await page.$$eval('.modal.show', (l) => l.length), 0);
  assert.deepEqual(requests.slice(modalAsked).filter((u) => u.includes('history_table_modal')), []);
  assert.match(await page.textContent(card + ' .chart-hint'), /open nothing/);
  await page.mouse.move(0, 0);
  page.clean();
});

test('hostile names show as typed in the user charts, their hidden tables and the user filter', async () => {
  const shown = await drawn(page);
  for (const route of ['get_plays_by_top_10_users', 'get_stream_type_by_top_10_users']) {
    const c = shown.find((s) => s.route === route);
    for (const name of HOSTILE) {
      assert.ok(c.labels.includes(name), route + ': ' + name + ' in ' + JSON.stringify(c.labels));
      assert.ok(c.rows.some((r) => r[0] === name), route + ' table: ' + name);
    }
  }
  const options = await page.$$eval('#graph-user option', (l) => l.map((o) => o.textContent));
  for (const name of HOSTILE) assert.ok(options.includes(name), name + ' in the user filter');
  const injected = await page.evaluate(() => ({
    img: document.querySelectorAll('img[src="x"], main svg:not(.bi)').length,
    handlers: document.querySelectorAll('[onerror], [onload], [onfocus], [autofocus]').length,
  }));
  assert.deepEqual(injected, { img: 0, handlers: 0 });
  page.clean();
});

test('each series has the fixed colour of its name on every chart', async () => {
  const colours = await page.evaluate(() => window.Kestrune.charts.COLOURS);
  const byName = {};
  for (const c of await drawn(page)) for (const s of c.series) (byName[s.name] = byName[s.name] || new Set()).add(s.colour);
  assert.deepEqual(Object.keys(byName).sort(), Object.keys(colours).sort());
  for (const [name, set] of Object.entries(byName)) assert.deepEqual([...set], [colours[name]], name);
});

// WCAG contrast of two [r, g, b].
function contrast(a, b) {
  const lum = (rgb) => {
    const c = rgb.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// Each series colour reads at 3:1 at least on the page's background, the
// charts' axis text at 4.5:1.
async function coloursStandOut(p, what) {
  const colours = await p.evaluate(() => window.Kestrune.charts.COLOURS);
  const rgb = (text) =>
    text.startsWith('#') ? [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16)) : text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
  const bg = rgb(await p.evaluate(() => getComputedStyle(document.body).backgroundColor));
  for (const [name, colour] of Object.entries(colours))
    assert.ok(contrast(rgb(colour), bg) >= 3, name + ' ' + colour + ' on ' + what + ': ' + contrast(rgb(colour), bg).toFixed(2));
  const ticks = await p.$$eval('.chart-card canvas', (list) =>
    list.map((c) => window.Chart.getChart(c)).filter(Boolean).map((chart) => [chart.options.scales.x.ticks.color, chart.options.scales.y.ticks.color, chart.options.plugins.legend.labels.color]));
  assert.equal(ticks.length, 12);
  for (const colour of ticks.flat()) assert.ok(contrast(rgb(colour), bg) >= 4.5, 'axis text ' + colour + ' on ' + what);
}

test('a date point opens the history dialog whose rows are get_history answers for that start_date and media_type', async () => {
  const card = '#chart-plays-by-date';
  const { labels, movies } = await page.evaluate((sel) => {
    const chart = window.Chart.getChart(document.querySelector(sel + ' canvas'));
    return { labels: chart.data.labels, movies: chart.data.datasets.find((d) => d.label === 'Movies').data };
  }, card);
  const index = movies.indexOf(Math.max(...movies));
  assert.ok(movies[index] > 0, 'a date with movie plays');
  const at = await pointAt(page, card, 'Movies', index);
  await page.mouse.move(at.x, at.y);
  await until(
    async () => (await page.evaluate((sel) => window.Chart.getChart(document.querySelector(sel + ' canvas')).tooltip.footer.join(' '), card)) === 'Select to show these plays.',
    5000,
    'the tooltip of a point that opens the dialog'
  );
  const [dialogAsked, historyAsked] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === '/history_table_modal'),
    page.waitForRequest((r) => new URL(r.url()).pathname === '/get_history' && r.method() === 'POST'),
    page.mouse.click(at.x, at.y),
  ]);
  const filters = { start_date: labels[index], media_type: 'movie' };
  assert.deepEqual(Object.fromEntries(new URL(dialogAsked.url()).searchParams), filters);
  const body = new URLSearchParams(historyAsked.postData());
  assert.deepEqual({ start_date: body.get('start_date'), media_type: body.get('media_type') }, filters);
  assert.equal(body.get('user_id'), null);

  await page.waitForSelector('.history-dialog.show');
  const answer = await page.evaluate(async (form) => {
    const r = await fetch('/get_history', {
      method: 'POST',
      headers: { 'X-CSRF-Token': window.Kestrune.csrf, 'X-Requested-With': 'XMLHttpRequest', 'Content-Type': 'application/x-www-form-urlencoded' },
      body: form,
    });
    return r.json();
  }, historyAsked.postData());
  assert.ok(answer.recordsFiltered > 0);
  // The server runs in UTC: each row started on that date, and is a movie.
  for (const row of answer.data) {
    assert.equal(new Date(row.started * 1000).toISOString().slice(0, 10), labels[index], 'row ' + row.row_id);
    assert.equal(row.media_type, 'movie', 'row ' + row.row_id);
  }
  const titles = () => page.$$eval('.history-dialog tbody tr .history-title', (l) => l.map((e) => e.textContent));
  const want = answer.data.map((r) => r.full_title.replace(/&lt;/g, '<').replace(/&gt;/g, '>'));
  await until(async () => JSON.stringify(await titles()) === JSON.stringify(want), 10000, 'the rows of get_history in the dialog');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.history-dialog', { state: 'detached' });
  assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel + ' canvas'), card), true);
  page.clean();
});

test('month, user and stream-type points open the dialog with their get_history filters', async () => {
  const today = await page.evaluate(() => window.Chart.getChart(document.querySelector('#chart-plays-by-date canvas')).data.labels.at(-1));
  const [year, month] = today.split('-').map(Number);
  const ymd = (y, m) => new Date(Date.UTC(y, m - 1, 1)).toISOString().slice(0, 10);
  const cases = [
    // The last category is the server's current month.
    ['#chart-plays-per-month', 'Movies', 'last', (label, back) => ({ after: ymd(year, month - back), before: ymd(year, month - back + 1), media_type: 'movie' })],
    ['#chart-plays-by-top-10-users', 'TV', 'first', async (label) => ({
      user_id: await page.$eval('#graph-user', (sel, l) => Array.from(sel.options).find((o) => o.textContent === l).value, label),
      media_type: 'episode',
    })],
    ['#chart-plays-by-stream-type', 'Transcode', 'most', (label) => ({ start_date: label, transcode_decision: 'transcode' })],
  ];
  for (const [card, series, which, expected] of cases) {
    const { labels, data } = await page.evaluate(
      ([sel, name]) => {
        const chart = window.Chart.getChart(document.querySelector(sel + ' canvas'));
        return { labels: chart.data.labels, data: chart.data.datasets.find((d) => d.label === name).data };
      },
      [card, series]
    );
    const lastWithPlays = data.length - 1 - [...data].reverse().findIndex((v) => v > 0);
    const index = which === 'last' ? lastWithPlays : which === 'first' ? 0 : data.indexOf(Math.max(...data));
    assert.ok(data[index] > 0, card + ': a point with plays');
    const at = await pointAt(page, card, series, index);
    const [asked] = await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === '/history_table_modal'), page.mouse.click(at.x, at.y)]);
    assert.deepEqual(Object.fromEntries(new URL(asked.url()).searchParams), await expected(labels[index], data.length - 1 - index), card);
    await page.waitForSelector('.history-dialog.show');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.history-dialog', { state: 'detached' });
  }
  page.clean();
});

test("a guest's charts hold only his plays, as the routes answer them under his login", async () => {
  const guest = await bed.page({ allow: ['account'] });
  keepAnswers(guest);
  await guest.goto(bed.base + '/auth/login?redirect_uri=graphs');
  const [popup] = await Promise.all([guest.waitForEvent('popup'), guest.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await guest.waitForURL(bed.base + '/graphs', { timeout: 30000 });
  await ready(guest);
  assert.equal(await guest.getAttribute('body', 'data-admin'), '');
  const options = await guest.$$eval('#graph-user option', (l) => l.map((o) => o.value));
  assert.deepEqual(options, ['', String(GUEST_ID)]);

  const his = await sameAsRoutes(guest, 'plays');
  const sum = (answer) => answer.series.reduce((s, x) => s + x.data.reduce((a, v) => a + Number(v), 0), 0);
  for (const route of ROUTES) {
    const range = route === 'get_plays_per_month' ? '12' : '30';
    const asAdmin = (await routeJson(page, '/' + route + '?time_range=' + range + '&y_axis=plays&user_id=' + GUEST_ID)).body;
    // User labels differ (his own name for him); the values do not.
    if (!route.endsWith('_users')) assert.deepEqual(his[route].categories, asAdmin.categories, route);
    assert.deepEqual(his[route].series, asAdmin.series, route);
  }
  const everyone = (await routeJson(page, '/get_plays_by_date?time_range=30&y_axis=plays')).body;
  assert.ok(sum(his.get_plays_by_date) > 0 && sum(his.get_plays_by_date) < sum(everyone), 'his plays are some, not all');
  guest.clean();
  await guest.context().close();
});

const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];

// Opens the per-day chart's last point by keyboard.
async function dialogByKeyboard(p) {
  await p.focus('#chart-plays-by-date canvas');
  await p.keyboard.press('ArrowLeft');
  await p.keyboard.press('Enter');
  await p.waitForSelector('.history-dialog.show');
  await p.waitForSelector('.history-dialog tbody tr');
  await until(() => p.evaluate(() => document.querySelector('.history-dialog').contains(document.activeElement)), 5000, 'focus in the dialog');
}

// One visit per size and scheme, in a new context (nothing cached); the
// first one also walks the page by keyboard and weighs its files.
for (const viewport of SIZES)
  for (const scheme of ['light', 'dark']) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    const first = viewport === SIZES[0] && scheme === 'light';
    const extra = first ? '; the keyboard walk, the dialog focus and the page weight' : '';
    test('axe, layout and series colours at ' + what + ', with the dialog open too' + extra, async () => {
      const p = await bed.page({ viewport, colorScheme: scheme });
      await p.context().addCookies(await page.context().cookies());
      const sizes = [];
      p.on('requestfinished', async (request) => {
        const s = await request.sizes();
        sizes.push({ path: new URL(request.url()).pathname, bytes: s.responseBodySize + s.responseHeadersSize });
      });
      await p.goto(bed.base + '/graphs');
      await ready(p);
      await coloursStandOut(p, what);
      await axe(p, 'graphs ' + what);
      await layout(p, 'graphs ' + what);
      if (first) {
        await p.waitForLoadState('networkidle');
        const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
        console.log('graphs page weight: ' + total + ' bytes in ' + sizes.length + ' requests');
        assert.ok(sizes.some((s) => s.path.endsWith('chart.umd.min.js')));
        assert.ok(total < 600 * 1024, JSON.stringify(sizes));
        const reached = await keyboardWalk(p, 'graphs');
        for (const id of ['graph-days', 'graph-months', 'radio:graph-y-axis', 'graph-user']) assert.ok(reached.includes(id), id);
      }
      await dialogByKeyboard(p);
      await axe(p, 'graphs with the history dialog ' + what);
      if (first) {
        await dialogFocus(p, '.history-dialog', '#chart-plays-by-date canvas');
      } else {
        await p.keyboard.press('Escape');
        await p.waitForSelector('.history-dialog', { state: 'detached' });
      }
      p.clean();
      await p.context().close();
    });
  }
