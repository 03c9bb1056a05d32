// The settings page's newsletters and devices tabs against the built
// program: a newsletter added, configured in its dialog and previewed in a
// new tab, then deleted; one sent from its dialog to the fake's mail sink;
// a device registered through the API's
// register_device with a pairing key of the page, shown, renamed and
// deleted; the pairing poll for a key still pending, registered, cancelled
// and unknown to the server; the public newsletter page behind its
// password (the login page, a wrong password, the form's post) and behind a
// web login (the redirect's Location, whatever the Host header says); and
// both tabs with every dialog at two sizes and in both colour schemes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Bed, login, until, routeJson } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');
const { addAndSend, mailText } = require('./newsletter_dialog');

const USER = 'boss';
const PASSWORD = 'newsletter pass';
const KEY = 'e2enewsletterkey0123456789abcdef';

let bed;
test.before(async () => {
  bed = await new Bed({
    plays: 50,
    settings: {
      HTTP_USERNAME: USER,
      HTTP_PASSWORD: PASSWORD,
      API_ENABLED: '1',
      API_KEY: KEY,
      NEWSLETTER_AUTH: '1',
      NEWSLETTER_PASSWORD: 'letterpw',
    },
  }).start();
});
test.after(async () => bed && bed.stop());

async function openTab(page, tab) {
  await login(page, USER, PASSWORD, 'settings');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.click('#tab-' + tab);
}

// The app's registration with a pairing key, through the HTTP API.
async function registerDevice(token, id, name) {
  const query = new URLSearchParams({ cmd: 'register_device', apikey: token, app: 'true', device_id: id, device_name: name, platform: 'android', version: '3.0' });
  const answer = await fetch(bed.base + '/api/v2?' + query);
  return { status: answer.status, body: await answer.json().catch(() => null) };
}

// Every verify_mobile_device call of the page in the order sent: the key,
// whether it cancels, and the answer's message once it came.
function recordPolls(page) {
  const calls = [];
  page.on('request', (request) => {
    if (!new URL(request.url()).pathname.endsWith('/verify_mobile_device')) return;
    const params = new URLSearchParams(request.postData() || '');
    const call = { token: params.get('device_token'), cancel: params.get('cancel') === 'true', answer: null };
    calls.push(call);
    request
      .response()
      .then((response) => response && response.json())
      .then((body) => (call.answer = body))
      .catch(() => {});
  });
  return calls;
}

function answered(calls, token, message, from = 0) {
  return calls.slice(from).some((c) => c.token === token && c.answer && c.answer.message === message);
}

test('a newsletter is added, configured, previewed and deleted from its tab', async () => {
  const page = await bed.page();
  await openTab(page, 'newsletters');
  await page.waitForSelector('#newsletter-agent-pick option', { state: 'attached' });
  await page.click('#newsletter-add');
  await page.waitForSelector('#newsletter-dialog.show #nl-cron');
  await axe(page, 'newsletter dialog');
  // The schedule reads as its next runs, and a bad one says so.
  await page.fill('#nl-cron', '0 6 * * 1');
  assert.match(await page.textContent('#nl-cron-next'), /^Next runs: /);
  await page.fill('#nl-cron', '61 * * * *');
  assert.match(await page.textContent('#nl-cron-next'), /not a schedule/);
  await page.fill('#nl-cron', '0 6 * * 1');
  await page.fill('#nl-friendly-name', 'Weekly letter');
  await page.fill('#nl-id-name', 'weekly');
  // The agent's own options are in the form.
  assert.ok((await page.$$('#newsletter-dialog [data-options="config"] [name]')).length > 0);
  await dialogFocus(page, '#newsletter-dialog', '#newsletter-add');
  // Opened again from the table, saved.
  await page.click('.newsletter-open');
  await page.waitForSelector('#newsletter-dialog.show #nl-cron');
  await page.fill('#nl-friendly-name', 'Weekly letter');
  await page.fill('#nl-cron', '0 6 * * 1');
  await page.click('#newsletter-dialog [data-act="save"]');
  await page.waitForSelector('#newsletter-dialog', { state: 'hidden' });
  await until(async () => (await page.textContent('.newsletters-table')).includes('Weekly letter'), 15000, 'the saved name');
  const listed = await routeJson(page, bed.base + '/get_newsletters');
  assert.equal(listed.body.length, 1);
  assert.equal(listed.body[0].cron, '0 6 * * 1');
  await layout(page, 'newsletters tab');

  // The preview opens in a new tab and renders the newsletter.
  await page.click('.newsletter-open');
  await page.waitForSelector('#newsletter-dialog.show #nl-cron');
  const [preview] = await Promise.all([page.context().waitForEvent('page'), page.click('#newsletter-dialog [data-act="preview"]')]);
  await preview.waitForLoadState('load');
  assert.match(preview.url(), /newsletter_preview\?newsletter_id=\d+/);
  const frame = await (await preview.waitForSelector('#newsletter-preview-frame')).contentFrame();
  await frame.waitForLoadState('load');
  const html = await frame.content();
  assert.ok(html.length > 200, 'the preview holds the newsletter');
  assert.doesNotMatch(html, /Failed to retrieve newsletter/);
  await preview.close();
  await page.keyboard.press('Escape');
  await page.waitForSelector('#newsletter-dialog', { state: 'hidden' });

  // Deleted after the confirmation.
  await page.click('.newsletter-delete');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-ok');
  await until(async () => (await page.textContent('.newsletters-table')).includes('No newsletters are set up.'), 15000, 'the deletion');
  page.clean();
  await page.context().close();
});

