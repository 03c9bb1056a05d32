// The settings page against the built program: every tab at both sizes and
// schemes (axe, layout, keyboard), a change of each kind of field saved and
// read back from the page and from config.ini, two library cards chosen for
// the home page, a new API key, the administration menu kept from a guest,
// and a restart from the menu that follows the program to its new web root.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, login, until, ini, RESTARTING } = require('./harness');
const { axe, layout, keyboardWalk } = require('./checks');

const USER = 'boss';
const PASSWORD = 'settings pass';
const OLD_KEY = 'e2eoldkey0123456789abcdef0123456';
const GUEST_ID = 2;

let bed;
test.before(async () => {
  bed = await new Bed({
    plays: 300,
    allowGuests: [GUEST_ID],
    // The history keeps the sections of a server it followed before, under
    // the same section ids: the library lists show each id once.
    otherServer: 'earlier-server',
    settings: {
      HTTP_USERNAME: USER,
      HTTP_PASSWORD: PASSWORD,
      HTTP_PLEX_ADMIN: '1',
      ALLOW_GUEST_ACCESS: '1',
      API_ENABLED: '1',
      API_KEY: OLD_KEY,
      HOME_REFRESH_INTERVAL: '2',
      HOME_LIBRARY_CARDS: '[]',
    },
  }).start();
});
test.after(async () => bed && bed.stop());

const configFile = () => path.join(bed.data, 'config.ini');

async function openSettings(page, hash = '') {
  await page.goto(bed.base + '/settings' + hash);
  await page.waitForSelector('#settings-form[data-ready="1"]');
}

async function save(page) {
  await page.click('#settings-save');
  await until(async () => (await page.textContent('#settings-message')) === 'Settings saved.', 15000, 'the save');
}

const TABS = ['general', 'web', 'access', 'server', 'activity', 'notifications', 'newsletters', 'devices', 'home', 'backups', 'advanced', 'help'];

test('every tab at both sizes and schemes passes axe and the layout checks, and the keyboard reaches it all', async () => {
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
    for (const colorScheme of ['light', 'dark']) {
      const page = await bed.page({ viewport, colorScheme });
      await login(page, USER, PASSWORD, 'settings');
      await page.waitForSelector('#settings-form[data-ready="1"]');
      for (const tab of TABS) {
        const what = 'settings ' + tab + ' ' + viewport.width + ' ' + colorScheme;
        await page.click('#tab-' + tab);
        assert.equal(await page.isVisible('#pane-' + tab), true, what);
        if (tab === 'help') await page.waitForSelector('#configuration-table table');
        await axe(page, what);
        await layout(page, what);
        if (viewport.width === 1366 && colorScheme === 'light') await keyboardWalk(page, what, 200);
      }
      // The arrows move between the tabs.
      await page.focus('#tab-general');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-web');
      assert.equal(await page.isVisible('#pane-web'), true);
      page.clean();
      await page.context().close();
    }
});

