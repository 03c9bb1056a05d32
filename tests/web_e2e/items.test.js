// The item, search and fix-match pages against the built program and
// fake_pms: each kind of item shows its details, children or items,
// statistics and its history at its own level (the rows a direct get_history
// answers); an unknown key leads the administrator to the fix-match page,
// whose confirmed pick moves the history; search lists the fake's results
// per media type; a guest gets no administrator control and only his rows;
// hostile names stay text; layout, accessibility and keyboard checks.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, routeJson, until } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const GUEST_ID = 2;
const HOSTILE = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(1)>', "' autofocus onfocus='alert(1)"];
const HOSTILE_IDS = [4, 5, 6];

let bed;
let admin;
// Generated items that the fake does not know, by what the tests do with them.
const generated = {};

// A state-changing call as the page makes it: POST with the CSRF header.
function post(page, route, params) {
  return page.evaluate(({ r, p }) => window.Kestrune.json(r, { method: 'POST', params: p }), { r: route, p: params });
}

function history(page, filters, length = 25) {
  const q = new URLSearchParams(Object.assign({ order_column: 'date', order_dir: 'desc', start: '0', length: String(length) }, filters));
  return routeJson(page, '/get_history?' + q.toString()).then((answer) => {
    assert.equal(answer.status, 200, 'get_history ' + q.toString());
    return answer.body;
  });
}

const unsanitize = (v) => String(v === null || v === undefined ? '' : v).replace(/&lt;/g, '<').replace(/&gt;/g, '>');

// Movie keys of the generated history whose plays include those of `users`.
async function moviesPlayedBy(page, users, taken) {
  const keys = [];
  for (const user of users) {
    const page1 = await history(page, { user_id: String(user), media_type: 'movie' }, 50);
    const row = page1.data.find((r) => !taken.has(String(r.rating_key)) && Number(r.rating_key) >= 10000);
    assert.ok(row, 'a generated movie played by user ' + user);
    taken.add(String(row.rating_key));
    keys.push(String(row.rating_key));
  }
  return keys;
}

test.before(async () => {
  const names = {};
  HOSTILE_IDS.forEach((id, i) => (names[id] = HOSTILE[i]));
  bed = await new Bed({
    plays: 4000,
    users: 30,
    allowGuests: [GUEST_ID],
    friendlyNames: names,
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1', PMS_PLEXPASS: '1' },
  }).start();
  admin = await bed.page();
  await login(admin, USER, PASSWORD, 'search');

  // Episode 202 and track 303 get a real play each through the fake's
  // sessions and websocket (its empty season 2 leaves no tree to re-key a
  // show to).
  await bed.sessions(['episode_transcode', 'track']);
  await bed.notify('11', '202', 'playing', 600000);
  await bed.notify('13', '303', 'playing', 60000);
  await bed.logged('Kestrune ActivityHandler :: Session 11 started');
  await bed.logged('Kestrune ActivityHandler :: Session 13 started');
  // A track heard for less than 15 s counts as skipped: the plays run
  // while the movies are re-keyed.
  const playing = Date.now();
  // Movie 100 gets the plays of generated movies of the guest and of the
  // users with hostile names.
  const taken = new Set();
  for (const key of await moviesPlayedBy(admin, [GUEST_ID, ...HOSTILE_IDS], taken)) {
    const answer = await post(admin, 'update_metadata_details', { old_rating_key: key, new_rating_key: '100', media_type: 'movie' });
    assert.equal(answer.message, 'Updated metadata in database.', 're-keying ' + key);
  }
  await new Promise((r) => setTimeout(r, Math.max(0, 16000 - (Date.now() - playing))));
  await bed.notify('11', '202', 'stopped', 900000);
  await bed.notify('13', '303', 'stopped', 120000);
  await bed.sessions([]);
  for (const key of ['202', '303'])
    await until(async () => (await history(admin, { rating_key: key })).recordsFiltered > 0, 30000, 'the play of ' + key + ' in the history');

  [generated.fromHistory, generated.toFix] = await moviesPlayedBy(admin, [1, 3], taken);
});
test.after(async () => bed && bed.stop());

// The item page's state once every part has loaded.
async function itemReady(page) {
  await page.waitForSelector('#item');
  await page.waitForSelector('.item-watch-stats[data-state="ready"]');
  await page.waitForSelector('.item-user-stats[data-state="ready"]');
  await page.waitForSelector('#item-history[data-state="ready"]');
  for (const part of ['.item-children-section', '.item-related-section'])
    if (await page.isVisible(part)) await page.waitForSelector(part + ' [data-state="ready"]');
}