test('a device registered with a pairing key of the page shows, is renamed and deleted', async () => {
  const page = await bed.page();
  const polls = recordPolls(page);
  await openTab(page, 'devices');
  await page.waitForSelector('.mobile-devices-table');
  await page.click('#device-pair');
  await page.waitForSelector('#device-dialog.show #pair-token');
  await axe(page, 'device pairing dialog');
  const token = await page.inputValue('#pair-token');
  assert.equal(await page.inputValue('#pair-address'), bed.base + '/');
  // Not registered yet: the poll hears so and the dialog waits.
  await until(() => answered(polls, token, 'Device not registered.'), 20000, 'a pending answer');
  assert.match(await page.textContent('.device-pair-status'), /Waiting/);
  assert.equal(await page.isVisible('#device-dialog'), true);
  const registered = await registerDevice(token, 'e2e-device', 'Test Phone');
  assert.equal(registered.body.response.result, 'success', JSON.stringify(registered.body));
  // The poll sees the registration and the table shows the device.
  await page.waitForSelector('#device-dialog', { state: 'hidden', timeout: 20000 });
  // The page acts on the answer before this recorder has read its body.
  const verified = await until(() => polls.find((c) => c.token === token && c.answer && c.answer.result === 'success'), 20000,
    'the poll that saw the registration').catch(() => assert.fail(JSON.stringify(polls)));
  assert.equal(verified.answer.message, 'Device registered successfully.');
  assert.equal(verified.answer.data, true);
  // A registered key is not cancelled when its dialog closes.
  assert.equal(polls.some((c) => c.token === token && c.cancel), false);
  await until(async () => (await page.textContent('.mobile-devices-table')).includes('Test Phone'), 15000, 'the device');
  await layout(page, 'devices tab');

  await page.click('.device-open');
  await page.waitForSelector('#device-dialog.show #mobile-device-friendly-name');
  await axe(page, 'device dialog');
  await page.fill('#mobile-device-friendly-name', 'Kitchen tablet');
  await page.click('#mobile-device-config-form button[type="submit"]');
  await until(async () => (await page.textContent('.mobile-devices-table')).includes('Kitchen tablet'), 15000, 'the new name');

  await page.click('.device-delete');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-ok');
  await until(async () => (await page.textContent('.mobile-devices-table')).includes('No devices are registered.'), 15000, 'the deletion');
  page.clean();
  await page.context().close();
});

