// The libraries and library pages against the built program and fake_pms:
// the tables show what their routes answer for the json_data sent (sorting,
// paging, page length, search), the media info totals and the refresh from
// the media server, the file-size job while it runs and the sizes after,
// collections and playlists, the administrator's actions behind their
// confirmations, a guest's view, hostile names, and the layout,
// accessibility and keyboard checks.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, login, until, routeJson, FIXTURES } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const HOSTILE = ['<img src=x onerror=alert(1)>', '"><svg onload=alert(1)>', "' autofocus onfocus='alert(1)"];
const HOSTILE_SECTION = '<b>Photos</b> & "x"';
const GIB = 2 ** 30;

const xml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Section 1 as a listing of `n` movies; movie i is i GiB, and movie 7 has a
// hostile title.
function movies(n) {
  const videos = [];
  for (let i = 1; i <= n; ++i) {
    const key = 1000 + i;
    const title = i === 7 ? HOSTILE[0] : 'Movie ' + String(i).padStart(2, '0');
    videos.push(
      `<Video ratingKey="${key}" key="/library/metadata/${key}" type="movie" title="${xml(title)}" titleSort="${xml(title)}" year="2000" ` +
        `addedAt="${1700000000 + i * 60}" thumb="/library/metadata/${key}/thumb/1"><Media id="${5000 + i}" bitrate="${1000 * i}" ` +
        `videoResolution="1080" videoFrameRate="24p" videoCodec="h264" audioCodec="aac" audioChannels="2" container="mkv">` +
        `<Part id="${6000 + i}" file="/media/m${i}.mkv" size="${i * GIB}"/></Media></Video>`
    );
  }
  return `<?xml version="1.0" encoding="UTF-8"?>\n<MediaContainer size="${n}" totalSize="${n}" offset="0" librarySectionID="1" ` +
    `librarySectionTitle="Movies" title1="Movies" viewGroup="movie">${videos.join('')}</MediaContainer>`;
}

const SECTIONS = fs
  .readFileSync(path.join(FIXTURES, 'pms', 'pms.library_sections.default.xml'), 'utf8')
  .replace('title="Photos"', 'title="' + xml(HOSTILE_SECTION) + '"');

let bed;
let admin;
test.before(async () => {
  bed = await new Bed({
    plays: 1500,
    users: 30,
    allowGuests: [2],
    friendlyNames: { 4: HOSTILE[0], 5: HOSTILE[1], 6: HOSTILE[2] },
    // Sections of a server the history followed before, which the media
    // server does not list.
    otherServer: 'earlier-server',
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1' },
    routes: [
      { service: 'pms', path: '/library/sections', body: SECTIONS },
      { service: 'pms', path: '/library/sections/1/all', body: movies(30) },
    ],
  }).start();
  admin = await bed.page({ allow: ['account'] });
  await login(admin, USER, PASSWORD, 'libraries');
});
test.after(async () => bed && bed.stop());

// Runs `action`, and answers the values of the table request it caused,
// once its answer is drawn (no table shows "processing").
async function requestOf(page, route, action) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/' + route, { timeout: 15000 }),
    action(),
  ]);
  const response = await request.response();
  if (response) await response.finished();
  await until(() => page.evaluate(() => Array.from(document.querySelectorAll('.dt-processing')).every((e) => getComputedStyle(e).display === 'none')),
    10000, 'the draw of ' + route);
  return Object.fromEntries(new URLSearchParams(request.postData()));
}

// The route's own answer to those values, under the page's login.
function answerOf(page, route, values) {
  return page.evaluate(([r, v]) => window.Kestrune.json(r, { method: 'POST', params: v }), [route, values]);
}

const cellTexts = (page, selector) => page.$$eval(selector, (list) => list.map((e) => e.textContent));

// After `action`, the table shows the rows that its route answers for the
// json_data sent: answers that request's values and the answer.
async function drawMatches(page, table, route, cell, key, action) {
  const values = await requestOf(page, route, action);
  const answer = await answerOf(page, route, values);
  // get_library_list answers its texts with < and > as entities.
  const typed = (text) => (route === 'get_library_list' ? text.replace(/&lt;/g, '<').replace(/&gt;/g, '>') : text);
  const want = answer.data.map((row) => typed(String(row[key])));
  await until(async () => JSON.stringify(await cellTexts(page, table + ' tbody td.' + cell)) === JSON.stringify(want), 10000,
    'the rows of ' + values.json_data);
  return { values, answer, request: JSON.parse(values.json_data) };
}

