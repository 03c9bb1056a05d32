// The notification agents tab against the built program: a Webhook notifier
// aimed at a loopback recording server is added, set up in the dialog (two
// actions, a JSON body with three parameters, the preview), saved, sent a
// test, reached by a play's start and stop, then deleted: no later send.
// The notification log holds the play's sends; the list shows the actions
// on and the last send. The Facebook pop-up and a device list behind a key
// run against loopback fakes. The dialog and the tab pass axe and the
// layout checks; a guest gets none of the notifier routes.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Bed, login, until, routeJson } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const USER = 'boss';
const PASSWORD = 'notifier pass';
const KEY = 'e2enotifierkey0123456789abcdef01';

let bed;
let hook;
let services;
const received = [];
const serviceCalls = [];

// Facebook's OAuth dialog and Graph token exchange, and Pushbullet's device
// list, on loopback: the dialog sends the browser straight back to the
// redirect address with a code and the state it was given.
function startServices() {
  services = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const q = Object.fromEntries(url.searchParams);
    serviceCalls.push({ path: url.pathname, query: q, token: req.headers['access-token'] || '' });
    const json = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (url.pathname.endsWith('/dialog/oauth')) {
      const back = new URL(q.redirect_uri);
      back.searchParams.set('code', 'fb-code');
      back.searchParams.set('state', q.state || '');
      res.writeHead(302, { Location: back.href });
      return res.end();
    }
    if (url.pathname.endsWith('/oauth/access_token')) {
      if (q.grant_type === 'fb_exchange_token' && q.fb_exchange_token === 'short-token') return json(200, { access_token: 'long-lived-token' });
      if (q.code === 'fb-code' && q.client_secret === 'app-secret') return json(200, { access_token: 'short-token' });
      return json(400, { error: { message: 'bad code' } });
    }
    if (url.pathname === '/v2/devices') {
      if (req.headers['access-token'] !== 'pb-key') return json(401, { error: { message: 'bad key' } });
      return json(200, { devices: [{ iden: 'dev1', nickname: 'Phone', active: true }, { iden: 'dev2', nickname: 'Gone', active: false }] });
    }
    json(404, {});
  });
  return new Promise((resolve) => services.listen(0, '127.0.0.1', resolve));
}

test.before(async () => {
  await startServices();
  const servicesUrl = 'http://127.0.0.1:' + services.address().port;
  hook = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      received.push({ method: req.method, path: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => hook.listen(0, '127.0.0.1', resolve));
  bed = await new Bed({
    plays: 20,
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, API_ENABLED: '1', API_KEY: KEY },
    env: { KESTRUNE_URL_FACEBOOK_DIALOG: servicesUrl, KESTRUNE_URL_FACEBOOK_GRAPH: servicesUrl, KESTRUNE_URL_PUSHBULLET: servicesUrl },
  }).start();
});
test.after(async () => {
  if (bed) await bed.stop();
  if (hook) await new Promise((resolve) => hook.close(resolve));
  if (services) await new Promise((resolve) => services.close(resolve));
});

async function openTab(page) {
  await page.goto(bed.base + '/settings');
  await page.waitForSelector('#settings-form[data-ready="1"]');
  await page.click('#tab-notifications');
  await page.waitForSelector('#notification-agents .notifiers-table');
}

