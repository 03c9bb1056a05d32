// The history page against the built program and fake_pms: every table
// action sends its json_data and shows what get_history answers for it; the
// address keeps page, order, search and filters over a reload and a visit
// elsewhere; the row dialogs; deleting a whole play behind a confirmation;
// the guest's own rows only; hostile names; a failed and a refused table;
// accessibility, layout and keyboard at both sizes and schemes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, until, sleep } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const HOSTILE = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(1)>', "' autofocus onfocus='alert(1)"];
const HOSTILE_IDS = [4, 5, 6];
const GUEST_ID = 2;
// get_history's columns in the page's order; the last one sorts nothing.
const COLUMNS = ['date', 'friendly_name', 'ip_address', 'platform', 'product', 'player', 'full_title', 'started', 'paused_counter', 'stopped', 'duration', 'watched_status'];

let bed;
let page;
// Every get_history request of `page`: {form, json, done}.
const sent = [];

function watchRequests(p, into) {
  p.on('request', (request) => {
    // The test's own questions (direct) are not the table's.
    if (request.method() !== 'POST' || request.headers()['x-kestrune-test'] === 'direct') return;
    if (!new URL(request.url()).pathname.endsWith('/get_history')) return;
    const form = new URLSearchParams(request.postData() || '');
    const entry = { form, json: JSON.parse(form.get('json_data')), done: false, request };
    into.push(entry);
  });
  const finish = (request) => {
    const entry = into.find((e) => e.request === request);
    if (entry) entry.done = true;
  };
  p.on('requestfinished', finish);
  p.on('requestfailed', finish);
}

test.before(async () => {
  const friendlyNames = {};
  HOSTILE_IDS.forEach((id, i) => (friendlyNames[id] = HOSTILE[i]));
  bed = await new Bed({
    plays: 3000,
    users: 30,
    friendlyNames,
    allowGuests: [GUEST_ID],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1', PMS_PLEXPASS: '1' },
  }).start();
  // Wide enough for every column of the table: each header is clicked.
  page = await bed.page({ viewport: { width: 1920, height: 1080 } });
  watchRequests(page, sent);
  await login(page, USER, PASSWORD, 'history');
  await tableReady(page);
});
test.after(async () => bed && bed.stop());

async function tableReady(p) {
  await p.waitForSelector('#history-table tbody tr[data-row-id], #history-table tbody td.dt-empty');
}

// The user filter is filled after the first page of rows is drawn.
async function usersListed(p) {
  await p.waitForSelector('#filter-user option:not([value=""])', { state: 'attached' });
}

// The rows the table shows: history row ids, or "s" and the session key of a live one.
function shownIds(p, table = '#history-table') {
  return p.$$eval(table + ' tbody tr', (rows) =>
    rows.filter((tr) => tr.dataset.rowId !== undefined).map((tr) => tr.dataset.rowId || 's' + tr.dataset.sessionKey)
  );
}

function answerIds(answer) {
  return answer.data.map((r) => (r.row_id ? String(r.row_id) : 's' + r.session_key));
}