const wrapper = (table) => table + '_wrapper';
const header = (page, table, title) => page.locator(wrapper(table) + ' thead th', { hasText: title }).first();

test('the libraries table shows get_library_list for each sort, and hostile names as typed', async () => {
  await admin.goto(bed.base + '/libraries');
  await admin.waitForSelector('#libraries-table tbody td.library-name a');
  const sorts = [
    { title: 'Plays', dir: 'asc' },
    { title: 'Plays', dir: 'desc' },
    { title: 'Library', dir: 'asc' },
  ];
  let last;
  for (const s of sorts) {
    const { request, answer } = await drawMatches(admin, '#libraries-table', 'get_library_list', 'library-name a', 'section_name', () =>
      header(admin, '#libraries-table', s.title).click()
    );
    assert.equal(request.order[0].dir, s.dir, JSON.stringify(s));
    assert.equal(request.columns[request.order[0].column].data, s.title === 'Plays' ? 'plays' : 'section_name');
    assert.ok(answer.recordsFiltered >= 4, 'sections ' + answer.recordsFiltered);
    last = answer;
  }
  // A section the media server no longer lists is marked so, and only such.
  const marked = await admin.$$eval('#libraries-table tbody td.library-name', (l) => l.map((td) => !!td.querySelector('.gone-badge')));
  assert.deepEqual(marked, last.data.map((row) => String(row.is_active) === '0'));
  assert.ok(marked.includes(true) && marked.includes(false), JSON.stringify(marked));
  const names = await cellTexts(admin, '#libraries-table td.library-name a');
  assert.ok(names.includes(HOSTILE_SECTION), JSON.stringify(names));
  assert.equal(await admin.$$eval('#libraries-table b, #libraries-table img[src="x"]', (l) => l.length), 0);
  // The name leads to the section's page.
  const href = await admin.getAttribute('#libraries-table td.library-name a >> text=Movies', 'href');
  assert.match(href, /^\/library\?section_id=1$/);
  // The hostile section's own page and its confirmation name it as typed.
  await admin.goto(bed.base + '/library?section_id=4');
  assert.equal(await admin.textContent('.library-name'), HOSTILE_SECTION);
  await admin.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  await admin.click('#delete-library');
  await admin.waitForSelector('#confirm-modal.show');
  assert.equal(await admin.textContent('#confirm-modal .modal-title'), 'Delete ' + HOSTILE_SECTION);
  await admin.click('#confirm-modal .confirm-cancel');
  await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
  assert.equal(await admin.$$eval('main b, .modal b', (l) => l.length), 0);
  admin.clean();
});

test('refreshing the list and restoring by name ask first and show the route\'s message', async () => {
  await admin.goto(bed.base + '/libraries');
  await admin.waitForSelector('#libraries-table tbody td.library-name a');
  const posts = [];
  const record = (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname);
  admin.on('request', record);

  await admin.click('#refresh-libraries');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-cancel');
  await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
  await admin.waitForTimeout(300);
  assert.deepEqual(posts.filter((p) => p === '/refresh_libraries_list'), []);

  await admin.click('#refresh-libraries');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  await until(async () => (await cellTexts(admin, '#toasts .toast-body')).includes('Libraries list refreshed.'), 15000, 'the refresh message');
  assert.equal(posts.filter((p) => p === '/refresh_libraries_list').length, 1);

  await admin.click('#restore-library');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.fill('#restore-name', 'No Such Library');
  await admin.click('#confirm-modal .confirm-ok');
  await until(async () => (await cellTexts(admin, '#toasts .toast-body')).includes('Unable to restore library. Invalid section_id or section_name.'),
    10000, 'the restore refusal');
  admin.off('request', record);
  admin.clean();
});

async function openPart(page, pane) {
  await page.click('.library-parts [data-pane="' + pane + '"]');
  await page.waitForSelector('#' + pane, { state: 'visible' });
}