test('a Webhook notifier set up in the dialog sends on play and stop, sends a test, and sends nothing once deleted', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  await openTab(page);
  assert.equal(await page.$$eval('#notifier-agent option', (o) => o.length) >= 27, true);
  await axe(page, 'notification agents tab');
  await layout(page, 'notification agents tab');

  await page.selectOption('#notifier-agent', { label: 'Webhook' });
  await page.click('.notifier-add-button');
  await page.waitForSelector('#settings-modal.show form.notifier-config');
  const url = 'http://127.0.0.1:' + hook.address().port + '/recorder';
  await page.fill('[data-option="webhook_hook"]', url);
  await page.check('#nf-on_play');
  await page.check('#nf-on_stop');
  const body = '{"user": "{user}", "title": "{title}", "action": "{action}"}';
  for (const action of ['on_play', 'on_stop']) {
    await page.fill('#nf-' + action + '_body', '');
    await page.fill('#nf-' + action + '_body', body);
  }
  // A parameter clicked goes into the text field last used.
  await page.fill('#nf-on_play_subject', 'Now ');
  await page.focus('#nf-on_play_subject');
  await page.click('details:has(summary) >> nth=0');
  await page.click('.notifier-parameter[data-parameter="server_name"]');
  assert.equal(await page.inputValue('#nf-on_play_subject'), 'Now {server_name}');

  await page.click('.notifier-action[data-action="on_play"] .notifier-preview-button');
  await page.waitForSelector('.notifier-action[data-action="on_play"] .notifier-preview-item');
  const previewed = await page.$$eval('.notifier-action[data-action="on_play"] .notifier-preview-item', (n) => n.map((x) => x.dataset.mediaType));
  assert.ok(previewed.includes('movie'), JSON.stringify(previewed));
  assert.equal((await page.textContent('.notifier-action[data-action="on_play"] .notifier-preview-body')).trim(), body);
  await axe(page, 'notifier dialog');

  await page.click('.notifier-save');
  await until(async () => (await page.textContent('.notifier-message')) === 'Saved notification agent.', 15000, 'the save');
  await page.waitForSelector('.notifiers-table tr[data-agent-id="25"]');
  const listed = (await routeJson(page, 'get_notifiers?notify_action=on_stop')).body;
  assert.equal(listed.length, 1);
  const id = listed[0].id;

  // A stored hook never comes back to the page.
  const config = (await routeJson(page, 'get_notifier_config?notifier_id=' + id)).body;
  assert.equal(config.config.hook, '    ');

  // The Webhook agent takes JSON: headers in the subject, data in the body.
  await page.fill('#notifier-test-subject', '{}');
  await page.fill('#notifier-test-body', '{"test": "from the dialog"}');
  await page.click('.notifier-test');
  await until(async () => (await page.textContent('.notifier-message')) === 'Notification queued.', 15000, 'the test send');
  await until(() => received.length >= 1, 30000, 'the test request');
  assert.deepEqual(JSON.parse(received[0].body), { test: 'from the dialog' });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', { state: 'hidden' });

  const before = received.length;
  await bed.sessions(['movie_direct']);
  await bed.notify('12', '100', 'playing', 60000);
  await bed.logged('Kestrune ActivityHandler :: Session 12 started');
  await until(() => received.length >= before + 1, 30000, 'the play request');
  await bed.notify('12', '100', 'stopped', 120000);
  await bed.sessions([]);
  await until(() => received.length >= before + 2, 60000, 'the stop request');
  await bed.logged('Kestrune ActivityHandler :: Session 12 stopped.');
  const sends = received.slice(before).map((r) => JSON.parse(r.body));
  assert.deepEqual(sends.map((s) => s.action), ['play', 'stop']);
  for (const s of sends) {
    assert.ok(s.user && !s.user.includes('{'), JSON.stringify(s));
    assert.ok(s.title && !s.title.includes('{'), JSON.stringify(s));
  }
  for (const r of received) assert.equal(r.path, '/recorder');

  // The notification log holds both sends with success, through the API.
  const logged = await until(async () => {
    const response = await fetch(bed.base + '/api/v2?apikey=' + KEY + '&cmd=get_notification_log&length=100');
    const rows = (await response.json()).response.data.data.filter((r) => r.notifier_id === id && r.notify_action !== 'test');
    return rows.length >= 2 && rows.every((r) => r.success === 1) ? rows : null;
  }, 30000, 'the play and stop sends logged with success');
  assert.deepEqual(logged.map((r) => r.notify_action).sort(), ['on_play', 'on_stop']);
  // The list says which actions are on and how the last send went.
  await openTab(page);
  const listRow = '.notifiers-table tr[data-notifier-id="' + id + '"]';
  assert.deepEqual(await page.$$eval(listRow + ' .notifier-actions-on .badge', (b) => b.map((x) => x.textContent)), ['Playback Start', 'Playback Stop']);
  assert.equal(await page.textContent(listRow + ' .notifier-outcome'), 'Sent');
  assert.match(await page.textContent(listRow + ' .notifier-when'), /\d{4}-\d{2}-\d{2} \d{2}:\d{2}/);
  await axe(page, 'notification agents tab after a send');
  await layout(page, 'notification agents tab after a send');

  // Delete after the confirmation: gone from the list, no later send.
  await page.click('.notifiers-table tr[data-notifier-id="' + id + '"] .notifier-edit');
  await page.waitForSelector('#settings-modal.show form.notifier-config');
  await page.click('.notifier-delete');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-ok');
  await page.waitForSelector('.notifiers-table .notifiers-none');
  const after = received.length;
  await bed.sessions(['episode_transcode']);
  await bed.notify('11', '202', 'playing', 60000);
  await bed.logged('Kestrune ActivityHandler :: Session 11 started');
  await new Promise((r) => setTimeout(r, 3000));
  await bed.notify('11', '202', 'stopped', 120000);
  await bed.sessions([]);
  await bed.logged('Kestrune ActivityHandler :: Session 11 stopped.');
  assert.equal(received.length, after);
  page.clean();
});