async function shownHistory(page) {
  return page.$$eval('#item-history tbody tr', (rows) =>
    rows.filter((r) => !r.querySelector('.dt-empty')).map((r) => Array.from(r.cells).map((c) => c.textContent))
  );
}

// Opens an item page, answering the table requests that it sent.
async function openItem(page, query) {
  const sent = [];
  const listen = (request) => {
    if (new URL(request.url()).pathname.endsWith('/get_history')) sent.push({ method: request.method(), body: request.postData() || '', headers: request.headers() });
  };
  page.on('request', listen);
  await page.goto(bed.base + '/info?' + query);
  await itemReady(page);
  page.off('request', listen);
  return sent;
}

const CASES = [
  { key: '100', type: 'movie', title: 'The Long Test', level: { rating_key: '100' }, related: true },
  { key: '200', type: 'show', title: 'Fixture Show', level: { grandparent_rating_key: '200' }, children: ['201', '204'] },
  { key: '201', type: 'season', title: 'Season 1', level: { parent_rating_key: '201' }, children: ['202', '203'], parents: ['Fixture Show'] },
  { key: '202', type: 'episode', title: 'Pilot', level: { rating_key: '202' }, parents: ['Fixture Show', 'Season 1'] },
  { key: '300', type: 'artist', title: 'The Fixtures', level: { grandparent_rating_key: '300' }, children: ['301', '302'] },
  { key: '301', type: 'album', title: 'Greatest Hits', level: { parent_rating_key: '301' }, children: ['303'], parents: ['The Fixtures'] },
  { key: '500', type: 'collection', title: 'Test Collection', level: { rating_key: '500', media_type: 'collection' }, children: ['100', '101'] },
  { key: '600', type: 'playlist', title: 'Road Trip', level: { rating_key: '600', media_type: 'playlist' }, children: ['303', '304'] },
];

test('each kind of item shows its details, children, statistics and the history of its level', async () => {
  for (const c of CASES) {
    const sent = await openItem(admin, 'rating_key=' + c.key);
    assert.equal(await admin.textContent('.item-title'), c.title, c.key);
    assert.equal(await admin.getAttribute('#item', 'data-media-type'), c.type, c.key);
    if (c.parents) assert.deepEqual(await admin.$$eval('.item-parents a', (l) => l.map((a) => a.textContent)), c.parents, c.key);
    // Names read "a, b": no gap between a name and the comma after it.
    const gaps = await admin.$$eval('.item-names > li:not(:last-child)', (l) => l.map((li) => getComputedStyle(li).marginRight));
    assert.deepEqual([...new Set(gaps)].filter((g) => g !== '0px'), [], c.key + ' gaps before the commas');
    if (c.key === '100') assert.ok(gaps.length > 0, 'the film names its people');

    // Children in the media server's order, as get_children_metadata answers.
    if (c.children) {
      const children = await admin.$$eval('.item-children .item-card', (l) => l.map((e) => e.dataset.ratingKey));
      assert.deepEqual(children, c.children, c.key + ' children');
      const json = (await routeJson(admin, '/get_children_metadata_details?rating_key=' + c.key + '&media_type=' + c.type)).body;
      assert.deepEqual(children, json.children_list.map((x) => String(x.rating_key)));
    } else {
      assert.equal(await admin.isVisible('.item-children-section'), false, c.key);
    }
    if (c.related) {
      const related = await admin.$$eval('.item-related .item-card', (l) => l.map((e) => e.dataset.ratingKey));
      assert.deepEqual(related, ['101', '301', '302']);
    }

    // The table asked for this item's level, as a POST with the CSRF token.
    assert.ok(sent.length >= 1, c.key + ': no get_history request');
    const form = new URLSearchParams(sent[0].body);
    assert.equal(sent[0].method, 'POST');
    assert.ok(sent[0].headers['x-csrf-token'], 'CSRF header');
    for (const [name, value] of Object.entries(c.level)) assert.equal(form.get(name), value, c.key + ' ' + name);
    for (const name of ['rating_key', 'parent_rating_key', 'grandparent_rating_key'])
      if (!(name in c.level)) assert.equal(form.get(name), null, c.key + ' sends no ' + name);

    const want = await history(admin, c.level);
    const rows = await shownHistory(admin);
    assert.equal(rows.length, want.data.length, c.key + ' rows');
    assert.deepEqual(rows.map((r) => r[1]), want.data.map((r) => unsanitize(r.friendly_name)), c.key + ' users in order');

    // Statistics: every user of get_item_user_stats is named in the card.
    const users = (await routeJson(admin, '/get_item_user_stats?rating_key=' + c.key + '&media_type=' + c.type)).body || [];
    const card = await admin.textContent('.item-user-stats');
    for (const u of users) assert.ok(card.includes(unsanitize(u.friendly_name)), c.key + ': ' + u.friendly_name + ' in ' + card);
    if (c.key !== '600') assert.ok(rows.length > 0 && users.length > 0, c.key + ' has plays');
  }
  admin.clean();
});

