// The first-run wizard on a fresh data folder: web login (an empty password
// needs an explicit "continue without"), Plex sign-in through the fake
// account service, a wrong address refused and the fake server picked from
// the account's list (shown once, with its port), logging, finish;
// then the restarted program's login and home page with a play started on
// fake_pms. Settings the wizard does not show keep their values.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, until, login } = require('./harness');
const { axe, layout, keyboardWalk } = require('./checks');

// Lower-case keys of config.ini with their text values (sections ignored).
function ini(file) {
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^\s*([a-z0-9_]+)\s*=\s*(.*?)\s*$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

let bed;
test.before(async () => {
  // A first start: no history, the wizard not done, a few settings of
  // their own that the wizard does not show.
  bed = new Bed({
    plays: 0,
    settings: { FIRST_RUN_COMPLETE: '0', PMS_TOKEN: '', PMS_IDENTIFIER: '', PMS_PORT: '32400', HOME_REFRESH_INTERVAL: '2',
      CHECK_GITHUB: '0', GROUP_HISTORY_TABLES: '1', WEEK_START_MONDAY: '1', DATE_FORMAT: 'DD.MM.YYYY' },
  });
  await bed.start();
});
test.after(async () => bed && bed.stop());

test('the welcome page at both sizes passes axe and the layout checks', async () => {
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
    for (const colorScheme of ['light', 'dark']) {
      const page = await bed.page({ viewport, colorScheme, allow: ['account'] });
      await page.goto(bed.base + '/');
      assert.equal(new URL(page.url()).pathname, '/welcome');
      await axe(page, 'welcome ' + viewport.width + ' ' + colorScheme);
      await layout(page, 'welcome ' + viewport.width + ' ' + colorScheme);
      if (viewport.width === 1366 && colorScheme === 'light') await keyboardWalk(page, 'welcome');
      page.clean();
      await page.context().close();
    }
});

test('the wizard sets up the fresh install end to end', async () => {
  const before = ini(path.join(bed.data, 'config.ini'));
  const page = await bed.page({
    allow: ['account'],
    // The web server restarts after the save: the wait for it meets a closed port.
    expect: [/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_SOCKET_NOT_CONNECTED/],
  });
  // fake_pms's account lists its one server at the fake's own port, which
  // the local probe finds as well.
  const port = String(bed.ports.pms);
  await page.goto(bed.base + '/');
  assert.equal(new URL(page.url()).pathname, '/welcome');

  // An empty password is refused until "continue without" is ticked.
  await page.fill('#http_username', 'boss');
  await page.click('#wizard-next');
  assert.match(await page.textContent('[data-step="1"] .step-error'), /Continue without a password/);
  assert.equal(await page.isVisible('#no_password'), true);
  assert.equal(await page.isVisible('[data-step="2"]'), false);
  await page.check('#no_password');
  await page.click('#wizard-next');
  assert.equal(await page.isVisible('[data-step="2"]'), true);
  // Back, and a password after all.
  await page.click('#wizard-back');
  await page.fill('#http_password', 'wizard pass');
  await page.click('#wizard-next');

  // Plex sign-in in the pop-up.
  await page.click('#wizard-next');
  assert.match(await page.textContent('[data-step="2"] .step-error'), /Sign in with Plex/);
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#wizard-plex-sign-in')]);
  await popup.waitForSelector('#approve-owner');
  await popup.click('#approve-owner');
  await until(async () => (await page.textContent('#token-status')) === 'The Plex token is saved.', 20000, 'the token saved');
  assert.equal(ini(path.join(bed.data, 'config.ini')).pms_token, 'owner-token');
  await page.click('#wizard-next');

  // A typed address where no server answers is refused; the fake picked
  // from the list is found without typing.
  await page.click('#wizard-next');
  assert.match(await page.textContent('[data-step="3"] .step-error'), /Verify/);
  await page.fill('#pms_ip', '127.0.0.1');
  await page.fill('#pms_port', '1');
  await page.click('#verify-server');
  await until(async () => /No Plex Media Server answered/.test(await page.textContent('[data-step="3"] .step-error')), 15000, 'the wrong address refused');
  const label = 'Fake Server (127.0.0.1:' + port + ', local)';
  await until(async () => (await page.$$eval('#server-list option', (l) => l.map((o) => o.textContent))).includes(label), 15000, 'the server listed');
  const labels = await page.$$eval('#server-list option', (l) => l.map((o) => o.textContent));
  assert.deepEqual(labels, ['Type the address below', label]);
  await page.selectOption('#server-list', { label });
  await until(async () => (await page.textContent('#server-status')) === 'Found the server ' + bed.machineIdentifier + '.', 15000, 'the server found');
  assert.equal(await page.inputValue('#pms_ip'), '127.0.0.1');
  assert.equal(await page.inputValue('#pms_port'), port);
  await page.click('#wizard-next');

  await page.fill('#logging_ignore_interval', '0');
  await page.click('#wizard-next');
  await page.click('#wizard-finish');
  await bed.logged('Kestrune WebStart :: Restarting Kestrune web server...', 1, 60000);
  await page.waitForURL((url) => url.pathname === '/auth/login', { timeout: 90000 });

  const after = ini(path.join(bed.data, 'config.ini'));
  assert.equal(after.first_run_complete, '1');
  assert.equal(after.pms_identifier, bed.machineIdentifier);
  assert.equal(after.pms_port, String(bed.ports.pms));
  assert.equal(after.http_username, 'boss');
  assert.match(after.http_password, /^PBKDF2\$sha256\$/);
  // What the wizard does not show keeps its value, check boxes on and off.
  for (const key of ['group_history_tables', 'week_start_monday', 'check_github', 'history_table_activity', 'api_enabled',
    'home_refresh_interval', 'date_format', 'refresh_users_on_startup', 'refresh_libraries_on_startup'])
    assert.equal(after[key], before[key], key);
  page.clean();
  await page.context().close();

  // Restart the program: the login, then home with the server's name and a play.
  await bed.stopProgram();
  await bed.startProgram();
  await bed.logged('Kestrune WebSocket :: Ready', 1, 90000);
  const home = await bed.page();
  await login(home, 'boss', 'wizard pass', 'home');
  await bed.sessions(['movie_direct']);
  await home.waitForSelector('.activity-card[data-session-key="12"]', { timeout: 20000 });
  const name = await home.textContent('.server-name');
  assert.ok(name.trim().length > 0);
  assert.equal(name.trim(), after.pms_name);
  home.clean();
  await home.context().close();
});