test('the media info table pages, sorts and searches as get_library_media_info answers, with its totals', async () => {
  await admin.goto(bed.base + '/library?section_id=1');
  await openPart(admin, 'pane-media-info');
  await admin.waitForSelector('#media-info-table tbody td.media-title a');
  const table = '#media-info-table';
  const draw = (action) => drawMatches(admin, table, 'get_library_media_info', 'media-title', 'title', action);
  const totals = () => admin.textContent('.media-info-totals');

  let { request } = await draw(() => admin.selectOption(wrapper(table) + ' select', '10'));
  assert.equal(request.length, 10);
  // Largest first: the first page holds movies 30 to 21.
  await draw(() => header(admin, table, 'File size').click());
  let answer, values;
  ({ request, answer, values } = await draw(() => header(admin, table, 'File size').click()));
  assert.equal(values.section_id, '1');
  assert.deepEqual([request.columns[request.order[0].column].data, request.order[0].dir], ['file_size', 'desc']);
  assert.equal(answer.total_file_size, 465 * GIB);
  assert.equal(answer.filtered_file_size, 255 * GIB);
  assert.deepEqual(await cellTexts(admin, table + ' td.file-size'), Array.from({ length: 10 }, (_, i) => (30 - i).toFixed(1) + ' GB'));
  await until(async () => /^30 items · total size 465\.0 GB · this page 255\.0 GB · read from the media server /.test(await totals()), 5000, 'the totals');

  ({ request, answer } = await draw(() => admin.locator(wrapper(table)).locator('button[aria-label="Next"]').click()));
  assert.equal(request.start, 10);
  assert.equal(answer.filtered_file_size, 155 * GIB);
  await until(async () => (await totals()).includes('this page 155.0 GB'), 5000, 'the second page total');

  ({ request, answer } = await draw(() => admin.locator(wrapper(table)).locator('button[aria-label="Previous"]').click()));
  assert.equal(request.start, 0);

  ({ request, answer } = await draw(() => admin.selectOption(wrapper(table) + ' select', '25')));
  assert.equal(request.length, 25);
  assert.equal(answer.data.length, 25);

  ({ request, answer } = await draw(() => header(admin, table, 'Title').click()));
  assert.deepEqual([request.columns[request.order[0].column].data, request.order[0].dir], ['sort_title', 'asc']);
  // The hostile title shows as typed and makes no element.
  assert.ok((await cellTexts(admin, table + ' td.media-title')).includes(HOSTILE[0]));
  assert.equal(await admin.$$eval('main img[src="x"], [onerror]', (l) => l.length), 0);

  // Movies 10 to 19.
  ({ request, answer } = await draw(() => admin.fill(wrapper(table) + ' input[type="search"]', 'movie 1')));
  assert.equal(request.search.value, 'movie 1');
  assert.equal(answer.recordsFiltered, 10);
  assert.equal(answer.recordsTotal, 30);
  await until(async () => /^10 items · total size 145\.0 GB/.test(await totals()), 5000, 'the searched totals');
  await draw(() => admin.fill(wrapper(table) + ' input[type="search"]', ''));

  // The listing changes on the media server: the cache answers until a
  // refresh is asked for.
  const before = answer.last_refreshed;
  await bed.route({ service: 'pms', path: '/library/sections/1/all', body: movies(31) });
  ({ answer } = await draw(() => header(admin, table, 'Title').click()));
  assert.equal(answer.recordsTotal, 30);
  await admin.waitForTimeout(1100);
  ({ values, answer } = await draw(() => admin.click('#refresh-media-info')));
  assert.equal(values.refresh, 'true');
  assert.equal(answer.recordsTotal, 31);
  assert.ok(answer.last_refreshed > before, answer.last_refreshed + ' after ' + before);
  // The next pages read the new cache.
  ({ values } = await draw(() => header(admin, table, 'Title').click()));
  assert.equal(values.refresh, undefined);
  admin.clean();
});