test('the pairing poll: a closed dialog cancels its key, and an unknown key stays unregistered', async () => {
  const page = await bed.page();
  const polls = recordPolls(page);
  await openTab(page, 'devices');
  await page.waitForSelector('.mobile-devices-table');

  // Cancelled: the dialog closed before the app registered.
  await page.click('#device-pair');
  await page.waitForSelector('#device-dialog.show #pair-token');
  const cancelled = await page.inputValue('#pair-token');
  await until(() => answered(polls, cancelled, 'Device not registered.'), 20000, 'a pending answer');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#device-dialog', { state: 'hidden' });
  await until(() => answered(polls, cancelled, 'Device registration cancelled.'), 20000, 'the cancel');
  const cancelAt = polls.findIndex((c) => c.token === cancelled && c.cancel);
  assert.equal(polls[cancelAt].answer.result, 'error');
  const late = await registerDevice(cancelled, 'e2e-late', 'Late Phone');
  assert.notEqual(late.body && late.body.response && late.body.response.result, 'success', JSON.stringify(late.body));
  // The poll ended with the dialog.
  assert.deepEqual(polls.slice(cancelAt + 1).filter((c) => c.token === cancelled), []);

  // Unknown: a key the server does not hold (expired, or lost with a
  // restart) is what the page is handed; its poll keeps waiting.
  const lost = 'e2e-unknown-key-0123456789abcdefghij';
  await page.route('**/generate_api_key', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(lost) }));
  await page.click('#device-pair');
  await page.waitForSelector('#device-dialog.show #pair-token');
  await page.unroute('**/generate_api_key');
  assert.equal(await page.inputValue('#pair-token'), lost);
  await until(() => polls.filter((c) => c.token === lost && c.answer && c.answer.message === 'Device not registered.').length >= 2, 30000, 'two answers for the unknown key');
  assert.match(await page.textContent('.device-pair-status'), /Waiting/);
  const refused = await registerDevice(lost, 'e2e-lost', 'Lost Phone');
  assert.notEqual(refused.body && refused.body.response && refused.body.response.result, 'success', JSON.stringify(refused.body));
  await page.keyboard.press('Escape');
  await page.waitForSelector('#device-dialog', { state: 'hidden' });
  // Neither refused key left a device behind.
  const table = await page.evaluate(async (r) => (await fetch(r)).text(), bed.base + '/get_mobile_devices_table');
  assert.match(table, /No devices are registered\./);
  page.clean();
  await page.context().close();
});

test('the public newsletter page asks for its password and takes it from its form', async () => {
  const page = await bed.page({ expect: [{ status: 404, path: '/favicon.ico' }] });
  const response = await page.goto(bed.base + '/newsletter/no-such-uuid');
  assert.equal(response.headers()['referrer-policy'], 'no-referrer');
  await page.waitForSelector('#newsletter-login-form');
  await axe(page, 'newsletter login');
  await layout(page, 'newsletter login');
  await page.fill('#newsletter-key', 'wrong');
  await Promise.all([page.waitForNavigation(), page.click('#newsletter-login-form button[type="submit"]')]);
  await page.waitForSelector('#newsletter-key-wrong');
  // The right password: the page is served (empty for an unknown newsletter).
  await page.fill('#newsletter-key', 'letterpw');
  await Promise.all([page.waitForNavigation(), page.click('#newsletter-login-form button[type="submit"]')]);
  assert.equal(await page.$('#newsletter-login-form'), null);
  // The page's images need no password.
  const image = await fetch(bed.base + '/newsletter/image/images/poster.png');
  assert.equal(image.status, 200);
  assert.equal(image.headers.get('content-type'), 'image/png');
  page.clean();
  await page.context().close();
});

test('behind a web login the page redirects to newsletter_auth, whatever the Host header', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.click('#tab-newsletters');
  await page.selectOption('#newsletter_auth', '2');
  await page.click('#settings-save');
  await until(async () => (await page.textContent('#settings-message')) === 'Settings saved.', 15000, 'the save');
  page.clean();
  await page.context().close();
  // fetch() puts its own Host header in place of one given; node:http sends it.
  const answer = await new Promise((resolve, reject) => {
    const url = new URL(bed.base + '/newsletter/abc?x=1');
    const request = http.get(
      { host: url.hostname, port: url.port, path: url.pathname + url.search, headers: { Host: 'evil.example', 'X-Forwarded-Host': 'evil.example' } },
      (response) => {
        response.resume();
        resolve({ status: response.statusCode, location: response.headers.location });
      }
    );
    request.on('error', reject);
  });
  assert.ok([302, 303].includes(answer.status), String(answer.status));
  assert.equal(answer.location, '/newsletter_auth/abc?x=1');
  // Without a login newsletter_auth sends the visitor to the login page.
  const behind = await fetch(bed.base + '/newsletter_auth/abc?x=1', { redirect: 'manual' });
  assert.ok([302, 303].includes(behind.status), String(behind.status));
  assert.match(behind.headers.get('location'), /auth\/(login|logout)/);
});

