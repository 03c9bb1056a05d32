// Every table page as its users see it, at a desk and a phone size in both
// colour schemes: nothing scrolls sideways (page or table), the columns that
// do not fit fold into a details row that opens from the row (by keyboard
// too), Title and User always show on the history table, the navigation
// marks the current page, and the words of the cells are the ones people
// read (type names, resolutions, bitrates with units, yes and no).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, until, routeJson } = require('./harness');
const { axe, layout } = require('./checks');

const SIZES = [
  { width: 1280, height: 800 },
  { width: 390, height: 844 },
];
const SCHEMES = ['light', 'dark'];

let bed;
let userId;
test.before(async () => {
  bed = await new Bed({ plays: 2000, users: 30, sessions: ['movie_direct'] }).start();
  const page = await bed.page();
  await page.goto(bed.base + '/users');
  const users = (await routeJson(page, '/get_user_names')).body;
  userId = String(users.find((u) => Number(u.user_id) > 1).user_id);
  await page.context().close();
});
test.after(async () => bed && bed.stop());

// Tables with their rows (or their empty message) drawn.
async function drawn(page, selector) {
  await page.waitForSelector(selector + ' tbody tr td:not(.dtr-hidden)');
  await until(() => page.$eval(selector, (t) => !t.closest('.dt-container').querySelector('.dt-processing[style*="block"]')), 10000, selector + ' drawn');
}

// Each table page: its address, the navigation entry it belongs to, and the
// tables it shows once `open` has run.
const PAGES = [
  { name: 'history', path: () => '/history', nav: 'History', tables: ['#history-table'] },
  { name: 'users', path: () => '/users', nav: 'Users', tables: ['#users-table'] },
  { name: 'libraries', path: () => '/libraries', nav: 'Libraries', tables: ['#libraries-table'] },
  { name: 'user history', path: () => '/user?user_id=' + userId, nav: 'Users', open: (p) => p.click('#tab-history'), tables: ['#user-history-table'] },
  { name: 'user addresses', path: () => '/user?user_id=' + userId, nav: 'Users', open: (p) => p.click('#tab-ips'), tables: ['#user-ips-table'] },
  { name: 'user logins', path: () => '/user?user_id=' + userId, nav: 'Users', open: (p) => p.click('#tab-logins'), tables: ['#user-logins-table'] },
  { name: 'media info', path: () => '/library?section_id=1', nav: 'Libraries', open: (p) => p.click('[data-pane="pane-media-info"]'), tables: ['#media-info-table'] },
  { name: 'library collections', path: () => '/library?section_id=1', nav: 'Libraries', open: (p) => p.click('[data-pane="pane-collections"]'), tables: ['#collections-table'] },
  { name: 'item history', path: () => '/info?rating_key=100', nav: null, tables: ['#item-history'] },
];

// What scrolls sideways: the page, or a table inside its box.
function sideways(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push('page ' + doc.scrollWidth + ' > ' + doc.clientWidth);
    for (const table of document.querySelectorAll('table.dataTable')) {
      if (!table.getClientRects().length) continue;
      const box = table.closest('.dt-layout-table > div') || table.parentElement;
      if (box.scrollWidth > box.clientWidth + 1) out.push('#' + table.id + ' ' + box.scrollWidth + ' > ' + box.clientWidth);
      const right = table.getBoundingClientRect().right;
      if (right > box.getBoundingClientRect().right + 1) out.push('#' + table.id + ' ends at ' + Math.round(right));
    }
    return out;
  });
}

// What still scrolls sideways once the page has settled: a table folds its
// columns after it has drawn its rows, which a busy machine may take a while
// to do, so the page has up to ten seconds before what it shows counts.
async function settledSideways(page) {
  let found = await sideways(page);
  for (const end = Date.now() + 10000; found.length && Date.now() < end; found = await sideways(page))
    await new Promise((resolve) => setTimeout(resolve, 250));
  return found;
}

const shownHeadings = (page, table) =>
  page.$$eval(table + ' thead th', (l) => l.filter((th) => getComputedStyle(th).display !== 'none').map((th) => th.textContent.trim()));

