// The logs page against the built program: the viewer shows the start
// lines, filters by level, finds a searched line and folds nothing away;
// a media server log of a fixture folder opens; the notification log shows
// its row and is cleared after a confirmation; the debug switch turns the
// debug lines off and on again, as the viewer shows.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Bed, login, routeJson, until } = require('./harness');
const { axe } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const KEY = 'logs0123456789abcdef0123456789ab';

let bed;
let page;
let pmsLogs;
test.before(async () => {
  pmsLogs = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-pms-logs-'));
  fs.writeFileSync(
    path.join(pmsLogs, 'Plex Media Server.log'),
    'Dec 17, 2026 10:00:00.000 [0x7f01] INFO - Library scan started\nDec 17, 2026 10:00:05.000 [0x7f02] ERROR - Scanner <crashed>\n'
  );
  fs.writeFileSync(path.join(pmsLogs, 'Plex Media Server.1.log'), 'an older copy\n');
  bed = await new Bed({
    plays: 0,
    users: 3,
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, PMS_LOGS_FOLDER: pmsLogs, API_KEY: KEY, API_SQL: '1' },
  }).start();
  page = await bed.page({ expect: [] });
  await login(page, USER, PASSWORD, 'logs');
});
test.after(async () => {
  if (bed) await bed.stop();
  if (pmsLogs) fs.rmSync(pmsLogs, { recursive: true, force: true });
});

// The viewer's rows as [time, level, message] texts.
const rows = () =>
  page.$$eval('#log-table tbody tr', (trs) =>
    trs
      .filter((tr) => !tr.classList.contains('child') && tr.cells.length >= 3)
      .map((tr) => Array.from(tr.cells).slice(0, 3).map((td) => td.innerText))
  );

async function search(text) {
  const box = page.locator('#viewer-pane .dt-search input');
  await box.fill(text);
  await box.press('Enter');
}

async function rowsWhere(check, what) {
  return until(async () => {
    const shown = await rows();
    return check(shown) ? shown : null;
  }, 20000, what);
}

test('the viewer shows the start lines, filters to warnings and finds a searched line', async () => {
  await page.waitForSelector('#log-table tbody tr');
  await search('Kestrune is ready');
  const ready = await rowsWhere((r) => r.length >= 1 && r.every((row) => row[2].includes('Kestrune is ready')), 'the start line');
  assert.match(ready[0][0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(ready[0][1], 'INFO');

  // A warning of our own making, then only warnings and errors.
  const missing = await routeJson(page, 'get_plex_log?logfile=' + encodeURIComponent('No Such Log'));
  assert.equal(missing.body.message, "Plex log file 'No Such Log.log' not found.");
  await search('');
  await page.selectOption('#log-level', 'WARNING');
  const warnings = await rowsWhere(
    (r) => r.length > 0 && r.every((row) => row[1] === 'WARNING' || row[1] === 'ERROR') && r.some((row) => row[2].includes('No Such Log')),
    'only warnings and errors'
  );
  assert.ok(warnings.some((row) => row[2] === "Unable to retrieve Plex log file 'No Such Log'."));
  await page.selectOption('#log-level', '');
  await rowsWhere((r) => r.some((row) => row[1] === 'INFO'), 'every level again');

  // Newest first by default; the time header turns the order round.
  const newest = await rows();
  const times = newest.map((row) => row[0]);
  assert.deepEqual(times, times.slice().sort().reverse());
  await axe(page, 'the logs page');
  page.clean();
});

test('a media server log of the folder opens', async () => {
  const tabs = await page.$$eval('#log-tabs [data-plexlog]', (b) => b.map((x) => x.dataset.plexlog));
  assert.deepEqual(tabs, ['Plex Media Server']);
  await page.click('#log-tabs [data-plexlog="Plex Media Server"]');
  await page.waitForSelector('#plex-pane:not([hidden]) #plex-log-table tbody tr');
  const lines = await page.$$eval('#plex-log-table tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells).map((td) => td.textContent)));
  assert.deepEqual(lines, [
    ['Dec 17, 2026 10:00:05.000', 'ERROR', 'Scanner <crashed>'],
    ['Dec 17, 2026 10:00:00.000', 'INFO', 'Library scan started'],
  ]);
  assert.equal(await page.textContent('#plex-log-name'), 'Plex Media Server.log');
  page.clean();
});

test('the notification log shows its row and is cleared after a confirmation', async () => {
  // The row a notifier's test send writes (no notifier agent runs here).
  const insert =
    "INSERT INTO notify_log (timestamp, notifier_id, agent_id, agent_name, notify_action, subject_text, body_text, success) " +
    "VALUES (strftime('%s','now'), 1, 13, 'telegram', 'test', 'Test <subject>', 'Line one\nLine two', 1)";
  const answer = await fetch(bed.base + '/api/v2?' + new URLSearchParams({ cmd: 'sql', apikey: KEY, query: insert }));
  assert.equal(answer.status, 200, await answer.text());

  await page.click('#tab-notifications');
  const row = page.locator('#notification-log-table tbody tr', { hasText: 'Test <subject>' });
  await row.waitFor();
  assert.match(await row.innerText(), /telegram/);
  assert.match(await row.innerText(), /Sent/);

  // Cancelled: nothing goes.
  await page.click('#clear-notification-log');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-cancel');
  await page.waitForSelector('#confirm-modal', { state: 'hidden' });
  assert.equal((await routeJson(page, 'get_notification_log')).body.recordsTotal, 1);

  await page.click('#clear-notification-log');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-ok');
  await page.locator('#toasts', { hasText: 'Cleared notification logs.' }).waitFor();
  await page.locator('#notification-log-table tbody', { hasText: 'no notifications' }).waitFor();
  assert.equal((await routeJson(page, 'get_notification_log')).body.recordsTotal, 0);
  page.clean();
});

test('the debug switch turns debug lines off and on, as the viewer shows', async () => {
  await page.click('#tab-kestrune');
  const probe = 'If you read this message, debug logging is available';
  // The program runs with --verbose: the switch turns debugging off first.
  await page.click('#toggle-verbose');
  await bed.logged('Verbose toggled, set to False');
  await search('Verbose toggled');
  await rowsWhere((r) => r.some((row) => row[2] === 'Verbose toggled, set to False'), 'the switch line');
  await search(probe);
  await rowsWhere((r) => r.length === 0 || r.every((row) => row[2] !== probe), 'no debug line');

  await page.click('#toggle-verbose');
  await bed.logged('Verbose toggled, set to True');
  await search(probe);
  const on = await rowsWhere((r) => r.some((row) => row[2] === probe), 'the debug line');
  assert.equal(on.filter((row) => row[2] === probe).length, 1);
  assert.equal(on.find((row) => row[2] === probe)[1], 'DEBUG');
  page.clean();
});

test('the synced items page lists the devices, and a delete asks first', async () => {
  await page.goto(page.base + '/sync');
  await page.waitForSelector('#sync-table tbody tr');
  const devices = await page.$$eval('#sync-table tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  assert.deepEqual(devices.slice().sort(), ['Phone', 'Phone', 'Tablet']);
  const titles = await page.$$eval('#sync-table tbody tr', (trs) => trs.map((tr) => tr.cells[2].textContent));
  assert.ok(titles.includes('Road Trip'), titles.join(', '));
  const before = devices.length;
  await page.click('#sync-table tbody tr:first-child button');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-cancel');
  await page.waitForSelector('#confirm-modal', { state: 'hidden' });
  assert.equal(await page.locator('#sync-table tbody tr').count(), before);
  await axe(page, 'the synced items page');
  page.clean();
});