// get_history asked directly, under the page's login, with this form body.
function direct(p, form) {
  return p.evaluate(async (body) => {
    const response = await fetch('get_history', {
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
    return { status: response.status, body: await response.json() };
  }, form.toString());
}

const count = (n) => Number(n).toLocaleString('en-US');

// Runs `action`; the one get_history request it makes passes `check`, and
// the table ends up showing exactly what get_history answers to that request.
async function act(p, requests, what, action, check) {
  const before = requests.length;
  await action();
  await until(() => requests.length > before && requests[requests.length - 1].done, 15000, 'the request of ' + what);
  // A debounced or doubled request would come within this time.
  await sleep(400);
  assert.equal(requests.length, before + 1, 'requests of ' + what);
  const last = requests[requests.length - 1];
  check(last.json, last.form);
  const answer = await direct(p, last.form);
  assert.equal(answer.status, 200, what);
  const want = answerIds(answer.body);
  let shown;
  await until(async () => JSON.stringify((shown = await shownIds(p))) === JSON.stringify(want), 10000, what + ': rows ' + JSON.stringify(want));
  const info = await p.textContent('#history-table_wrapper .dt-info, .dt-container .dt-info');
  if (answer.body.recordsFiltered > 0) assert.match(info, new RegExp('of ' + count(answer.body.recordsFiltered) + ' '), what + ': ' + info);
  else assert.equal(await p.textContent('#history-table tbody td.dt-empty'), 'nothing to show');
  return { json: last.json, form: last.form, answer: answer.body };
}

test('each table action sends its json_data and shows what get_history answers to it', async () => {
  const first = sent[sent.length - 1];
  assert.deepEqual(first.json.columns.map((c) => c.data).slice(0, COLUMNS.length), COLUMNS);
  assert.deepEqual(first.json.order, [{ column: 0, dir: 'desc' }]);
  assert.equal(first.form.get('grouping'), '1');

  for (const [i, name] of COLUMNS.entries()) {
    if (name === 'watched_status') continue;
    const header = '#history-table thead th:nth-child(' + (i + 1) + ')';
    // The date starts descending: its first click turns it round.
    for (const dir of ['asc', 'desc'])
      await act(page, sent, 'order by ' + name + ' ' + dir, () => page.click(header), (json) => {
        assert.deepEqual(json.order, [{ column: i, dir }]);
        assert.equal(json.start, 0);
      });
  }
  // Back to the newest first for what follows.
  await act(page, sent, 'order by date asc', () => page.click('#history-table thead th:nth-child(1)'), () => {});
  await act(page, sent, 'order by date desc', () => page.click('#history-table thead th:nth-child(1)'), (json) => assert.deepEqual(json.order, [{ column: 0, dir: 'desc' }]));
  // watched_status does not sort.
  const requestsBefore = sent.length;
  await page.click('#history-table thead th:nth-child(12)');
  await sleep(500);
  assert.equal(sent.length, requestsBefore);

  await act(page, sent, 'next page', () => page.click('.dt-paging button[aria-label="Next"]'), (json) => assert.deepEqual([json.start, json.length], [25, 25]));
  await act(page, sent, 'previous page', () => page.click('.dt-paging button[aria-label="Previous"]'), (json) => assert.equal(json.start, 0));
  await act(page, sent, 'page length 50', () => page.selectOption('.dt-length select', '50'), (json) => assert.equal(json.length, 50));
  await act(page, sent, 'page length 25', () => page.selectOption('.dt-length select', '25'), (json) => assert.equal(json.length, 25));

  // Typing goes out once, 300 ms after the last key.
  await act(page, sent, 'search', () => page.locator('.dt-search input').pressSequentially('user1', { delay: 60 }), (json) => {
    assert.equal(json.search.value, 'user1');
    assert.deepEqual(json.columns.filter((c) => c.searchable).map((c) => c.data), ['friendly_name', 'ip_address', 'platform', 'product', 'player', 'full_title']);
  });
  await act(page, sent, 'search cleared', () => page.fill('.dt-search input', ''), (json) => assert.equal(json.search.value, ''));

  await usersListed(page);
  const users = await page.$$eval('#filter-user option', (list) => list.map((o) => o.value).filter(Boolean));
  assert.ok(users.includes('7'), JSON.stringify(users));
  const filters = [
    ['user', () => page.selectOption('#filter-user', '7'), (f) => assert.equal(f.get('user_id'), '7')],
    ['media type', () => page.selectOption('#filter-media-type', 'episode'), (f) => assert.equal(f.get('media_type'), 'episode')],
    ['stream type', () => page.selectOption('#filter-transcode', 'direct play'), (f) => assert.equal(f.get('transcode_decision'), 'direct play')],
    ['no user', () => page.selectOption('#filter-user', ''), (f) => assert.equal(f.get('user_id'), null)],
    ['after', () => page.fill('#filter-after', daysAgo(3)), (f) => assert.equal(f.get('after'), daysAgo(3))],
    ['before', () => page.fill('#filter-before', daysAgo(1)), (f) => assert.equal(f.get('before'), daysAgo(1))],
    ['grouping off', () => page.click('#filter-grouping'), (f) => assert.equal(f.get('grouping'), '0')],
  ];
  let last;
  for (const [what, action, check] of filters)
    last = await act(page, sent, what, action, (json, form) => {
      assert.equal(json.start, 0, what + ' starts at the first page');
      check(form);
    });
  // The filters hold together: the last request still carries them all.
  assert.deepEqual(
    ['media_type', 'transcode_decision', 'after', 'before', 'grouping'].map((n) => last.form.get(n)),
    ['episode', 'direct play', daysAgo(3), daysAgo(1), '0']
  );
  assert.ok(last.answer.recordsFiltered > 0, 'the filters leave rows to look at');
  await act(page, sent, 'filters cleared', () => page.click('#filter-reset'), (json, form) => {
    assert.equal(form.get('media_type'), null);
    assert.equal(form.get('grouping'), '1');
  });
  page.clean();
});

function daysAgo(n) {
  const d = new Date(Date.now() - n * 86400000);
  return d.toISOString().slice(0, 10);
}

test('live sessions join the table on request', async () => {
  await bed.sessions(['movie_direct']);
  await bed.notify('12', '100', 'playing', 3600000);
  await bed.logged('Kestrune ActivityHandler :: Session 12 started');
  // HISTORY_TABLE_ACTIVITY is on by default.
  assert.equal(await page.isChecked('#filter-activity'), true);
  const off = await act(page, sent, 'live sessions off', () => page.click('#filter-activity'), (json, form) => assert.equal(form.get('include_activity'), '0'));
  assert.ok(!answerIds(off.answer).includes('s12'));
  const on = await act(page, sent, 'live sessions on', () => page.click('#filter-activity'), (json, form) => assert.equal(form.get('include_activity'), '1'));
  assert.ok(answerIds(on.answer).includes('s12'), JSON.stringify(answerIds(on.answer)));
  await page.waitForSelector('#history-table tr[data-session-key="12"] .history-live');
  await bed.sessions([]);
  page.clean();
});

test('reload and a visit elsewhere keep page, order, search and filters', async () => {
  await act(page, sent, 'order by title', () => page.click('#history-table thead th:nth-child(7)'), () => {});
  await act(page, sent, 'media type', () => page.selectOption('#filter-media-type', 'movie'), () => {});
  await act(page, sent, 'search', () => page.fill('.dt-search input', 'user'), () => {});
  const paged = await act(page, sent, 'next page', () => page.click('.dt-paging button[aria-label="Next"]'), (json) => assert.equal(json.start, 25));

  const same = (entry) => {
    assert.deepEqual(entry.json.order, paged.json.order);
    assert.deepEqual([entry.json.start, entry.json.length, entry.json.search.value], [25, 25, 'user']);
    assert.equal(entry.form.get('media_type'), 'movie');
    assert.equal(entry.form.get('grouping'), '1');
  };
  const controls = async () => ({
    search: await page.inputValue('.dt-search input'),
    media: await page.inputValue('#filter-media-type'),
    page: await page.textContent('.dt-paging .page-item.active'),
  });

  let before = sent.length;
  await page.reload();
  await tableReady(page);
  await until(() => sent.length > before && sent[sent.length - 1].done, 10000, 'the request after the reload');
  same(sent[sent.length - 1]);
  await until(async () => JSON.stringify(await shownIds(page)) === JSON.stringify(answerIds(paged.answer)), 10000, 'the same rows after the reload');
  // The page asks for its first rows before the table is set up; the table
  // takes that answer rather than asking again.
  assert.equal(sent.length, before + 1, 'get_history requests after the reload');
  assert.deepEqual(await controls(), { search: 'user', media: 'movie', page: '2' });

  before = sent.length;
  await page.goto(bed.base + '/home');
  await page.waitForSelector('#home-sections section');
  await page.goBack();
  await tableReady(page);
  if (sent.length > before) {
    await until(() => sent[sent.length - 1].done, 10000, 'the request after going back');
    same(sent[sent.length - 1]);
  }
  await until(async () => JSON.stringify(await shownIds(page)) === JSON.stringify(answerIds(paged.answer)), 10000, 'the same rows after going back');
  assert.deepEqual(await controls(), { search: 'user', media: 'movie', page: '2' });

  await page.click('#filter-reset');
  await page.fill('.dt-search input', '');
  await until(() => sent[sent.length - 1].json.search.value === '' && sent[sent.length - 1].done, 10000, 'the search cleared');
  page.clean();
});

test('the stream-data and address dialogs open from a row and close on Escape, focus back', async () => {
  await tableReady(page);
  const rowId = (await shownIds(page)).find((id) => !id.startsWith('s'));
  const row = '#history-table tr[data-row-id="' + rowId + '"]';
  const title = await page.textContent(row + ' .history-title');

  await page.click(row + ' .stream-data');
  await page.waitForSelector('.stream-data-dialog.show');
  assert.equal(await page.textContent('.stream-data-dialog .stream-data-name'), title);
  assert.equal(await page.isVisible('.stream-data-dialog .stream-data-none'), false);
  await dialogFocus(page, '.stream-data-dialog', row + ' .stream-data');
  assert.equal(await page.$$eval('.stream-data-dialog', (l) => l.length), 0, 'the dialog is removed when closed');

  const address = await page.textContent(row + ' .ip-address');
  await page.click(row + ' .ip-address');
  await page.waitForSelector('.ip-address-dialog.show');
  assert.equal(await page.textContent('.ip-address-dialog .ip-address-value'), address);
  // The generated plays come from private addresses: nothing is looked up.
  assert.equal(await page.isVisible('.ip-address-dialog .ip-address-private'), true);
  await dialogFocus(page, '.ip-address-dialog', row + ' .ip-address');
  page.clean();
});

// Every play of get_history, grouped or not, newest first.
async function allPlays(p, grouping, filters = {}) {
  const json = { draw: 1, columns: COLUMNS.map((c) => ({ data: c, orderable: true, searchable: false })), order: [{ column: 0, dir: 'desc' }], start: 0, length: -1, search: { value: '' } };
  const form = new URLSearchParams(Object.assign({ json_data: JSON.stringify(json), grouping: grouping ? '1' : '0', include_activity: '0' }, filters));
  const answer = await direct(p, form);
  assert.equal(answer.status, 200);
  return answer.body.data;
}

const utcDay = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 10);

test('deleting a play asks first; cancel sends nothing; confirm removes every row of it', async () => {
  const deletions = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.endsWith('/delete_history_rows')) deletions.push(new URLSearchParams(r.postData() || ''));
  });
  const rows = await allPlays(page, false);
  const byPlay = new Map();
  for (const r of rows) if (r.reference_id) byPlay.set(r.reference_id, (byPlay.get(r.reference_id) || []).concat([r]));
  const plays = Array.from(byPlay.values()).filter((list) => list.length >= 2);
  // A play resumed on a later day: a one-day filter shows only a part of it.
  const spread = plays.find((list) => new Set(list.map((r) => utcDay(r.started))).size >= 2);
  assert.ok(spread, 'a play over two days in the generated history');
  const single = rows.find((r) => !byPlay.has(r.reference_id) || byPlay.get(r.reference_id).length === 1);
  const last = spread.reduce((a, b) => (a.started > b.started ? a : b));
  const cases = [
    { what: 'grouping on, its last day only', grouping: true, user: last.user_id, first: Math.min(...spread.map((r) => r.started)), day: last.started, ids: spread.map((r) => String(r.row_id)).sort() },
    { what: 'grouping off', grouping: false, user: single.user_id, first: single.started, day: single.started, ids: [String(single.row_id)] },
  ];
  for (const c of cases) {
    const day = utcDay(c.day);
    await page.goto(bed.base + '/history?' + new URLSearchParams({
      'history.p.user_id': c.user, 'history.p.after': day, 'history.p.before': utcDay(c.day + 86400), 'history.p.grouping': c.grouping ? '1' : '0',
    }));
    await tableReady(page);
    const tr = c.ids.map((id) => '#history-table tr[data-row-id="' + id + '"]').join(', ');
    await page.waitForSelector(tr);
    assert.equal(await page.$$eval(tr, (l) => l.length), 1, c.what + ': one row of the play shows');

    const button = page.locator(tr).locator('.delete-play');

    await button.click();
    await page.waitForSelector('#confirm-modal.show');
    assert.match(await page.textContent('#confirm-modal .confirm-message'), c.ids.length > 1 ? new RegExp('its ' + c.ids.length + ' history rows') : /from the history/);
    await page.click('#confirm-modal .confirm-cancel');
    await page.waitForSelector('#confirm-modal', { state: 'hidden' });
    assert.equal(await button.evaluate((b) => document.activeElement === b), true, c.what + ': focus back on the button');
    await sleep(500);
    assert.equal(deletions.length, 0, c.what + ': cancel sends nothing');

    await button.click();
    await page.waitForSelector('#confirm-modal.show');
    await page.click('#confirm-modal .confirm-ok');
    await page.waitForSelector('#toasts .toast');
    assert.equal(await page.textContent('#toasts .toast:last-child .toast-body'), 'Deleted history.');
    assert.equal(deletions.length, 1, c.what);
    assert.deepEqual(deletions[0].get('row_ids').split(',').sort(), c.ids, c.what);
    await page.waitForSelector(tr, { state: 'detached' });
    // None of its rows is left, grouped or not.
    const left = (await allPlays(page, false, { user_id: c.user, after: utcDay(c.first), before: utcDay(c.day + 86400) })).filter((r) => c.ids.includes(String(r.row_id)));
    assert.deepEqual(left, [], c.what);
    deletions.length = 0;
  }
  page.clean();
});