for (const viewport of SIZES)
  for (const scheme of SCHEMES) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('every table page fits at ' + what, async () => {
      const page = await bed.page({ viewport, colorScheme: scheme });
      for (const p of PAGES) {
        await page.goto(bed.base + p.path());
        if (p.open) await p.open(page);
        for (const t of p.tables) await drawn(page, t);
        assert.deepEqual(await settledSideways(page), [], p.name + ' at ' + what);
        const current = await page.$$eval('nav .nav-link[aria-current="page"]', (l) => l.map((a) => a.textContent.trim()));
        assert.deepEqual(current, p.nav ? [p.nav] : [], 'current page in the navigation: ' + p.name);
        if (p.nav) assert.equal(await page.$eval('nav .nav-link[aria-current="page"]', (a) => a.classList.contains('active')), true);
        if (viewport.width === 390 || p.name === 'history') {
          await axe(page, p.name + ' ' + what);
          await layout(page, p.name + ' ' + what);
        }
      }
      // The history table keeps Title and User; on the phone the rest of a
      // row opens under it, and the page still fits with it open.
      await page.goto(bed.base + '/history');
      await drawn(page, '#history-table');
      const headings = await shownHeadings(page, '#history-table');
      for (const name of ['Title', 'User']) assert.ok(headings.includes(name), name + ' shown at ' + what + ': ' + headings);
      if (viewport.width === 390) {
        assert.ok(!headings.includes('Duration'), 'Duration folds on the phone: ' + headings);
        await page.click('#history-table tbody tr button.row-details');
        await page.waitForSelector('#history-table tbody tr.child ul.dtr-details');
        const folded = await page.$$eval('#history-table tr.child .dtr-title', (l) => l.map((e) => e.textContent.trim()));
        assert.ok(folded.includes('Duration') && folded.includes('Player'), 'folded: ' + folded);
        assert.deepEqual(await settledSideways(page), [], 'history with a row open at ' + what);
        await axe(page, 'history with a row open ' + what);
        await layout(page, 'history with a row open ' + what);
      } else {
        assert.equal(await page.isVisible('#history-table button.row-details'), headings.length < 13, 'details button only when columns fold');
      }
      page.clean();
      await page.context().close();
    });
  }

test('the folded columns open and close from the row by keyboard, with their controls working', async () => {
  const page = await bed.page({ viewport: { width: 390, height: 844 } });
  await page.goto(bed.base + '/history');
  await drawn(page, '#history-table');
  const button = '#history-table tbody tr:first-child button.row-details';
  assert.equal(await page.getAttribute(button, 'aria-expanded'), 'false');
  // From the row's own title link, Tab reaches the row's details button.
  await page.focus('#history-table tbody tr:first-child .history-title');
  await until(async () => {
    await page.keyboard.press('Tab');
    return page.evaluate(() => document.activeElement.matches('#history-table tbody tr:first-child button.row-details'));
  }, 10000, 'the details button reached by Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#history-table tbody tr.child');
  assert.equal(await page.getAttribute(button, 'aria-expanded'), 'true');
  // The folded address opens its dialog from the details row.
  const address = '#history-table tr.child button.ip-address';
  if (await page.$(address)) {
    const full = await page.getAttribute(address, 'title');
    assert.equal(full, (await page.textContent(address)).trim());
    await page.focus(address);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal.show');
    await page.keyboard.press('Escape');
    // The focus goes back to the address once the dialog is gone.
    await until(() => page.evaluate((a) => !document.querySelector('.modal:not(#confirm-modal)') && document.activeElement === document.querySelector(a), address), 10000, 'the focus back on the address');
  }
  await page.focus(button);
  await page.keyboard.press('Space');
  await until(async () => (await page.getAttribute(button, 'aria-expanded')) === 'false', 10000, 'the details closed');
  assert.equal(await page.$$eval('#history-table tbody tr.child', (l) => l.length), 0);
  assert.equal(await page.getAttribute(button, 'aria-expanded'), 'false');
  page.clean();
  await page.context().close();
});

