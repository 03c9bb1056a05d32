// Exports from the web interface against the built program and fake_pms:
// a library exported to CSV from its page, the row running and then done,
// the view showing the titles (a hostile one as text), the download equal
// to the file, an item exported to JSON with its posters downloaded as a
// zip, both deleted after a confirmation with their files gone; a guest
// sees no Export button; and the dialog's and tables' layout, accessibility
// and keyboard checks.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Bed, login, until, FIXTURES } = require('./harness');
const { axe, layout, dialogFocus, holdRequests } = require('./checks');

const USER = 'boss';
const PASSWORD = 'correct horse';
const HOSTILE = '<img src=x onerror=alert(1)>';

const xml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// Section 1 with the fixture's movies, the second one under a hostile title
// and slow to answer.
const SECTION_ALL = fs
  .readFileSync(path.join(FIXTURES, 'pms', 'pms.section_all.1.xml'), 'utf8')
  .replace('title="Bright Frames"', 'title="' + xml(HOSTILE) + '"')
  .replace('<MediaContainer size="2"', '<MediaContainer size="2" totalSize="2" offset="0"');

const METADATA_101 = fs
  .readFileSync(path.join(FIXTURES, 'pms', 'pms.metadata.101.xml'), 'utf8')
  .replace('title="Bright Frames"', 'title="' + xml(HOSTILE) + '"');

// The names, sizes and methods of a zip's entries, from its central directory.
function zipEntries(bytes) {
  let end = bytes.length - 22;
  while (end >= 0 && bytes.readUInt32LE(end) !== 0x06054b50) end -= 1;
  assert.ok(end >= 0, 'no end of central directory: not a zip');
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  const out = [];
  for (let i = 0; i < count; ++i) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50, 'central directory entry ' + i);
    const method = bytes.readUInt16LE(at + 10);
    const size = bytes.readUInt32LE(at + 24);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extra = bytes.readUInt16LE(at + 30);
    const comment = bytes.readUInt16LE(at + 32);
    out.push({ name: bytes.toString('utf8', at + 46, at + 46 + nameLength), size, method });
    at += 46 + nameLength + extra + comment;
  }
  return out;
}

let bed;
let admin;
test.before(async () => {
  bed = await new Bed({
    plays: 50,
    users: 5,
    allowGuests: [2],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1' },
    routes: [
      { service: 'pms', path: '/library/sections/1/all', body: SECTION_ALL },
      { service: 'pms', path: '/library/metadata/101', query: { includeMarkers: '1' }, body: METADATA_101, delay_ms: 3000 },
    ],
  }).start();
  admin = await bed.page({ allow: ['account'] });
  await login(admin, USER, PASSWORD, 'library?section_id=1');
});
test.after(async () => bed && bed.stop());

const exportDir = () => path.join(bed.data, 'exports');
const rowsOf = (page, holder) =>
  page.$$eval(holder + ' table.exports-table tbody tr', (trs) =>
    trs.filter((tr) => tr.querySelector('.export-state')).map((tr) => ({
      title: tr.querySelector('.export-title') ? tr.querySelector('.export-title').textContent : '',
      state: tr.querySelector('.export-state').textContent,
      view: tr.querySelector('.export-view') ? tr.querySelector('.export-view').getAttribute('href') : null,
      download: tr.querySelector('.export-download') ? tr.querySelector('.export-download').getAttribute('href') : null,
    }))
  );

async function startExport(page, opener, values) {
  await page.click(opener);
  await page.waitForSelector('.export-dialog.show form.export-form');
  for (const [name, value] of Object.entries(values)) await page.selectOption('.export-dialog [name="' + name + '"]', value);
  await page.click('.export-dialog .export-start');
  await page.waitForSelector('.export-dialog .export-answer.text-success, .export-dialog .export-answer.text-danger');
  const message = await page.textContent('.export-dialog .export-answer');
  assert.equal(message, 'Metadata export has started.');
  await page.click('.export-dialog .btn-close');
  await page.waitForSelector('.export-dialog', { state: 'detached' });
}

async function deleteFirst(page, holder) {
  await page.click(holder + ' .export-delete');
  await page.waitForSelector('#confirm-modal.show');
  await page.click('#confirm-modal .confirm-ok');
  await until(async () => (await rowsOf(page, holder)).length === 0, 15000, 'the row to go');
}