test('a change of each kind is saved, shown after a reload and held by config.ini; the boxes left alone keep their values', async () => {
  const before = ini(configFile());
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  // Every check box of the settings is on the form: one left out would be
  // switched off by the save.
  const boxes = await page.$$eval('#settings-form input[type="checkbox"][name]:not([name^="hsec-"]):not([name^="hscard-"]):not([name^="hlcard-"])', (l) => l.map((b) => b.name));
  for (const name of ['api_enabled', 'group_history_tables', 'week_start_monday', 'allow_guest_access', 'pms_url_manual', 'newsletter_self_hosted'])
    assert.ok(boxes.includes(name), name);

  await page.fill('#date_format', 'DD.MM.YYYY');
  await page.click('#tab-activity');
  await page.fill('#logging_ignore_interval', '45');
  await page.selectOption('#watched_marker', '2');
  await page.click('#tab-general');
  const monday = await page.isChecked('#week_start_monday');
  await page.setChecked('#week_start_monday', !monday);
  // The home page: recently added off, library cards moved to the top.
  await page.click('#tab-home');
  await page.setChecked('#hsec-recently_added', false);
  await page.click('[aria-label="Move Library cards up"]');
  await page.click('[aria-label="Move Library cards up"]');
  await page.setChecked('#hscard-top_users', false);
  await save(page);

  const after = ini(configFile());
  assert.equal(after.date_format, 'DD.MM.YYYY');
  assert.equal(after.logging_ignore_interval, '45');
  assert.equal(after.watched_marker, '2');
  assert.equal(after.week_start_monday, monday ? '0' : '1');
  assert.equal(after.home_sections, 'library_stats, current_activity, watch_stats');
  assert.ok(!after.home_stats_cards.includes('top_users'), after.home_stats_cards);
  assert.ok(after.home_stats_cards.includes('top_movies'), after.home_stats_cards);
  // Untouched: every other check box, the password and the API key.
  for (const name of boxes)
    if (name !== 'week_start_monday') assert.equal(after[name], before[name], name);
  assert.equal(after.http_password, before.http_password);
  assert.equal(after.api_key, OLD_KEY);
  assert.equal(after.jwt_update_secret || '0', before.jwt_update_secret || '0');

  await page.reload();
  await page.waitForSelector('#settings-form[data-ready="1"]');
  assert.equal(await page.inputValue('#date_format'), 'DD.MM.YYYY');
  assert.equal(await page.inputValue('#logging_ignore_interval'), '45');
  assert.equal(await page.inputValue('#watched_marker'), '2');
  assert.equal(await page.isChecked('#week_start_monday'), !monday);
  assert.equal(await page.inputValue('#home_sections'), 'library_stats,current_activity,watch_stats');
  assert.equal(await page.isChecked('#hsec-recently_added'), false);
  assert.equal(await page.isChecked('#hscard-top_users'), false);
  assert.equal(await page.inputValue('#http_password'), '    ');
  assert.match(await page.textContent('#http_password-help'), /A password is set/);
  page.clean();
  await page.context().close();
});

test('two library cards chosen in the settings are the ones the home page shows', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings#pane-home');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  const ids = await page.$$eval('#home-library-list input[type="checkbox"]', (l) => l.map((b) => b.dataset.item));
  assert.ok(ids.length >= 3, 'the generated libraries: ' + ids);
  assert.equal(new Set(ids).size, ids.length, 'one box per library: ' + ids);
  const chosen = [ids[0], ids[2]];
  for (const id of ids) await page.setChecked('#hlcard-' + id, chosen.includes(id));
  await save(page);
  assert.equal(ini(configFile()).home_library_cards, chosen.join(', '));

  await page.goto(bed.base + '/home');
  await page.waitForSelector('#library_stats .library-row');
  const shown = await page.$$eval('#library_stats .library-row', (l) => l.map((r) => r.dataset.sectionId));
  // The history keeps rows of a second server with the same section ids:
  // the cards are those of the chosen ids, and no other.
  assert.deepEqual(Array.from(new Set(shown)).sort(), chosen.slice().sort());
  page.clean();
  await page.context().close();
});

test('a regenerated API key replaces the old one once saved', async () => {
  const api = (key) => fetch(bed.base + '/api/v2?cmd=tolvane&apikey=' + encodeURIComponent(key));
  assert.equal((await api(OLD_KEY)).status, 200);
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings#pane-web');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.click('#new-api-key');
  await until(async () => (await page.inputValue('#api_key')) !== OLD_KEY, 10000, 'a new key');
  const key = await page.inputValue('#api_key');
  assert.match(key, /^[A-Za-z0-9_-]{32}$/);
  // Not in use before the save.
  assert.equal((await api(key)).status, 401);
  await save(page);
  assert.equal((await api(OLD_KEY)).status, 401);
  assert.equal((await api(key)).status, 200);
  assert.equal(ini(configFile()).api_key, key);
  page.clean();
  await page.context().close();
});

