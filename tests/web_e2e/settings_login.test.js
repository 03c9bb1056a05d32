// A fresh install set up without a web password: the newest section of the
// change log shown once on the home page, a password added in the settings
// and asked for after the restart, and a configuration exported with
// download_config, imported through the dialog (a second import while one
// is pending is refused) and in force after the restart it causes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, until, ini, RESTARTING, SOURCE } = require('./harness');

const USER = 'owner';
const PASSWORD = 'added later';

let bed;
test.before(async () => {
  bed = await new Bed({
    plays: 50,
    settings: { HTTP_USERNAME: '', HTTP_PASSWORD: '', UPDATE_SHOW_CHANGELOG: '1', HOME_REFRESH_INTERVAL: '2', DATE_FORMAT: 'YYYY-MM-DD' },
  }).start();
});
test.after(async () => bed && bed.stop());

const configFile = () => path.join(bed.data, 'config.ini');
const readyCount = () => (fs.readFileSync(bed.log, 'utf8').match(/Kestrune is ready!/g) || []).length;

test('a fresh install shows the newest section of the shipped change log once on the home page, and closing it is remembered', async () => {
  const newest = /^## (.+)$/m.exec(fs.readFileSync(path.join(SOURCE, 'CHANGELOG.md'), 'utf8'))[1];
  const page = await bed.page();
  await page.goto(bed.base + '/home');
  await page.waitForSelector('#changelog-modal.show');
  const body = page.locator('#changelog-modal .modal-body');
  assert.deepEqual(await body.locator('h2').allTextContents(), [newest]);
  assert.ok((await body.locator('li').count()) > 0, 'the section lists its changes');
  assert.doesNotMatch(await body.innerText(), /changelog file/i);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#changelog-modal', { state: 'detached' });
  await until(() => ini(configFile()).update_show_changelog === '0', 10000, 'the shown flag in config.ini');
  await page.reload();
  await page.waitForSelector('#home-sections section');
  assert.equal(await page.$('#changelog-modal'), null);
  page.clean();
  await page.context().close();
});

test('a configuration exported and imported through the dialog is in force after the restart; a second import waits', async () => {
  const page = await bed.page({ expect: RESTARTING });
  await page.goto(bed.base + '/settings#pane-backups');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  const exported = await page.evaluate(async () => (await fetch('download_config', { credentials: 'same-origin' })).text());
  assert.match(exported, /date_format = YYYY-MM-DD/);
  const file = path.join(bed.dir, 'exported.ini');
  fs.writeFileSync(file, exported.replace(/date_format = YYYY-MM-DD/, 'date_format = DD/MM/YYYY').replace(/week_start_monday = \d/, 'week_start_monday = 1'));

  // One import is held (from a path on the server) ...
  const held = await page.evaluate(async (p) => {
    const body = new URLSearchParams({ config_path: p });
    const r = await fetch('import_config', { method: 'POST', body, headers: { 'X-CSRF-Token': document.body.dataset.csrfToken } });
    return r.json();
  }, file);
  assert.equal(held.result, 'success', JSON.stringify(held));
  // ... so the dialog's upload is refused with the pending message.
  await page.click('[data-import="import_config_tool"]');
  await page.waitForSelector('#settings-modal.show #import-config-file');
  await page.setInputFiles('#import-config-file', file);
  await page.click('#settings-modal button[type="submit"]');
  await until(async () => /already pending/.test(await page.textContent('#settings-modal .import-message')), 10000, 'the pending message');
  assert.equal(ini(configFile()).date_format, 'YYYY-MM-DD');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', { state: 'hidden' });

  // The held import starts with the state page and restarts the program,
  // here before the state page could fetch its own script: the copy the
  // settings page loaded before asking runs it.
  let asked = false;
  page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/restart_import_config') && (asked = true));
  await page.route('**/js/shutdown.js*', (route) => (asked ? route.abort('connectionrefused') : route.continue()));
  const before = readyCount();
  await page.evaluate(() => window.Kestrune.changeState('restart_import_config'));
  await page.waitForSelector('#state-status');
  assert.equal(await page.textContent('h1'), 'Importing a Config');
  await bed.logged('Kestrune config import complete.');
  await bed.logged('Kestrune is ready!', before + 1, 120000);
  await page.waitForURL((url) => url.pathname === '/home', { timeout: 90000, waitUntil: 'commit' });
  const after = ini(configFile());
  assert.equal(after.date_format, 'DD/MM/YYYY');
  assert.equal(after.week_start_monday, '1');
  // What the export blanked is this install's own and stays.
  assert.ok(after.jwt_secret, 'jwt_secret kept');
  page.clean();
  await page.context().close();
});

test('a web password added after "continue without a password" is asked for after the restart and accepted', async () => {
  const page = await bed.page({ expect: RESTARTING.concat([{ status: 401, path: '/auth/signin' }, /status of 401/]) });
  await page.goto(bed.base + '/settings#pane-web');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  assert.match(await page.textContent('#http_password-help'), /No password is set/);
  await page.fill('#http_username', USER);
  await page.fill('#http_password', PASSWORD);
  await page.click('#settings-save');
  await until(async () => (await page.textContent('#settings-message')) === 'Settings saved.', 15000, 'the save');
  const stored = ini(configFile()).http_password;
  assert.ok(stored && stored !== PASSWORD, 'stored as a hash: ' + stored);
  assert.match(await page.textContent('#http_password-help'), /A password is set/);

  const before = readyCount();
  await page.click('#restart-needed [data-state-action="restart"]');
  await page.click('#confirm-modal .confirm-ok');
  await page.waitForSelector('#state-status');
  await bed.logged('Kestrune is ready!', before + 1, 120000);
  await page.waitForURL((url) => url.pathname === '/auth/login', { timeout: 90000 });
  // A wrong password is refused, the new one lets him in.
  await page.fill('#username', USER);
  await page.fill('#password', 'not it');
  await page.click('#sign-in');
  await until(async () => (await page.textContent('#login-message')) === 'Invalid credentials.', 30000, 'the refusal');
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL((url) => url.pathname === '/home'), page.click('#sign-in')]);
  // Signed out (from a page without live polls, which the logout would
  // answer 401 half-way), the login page asks again.
  await page.goto(bed.base + '/settings');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.goto(bed.base + '/auth/logout');
  await page.goto(bed.base + '/settings');
  assert.equal(new URL(page.url()).pathname, '/auth/login');
  page.clean();
  await page.context().close();
});