async function addNotifier(page, label) {
  await openTab(page);
  await page.selectOption('#notifier-agent', { label });
  await page.click('.notifier-add-button');
  await page.waitForSelector('#settings-modal.show form.notifier-config');
  return Number(await page.getAttribute('form.notifier-config', 'data-notifier-id'));
}

async function saveDialog(page) {
  await page.click('.notifier-save');
  await until(async () => (await page.textContent('.notifier-message')) === 'Saved notification agent.', 15000, 'the save');
}

async function closeDialog(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', { state: 'hidden' });
}

test('a custom condition made in the dialog holds: a play of another user sends nothing', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  const id = await addNotifier(page, 'Webhook');
  await page.fill('[data-option="webhook_hook"]', 'http://127.0.0.1:' + hook.address().port + '/only-friend');
  await page.check('#nf-on_play');
  await page.fill('#nf-on_play_body', '{"user": "{username}"}');
  await page.click('.notifier-condition-add');
  await page.selectOption('#nf-cond-param-1', 'username');
  await page.selectOption('#nf-cond-op-1', 'is');
  await page.fill('#nf-cond-value-1', 'friend_one');
  await layout(page, 'notifier dialog with a condition');
  await saveDialog(page);
  const stored = (await routeJson(page, 'get_notifier_config?notifier_id=' + id)).body;
  assert.deepEqual(stored.custom_conditions, [{ parameter: 'username', operator: 'is', value: ['friend_one'], type: 'str' }]);
  await closeDialog(page);

  const at = () => received.filter((r) => r.path === '/only-friend').length;
  // The owner's play: the condition fails, nothing is sent.
  await bed.sessions(['movie_direct']);
  await bed.notify('12', '100', 'playing', 60000);
  await bed.logged('Custom notification conditions not satisfied, skipping notifier_id ' + id + '.');
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(at(), 0);
  // The friend's play: sent.
  await bed.sessions(['movie_direct', 'episode_transcode']);
  await bed.notify('11', '202', 'playing', 60000);
  await until(() => at() === 1, 30000, 'the friend play request');
  assert.deepEqual(JSON.parse(received.find((r) => r.path === '/only-friend').body), { user: 'friend_one' });
  await bed.notify('12', '100', 'stopped', 120000);
  await bed.notify('11', '202', 'stopped', 120000);
  await bed.sessions([]);
  await post(page, 'delete_notifier', { notifier_id: id });
  page.clean();
});

test('a stored secret of a Discord notifier never shows in the dialog and is kept by a save that leaves it alone', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  const id = await addNotifier(page, 'Discord');
  const secretHook = 'http://127.0.0.1:' + hook.address().port + '/discord-secret-path';
  await page.fill('[data-option="discord_hook"]', secretHook);
  await saveDialog(page);
  await closeDialog(page);

  await page.click('.notifiers-table tr[data-notifier-id="' + id + '"] .notifier-edit');
  await page.waitForSelector('#settings-modal.show form.notifier-config');
  assert.equal(await page.inputValue('[data-option="discord_hook"]'), '    ');
  assert.equal((await page.content()).includes('discord-secret-path'), false);
  await page.fill('#notifier-friendly-name', 'Chat room');
  await saveDialog(page);
  // The hook still set: a test send reaches it.
  await page.click('.notifier-test');
  await until(() => received.some((r) => r.path.startsWith('/discord-secret-path')), 30000, 'the Discord test request');
  await closeDialog(page);
  assert.equal(await page.textContent('.notifiers-table tr[data-notifier-id="' + id + '"] .notifier-name'), 'Chat room');
  page.clean();
});