test('cells say what people read: type names, resolutions, bitrates and flags; the icon has its glyph', async () => {
  const page = await bed.page();
  await page.goto(bed.base + '/libraries');
  await drawn(page, '#libraries-table');
  const types = await page.$$eval('#libraries-table tbody td:nth-child(3)', (l) => l.map((td) => td.textContent.trim()));
  assert.ok(types.length > 0);
  for (const type of types) assert.ok(['Movies', 'TV Shows', 'Music', 'Photos', 'Live TV'].includes(type), 'type ' + type);

  await page.goto(bed.base + '/library?section_id=1');
  await page.click('[data-pane="pane-media-info"]');
  await drawn(page, '#media-info-table');
  const info = await page.$$eval('#media-info-table tbody tr', (rows) =>
    rows.map((tr) => Array.from(tr.children).map((td) => td.textContent.trim())));
  const heads = await page.$$eval('#media-info-table thead th', (l) => l.map((th) => th.textContent.trim()));
  const at = (name) => heads.indexOf(name);
  assert.ok(info.length > 0);
  for (const row of info) {
    if (at('Resolution') >= 0) assert.match(row[at('Resolution')], /^(\d+p|\dK|SD|)$/, 'resolution ' + row[at('Resolution')]);
    if (at('Bitrate') >= 0) assert.match(row[at('Bitrate')], /^(\d+ kbps|\d+\.\d Mbps|)$/, 'bitrate ' + row[at('Bitrate')]);
  }

  // A live session's stream carries every detail (the media server's own words).
  await page.goto(bed.base + '/history?history.p.include_activity=1');
  await drawn(page, '#history-table');
  const icon = '#history-table tbody tr[data-session-key="12"] button.stream-data svg';
  await page.waitForSelector(icon);
  // The sprite holds the icon, and it is drawn (a missing symbol draws nothing).
  const drawnIcon = await page.$eval(icon, (svg) => {
    const id = svg.querySelector('use').getAttribute('href').split('#')[1];
    const box = svg.querySelector('use').getBBox();
    return { id, width: box.width, height: box.height };
  });
  assert.equal(drawnIcon.id, 'info-circle');
  assert.ok(drawnIcon.width > 0 && drawnIcon.height > 0, JSON.stringify(drawnIcon));
  assert.equal(await page.$$eval('#history-table button.stream-data', (l) => l.filter((b) => b.textContent.includes('ⓘ')).length), 0);

  await page.click('#history-table tbody tr[data-session-key="12"] button.stream-data');
  await page.waitForSelector('.stream-data-dialog.show');
  const cells = await page.$$eval('.stream-data-dialog [data-kind]', (l) => l.map((td) => [td.dataset.kind, td.textContent.trim()]));
  const shapes = { bitrate: /^(\d+ kbps|\d+\.\d Mbps|)$/, 'yes-no': /^(Yes|No|)$/, resolution: /^(\d+p|\dK|SD|)$/ };
  assert.ok(cells.some(([kind, value]) => kind === 'bitrate' && value !== ''), JSON.stringify(cells));
  for (const [kind, value] of cells) assert.match(value, shapes[kind], kind + ' ' + value);
  page.clean();
  await page.context().close();
});

test('one empty-state message, and "filtered from" only while a search narrows the rows', async () => {
  const page = await bed.page();
  const info = () => page.textContent('#history-table_wrapper .dt-info, .dt-container .dt-info');
  // A user's rows: a filter of the page, not a search.
  await page.goto(bed.base + '/history?history.p.user_id=' + userId);
  await drawn(page, '#history-table');
  assert.match(await info(), /^Showing 1 to \d+ of [\d,]+ entr(y|ies)$/);
  await page.fill('.dt-search input', 'zzzz-nothing-matches');
  await page.waitForSelector('#history-table tbody td.dt-empty');
  assert.equal((await info()).trim(), '');
  const empties = await page.$$eval('main *', (l) =>
    l.filter((e) => e.children.length === 0 && e.getClientRects().length && /nothing to show|no (matching )?(records|entries)|^Showing 0/i.test(e.textContent)).length);
  assert.equal(empties, 1);
  // A search that keeps some rows says what it filtered from.
  const rows = (await routeJson(page, '/get_history?user_id=' + userId + '&length=1')).body.data;
  assert.ok(rows.length > 0);
  await page.fill('.dt-search input', rows[0].platform);
  await until(async () => /filtered from [\d,]+ total entries/.test(await info()), 10000, 'the filtered count: ' + (await info()));
  page.clean();
  await page.context().close();
});