test('hostile friendly names show as typed in cells, the user filter and the dialogs', async () => {
  await page.goto(bed.base + '/history');
  await tableReady(page);
  await usersListed(page);
  const options = await page.$$eval('#filter-user option', (l) => l.map((o) => o.textContent));
  for (const name of HOSTILE) assert.ok(options.includes(name), name + ' in ' + JSON.stringify(options));
  for (const [i, id] of HOSTILE_IDS.entries()) {
    await page.selectOption('#filter-user', String(id));
    await until(async () => {
      const names = await page.$$eval('#history-table tbody .history-user', (l) => l.map((e) => e.textContent));
      return names.length > 0 && names.every((n) => n === HOSTILE[i]);
    }, 10000, 'the rows of ' + HOSTILE[i]);
  }
  await page.click('#history-table tbody tr[data-row-id] .stream-data');
  await page.waitForSelector('.stream-data-dialog.show');
  assert.equal(await page.textContent('.stream-data-dialog .stream-data-user'), HOSTILE[2]);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.stream-data-dialog', { state: 'detached' });
  await page.evaluate(() => window.Kestrune.historyDialog({ user_id: 6 }));
  await page.waitForSelector('.history-dialog.show .history-dialog-table tbody tr[data-row-id]');
  const inDialog = await page.$$eval('.history-dialog .history-user', (l) => l.map((e) => e.textContent));
  assert.ok(inDialog.length > 0 && inDialog.every((n) => n === HOSTILE[2]), JSON.stringify(inDialog));
  const injected = await page.evaluate(() => ({
    img: document.querySelectorAll('img[src="x"], main svg:not(.bi), .modal svg:not(.bi)').length,
    handlers: document.querySelectorAll('[onerror], [onload], [onfocus], [autofocus]').length,
  }));
  assert.deepEqual(injected, { img: 0, handlers: 0 });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.history-dialog', { state: 'detached' });
  page.clean();
});