test('a library exported to CSV runs, is viewed and downloaded as its file, and deleted with its files', async () => {
  // The program reads the media server's sections once it has started.
  await until(async () => {
    await admin.goto(bed.base + '/library?section_id=1');
    return (await admin.getAttribute('header.library-header', 'data-section-id')) === '1';
  }, 30000, 'section 1 to be known');
  await admin.waitForSelector('#library-exports table.exports-table tbody td');
  assert.deepEqual(await rowsOf(admin, '#library-exports'), []);
  await startExport(admin, '#export-library', { file_format: 'csv' });

  // The table gains the row, which runs (the second movie is slow to come)
  // and then is done.
  await until(async () => {
    const rows = await rowsOf(admin, '#library-exports');
    return rows.length === 1 && /^Running/.test(rows[0].state);
  }, 15000, 'the running row');
  await until(async () => (await rowsOf(admin, '#library-exports'))[0].state === 'Done', 30000, 'the export to finish');
  const [row] = await rowsOf(admin, '#library-exports');
  assert.equal(row.title, 'Library - Movies - All [1]');

  // The view in a new tab: a table of the titles, the hostile one as text.
  const [view] = await Promise.all([admin.context().waitForEvent('page'), admin.click('#library-exports .export-view')]);
  await view.waitForLoadState();
  const cells = await view.$$eval('td', (tds) => tds.map((td) => td.textContent));
  assert.ok(cells.includes('The Long Test'), 'the first title is shown');
  assert.ok(cells.includes(HOSTILE), 'the hostile title is shown as text');
  assert.equal(await view.$$eval('img', (imgs) => imgs.length), 0, 'no markup of the title runs');
  await view.close();

  // The download is the job file's own bytes; the file stays.
  const folders = fs.readdirSync(exportDir());
  assert.equal(folders.length, 1);
  const file = path.join(exportDir(), folders[0], 'Library - Movies - All [1].csv');
  const [download] = await Promise.all([admin.waitForEvent('download'), admin.click('#library-exports .export-download')]);
  const saved = await download.path();
  assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(file));
  assert.equal(download.suggestedFilename(), 'Library - Movies - All [1].csv');
  assert.ok(fs.existsSync(file), 'the download leaves the file in place');

  await deleteFirst(admin, '#library-exports');
  assert.deepEqual(fs.readdirSync(exportDir()), []);
  admin.clean();
});

test('an item exported to JSON with its posters downloads as a zip of the folder, and is deleted', async () => {
  await admin.goto(bed.base + '/info?rating_key=100');
  await admin.waitForSelector('#item-exports table.exports-table tbody td');
  await startExport(admin, '#export-item', { file_format: 'json', thumb_level: '9' });
  await until(async () => {
    const rows = await rowsOf(admin, '#item-exports');
    return rows.length === 1 && rows[0].state === 'Done';
  }, 30000, 'the item export to finish');
  const [download] = await Promise.all([admin.waitForEvent('download'), admin.click('#item-exports .export-download')]);
  assert.match(download.suggestedFilename(), /\.zip$/);
  const entries = zipEntries(fs.readFileSync(await download.path()));
  const folder = path.join(exportDir(), fs.readdirSync(exportDir()).find((name) => name.startsWith('Movie - The Long Test [100].')));
  const onDisk = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else onDisk.push(path.relative(folder, full).split(path.sep).join('/') + ' ' + fs.statSync(full).size);
    }
  };
  walk(folder);
  assert.deepEqual(entries.map((e) => e.name + ' ' + e.size).sort(), onDisk.sort());
  assert.ok(entries.some((e) => e.name.endsWith('.json')), 'the JSON file is in the zip');
  assert.ok(entries.some((e) => /\.thumb\//.test(e.name) || /thumb/.test(e.name)), 'a poster is in the zip: ' + JSON.stringify(entries));
  assert.ok(entries.every((e) => e.method === 0), 'every entry is stored');

  await deleteFirst(admin, '#item-exports');
  assert.equal(fs.existsSync(folder), false);
  admin.clean();
});

