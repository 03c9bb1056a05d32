// The users page and the page of one user against the built program and
// fake_pms: the tables show what their routes answer for the json_data sent
// (sorting and paging by keyboard too), the fragments and tabs, the edit
// dialog's friendly name on every page, delete history / delete / restore
// behind a confirmation, signing out a guest's login from the logins table,
// the guest's own view, hostile names, and the layout, axe, keyboard and
// weight checks.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, routeJson, until } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus, holdRequests } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const HOSTILE = { 6: '<img src=x onerror=alert(1)>', 7: '"><svg onload=alert(1)>', 8: "' autofocus onfocus='alert(1)" };
const GUEST_ID = '2';
const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];
const SCHEMES = ['light', 'dark'];

let bed;
let admin;
test.before(async () => {
  bed = await new Bed({
    plays: 2500,
    users: 30,
    friendlyNames: HOSTILE,
    allowGuests: [Number(GUEST_ID)],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1', PMS_PLEXPASS: '1' },
  }).start();
  admin = await bed.page();
  await login(admin, USER, PASSWORD, 'users');
});
test.after(async () => bed && bed.stop());

// The table requests a page sent, by route: their form bodies.
function recordTables(page) {
  const sent = {};
  page.on('request', (request) => {
    // The test's own questions (direct) are not the table's.
    if (request.method() !== 'POST' || request.headers()['x-kestrune-test'] === 'direct') return;
    const route = new URL(request.url()).pathname.split('/').pop();
    (sent[route] = sent[route] || []).push(request.postData());
  });
  return sent;
}

const lastJsonData = (sent, route) => JSON.parse(new URLSearchParams(sent[route][sent[route].length - 1]).get('json_data'));

// The route's answer to the very body the page sent last.
function direct(page, route, body) {
  return page.evaluate(
    async ({ route, body }) => {
      const response = await fetch(route, {
        method: 'POST',
        headers: {
          'X-Requested-With': 'XMLHttpRequest',
          'X-CSRF-Token': document.body.dataset.csrfToken,
          'Content-Type': 'application/x-www-form-urlencoded',
          'X-Kestrune-Test': 'direct',
        },
        body,
        credentials: 'same-origin',
      });
      return response.json();
    },
    { route, body }
  );
}

// The user ids of the users table's rows, in order.
const shownUsers = (page) =>
  page.$$eval('#users-table tbody tr', (rows) =>
    rows.map((r) => {
      const a = r.querySelector('a[href*="user?user_id="]');
      return a ? new URL(a.href).searchParams.get('user_id') : r.textContent.trim();
    })
  );

// Waits until the table shows the rows that the route answers to the last
// request the page sent; answers that answer.
async function tableMatches(page, sent, route, shown, idOf) {
  let answer = null;
  let seen = '';
  try {
    await until(async () => {
      const bodies = sent[route] || [];
      if (!bodies.length) return false;
      answer = await direct(page, route, bodies[bodies.length - 1]);
      const rows = await shown(page);
      const want = answer.data.length ? answer.data.map(idOf) : ['nothing to show'];
      seen = 'shown ' + JSON.stringify(rows) + ', answer ' + JSON.stringify(want) + ', requests ' + bodies.length;
      return JSON.stringify(rows) === JSON.stringify(want);
    }, 10000, route + ' rows as its answer');
  } catch (e) {
    // What the table showed against the answer, for a failure seen only under load.
    const error = await page.$$eval('.table-error:not([hidden])', (l) => l.map((e) => e.textContent).join(' | '));
    throw new Error(e.message + ' (' + seen + (error ? ', table error: ' + error : '') + ')');
  }
  return answer;
}

async function guestLogin(page, target) {
  await page.goto(bed.base + '/auth/login?redirect_uri=' + encodeURIComponent(target));
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await page.waitForURL((url) => url.pathname === '/' + target.split('?')[0], { timeout: 30000 });
}

// Opens a tab of the user page; answers once its table has drawn the first
// answer of its route (not the loading row, which shows every column before
// the table knows which fit) and is not busy.
async function openTab(page, name) {
  await page.click('#tab-' + name);
  await page.waitForFunction((id) => {
    const pane = document.getElementById(id);
    if (!pane || pane.hidden) return false;
    const rows = pane.querySelectorAll('tbody tr');
    const loading = rows.length === 1 && rows[0].querySelector('td.dt-empty') && rows[0].textContent.trim() === 'Loading...';
    const busy = Array.from(pane.querySelectorAll('.dt-processing')).some((e) => getComputedStyle(e).display !== 'none');
    return rows.length > 0 && !loading && !busy;
  }, 'pane-' + name);
}