test('a guest has no administration menu, and /settings sends him to the root', async () => {
  const guest = await bed.page({ allow: ['account'] });
  await guest.goto(bed.base + '/auth/login?redirect_uri=home');
  const [popup] = await Promise.all([guest.waitForEvent('popup'), guest.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await guest.waitForURL(bed.base + '/home', { timeout: 30000 });
  assert.equal(await guest.getAttribute('body', 'data-admin'), '');
  const html = await guest.content();
  for (const text of ['admin-menu', 'data-route="settings"', 'data-state-action']) assert.ok(!html.includes(text), text);
  const response = await guest.goto(bed.base + '/settings');
  assert.equal(new URL(guest.url()).pathname, '/home');
  assert.ok(response.ok());
  guest.clean();
  await guest.context().close();
});

test('a branch switch to a remote git does not list is refused before anything is stored', async () => {
  const before = ini(configFile());
  const page = await bed.page({ expect: [{ status: 400, path: '/checkout_git_branch' }, /status of 400/] });
  await login(page, USER, PASSWORD, 'settings#pane-advanced');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.fill('#git_remote', 'nowhere');
  await page.fill('#git_branch', 'nightly');
  await page.click('#switch-branch');
  await page.click('#confirm-modal .confirm-ok');
  await page.waitForSelector('#toasts .toast');
  assert.equal(await page.textContent('#toasts .toast-body'), 'Unknown git remote.');
  // Still the settings page, nothing stored, no signal.
  assert.equal(new URL(page.url()).pathname, '/settings');
  const after = ini(configFile());
  assert.equal(after.git_remote, before.git_remote);
  assert.equal(after.git_branch, before.git_branch);
  assert.ok(!fs.readFileSync(bed.log, 'utf8').includes('Received signal'));
  page.clean();
  await page.context().close();
});

test('the support page, the XML shortcut and the dialogs of the settings pass axe and the layout checks', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'support');
  await page.waitForSelector('#configuration-table table');
  await axe(page, 'support');
  await layout(page, 'support');
  await page.goto(bed.base + '/open_plex_xml?endpoint=%2Flibrary%2Fsections&type=1');
  assert.match(await page.textContent('#xml-url'), /\/library\/sections\?type=1$/);
  await axe(page, 'xml shortcut');
  await layout(page, 'xml shortcut');

  await openSettings(page, '#pane-backups');
  for (const opener of ['[data-import="import_config_tool"]', '[data-import="import_database_tool"][data-app="plexwatch"]']) {
    await page.click(opener);
    await page.waitForSelector('#settings-modal.show form');
    await axe(page, 'dialog ' + opener);
    // The server-side picker lists the data folder.
    await page.click('#settings-modal [data-browse]');
    await page.waitForSelector('#settings-modal .browse-list button');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#settings-modal', { state: 'hidden' });
  }
  await page.click('#tab-help');
  await page.waitForSelector('#scheduler-table table');
  await page.click('[data-queue="notify"]');
  await page.waitForSelector('#settings-modal.show .queue-modal');
  assert.match(await page.textContent('#settings-modal .queue-modal'), /notifications wait in the queue/);
  await axe(page, 'queue dialog');
  page.clean();
  await page.context().close();
});

test('a restart from the menu counts down, and the page follows the program to its new web root', async () => {
  const page = await bed.page({ expect: RESTARTING });
  await login(page, USER, PASSWORD, 'settings#pane-web');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.fill('#http_root', 'kestrune');
  await save(page);
  assert.equal(await page.isVisible('#restart-needed'), true);
  assert.equal(ini(configFile()).http_root, 'kestrune');

  const readyBefore = (fs.readFileSync(bed.log, 'utf8').match(/Kestrune is ready!/g) || []).length;
  await page.click('#admin-menu');
  await page.click('.admin-menu [data-state-action="restart"]');
  await page.click('#confirm-modal .confirm-ok');
  await page.waitForSelector('#state-status');
  assert.equal(await page.textContent('h1'), 'Restarting');
  await axe(page, 'state page');
  assert.equal(await page.getAttribute('body', 'data-new-root'), '/kestrune/');
  await bed.logged('Kestrune is ready!', readyBefore + 1, 120000);
  // The page goes to the new root by itself once the timer has run.
  await page.waitForURL((url) => url.pathname.startsWith('/kestrune/'), { timeout: 90000 });
  await page.waitForURL((url) => url.pathname === '/kestrune/home' || url.pathname === '/kestrune/auth/login', { timeout: 30000 });
  if (new URL(page.url()).pathname === '/kestrune/auth/login') {
    await page.fill('#username', USER);
    await page.fill('#password', PASSWORD);
    await Promise.all([page.waitForURL((url) => url.pathname === '/kestrune/home'), page.click('#sign-in')]);
  }
  await page.waitForSelector('#home-sections');
  page.clean();
  await page.context().close();
});