test('the history dialog shows the rows get_history answers for its filters', async () => {
  const dialogSent = [];
  watchRequests(page, dialogSent);
  const filters = { user_id: '7', media_type: 'movie', after: daysAgo(60) };
  await page.evaluate((f) => window.Kestrune.historyDialog(f), filters);
  await page.waitForSelector('.history-dialog.show');
  await until(() => dialogSent.length === 1 && dialogSent[0].done, 10000, 'the dialog\'s request');
  const form = dialogSent[0].form;
  for (const [k, v] of Object.entries(filters)) assert.equal(form.get(k), v);
  const answer = await direct(page, form);
  await until(async () => JSON.stringify(await shownIds(page, '.history-dialog-table')) === JSON.stringify(answerIds(answer.body)), 10000, 'the dialog rows');
  assert.ok(answer.body.data.length > 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector('.history-dialog', { state: 'detached' });
  page.clean();
});

test('a failing request shows its message in the card, and the table stays usable', async () => {
  const p = await bed.page({ expect: [{ status: 400, path: '/get_history' }, /status of 400/] });
  await login(p, USER, PASSWORD, 'history?history.p.after=2023-13-45');
  await p.waitForSelector('.table-error:not([hidden])');
  assert.match(await p.textContent('.table-error'), /2023-13-45/);
  assert.equal(await p.textContent('#history-table tbody td.dt-empty'), 'nothing to show');
  await p.click('#filter-reset');
  await p.waitForSelector('#history-table tbody tr[data-row-id]');
  assert.equal(await p.isHidden('.table-error'), true);
  p.clean();
  await p.context().close();
});

test('the guest: only his rows, no delete control, and another user\'s history shows nothing', async () => {
  const p = await bed.page({ allow: ['account'] });
  const guestSent = [];
  watchRequests(p, guestSent);
  await p.goto(bed.base + '/auth/login?redirect_uri=history');
  const [popup] = await Promise.all([p.waitForEvent('popup'), p.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await p.waitForURL(bed.base + '/history', { timeout: 30000 });
  await tableReady(p);
  assert.equal(await p.getAttribute('body', 'data-admin'), '');
  await until(() => guestSent.length > 0 && guestSent[guestSent.length - 1].done, 10000, 'his first page');
  const answer = await direct(p, guestSent[guestSent.length - 1].form);
  assert.ok(answer.body.data.length > 0);
  assert.deepEqual([...new Set(answer.body.data.map((r) => r.user_id))], [GUEST_ID]);
  await until(async () => JSON.stringify(await shownIds(p)) === JSON.stringify(answerIds(answer.body)), 10000, 'his rows');
  assert.deepEqual(await p.$$eval('.delete-play', (l) => l.length), 0);
  assert.ok(!(await p.$$eval('#history-table thead th', (l) => l.map((t) => t.textContent))).includes('Delete'));
  const total = await p.textContent('.dt-info');
  assert.match(total, new RegExp('of ' + count(answer.body.recordsFiltered) + ' '));

  // Another user's table: get_history answers the empty page with draw 0.
  const refused = await act(p, guestSent, 'another user', () => p.goto(bed.base + '/history?history.p.user_id=9'), (json, form) => assert.equal(form.get('user_id'), '9'));
  assert.equal(refused.answer.draw, 0);
  assert.equal(await p.textContent('#history-table tbody td.dt-empty'), 'nothing to show');

  await p.evaluate(() => window.Kestrune.historyDialog({ user_id: 9 }));
  await p.waitForSelector('.history-dialog.show');
  assert.equal((await p.textContent('.history-dialog .modal-body')).trim(), 'nothing to show');
  await p.keyboard.press('Escape');
  await p.waitForSelector('.history-dialog', { state: 'detached' });
  p.clean();
  await p.context().close();
});

const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];
for (const viewport of SIZES)
  for (const scheme of ['light', 'dark']) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('axe and layout at ' + what + ', a dialog open too; the table fits its card', async () => {
      const p = await bed.page({ viewport, colorScheme: scheme });
      await login(p, USER, PASSWORD, 'history');
      await tableReady(p);
      await axe(p, 'history ' + what);
      await layout(p, 'history ' + what);
      // The columns that do not fit fold into the rows' details: the table
      // does not scroll inside its card (which still would, as a last resort).
      const scroll = await p.evaluate(() => {
        const cell = document.querySelector('#history-table').parentElement;
        return { inner: cell.scrollWidth > cell.clientWidth + 1, overflow: getComputedStyle(cell).overflowX };
      });
      assert.deepEqual(scroll, { inner: false, overflow: 'auto' });
      if (viewport.width < 600) {
        await p.click('#history-table tbody tr[data-row-id] button.row-details');
        await p.waitForSelector('#history-table tbody tr.child');
      }
      await p.click('#history-table tbody .stream-data >> visible=true');
      await p.waitForSelector('.stream-data-dialog.show');
      await axe(p, 'history with the stream data ' + what);
      await p.keyboard.press('Escape');
      await p.waitForSelector('.stream-data-dialog', { state: 'detached' });
      await p.click('#history-table tbody .ip-address >> visible=true');
      await p.waitForSelector('.ip-address-dialog.show');
      await axe(p, 'history with the address ' + what);
      await p.keyboard.press('Escape');
      await p.waitForSelector('.ip-address-dialog', { state: 'detached' });
      p.clean();
      await p.context().close();
    });
  }

test('the keyboard sorts, pages and opens and leaves each dialog', async () => {
  const p = await bed.page();
  const mine = [];
  watchRequests(p, mine);
  await login(p, USER, PASSWORD, 'history');
  await tableReady(p);
  const reached = await keyboardWalk(p, 'history', 300);
  for (const id of ['filter-user', 'filter-media-type', 'filter-grouping', 'filter-activity']) assert.ok(reached.includes(id), id);

  await act(p, mine, 'sort by user with the keyboard', async () => {
    await p.focus('#history-table thead th:nth-child(2) .dt-column-order');
    await p.keyboard.press('Enter');
  }, (json) => assert.deepEqual(json.order, [{ column: 1, dir: 'asc' }]));
  await act(p, mine, 'next page with the keyboard', async () => {
    await p.focus('.dt-paging button[aria-label="Next"]');
    await p.keyboard.press('Enter');
  }, (json) => assert.equal(json.start, 25));

  for (const [control, dialog] of [['.stream-data', '.stream-data-dialog'], ['.ip-address', '.ip-address-dialog'], ['.delete-play', '#confirm-modal']]) {
    const opener = '#history-table tbody tr[data-row-id]:first-child ' + control;
    await p.focus(opener);
    await p.keyboard.press('Enter');
    await p.waitForSelector(dialog + '.show');
    await until(() => p.evaluate((d) => document.querySelector(d).contains(document.activeElement), dialog), 5000, 'focus in ' + dialog);
    await dialogFocus(p, dialog, opener);
  }
  p.clean();
  await p.context().close();
});

test("the history page's own files weigh under 600 KB compressed", async () => {
  const p = await bed.page();
  await login(p, USER, PASSWORD, 'home');
  const fresh = await bed.page();
  await fresh.context().addCookies(await p.context().cookies());
  const sizes = [];
  fresh.on('requestfinished', async (request) => {
    const s = await request.sizes();
    sizes.push({ path: new URL(request.url()).pathname, bytes: s.responseBodySize + s.responseHeadersSize });
  });
  await fresh.goto(bed.base + '/history');
  await tableReady(fresh);
  await fresh.waitForLoadState('networkidle');
  const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
  console.log('history page weight: ' + total + ' bytes in ' + sizes.length + ' requests');
  assert.ok(sizes.some((s) => s.path.endsWith('dataTables.min.js')));
  assert.ok(total < 600 * 1024, JSON.stringify(sizes));
  p.clean();
  fresh.clean();
  await p.context().close();
  await fresh.context().close();
});
