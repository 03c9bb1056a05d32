// The home page against the built program and fake_pms: live activity in
// place (a new play, its progress, its stop), the statistics cards following
// their choices as get_home_stats answers them, stream termination behind a
// confirmation, hostile friendly names, the date format, and the media
// server going away.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, until, routeJson, FIXTURES } = require('./harness');

const HOSTILE = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(1)>', "' autofocus onfocus='alert(1)"];
const REFRESH_S = 2;
const MOVIE = fs.readFileSync(path.join(FIXTURES, 'pms', 'pms.status_sessions.movie_direct.xml'), 'utf8');

let bed;
let page;
test.before(async () => {
  bed = await new Bed({
    plays: 3000,
    users: 30,
    friendlyNames: { 4: HOSTILE[0], 5: HOSTILE[1], 6: HOSTILE[2] },
    settings: { HOME_REFRESH_INTERVAL: String(REFRESH_S), DATE_FORMAT: 'Do MMMM YYYY', PMS_PLEXPASS: '1' },
  }).start();
  page = await bed.page();
  await page.goto(bed.base + '/home');
  await page.waitForSelector('#current_activity .activity-cards[data-state="ready"]');
});
test.after(async () => bed && bed.stop());

const cards = () => page.$$eval('.activity-card', (list) => list.map((c) => c.dataset.sessionKey));
const within = (what, check, intervals = 3) => until(check, intervals * REFRESH_S * 1000 + 2000, what);

test('the sections stand in the order of home_sections', async () => {
  const ids = await page.$$eval('#home-sections > section', (list) => list.map((s) => s.id));
  assert.deepEqual(ids, ['current_activity', 'watch_stats', 'library_stats', 'recently_added']);
  assert.equal(await page.textContent('.activity-empty'), 'Nothing is playing right now.');
  page.clean();
});

test('get_library_sections names each section of the generated history once', async () => {
  const sections = (await routeJson(page, '/get_library_sections')).body;
  const ids = sections.map((s) => String(s.section_id));
  for (const id of ['1', '2', '3']) assert.ok(ids.includes(id), 'section ' + id + ' in ' + JSON.stringify(ids));
  assert.deepEqual(ids, Array.from(new Set(ids)), 'each section once');
  page.clean();
});

test('a play appears, its progress moves and its stop removes it', async () => {
  await bed.sessions(['movie_direct']);
  await within('the new card', async () => (await cards()).includes('12'));
  const card = '.activity-card[data-session-key="12"]';
  assert.equal(await page.textContent(card + ' .activity-title'), 'The Long Test');
  assert.equal(await page.getAttribute(card + ' .activity-progress', 'aria-valuenow'), '50');
  assert.match(await page.textContent('.activity-counts'), /^1 stream · 1 direct play/);

  await bed.route({ service: 'pms', path: '/status/sessions', body: MOVIE.replace('viewOffset="3600000"', 'viewOffset="5400000"') });
  await within('the progress at 75%', async () => (await page.getAttribute(card + ' .activity-progress', 'aria-valuenow')) === '75');
  assert.equal(await page.textContent(card + ' .activity-offset'), '1:30:00');

  await bed.sessions([]);
  await within('the card gone', async () => (await cards()).length === 0);
  await page.waitForSelector('.activity-empty');
  page.clean();
});

test('terminate: cancel sends nothing, confirm sends one request with the message', async () => {
  await bed.sessions(['movie_direct']);
  await bed.notify('12', '100', 'playing', 3600000);
  await bed.logged('Kestrune ActivityHandler :: Session 12 started');
  await within('the card', async () => (await cards()).includes('12'));
  const terminations = async () => (await bed.requests('pms')).filter((r) => r.path === '/status/sessions/terminate');
  const before = (await terminations()).length;

  await page.click('.terminate-session');
  await page.waitForSelector('#confirm-modal.show');
  assert.match(await page.textContent('#confirm-modal .confirm-message'), /The Long Test/);
  await page.click('#confirm-modal .confirm-cancel');
  await page.waitForSelector('#confirm-modal', { state: 'hidden' });
  // Focus is back on the button that opened the dialog.
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('terminate-session')), true);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await terminations()).length, before);

  await page.click('.terminate-session');
  await page.waitForSelector('#confirm-modal.show');
  await page.fill('#terminate-message', 'Bedtime, friends');
  await page.click('#confirm-modal .confirm-ok');
  await page.waitForSelector('#toasts .toast');
  assert.equal(await page.textContent('#toasts .toast-body'), 'Session terminated.');
  const sent = await terminations();
  assert.equal(sent.length, before + 1);
  const query = Object.fromEntries(sent[sent.length - 1].query);
  assert.equal(query.reason, 'Bedtime, friends');
  assert.equal(query.sessionId, 'session-direct-12');
  await bed.sessions([]);
  await within('the card gone', async () => (await cards()).length === 0);
  page.clean();
});