async function toast(page, before) {
  await until(async () => (await page.$$('#toasts .toast-body')).length > before, 10000, 'a toast');
  const texts = await page.$$eval('#toasts .toast-body', (l) => l.map((e) => e.textContent));
  return texts[texts.length - 1];
}

test('users table: rows, sorting and paging by keyboard as get_user_list answers the json_data sent; hostile names as typed', async () => {
  const sent = recordTables(admin);
  await admin.goto(bed.base + '/users');
  const id = (row) => String(row.user_id);
  let answer = await tableMatches(admin, sent, 'get_user_list', shownUsers, id);
  assert.equal(answer.recordsTotal, answer.recordsFiltered);
  assert.ok(answer.data.length === 25 && answer.recordsFiltered > 25, 'a second page: ' + answer.recordsFiltered);
  assert.deepEqual(lastJsonData(sent, 'get_user_list').order, [{ column: 1, dir: 'asc' }]);

  const cases = [
    { header: 'Plays', data: 'plays' },
    { header: 'Last seen', data: 'last_seen' },
    { header: 'User name', data: 'username' },
  ];
  for (const c of cases) {
    const th = admin.locator('#users-table thead th', { hasText: new RegExp('^' + c.header + '$') }).locator('.dt-column-order');
    for (const dir of ['asc', 'desc']) {
      const before = sent.get_user_list.length;
      await th.focus();
      await admin.keyboard.press('Enter');
      await until(() => sent.get_user_list.length > before, 5000, 'a request sorted by ' + c.data);
      const request = lastJsonData(sent, 'get_user_list');
      assert.equal(request.columns[request.order[0].column].data, c.data);
      assert.equal(request.order[0].dir, dir, c.data);
      answer = await tableMatches(admin, sent, 'get_user_list', shownUsers, id);
    }
  }

  const next = admin.locator('#users-table_wrapper .dt-paging button.next');
  const before = sent.get_user_list.length;
  await next.focus();
  await admin.keyboard.press('Enter');
  await until(() => sent.get_user_list.length > before, 5000, 'the next page');
  assert.equal(lastJsonData(sent, 'get_user_list').start, 25);
  answer = await tableMatches(admin, sent, 'get_user_list', shownUsers, id);
  assert.equal(answer.data.length, answer.recordsFiltered - 25);

  // Every hostile name on some page of the table shows as typed.
  await admin.goto(bed.base + '/users?users.length=50');
  await tableMatches(admin, sent, 'get_user_list', shownUsers, id);
  for (const [userId, name] of Object.entries(HOSTILE))
    assert.equal(await admin.textContent('#users-table a[href$="user?user_id=' + userId + '"]'), name);
  const injected = await admin.evaluate(() => document.querySelectorAll('img[src="x"], main svg:not(.bi), [onerror], [onload], [onfocus], [autofocus]').length);
  assert.equal(injected, 0);

  const toasts = (await admin.$$('#toasts .toast-body')).length;
  const drawn = sent.get_user_list.length;
  await admin.click('#refresh-users');
  assert.equal(await toast(admin, toasts), 'Users list refreshed.');
  await until(() => sent.get_user_list.length > drawn, 5000, 'the table drawn again');
  admin.clean();
});