test('the Facebook authorization runs in a pop-up and brings the access token into the dialog once', async () => {
  const page = await bed.page({ allow: ['127.0.0.1:' + services.address().port] });
  await login(page, USER, PASSWORD, 'settings');
  const id = await addNotifier(page, 'Facebook');
  await page.fill('[data-option="facebook_redirect_uri"]', bed.base + '/facebook_redirect');
  await page.fill('[data-option="facebook_app_id"]', 'app-1');
  await page.fill('[data-option="facebook_app_secret"]', 'app-secret');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#nf-facebook_facebook_auth')]);
  await until(async () => (await popup.textContent('body')).includes('Facebook authorization successful.'), 30000, 'the redirect page');
  assert.equal((await popup.content()).includes('long-lived-token'), false);
  const dialog = serviceCalls.find((c) => c.path.endsWith('/dialog/oauth'));
  assert.equal(dialog.query.client_id, 'app-1');
  assert.equal(dialog.query.redirect_uri, bed.base + '/facebook_redirect');
  assert.ok(dialog.query.state && dialog.query.state.length >= 32, JSON.stringify(dialog.query));
  await popup.close();
  await until(async () => (await page.inputValue('[data-option="facebook_access_token"]')) === 'long-lived-token', 30000, 'the token in the dialog');
  assert.equal(await page.textContent('.notifier-message'), 'Authorization successful.');
  // Handed out once.
  assert.equal((await routeJson(page, 'facebook_retrieve_token')).body.result, 'error');
  await saveDialog(page);
  const stored = (await routeJson(page, 'get_notifier_config?notifier_id=' + id)).body;
  assert.equal(stored.config.access_token, '    ', 'a token is stored, and shown masked');
  await closeDialog(page);
  await post(page, 'delete_notifier', { notifier_id: id });
  page.clean();
});

test('a token field hides its value behind a show button; a key that unlocks the device list rebuilds the dialog', async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'settings');
  const id = await addNotifier(page, 'Pushbullet');
  const key = '[data-option="pushbullet_api_key"]';
  const reveal = '.input-group:has(' + key + ') .notifier-reveal';
  assert.equal(await page.getAttribute(key, 'type'), 'password');
  assert.deepEqual(await page.$$eval('[data-option="pushbullet_device_id"] option', (o) => o.map((x) => x.value)), ['']);
  await page.fill(key, 'pb-key');
  await page.click(reveal);
  assert.equal(await page.getAttribute(key, 'type'), 'text');
  assert.equal(await page.getAttribute(reveal, 'aria-pressed'), 'true');
  assert.equal(await page.textContent(reveal), 'Hide');
  await page.click(reveal);
  assert.equal(await page.getAttribute(key, 'type'), 'password');
  // Leaving the changed key (not for its own show button) saves it and
  // builds the dialog again with the account's active devices; the focus
  // goes where it was going.
  await page.focus(key);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('notifier-reveal')), true);
  await page.keyboard.press('Tab');
  await page.waitForSelector('[data-option="pushbullet_device_id"] option[value="dev1"]', { state: 'attached' });
  assert.deepEqual(await page.$$eval('[data-option="pushbullet_device_id"] option', (o) => o.map((x) => x.value)), ['', 'dev1']);
  assert.equal(await page.inputValue(key), '    ');
  await until(async () => (await page.evaluate(() => document.activeElement.dataset.option)) === 'pushbullet_device_id', 5000, 'the focus on the device list');
  assert.ok(serviceCalls.some((c) => c.path === '/v2/devices' && c.token === 'pb-key'), JSON.stringify(serviceCalls));
  await axe(page, 'Pushbullet dialog');
  await page.selectOption('[data-option="pushbullet_device_id"]', 'dev1');
  await saveDialog(page);
  const stored = (await routeJson(page, 'get_notifier_config?notifier_id=' + id)).body;
  assert.equal(stored.config.device_id, 'dev1');
  assert.equal(stored.config.api_key, '    ');
  await closeDialog(page);
  // A changed key left by closing the dialog is neither saved nor used.
  await page.click('.notifiers-table tr[data-notifier-id="' + id + '"] .notifier-edit');
  await page.waitForSelector('#settings-modal.show form.notifier-config');
  await page.fill(key, 'other-key');
  await closeDialog(page);
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await page.isVisible('#settings-modal'), false);
  assert.equal(serviceCalls.some((c) => c.token === 'other-key'), false);
  await post(page, 'delete_notifier', { notifier_id: id });

  // The Browser agent: its note is text, its button asks this browser.
  await page.context().grantPermissions(['notifications'], { origin: bed.base });
  const browserId = await addNotifier(page, 'Browser');
  assert.match(await page.textContent('.notifier-help'), /refresh the page after saving/);
  await page.click('#nf-browser_allow_browser');
  await until(async () => (await page.textContent('.notifier-message')) === 'This browser may show notifications.', 15000, 'the permission answer');
  // Shown below in a page of its own that records them.
  await page.context().clearPermissions();
  await page.check('#nf-on_play');
  await page.fill('#nf-on_play_subject', 'Kestrune browser');
  await page.fill('#nf-on_play_body', '{user} plays {title}');
  await saveDialog(page);
  await closeDialog(page);

  // A page of the administrator that may show notifications shows the play's
  // send once, though the poll answers it for 5 seconds.
  const watcher = await bed.page();
  await watcher.context().addInitScript(() => {
    window.__shown = [];
    window.Notification = class {
      static get permission() {
        return 'granted';
      }
      static requestPermission() {
        return Promise.resolve('granted');
      }
      constructor(title, options) {
        window.__shown.push({ title, body: (options || {}).body });
      }
      close() {}
    };
  });
  await login(watcher, USER, PASSWORD, 'settings');
  await bed.sessions(['movie_direct']);
  await bed.notify('12', '100', 'playing', 60000);
  const shown = await until(async () => {
    const list = await watcher.evaluate(() => window.__shown);
    return list.length ? list : null;
  }, 30000, 'the browser notification');
  assert.equal(shown[0].title, 'Kestrune browser');
  assert.match(shown[0].body, / plays /);
  await new Promise((r) => setTimeout(r, 7000));
  assert.equal((await watcher.evaluate(() => window.__shown)).length, 1);
  await bed.notify('12', '100', 'stopped', 120000);
  await bed.sessions([]);
  await post(page, 'delete_notifier', { notifier_id: browserId });
  watcher.clean();
  page.clean();
});