test('the file-size job shows while it runs, also in another window, and the sizes after', async (t) => {
  // Each episode of the show answers slowly, so the job takes a while; the
  // later tests get the episode at once again, whatever happens here.
  const episode = { service: 'pms', path: '/library/metadata/202', query: { includeMarkers: '1' }, fixture: 'pms.metadata.202.xml' };
  await bed.route({ ...episode, delay_ms: 8000 });
  t.after(() => bed.route(episode));
  await admin.goto(bed.base + '/library?section_id=2');
  await openPart(admin, 'pane-media-info');
  await admin.waitForSelector('#media-info-table tbody td.media-title a');
  const size = () => admin.textContent('#media-info-table tbody tr:first-child td.file-size');
  assert.equal(await size(), '');

  await admin.click('#get-file-sizes');
  await admin.waitForSelector('.file-sizes-status', { state: 'visible' });
  assert.equal(await admin.isDisabled('#get-file-sizes'), true);

  // A second window finds the section held and shows the job too.
  // Its faults count as the first page's (the harness watches the context).
  const other = await admin.context().newPage();
  t.after(() => other.close());
  await other.goto(bed.base + '/library?section_id=2');
  assert.match(await other.getAttribute('.library-header', 'data-held'), /(^|\s)2(\s|$)/);
  await openPart(other, 'pane-media-info');
  await other.waitForSelector('.file-sizes-status', { state: 'visible' });
  assert.equal(await other.isDisabled('#get-file-sizes'), true);

  await until(async () => (await cellTexts(admin, '#toasts .toast-body')).includes('The file sizes are up to date.'), 60000, 'the end of the job');
  await admin.waitForSelector('.file-sizes-status', { state: 'hidden' });
  // 2.7 GB and 2.5 GB of the two episodes of the show.
  await until(async () => (await size()) === '4.84 GB', 10000, 'the show\'s size');
  await until(async () => (await other.textContent('#media-info-table tbody tr:first-child td.file-size')) === '4.84 GB', 15000, 'the size in the other window');
  assert.equal(await other.isHidden('.file-sizes-status'), true);
  admin.clean();
});

test('the overview shows its fragments; section 1 lists collection 500 and playlist 620', async () => {
  await admin.goto(bed.base + '/library?section_id=1');
  await admin.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  const users = await cellTexts(admin, '.user-stat-name');
  for (const name of HOSTILE) assert.ok(users.includes(name), name + ' in ' + JSON.stringify(users));
  const want = (await routeJson(admin, '/get_library_user_stats?section_id=1')).body;
  assert.deepEqual(users, want.map((u) => String(u.friendly_name)));
  assert.equal(await admin.$$eval('main img[src="x"], main svg[onload], [onfocus]', (l) => l.length), 0);
  await admin.waitForSelector('[data-fragment="library_watch_time_stats"][data-loaded="1"]');
  await admin.waitForSelector('[data-fragment="library_recently_watched"][data-loaded="1"]');

  await openPart(admin, 'pane-collections');
  await until(async () => (await cellTexts(admin, '#collections-table td.collection-title')).includes('Test Collection'), 10000, 'collection 500');
  assert.equal(await admin.getAttribute('#collections-table td.collection-title a', 'href'), '/info?rating_key=500');
  await openPart(admin, 'pane-playlists');
  await until(async () => (await cellTexts(admin, '#playlists-table td.playlist-title')).includes('Movie Night'), 10000, 'playlist 620');
  assert.equal(await admin.getAttribute('#playlists-table td.playlist-title a', 'href'), '/info?rating_key=620');

  // A season or an episode goes by its show first.
  await admin.goto(bed.base + '/library?section_id=2');
  await admin.waitForSelector('[data-fragment="library_recently_added"][data-loaded="1"]');
  const added = (await routeJson(admin, '/get_recently_added_details?section_id=2&count=10')).body.recently_added;
  assert.ok(added.some((item) => item.media_type === 'season') && added.some((item) => item.media_type === 'episode'));
  assert.deepEqual(await cellTexts(admin, '.library-recent-list .recent-heading'), added.map((i) => i.grandparent_title || i.parent_title || i.title));
  assert.deepEqual(await cellTexts(admin, '.library-recent-list .recent-sub'), added.map((i) => (i.grandparent_title || i.parent_title ? i.title : '')));
  admin.clean();
});