async function domCards() {
  return page.$$eval('.stat-card', (list) =>
    list.map((c) => ({
      id: c.dataset.statId,
      rows: Array.from(c.querySelectorAll('.stat-row')).map((r) => ({
        name: Array.from(r.querySelectorAll('.stat-name > span')).filter((e) => !e.hidden).map((e) => e.textContent).join(''),
        nameShown: !r.querySelector('.stat-name').hidden,
        user: r.querySelector('.stat-user').textContent,
        userShown: !r.querySelector('.stat-user').hidden,
        value: r.querySelector('.stat-value').textContent,
        date: r.querySelector('.stat-date').textContent,
      })),
    }))
  );
}

test('the statistics cards follow time range and plays or duration as get_home_stats answers', async () => {
  const choices = [
    { range: '30', type: 'plays' },
    { range: '365', type: 'duration' },
    { range: '7', type: 'plays' },
  ];
  for (const c of choices) {
    await page.selectOption('#stats-range', c.range);
    await page.click('label[for="stats-type-' + c.type + '"]');
    await until(async () => (await page.getAttribute('.stats-cards', 'data-time-range')) === c.range &&
      (await page.getAttribute('.stats-cards', 'data-stats-type')) === c.type, 10000, 'the cards of ' + JSON.stringify(c));
    const want = (await routeJson(page, '/get_home_stats?time_range=' + c.range + '&stats_type=' + c.type)).body;
    const shown = await domCards();
    assert.deepEqual(shown.map((s) => s.id), want.map((w) => w.stat_id));
    for (const [i, card] of want.entries()) {
      assert.equal(shown[i].rows.length, card.rows.length, card.stat_id);
      for (const [j, row] of card.rows.entries()) {
        const dom = shown[i].rows[j];
        if (card.stat_type === 'total_plays') assert.equal(dom.value, row.total_plays + (row.total_plays === 1 ? ' play' : ' plays'));
        if (card.stat_type === 'total_duration')
          assert.equal(dom.value, await page.evaluate((s) => window.KestruneDates.duration(s), row.total_duration));
        if (card.stat_id === 'top_users') {
          assert.equal(dom.user, String(row.friendly_name));
          assert.deepEqual([dom.nameShown, dom.userShown], [false, true]);
        } else if (card.stat_id === 'top_platforms') {
          assert.equal(dom.name, String(row.platform));
        } else if (card.stat_id === 'top_libraries') {
          assert.equal(dom.name, String(row.section_name));
        } else {
          assert.equal(dom.name, String(row.title), card.stat_id);
        }
      }
    }
  }
  page.clean();
});

test('hostile friendly names show as typed and make no element', async () => {
  await page.selectOption('#stats-range', '30');
  await until(async () => (await page.getAttribute('.stats-cards', 'data-time-range')) === '30', 10000, 'the 30-day cards');
  const users = await page.$$eval('.stat-card[data-stat-id="top_users"] .stat-user', (l) => l.map((e) => e.textContent));
  for (const name of HOSTILE) assert.ok(users.includes(name), name + ' in ' + JSON.stringify(users));
  const injected = await page.evaluate(() => ({
    img: document.querySelectorAll('img[src="x"], main svg:not(.bi)').length,
    handlers: document.querySelectorAll('[onerror], [onload], [onfocus], [autofocus]').length,
  }));
  assert.deepEqual(injected, { img: 0, handlers: 0 });
  page.clean();
});

test('DATE_FORMAT "Do MMMM YYYY" shows on the cards', async () => {
  const dates = await page.$$eval('.stat-card[data-stat-id="last_watched"] .stat-date', (l) => l.map((e) => e.textContent));
  assert.ok(dates.length > 0);
  for (const d of dates) assert.match(d, /^\d{1,2}(st|nd|rd|th) (January|February|March|April|May|June|July|August|September|October|November|December) \d{4} \d\d:\d\d$/);
  page.clean();
});