test('movie 100: the history shows every user of its plays, hostile names as typed', async () => {
  await openItem(admin, 'rating_key=100');
  const want = await history(admin, { rating_key: '100' }, 100);
  await admin.selectOption('.dt-length select', '100');
  await until(async () => (await shownHistory(admin)).length === Math.min(100, want.recordsFiltered), 10000, 'all rows of 100');
  const users = (await shownHistory(admin)).map((r) => r[1]);
  for (const name of HOSTILE) {
    assert.ok(users.includes(name), name + ' in ' + JSON.stringify(users));
    assert.ok((await admin.textContent('.item-user-stats')).includes(name), name + ' in the user statistics');
  }
  const injected = await admin.evaluate(() => ({
    img: document.querySelectorAll('img[src="x"], main svg:not(.bi)').length,
    handlers: document.querySelectorAll('[onerror], [onload], [onfocus], [autofocus]').length,
  }));
  assert.deepEqual(injected, { img: 0, handlers: 0 });
  admin.clean();
});

test('an item the server does not know: from the history its page, else the fix-match page that moves its history', async () => {
  const old = generated.fromHistory;
  await openItem(admin, 'rating_key=' + old + '&source=history');
  const want = await history(admin, { rating_key: old });
  assert.ok(want.recordsFiltered > 0);
  assert.equal(await admin.textContent('.item-title'), unsanitize(want.data[0].title));
  assert.equal((await shownHistory(admin)).length, want.data.length);

  const key = generated.toFix;
  const before = { old: (await history(admin, { rating_key: key })).recordsFiltered, target: (await history(admin, { rating_key: '100' })).recordsFiltered };
  assert.ok(before.old > 0);
  await admin.goto(bed.base + '/info?rating_key=' + key);
  await admin.waitForSelector('#fix-match-results[data-state="ready"]');
  assert.equal(await admin.textContent('.fix-match-key'), key);
  assert.equal(await admin.inputValue('#fix-match-query'), unsanitize((await history(admin, { rating_key: key })).data[0].title));

  await admin.fill('#fix-match-query', 'fixture');
  await admin.press('#fix-match-query', 'Enter');
  await until(async () => (await admin.$$('.fix-match-pick')).length > 0, 10000, 'the matches');
  // Only movies are offered for a movie.
  const types = await admin.$$eval('#fix-match-results .item-card', (l) => [...new Set(l.map((e) => e.dataset.mediaType))]);
  assert.deepEqual(types, ['movie']);

  const rekeys = [];
  admin.on('request', (r) => new URL(r.url()).pathname.endsWith('/update_metadata_details') && rekeys.push(r.postData()));
  const pick = '#fix-match-results .item-card[data-rating-key="100"] .fix-match-pick';
  await admin.click(pick);
  await admin.waitForSelector('#confirm-modal.show');
  assert.match(await admin.textContent('#confirm-modal .confirm-message'), new RegExp('rating key ' + key + '\\).*"The Long Test" \\(rating key 100\\)'));
  await admin.click('#confirm-modal .confirm-cancel');
  await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(rekeys, []);
  assert.equal((await history(admin, { rating_key: key })).recordsFiltered, before.old);

  await admin.click(pick);
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  await admin.waitForSelector('.fix-match-done');
  assert.equal(rekeys.length, 1);
  assert.deepEqual(Object.fromEntries(new URLSearchParams(rekeys[0])), { old_rating_key: key, new_rating_key: '100', media_type: 'movie' });
  assert.equal((await history(admin, { rating_key: key })).recordsFiltered, 0);
  assert.equal((await history(admin, { rating_key: '100' })).recordsFiltered, before.target + before.old);
  admin.clean();
});