test("user page: fragments as their routes answer, the tabs' tables as get_history, get_user_ips and the playlists", async () => {
  const sent = recordTables(admin);
  await admin.goto(bed.base + '/user?user_id=6');
  assert.equal(await admin.textContent('#user-header .user-name'), HOSTILE[6]);
  assert.equal(await admin.title(), 'User: ' + HOSTILE[6] + ' - Kestrune');
  await admin.click('#edit-user');
  await admin.waitForSelector('#edit-user-modal.show');
  assert.equal(await admin.inputValue('#edit-friendly-name'), HOSTILE[6]);
  await admin.keyboard.press('Escape');
  await admin.waitForSelector('#edit-user-modal', { state: 'detached' });

  const watch = (await routeJson(admin, '/get_user_watch_time_stats?user_id=6')).body;
  await admin.waitForSelector('#watch-time .watch-time');
  const cards = await admin.$$eval('#watch-time .watch-time', (l) =>
    l.map((c) => [c.querySelector('.watch-time-label').textContent, c.querySelector('.watch-time-plays').textContent])
  );
  const label = { 1: 'Last 24 hours', 7: 'Last 7 days', 30: 'Last 30 days', 0: 'All time' };
  assert.deepEqual(cards, watch.map((w) => [label[w.query_days], w.total_plays + (w.total_plays === 1 ? ' play' : ' plays')]));
  assert.ok(watch[watch.length - 1].total_plays > 0);

  const players = (await routeJson(admin, '/get_user_player_stats?user_id=6')).body;
  await admin.waitForSelector('#player-stats .player-row');
  assert.deepEqual(await admin.$$eval('#player-stats .player-name', (l) => l.map((e) => e.textContent)), players.map((p) => p.player_name));

  await admin.waitForSelector('#recently-watched .recent-watched, #recently-watched .recent-watched-none');
  const recent = await admin.$$eval('#recently-watched .recent-watched-link', (l) => l.map((a) => new URL(a.href).searchParams.get('rating_key')));
  assert.ok(recent.length > 0 && recent.length <= 10, JSON.stringify(recent));

  await openTab(admin, 'history');
  const historyRows = (page) => page.$$eval('#user-history-table tbody tr', (rows) => rows.map((r) => (r.querySelector('.history-title') ? r.querySelector('.history-title').textContent : r.textContent.trim())));
  const history = await tableMatches(admin, sent, 'get_history', historyRows, (row) => row.full_title);
  assert.ok(history.recordsFiltered > 0);
  assert.equal(new URLSearchParams(sent.get_history[sent.get_history.length - 1]).get('user_id'), '6');
  // Only this user's plays, under the name as typed.
  assert.deepEqual([...new Set(await admin.$$eval('#user-history-table .history-user', (l) => l.map((e) => e.textContent)))], [HOSTILE[6]]);

  await openTab(admin, 'ips');
  const ipRows = (page) => page.$$eval('#user-ips-table tbody tr', (rows) => rows.map((r) => (r.cells.length > 2 ? r.cells[2].textContent : r.textContent.trim())));
  const ips = await tableMatches(admin, sent, 'get_user_ips', ipRows, (row) => row.ip_address);
  assert.ok(ips.data.length > 0);

  // The owner's playlists.
  await admin.goto(bed.base + '/user?user_id=1');
  await openTab(admin, 'playlists');
  // The pane's first row can be the table's own "loading" row: wait for the links.
  await admin.waitForSelector('#user-playlists-table tbody a');
  const links = await admin.$$eval('#user-playlists-table tbody a', (l) => l.map((a) => [a.textContent, new URL(a.href).searchParams.get('rating_key')]));
  assert.deepEqual(links.find((l) => l[1] === '600'), ['Road Trip', '600']);
  admin.clean();
});

test('edit dialog: keyboard stays inside, Escape gives focus back; a saved friendly name shows on every page', async () => {
  await admin.goto(bed.base + '/user?user_id=4');
  await admin.focus('#edit-user');
  await admin.keyboard.press('Enter');
  await admin.waitForSelector('#edit-user-modal.show');
  await until(() => admin.evaluate(() => document.activeElement && document.activeElement.id === 'edit-friendly-name'), 5000, 'focus on the name');
  await dialogFocus(admin, '#edit-user-modal', '#edit-user');
  assert.equal(await admin.$('#edit-user-modal'), null);

  const name = 'Fourth <b>&amp; friend</b>';
  const before = (await admin.$$('#toasts .toast-body')).length;
  await admin.click('#edit-user');
  await admin.waitForSelector('#edit-user-modal.show');
  await admin.fill('#edit-friendly-name', name);
  await admin.click('#edit-user-modal .edit-user-save');
  assert.equal(await toast(admin, before), 'Successfully updated user.');
  await admin.waitForSelector('#edit-user-modal', { state: 'detached' });
  await until(async () => (await admin.textContent('#user-header .user-name')) === name, 5000, 'the new name in the header');
  assert.equal((await routeJson(admin, '/get_user?user_id=4')).body.friendly_name, name);

  await admin.reload();
  assert.equal(await admin.textContent('#user-header .user-name'), name);
  await openTab(admin, 'history');
  const users = () => admin.$$eval('#user-history-table .history-user', (l) => [...new Set(l.map((e) => e.textContent))]);
  await until(async () => (await users()).length > 0, 10000, 'the history rows');
  assert.deepEqual(await users(), [name]);

  await admin.goto(bed.base + '/users?users.length=50');
  await until(async () => (await admin.$('#users-table a[href$="user?user_id=4"]')) !== null, 10000, 'the row of user 4');
  assert.equal(await admin.textContent('#users-table a[href$="user?user_id=4"]'), name);

  // The home page's top users card, where the user is among them.
  await admin.goto(bed.base + '/home');
  await admin.waitForSelector('.stat-card[data-stat-id="top_users"] .stat-user');
  const cards = (await routeJson(admin, '/get_home_stats?time_range=30&stats_type=plays')).body;
  const names = cards.find((c) => c.stat_id === 'top_users').rows.map((r) => r.friendly_name);
  assert.ok(names.includes(name), JSON.stringify(names));
  const shown = await admin.$$eval('.stat-card[data-stat-id="top_users"] .stat-user', (l) => l.map((e) => e.textContent));
  assert.ok(shown.includes(name), JSON.stringify(shown));
  admin.clean();
});