// Where a link of the home page leads, and what that page names.
async function landing(href) {
  const other = await bed.page();
  await other.goto(bed.base + href);
  const path = new URL(other.url()).pathname;
  let name = null;
  if (path === '/info') name = (await other.textContent('.item-title')).trim();
  else if (path === '/user') name = (await other.textContent('.user-name')).trim();
  else if (path === '/library') name = (await other.textContent('.library-name')).trim();
  else if (path === '/history') name = await (await other.waitForSelector('.dt-search input')).inputValue();
  other.clean();
  await other.context().close();
  return { path, name };
}

test("the home page's links lead to the pages of what they name, one of each kind", async () => {
  await bed.sessions(['movie_direct']);
  await within('the card', async () => (await cards()).includes('12'));
  await page.selectOption('#stats-range', '365');
  await until(async () => (await page.getAttribute('.stats-cards', 'data-time-range')) === '365', 10000, 'the 365-day cards');
  await page.waitForSelector('.library-cards .library-link[href]');
  await page.waitForSelector('.recent-cards .recent-link[href]');
  const card = '.activity-card[data-session-key="12"]';
  const stat = (id, part) => '.stat-card[data-stat-id="' + id + '"] .stat-row:first-child ' + part + ' a.stat-link';
  // selector of the link, the page it must lead to, and the name that page must show
  const cases = [
    [card + ' .activity-title', '/info', await page.textContent(card + ' .activity-title')],
    [card + ' .activity-poster-link', '/info', await page.textContent(card + ' .activity-title')],
    [card + ' .activity-user', '/user', await page.textContent(card + ' .activity-user')],
    [stat('top_movies', '.stat-title'), '/info', await page.textContent(stat('top_movies', '.stat-title'))],
    [stat('top_users', '.stat-user'), '/user', await page.textContent(stat('top_users', '.stat-user'))],
    [stat('top_libraries', '.stat-section'), '/library', await page.textContent(stat('top_libraries', '.stat-section'))],
    [stat('top_platforms', '.stat-platform'), '/history', await page.textContent(stat('top_platforms', '.stat-platform'))],
    [stat('last_watched', '.stat-user'), '/user', await page.textContent(stat('last_watched', '.stat-user'))],
    ['.library-cards .library-link', '/library', await page.textContent('.library-cards .library-link')],
    // A show the fake media server has the page of.
    ['.recent-cards .recent-link[data-rating-key="2100"]', '/info', await page.textContent('.recent-cards .recent-link[data-rating-key="2100"] .recent-title')],
  ];
  for (const [selector, path, name] of cases) {
    const href = await page.getAttribute(selector, 'href');
    assert.ok(href, 'a link at ' + selector);
    const landed = await landing(href).catch((e) => ({ error: selector + ' -> ' + href + ': ' + e.message }));
    assert.deepEqual(landed, { path, name: name.trim() }, selector + ' -> ' + href);
  }
  // No link without a page behind it: the concurrent streams name no item.
  assert.equal(await page.$$eval('.stat-card[data-stat-id="most_concurrent"] a', (l) => l.length), 0);
  await bed.sessions([]);
  await within('the card gone', async () => (await cards()).length === 0);
  page.clean();
});

test('with fake_pms stopped, banner and activity say so and the statistics stay', async () => {
  const statsBefore = await page.$$eval('.stat-card', (l) => l.length);
  await bed.sessions(['movie_direct']);
  await within('the card', async () => (await cards()).includes('12'));
  await bed.stopFakes();
  await within('activity unavailable', async () => page.isVisible('.activity-unavailable'));
  await until(async () => page.isVisible('#server-down'), 90000, 'the server-down banner');
  assert.equal(await page.$$eval('.stat-card', (l) => l.length), statsBefore);
  // One banner says it; the sections say only why they are empty, and an
  // unread list of recently added items is not "nothing added".
  await page.reload();
  await page.waitForSelector('.activity-unavailable');
  await page.waitForSelector('.recent-cards .recent-unavailable, .recent-cards .recent-list');
  await until(async () => page.isVisible('#server-down'), 30000, 'the banner after the reload');
  const warnings = await page.$$eval('.alert-warning, [role="alert"]', (l) => l.filter((e) => e.getClientRects().length).map((e) => e.id || e.className));
  assert.deepEqual(warnings, ['server-down']);
  assert.equal(await page.$('.recent-empty'), null);
  page.clean();
});