test('an item without history on the fix-match page: unknown to both, or known to the server only', async () => {
  await admin.goto(bed.base + '/info?rating_key=987654321');
  assert.equal(await admin.isVisible('.fix-match-unknown'), true);
  assert.match(await admin.textContent('.fix-match-unknown'), /^Neither the media server nor the history knows this item/);
  assert.equal(await admin.$('#fix-match-form'), null);

  // The photo album is on the server and was never played.
  assert.equal((await history(admin, { rating_key: '400' })).recordsFiltered, 0);
  await openItem(admin, 'rating_key=400');
  await admin.goto(bed.base + '/update_metadata?rating_key=400&update=true');
  assert.equal((await admin.textContent('.fix-match-unknown')).trim(), 'This item has no plays in the history: there is nothing to match again.');
  assert.equal(await admin.$('#fix-match-form'), null);
  admin.clean();
});

test('administrator controls: the media server link and the recently-added notice after a confirmation', async () => {
  // The notice goes only where a notifier has recently added on.
  const added = await post(admin, 'add_notifier_config', { agent_id: '25' });
  assert.equal(added.result, 'success');
  assert.equal((await post(admin, 'set_notifier_config', { notifier_id: added.notifier_id, on_created: '1' })).result, 'success');
  await openItem(admin, 'rating_key=200');
  assert.equal(await admin.getAttribute('.item-fix-match', 'href'), '/update_metadata?rating_key=200&update=true');
  assert.equal(await admin.getAttribute('.item-pms-web', 'href'),
    'https://app.plex.tv/desktop#!/server/' + bed.machineIdentifier + '/details?key=%2Flibrary%2Fmetadata%2F200');
  const notices = [];
  admin.on('request', (r) => new URL(r.url()).pathname.endsWith('/send_manual_on_created') && notices.push(r));
  await admin.click('.item-notify');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-cancel');
  await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(notices.length, 0);
  await admin.click('.item-notify');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  await admin.waitForSelector('#toasts .toast');
  assert.equal(await admin.textContent('#toasts .toast-body'), 'Notification queued.');
  assert.equal(notices.length, 1);
  assert.equal(notices[0].method(), 'POST');
  assert.equal(new URLSearchParams(notices[0].postData()).get('rating_key'), '200');
  admin.clean();
});

test('the navigation search shows the fake\'s results per media type', async () => {
  await admin.goto(bed.base + '/info?rating_key=100');
  await admin.fill('#nav-search', 'fixture');
  await Promise.all([admin.waitForURL(/\/search\?query=fixture$/), admin.press('#nav-search', 'Enter')]);
  await admin.waitForSelector('#search-results[data-state="ready"]');
  const shown = await admin.$$eval('#search-results .item-group:not([hidden])', (groups) =>
    Object.fromEntries(groups.map((g) => [g.dataset.mediaType, Array.from(g.querySelectorAll('.item-card')).map((c) => c.dataset.ratingKey)]))
  );
  const want = (await routeJson(admin, '/search_results?query=fixture')).body;
  const expected = {};
  for (const [type, list] of Object.entries(want.results_list)) if (list.length) expected[type] = list.map((x) => String(x.rating_key));
  assert.deepEqual(shown, expected);
  assert.ok(Object.keys(shown).length >= 5, JSON.stringify(shown));
  for (const [type, keys] of Object.entries(shown))
    assert.equal(await admin.textContent('.item-group[data-media-type="' + type + '"] .item-group-count'), String(keys.length));

  await admin.goto(bed.base + '/search?query=' + encodeURIComponent(HOSTILE[1]));
  await admin.waitForSelector('#search-results[data-state="ready"]');
  assert.equal(await admin.inputValue('#search-query'), HOSTILE[1]);
  assert.equal(await admin.textContent('#search-status'), 'Nothing found for "' + HOSTILE[1] + '".');
  assert.equal(await admin.$$eval('main svg', (l) => l.length), 0);
  admin.clean();
});