test('the edit button and the refresh button answer a click made before the date formats arrive', async () => {
  let hold = await holdRequests(admin, '**/get_date_formats*');
  try {
    await admin.goto(bed.base + '/user?user_id=5');
    await until(() => hold.held.length > 0, 30000, 'the user page to ask for the date formats');
    await admin.click('#edit-user');
    await admin.waitForSelector('#edit-user-modal.show');
    await hold.release();
    await admin.keyboard.press('Escape');
    await admin.waitForSelector('#edit-user-modal', { state: 'detached' });

    hold = await holdRequests(admin, '**/get_date_formats*');
    await admin.goto(bed.base + '/users');
    await until(() => hold.held.length > 0, 30000, 'the users page to ask for the date formats');
    const toasts = (await admin.$$('#toasts .toast-body')).length;
    // The refresh is asked for while the formats are still held back.
    await Promise.all([
      admin.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/refresh_users_list')),
      admin.click('#refresh-users'),
    ]);
    await hold.release();
    assert.equal(await toast(admin, toasts), 'Users list refreshed.');
    await admin.waitForSelector('#users-table tbody a[href*="user?user_id="]');
  } finally {
    await hold.release();
  }
  admin.clean();
});

test('delete history, delete and restore: cancel sends nothing, confirm acts and shows the message', async () => {
  const posts = [];
  admin.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname.slice(1)));
  await admin.goto(bed.base + '/user?user_id=9');
  await admin.waitForSelector('#watch-time .watch-time');
  const cases = [
    { button: '#delete-user-history', route: 'delete_all_user_history', message: 'Deleted user history.' },
    { button: '#delete-user', route: 'delete_user', message: 'Deleted user.' },
    { button: '#restore-user', route: 'undelete_user', message: 'Restored user with user_id 9.' },
  ];
  for (const c of cases) {
    await admin.click(c.button);
    await admin.waitForSelector('#confirm-modal.show');
    await admin.click('#confirm-modal .confirm-cancel');
    await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(posts.filter((p) => p === c.route), [], c.route + ' after cancel');

    const before = (await admin.$$('#toasts .toast-body')).length;
    await admin.click(c.button);
    await admin.waitForSelector('#confirm-modal.show');
    const [response] = await Promise.all([admin.waitForResponse((r) => r.url().endsWith('/' + c.route)), admin.click('#confirm-modal .confirm-ok')]);
    assert.deepEqual(await response.json(), { result: 'success', message: c.message });
    assert.equal(await toast(admin, before), c.message);
    assert.deepEqual(posts.filter((p) => p === c.route), [c.route]);
    if (c.route === 'delete_all_user_history') {
      await until(async () => {
        const counts = await admin.$$eval('#watch-time .watch-time-plays', (l) => l.map((e) => e.textContent));
        return counts.length === 4 && counts.every((t) => t === '0 plays');
      }, 5000, 'no plays left');
      const page = await direct(admin, 'get_history', 'user_id=9');
      assert.equal(page.recordsFiltered, 0);
    }
    if (c.route === 'delete_user') {
      assert.equal(await admin.isVisible('#restore-user'), true);
      assert.equal(await admin.isVisible('#delete-user'), false);
    }
  }
  assert.equal(await admin.isVisible('#restore-user'), false);
  admin.clean();
});