test('a newsletter sent from its dialog reaches the mail sink with the fake server\'s items', async () => {
  const page = await bed.page();
  await openTab(page, 'newsletters');
  const mails = await addAndSend(page, bed);
  assert.equal(mails.length, 1);
  assert.deepEqual(mails[0].recipients, ['reader@example.com']);
  // The HTML part, quoted-printable, holds the fake server's items.
  const text = mailText(mails[0]);
  assert.match(text, /text\/html/);
  assert.match(text, /Movie 0/);
  assert.match(text, /Album 0/);
  page.clean();
  await page.context().close();
});

// Each tab with its dialogs: how a dialog is opened (a control of the tab,
// from the keyboard), when it is ready, the views of it to check (a step
// that shows one), and where the focus waits before Escape closes it.
const TAB_DIALOGS = [
  {
    tab: 'newsletters',
    row: '.newsletter-open',
    dialogs: [
      {
        name: 'newsletter dialog',
        opener: '.newsletter-open',
        dialog: '#newsletter-dialog',
        ready: '#newsletter-dialog.show #nl-cron',
        views: [
          ['configuration', null],
          ['texts', async (page) => {
            await page.click('#nl-tab-text');
            await page.click('#nl-pane-text details summary');
            await page.waitForSelector('.newsletter-parameters', { state: 'visible' });
          }],
          ['e-mail', (page) => page.click('#nl-tab-email')],
        ],
        focus: '#nl-tab-email',
      },
      // Escape on a confirmation keeps what it would delete.
      { name: 'newsletter deletion', opener: '.newsletter-delete', dialog: '#confirm-modal', ready: '#confirm-modal.show' },
    ],
  },
  {
    tab: 'devices',
    row: '.device-open',
    dialogs: [
      // Closing the pairing cancels its key.
      { name: 'device pairing', opener: '#device-pair', dialog: '#device-dialog', ready: '#device-dialog.show #pair-token' },
      {
        name: 'device rename',
        opener: '.device-open',
        dialog: '#device-dialog',
        ready: '#device-dialog.show #mobile-device-friendly-name',
        focus: '#mobile-device-friendly-name',
      },
      { name: 'device deletion', opener: '.device-delete', dialog: '#confirm-modal', ready: '#confirm-modal.show' },
    ],
  },
];

test('both tabs and every dialog of them pass axe, layout and keyboard checks at both sizes and schemes', async () => {
  let seeded = false;
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
    for (const colorScheme of ['light', 'dark']) {
      const what = viewport.width + ' ' + colorScheme;
      const page = await bed.page({ viewport, colorScheme });
      await openTab(page, 'newsletters');
      if (!seeded) {
        // A newsletter and a device, so that the tables have rows.
        const added = await page.evaluate(() => window.Kestrune.json('add_newsletter_config', { method: 'POST', params: { agent_id: '0' } }));
        assert.equal(added.result, 'success', JSON.stringify(added));
        const token = await page.evaluate(() => window.Kestrune.json('generate_api_key', { method: 'POST', params: { device: 'true' } }));
        const registered = await registerDevice(token, 'e2e-a11y', 'Checked Phone');
        assert.equal(registered.body.response.result, 'success', JSON.stringify(registered.body));
        seeded = true;
        await openTab(page, 'newsletters');
      }
      await page.waitForSelector('.newsletter-open');
      const newsletters = (await page.$$('.newsletter-open')).length;
      for (const { tab, row, dialogs } of TAB_DIALOGS) {
        await page.click('#tab-' + tab);
        await page.waitForSelector(row);
        await axe(page, tab + ' tab ' + what);
        await layout(page, tab + ' tab ' + what);
        if (viewport.width === 1366 && colorScheme === 'light') await keyboardWalk(page, tab + ' tab ' + what, 250);
        for (const d of dialogs) {
          await page.focus(d.opener);
          await page.keyboard.press('Enter');
          await page.waitForSelector(d.ready);
          for (const [view, show] of d.views || [['', null]]) {
            if (show) await show(page);
            await axe(page, d.name + ' ' + view + ' ' + what);
            await layout(page, d.name + ' ' + view + ' ' + what);
          }
          if (d.focus) await page.focus(d.focus);
          await dialogFocus(page, d.dialog, d.opener);
        }
      }
      assert.match(await page.textContent('.mobile-devices-table'), /Checked Phone/);
      await page.click('#tab-newsletters');
      assert.equal((await page.$$('.newsletter-open')).length, newsletters);
      page.clean();
      await page.context().close();
    }
});