test('edit, delete history, delete and restore act only after a confirmation and show the route\'s message', async () => {
  await admin.goto(bed.base + '/library?section_id=3');
  await admin.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  const posts = [];
  const record = (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname);
  admin.on('request', record);
  const toast = (text) => until(async () => (await cellTexts(admin, '#toasts .toast-body')).includes(text), 10000, text);

  // The edit dialog keeps the focus and gives it back; a save shows the answer.
  await admin.click('#edit-library');
  await admin.waitForSelector('#edit-library-modal.show');
  await until(() => admin.evaluate(() => document.querySelector('#edit-library-modal').contains(document.activeElement)), 5000, 'focus in the dialog');
  await dialogFocus(admin, '#edit-library-modal', '#edit-library');
  await admin.click('#edit-library');
  await admin.waitForSelector('#edit-library-modal.show');
  assert.equal(await admin.isChecked('#edit-keep-history'), true);
  await admin.uncheck('#edit-keep-history');
  await admin.fill('#edit-custom-thumb', 'http://127.0.0.1:' + bed.port + '/images/cover.png');
  await admin.click('#edit-library-modal .edit-library-save');
  await toast('Successfully updated library.');
  await admin.waitForSelector('#edit-library-modal', { state: 'hidden' });
  const record3 = (await routeJson(admin, '/get_library?section_id=3')).body;
  assert.equal(record3.keep_history, 0);
  assert.equal(record3.library_thumb, 'http://127.0.0.1:' + bed.port + '/images/cover.png');

  const cancelled = async (button) => {
    const before = posts.length;
    await admin.click(button);
    await admin.waitForSelector('#confirm-modal.show');
    await admin.click('#confirm-modal .confirm-cancel');
    await admin.waitForSelector('#confirm-modal', { state: 'hidden' });
    await admin.waitForTimeout(300);
    assert.deepEqual(posts.slice(before), [], 'sent after cancelling ' + button);
  };
  const confirm = async (button) => {
    await admin.click(button);
    await admin.waitForSelector('#confirm-modal.show');
    await admin.click('#confirm-modal .confirm-ok');
  };

  assert.ok((await admin.$$('.user-stat')).length > 0);
  await cancelled('#delete-library-history');
  await confirm('#delete-library-history');
  await toast('Deleted library history.');
  await until(async () => (await admin.$$('.user-stat')).length === 0, 10000, 'no user statistics left');
  assert.equal((await routeJson(admin, '/get_library_user_stats?section_id=3')).body.length || 0, 0);

  await cancelled('#delete-library');
  await confirm('#delete-library');
  await toast('Deleted library.');
  await admin.waitForSelector('.library-deleted', { state: 'visible' });
  await admin.waitForSelector('#restore-library', { state: 'visible' });
  // The bed's history has a section 3 of another server too.
  const server = await admin.getAttribute('.library-header', 'data-server-id');
  const listed = async () => (await routeJson(admin, '/get_library_list')).body.data.some((r) => r.server_id === server && String(r.section_id) === '3');
  assert.equal(await listed(), false);

  await cancelled('#restore-library');
  await confirm('#restore-library');
  await toast('Restored library with section_id 3.');
  await admin.waitForSelector('.library-deleted', { state: 'hidden' });
  assert.equal(await listed(), true);
  admin.off('request', record);
  admin.clean();
});

test('a guest sees his libraries only and no administrator control; another section sends him to the root', async () => {
  const page = await bed.page({ allow: ['account'] });
  await page.goto(bed.base + '/auth/login?redirect_uri=libraries');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await page.waitForURL(bed.base + '/libraries', { timeout: 30000 });
  await page.waitForSelector('#libraries-table tbody td.library-name');
  const { answer } = await drawMatches(page, '#libraries-table', 'get_library_list', 'library-name a', 'section_name', () =>
    header(page, '#libraries-table', 'Library').click()
  );
  // Only his shared section (the bed's history keeps one of another server too).
  assert.deepEqual([...new Set(answer.data.map((r) => String(r.section_id)))], ['1']);
  const adminControls = '#refresh-libraries, #restore-library, #edit-library, #delete-library, #delete-library-history, ' +
    '#edit-library-modal, #pane-media-info, [data-pane="pane-media-info"], #get-file-sizes, #refresh-media-info';
  assert.equal(await page.$$eval(adminControls, (l) => l.length), 0);

  await page.goto(bed.base + '/library?section_id=1');
  await page.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  assert.equal(await page.$$eval(adminControls, (l) => l.length), 0);
  await openPart(page, 'pane-collections');
  await until(async () => (await cellTexts(page, '#collections-table td.collection-title')).includes('Test Collection'), 10000, 'collection 500');
  await openPart(page, 'pane-playlists');
  await until(async () => (await cellTexts(page, '#playlists-table td.playlist-title')).includes('Movie Night'), 10000, 'playlist 620');

  await page.goto(bed.base + '/library?section_id=2');
  assert.equal(new URL(page.url()).pathname, '/home');
  page.clean();
  await page.context().close();
});