test("the guest: only his own row and totals, his own page with its current login, no administrator control, another user's page sends him to the root; signed out from the logins table at his next request", async () => {
  const guest = await bed.page({ allow: ['account'], expect: [{ status: 401, path: '/server_status' }, /status of 401 \(Unauthorized\)/] });
  const sent = recordTables(guest);
  await guestLogin(guest, 'users');
  const answer = await tableMatches(guest, sent, 'get_user_list', shownUsers, (row) => String(row.user_id));
  assert.deepEqual(answer.data.map((r) => String(r.user_id)), [GUEST_ID]);
  assert.equal(answer.recordsFiltered, 1);
  const cells = await guest.$$eval('#users-table tbody tr td', (l) => l.map((e) => e.textContent));
  const row = answer.data[0];
  assert.ok(cells.includes(String(row.plays)), JSON.stringify(cells));
  assert.ok(cells.includes(await guest.evaluate((s) => window.KestruneDates.duration(s), row.duration)));
  const adminControls = '#refresh-users, .edit-user-row, #edit-user, #delete-user-history, #delete-user, #restore-user, #logout-logins, .login-choice, #edit-user-modal';
  assert.equal((await guest.$$(adminControls)).length, 0);
  assert.ok(!(await guest.$$eval('#users-table thead th', (l) => l.map((e) => e.textContent))).includes('Actions'));

  await guest.goto(bed.base + '/user?user_id=9');
  assert.ok(['/', '/home'].includes(new URL(guest.url()).pathname), guest.url());

  await guest.goto(bed.base + '/user?user_id=' + GUEST_ID);
  await guest.waitForSelector('#watch-time .watch-time');
  await openTab(guest, 'logins');
  await until(async () => (await guest.$$('#user-logins-table .login-current')).length === 1, 5000, 'his current login marked');
  assert.equal((await guest.$$(adminControls)).length, 0);
  await openTab(guest, 'playlists');
  const playlistRows = (page) => page.$$eval('#user-playlists-table tbody tr', (rows) => rows.map((r) => (r.querySelector('a') ? r.querySelector('a').textContent : r.textContent.trim())));
  await tableMatches(guest, sent, 'get_playlists_list', playlistRows, (row) => row.title);

  // His home page links only to pages he may open: of the users, his own.
  await guest.goto(bed.base + '/home');
  await guest.selectOption('#stats-range', '365');
  await until(async () => (await guest.getAttribute('.stats-cards', 'data-time-range')) === '365', 10000, 'his 365-day cards');
  await guest.waitForSelector('.library-cards .library-list, .library-cards .alert');
  const links = await guest.$$eval('main a[href]', (l) => [...new Set(l.map((a) => a.getAttribute('href')))]);
  const users = links.filter((h) => h.startsWith('/user?')).map((h) => new URLSearchParams(h.split('?')[1]).get('user_id'));
  assert.ok(users.length > 0, 'his own user link: ' + JSON.stringify(links));
  assert.deepEqual([...new Set(users)], [GUEST_ID]);
  // Items the fake media server has no page of send anyone back (they
  // would not be listed by a real one).
  const known = async (href) => {
    const key = new URLSearchParams(href.split('?')[1]).get('rating_key');
    if (!href.startsWith('/info?') || !key) return true;
    return (await fetch(bed.pmsUrl + '/library/metadata/' + key, { headers: { 'X-Plex-Token': 'owner-token' } })).status === 200;
  };
  let opened = 0;
  for (const href of links) {
    if (!(await known(href))) continue;
    await guest.goto(bed.base + href);
    assert.equal(new URL(guest.url()).pathname, href.split('?')[0], href + ' opens for him');
    opened += 1;
  }
  assert.ok(opened > 1, 'links opened: ' + opened);

  // The administrator signs that login out.
  await admin.goto(bed.base + '/user?user_id=' + GUEST_ID);
  await openTab(admin, 'logins');
  const box = admin.locator('#user-logins-table .login-choice:not([disabled])').first();
  await box.check();
  assert.equal(await admin.isDisabled('#logout-logins'), false);
  const before = (await admin.$$('#toasts .toast-body')).length;
  await admin.click('#logout-logins');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  assert.equal(await toast(admin, before), 'Users session logged out.');
  await until(async () => (await admin.$$('#user-logins-table .login-choice:not([disabled])')).length === 0, 5000, 'no valid login left');

  await guest.goto(bed.base + '/users');
  assert.equal(new URL(guest.url()).pathname, '/auth/login');
  guest.clean();
  admin.clean();
  await guest.context().close();
});