test('the settings page lists every export and deletes them all after asking twice', async () => {
  await admin.goto(bed.base + '/library?section_id=1');
  await admin.waitForSelector('#library-exports table.exports-table tbody td');
  await startExport(admin, '#export-library', { file_format: 'json' });
  await admin.goto(bed.base + '/info?rating_key=100');
  await admin.waitForSelector('#item-exports table.exports-table tbody td');
  await startExport(admin, '#export-item', { file_format: 'xml' });
  await admin.goto(bed.base + '/settings');
  await admin.click('#tab-backups');
  await until(async () => {
    const rows = await rowsOf(admin, '#settings-exports');
    return rows.length === 2 && rows.every((row) => row.state === 'Done');
  }, 30000, 'both exports done in the settings table');
  await admin.click('#settings-exports .exports-delete-all');
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  // The second question comes in the same dialog as soon as the first has
  // closed, often before a poll could see it hidden: wait for its text.
  await until(
    async () => /cannot be undone/.test(await admin.textContent('#confirm-modal .confirm-message')),
    15000,
    'the second question'
  );
  await admin.waitForSelector('#confirm-modal.show');
  await admin.click('#confirm-modal .confirm-ok');
  await until(async () => (await rowsOf(admin, '#settings-exports')).length === 0, 15000, 'every row to go');
  assert.deepEqual(fs.readdirSync(exportDir()), []);
  admin.clean();
});

test('the field search shows what was typed before the fields arrived', async () => {
  const hold = await holdRequests(admin, '**/get_export_fields*');
  try {
    await admin.goto(bed.base + '/library?section_id=1');
    await admin.click('#export-library');
    await admin.waitForSelector('.export-dialog.show');
    await until(() => hold.held.length > 0, 30000, 'the dialog to ask for the fields');
    await admin.fill('.export-dialog #export-field-search', 'title');
    await hold.release();
    await admin.waitForSelector('.export-dialog .export-field');
    const names = await admin.$$eval('.export-dialog .export-field', (n) => n.map((b) => b.textContent));
    assert.ok(names.length > 0 && names.every((name) => name.toLowerCase().includes('title')), names.join(', '));
    await admin.keyboard.press('Escape');
    await admin.waitForSelector('.export-dialog', { state: 'detached' });
  } finally {
    await hold.release();
  }
  admin.clean();
});

test('a guest sees no Export button and no exports table', async () => {
  const page = await bed.page({ allow: ['account'] });
  await page.goto(bed.base + '/auth/login?redirect_uri=libraries');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await page.waitForURL(bed.base + '/libraries', { timeout: 30000 });
  await page.goto(bed.base + '/library?section_id=1');
  await page.waitForSelector('[data-fragment="library_user_stats"][data-loaded="1"]');
  assert.equal(await page.$$eval('.export-open, section.exports, script[src*="exports.js"]', (n) => n.length), 0);
  // The route itself sends him to the root, not to an exports page.
  const answer = await page.evaluate(async () => (await fetch('/get_export_list', { redirect: 'manual' })).type);
  assert.equal(answer, 'opaqueredirect');
  page.clean();
  await page.context().close();
});

for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
  for (const scheme of ['light', 'dark']) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('the dialog and tables at ' + what, async () => {
      const page = await bed.page({ viewport, colorScheme: scheme });
      await page.context().addCookies(await admin.context().cookies());
      await page.goto(bed.base + '/library?section_id=1');
      await page.waitForSelector('#library-exports table.exports-table tbody td', { state: 'attached' });
      await axe(page, 'library exports ' + what);
      await layout(page, 'library exports ' + what);
      await page.click('#export-library');
      await page.waitForSelector('.export-dialog.show');
      await axe(page, 'export dialog ' + what);
      await layout(page, 'export dialog ' + what);
      await page.fill('.export-dialog #export-field-search', 'title');
      await page.waitForSelector('.export-dialog .export-field');
      await page.click('.export-dialog .export-field');
      assert.notEqual(await page.inputValue('.export-dialog #export-custom-fields'), '');
      await page.focus('.export-dialog #export-file-format');
      await dialogFocus(page, '.export-dialog', '#export-library');
      page.clean();
      await page.context().close();
    });
  }