test('a guest: no administrator control, only his own plays, and no way to other libraries or the fix-match page', async () => {
  const guest = await bed.page({ allow: ['account'] });
  await guest.goto(bed.base + '/auth/login?redirect_uri=' + encodeURIComponent('info?rating_key=100'));
  const [popup] = await Promise.all([guest.waitForEvent('popup'), guest.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await guest.waitForURL(/\/info\?rating_key=100$/, { timeout: 30000 });
  await itemReady(guest);
  assert.equal(await guest.getAttribute('body', 'data-admin'), '');
  const html = await guest.content();
  for (const control of ['item-actions', 'item-fix-match', 'item-notify', 'item-pms-web', 'app.plex.tv', 'update_metadata'])
    assert.ok(!html.includes(control), control + ' in the guest\'s page');

  const want = await history(guest, { rating_key: '100' });
  assert.ok(want.recordsFiltered > 0, 'the guest has plays of 100');
  assert.ok(want.data.every((r) => r.user_id === GUEST_ID), JSON.stringify(want.data.map((r) => r.user_id)));
  const rows = await shownHistory(guest);
  assert.deepEqual(rows.map((r) => r[1]), want.data.map((r) => unsanitize(r.friendly_name)));
  const all = await history(admin, { rating_key: '100' });
  assert.ok(all.recordsFiltered > want.recordsFiltered, 'others played 100 too');

  // He searches as well; the page has nothing of the administrator's.
  await guest.goto(bed.base + '/search?query=fixture');
  await guest.waitForSelector('#search-results[data-state="ready"]');
  assert.ok((await guest.$$('#search-results .item-card')).length > 0);
  assert.equal(await guest.$('.fix-match-pick, .item-actions'), null);

  // Show 200 lies in a library not shared with him; the unknown key and the
  // fix-match page are the administrator's.
  for (const path of ['/info?rating_key=200', '/info?rating_key=987654321', '/update_metadata?rating_key=100']) {
    await guest.goto(bed.base + path);
    assert.ok(['/', '/home'].includes(new URL(guest.url()).pathname), path + ' led to ' + guest.url());
  }
  guest.clean();
  await guest.context().close();
});

const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];

test('layout and accessibility of the item, search and fix-match pages at both sizes in both schemes', async () => {
  const cookies = await admin.context().cookies();
  for (const viewport of SIZES)
    for (const colorScheme of ['light', 'dark']) {
      const what = viewport.width + 'x' + viewport.height + ' ' + colorScheme;
      const page = await bed.page({ viewport, colorScheme });
      await page.context().addCookies(cookies);
      await openItem(page, 'rating_key=100');
      await axe(page, 'item 100 ' + what);
      await layout(page, 'item 100 ' + what);
      await page.goto(bed.base + '/search?query=fixture');
      await page.waitForSelector('#search-results[data-state="ready"]');
      await axe(page, 'search ' + what);
      await layout(page, 'search ' + what);
      await page.goto(bed.base + '/update_metadata?rating_key=100&query=fixture&update=true');
      await page.waitForSelector('#fix-match-results[data-state="ready"]');
      await axe(page, 'fix match ' + what);
      await layout(page, 'fix match ' + what);
      page.clean();
      await page.context().close();
    }
});

test('the keyboard reaches every control; the notice dialog keeps the focus and gives it back', async () => {
  await openItem(admin, 'rating_key=100');
  const reached = await keyboardWalk(admin, 'item 100');
  assert.ok(reached.some((l) => l.startsWith('Send recently added')), JSON.stringify(reached));
  await admin.focus('.item-notify');
  await admin.keyboard.press('Enter');
  await admin.waitForSelector('#confirm-modal.show');
  await until(() => admin.evaluate(() => document.querySelector('#confirm-modal').contains(document.activeElement)), 5000, 'focus in the dialog');
  await dialogFocus(admin, '#confirm-modal', '.item-notify');

  await admin.goto(bed.base + '/update_metadata?rating_key=100&query=fixture&update=true');
  await admin.waitForSelector('#fix-match-results[data-state="ready"]');
  const onFix = await keyboardWalk(admin, 'fix match');
  assert.ok(onFix.some((l) => l === 'Pick'), JSON.stringify(onFix));
  admin.clean();
});

test("the item page's own files weigh under 600 KB compressed", async () => {
  const fresh = await bed.page();
  await fresh.context().addCookies(await admin.context().cookies());
  const sizes = [];
  fresh.on('requestfinished', async (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith('/pms_image_proxy')) return;
    const s = await request.sizes();
    sizes.push({ path: url.pathname, bytes: s.responseBodySize + s.responseHeadersSize });
  });
  await openItem(fresh, 'rating_key=100');
  await fresh.waitForLoadState('networkidle');
  const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
  console.log('item page weight: ' + total + ' bytes in ' + sizes.length + ' requests');
  assert.ok(sizes.some((s) => s.path.endsWith('dataTables.min.js')));
  assert.ok(total < 600 * 1024, JSON.stringify(sizes));
  fresh.clean();
  await fresh.context().close();
});