const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];
for (const viewport of SIZES)
  for (const scheme of ['light', 'dark']) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('layout and accessibility at ' + what, async () => {
      const page = await bed.page({ viewport, colorScheme: scheme });
      await page.context().addCookies(await admin.context().cookies());
      await page.goto(bed.base + '/libraries');
      await page.waitForSelector('#libraries-table tbody td.library-name a');
      await axe(page, 'libraries ' + what);
      await layout(page, 'libraries ' + what);

      await page.goto(bed.base + '/library?section_id=1');
      await page.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
      await axe(page, 'library ' + what);
      await layout(page, 'library ' + what);
      await openPart(page, 'pane-media-info');
      await page.waitForSelector('#media-info-table tbody td.media-title a');
      await layout(page, 'media info ' + what);
      await page.click('#delete-library');
      await page.waitForSelector('#confirm-modal.show');
      await axe(page, 'media info with the dialog ' + what);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#confirm-modal', { state: 'hidden' });
      page.clean();
      await page.context().close();
    });
  }

test('the keyboard reaches every control and sorts and pages the media info table', async () => {
  const page = await bed.page();
  await page.context().addCookies(await admin.context().cookies());
  await page.goto(bed.base + '/libraries');
  await page.waitForSelector('#libraries-table tbody td.library-name a');
  const onList = await keyboardWalk(page, 'libraries');
  assert.ok(onList.includes('refresh-libraries'));

  await page.goto(bed.base + '/library?section_id=1');
  await page.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  await page.focus('[data-pane="pane-media-info"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#media-info-table tbody td.media-title a');
  const onLibrary = await keyboardWalk(page, 'library');
  assert.ok(onLibrary.includes('get-file-sizes'));

  // Sorting and paging by keyboard.
  const sortBy = page.locator('#media-info-table_wrapper thead th', { hasText: 'File size' }).first();
  let values = await requestOf(page, 'get_library_media_info', async () => {
    await sortBy.locator('.dt-column-order').focus();
    await page.keyboard.press('Enter');
  });
  assert.equal(JSON.parse(values.json_data).order[0].dir, 'asc');
  values = await requestOf(page, 'get_library_media_info', async () => {
    await page.locator('#media-info-table_wrapper').locator('button[aria-label="Next"]').focus();
    await page.keyboard.press('Enter');
  });
  const next = JSON.parse(values.json_data);
  assert.ok(next.length > 0);
  assert.equal(next.start, next.length);

  await page.focus('#edit-library');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#edit-library-modal.show');
  await until(() => page.evaluate(() => document.querySelector('#edit-library-modal').contains(document.activeElement)), 5000, 'focus in the dialog');
  await dialogFocus(page, '#edit-library-modal', '#edit-library');
  page.clean();
  await page.context().close();
});

test("the library page's own files weigh under 600 KB compressed", async () => {
  const page = await bed.page();
  await page.context().addCookies(await admin.context().cookies());
  const sizes = [];
  page.on('requestfinished', async (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith('/pms_image_proxy')) return;
    const s = await request.sizes();
    sizes.push({ path: url.pathname, bytes: s.responseBodySize + s.responseHeadersSize });
  });
  await page.goto(bed.base + '/library?section_id=1');
  await page.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  await page.waitForLoadState('networkidle');
  const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
  console.log('library page weight: ' + total + ' bytes in ' + sizes.length + ' requests');
  assert.ok(sizes.some((s) => s.path.endsWith('dataTables.min.js')));
  assert.ok(total < 600 * 1024, JSON.stringify(sizes));
  page.clean();
  await page.context().close();
});