test('the tab and the dialog pass axe, layout and keyboard checks at both sizes and schemes', async () => {
  let id = null;
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
    for (const colorScheme of ['light', 'dark']) {
      const what = 'notifiers ' + viewport.width + ' ' + colorScheme;
      const page = await bed.page({ viewport, colorScheme });
      await login(page, USER, PASSWORD, 'settings');
      await openTab(page);
      if (id === null) {
        id = (await post(page, 'add_notifier_config', { agent_id: '20' })).notifier_id;
        // Its actions show in the list as badges.
        assert.equal((await post(page, 'set_notifier_config', { notifier_id: id, on_play: 1, on_created: 1, on_pmsupdate: 1 })).result, 'success');
        await openTab(page);
      }
      await axe(page, what + ' tab');
      await layout(page, what + ' tab');
      if (colorScheme === 'light') await keyboardWalk(page, what + ' tab', 300);
      const edit = '.notifiers-table tr[data-notifier-id="' + id + '"] .notifier-edit';
      await page.focus(edit);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#settings-modal.show form.notifier-config');
      await page.click('.notifier-condition-add');
      await page.click('.notifier-action[data-action="on_play"] .notifier-preview-button');
      await page.waitForSelector('.notifier-action[data-action="on_play"] .notifier-preview-item');
      await axe(page, what + ' dialog');
      await layout(page, what + ' dialog');
      // The delete confirmation: checked, then turned down with Escape.
      await page.click('.notifier-delete');
      await page.waitForSelector('#confirm-modal.show');
      // The keyboard is in the confirmation, not in the dialog beneath it.
      await until(() => page.evaluate(() => document.getElementById('confirm-modal').contains(document.activeElement)), 5000, 'the focus in the confirmation');
      await axe(page, what + ' delete confirmation');
      await layout(page, what + ' delete confirmation');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#confirm-modal', { state: 'hidden' });
      assert.equal((await routeJson(page, 'get_notifier_config?notifier_id=' + id)).body.id, id);
      await page.focus('#notifier-friendly-name');
      await dialogFocus(page, '#settings-modal', edit);
      page.clean();
      await page.context().close();
    }
});

function post(page, route, params) {
  return page.evaluate(({ r, p }) => window.Kestrune.json(r, { method: 'POST', params: p }), { r: route, p: params });
}