for (const viewport of SIZES)
  for (const scheme of SCHEMES) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('axe and layout of the users and user pages with their dialogs at ' + what, async () => {
      const page = await bed.page({ viewport, colorScheme: scheme });
      await login(page, USER, PASSWORD, 'users');
      await page.waitForSelector('#users-table tbody a');
      await axe(page, 'users ' + what);
      await layout(page, 'users ' + what);
      // On the phone the row's actions fold into its details.
      if (!(await page.isVisible('#users-table tbody tr:first-child .edit-user-row'))) {
        await page.click('#users-table tbody tr:first-child button.row-details');
        await page.waitForSelector('#users-table tbody tr.child .edit-user-row');
        await axe(page, 'users with a row open ' + what);
        await layout(page, 'users with a row open ' + what);
      }
      await page.click('.edit-user-row >> visible=true');
      await page.waitForSelector('#edit-user-modal.show');
      await axe(page, 'users with the edit dialog ' + what);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#edit-user-modal', { state: 'detached' });

      await page.goto(bed.base + '/user?user_id=7');
      await page.waitForSelector('#recently-watched .recent-watched');
      await axe(page, 'user ' + what);
      await layout(page, 'user ' + what);
      for (const tab of ['history', 'logins']) {
        await openTab(page, tab);
        await axe(page, 'user ' + tab + ' ' + what);
        await layout(page, 'user ' + tab + ' ' + what);
      }
      await page.click('#delete-user');
      await page.waitForSelector('#confirm-modal.show');
      await axe(page, 'user with the confirmation ' + what);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#confirm-modal', { state: 'hidden' });
      page.clean();
      await page.context().close();
    });
  }

test('the keyboard reaches every control of both pages; tabs by arrows; the confirmation keeps focus', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'users?users.length=10');
  await page.waitForSelector('#users-table tbody a');
  const onUsers = await keyboardWalk(page, 'users');
  assert.ok(onUsers.includes('refresh-users'));

  await page.goto(bed.base + '/user?user_id=7');
  await page.waitForSelector('#recently-watched .recent-watched');
  const onUser = await keyboardWalk(page, 'user');
  for (const id of ['edit-user', 'delete-user-history', 'delete-user', 'tab-history', 'tab-playlists']) assert.ok(onUser.includes(id), id);
  await page.focus('#tab-profile');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('#pane-history:not([hidden]) tbody tr');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-history');
  assert.equal(await page.getAttribute('#tab-history', 'aria-selected'), 'true');
  assert.equal(await page.isHidden('#pane-profile'), true);

  await page.focus('#delete-user');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#confirm-modal.show');
  await until(() => page.evaluate(() => document.querySelector('#confirm-modal').contains(document.activeElement)), 5000, 'focus in the dialog');
  await dialogFocus(page, '#confirm-modal', '#delete-user');
  page.clean();
  await page.context().close();
});

test("the users and user pages' own files weigh under 600 KB compressed", async () => {
  const cookies = await admin.context().cookies();
  for (const address of ['/users', '/user?user_id=7']) {
    const fresh = await bed.page();
    await fresh.context().addCookies(cookies);
    const sizes = [];
    fresh.on('requestfinished', async (request) => {
      const url = new URL(request.url());
      if (url.pathname.endsWith('/pms_image_proxy')) return;
      const s = await request.sizes();
      sizes.push({ path: url.pathname, bytes: s.responseBodySize + s.responseHeadersSize });
    });
    await fresh.goto(bed.base + address);
    await fresh.waitForSelector('tbody a, #recently-watched .recent-watched');
    await fresh.waitForLoadState('networkidle');
    const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
    console.log(address + ' weight: ' + total + ' bytes in ' + sizes.length + ' requests');
    assert.ok(sizes.some((s) => s.path.endsWith('dataTables.min.js')));
    assert.ok(total < 600 * 1024, JSON.stringify(sizes));
    fresh.clean();
    await fresh.context().close();
  }
});
