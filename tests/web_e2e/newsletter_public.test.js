// The public newsletter page as a recipient meets it: a recently-added
// newsletter set up in the settings page's dialog on the fake server's
// libraries, previewed, and sent to the mail sink; the link of the mail then
// opened by a visitor without a login under each NEWSLETTER_AUTH mode: open
// (0), behind the newsletter password given in the page's form (1), behind
// the web login (2). Each time the page shows the fake's items and every
// poster of it loads, with no console error and no failed request.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, until } = require('./harness');
const { axe, layout, keyboardWalk } = require('./checks');
const { addAndSend, mailText } = require('./newsletter_dialog');

const USER = 'boss';
const PASSWORD = 'public pass';
const NEWSLETTER_PASSWORD = 'letterpw';
// Chromium asks for the icon of a page that names none (the saved newsletter).
const ICON = { status: 404, path: '/favicon.ico' };

let bed;
let admin;
let link;

test.before(async () => {
  bed = await new Bed({
    plays: 50,
    settings: {
      HTTP_USERNAME: USER,
      HTTP_PASSWORD: PASSWORD,
      NEWSLETTER_AUTH: '0',
      NEWSLETTER_PASSWORD,
      NEWSLETTER_SELF_HOSTED: '1',
      // Posters of the saved newsletter are served by Kestrune itself.
      NOTIFY_UPLOAD_POSTERS: '2',
    },
  }).start();
  admin = await bed.page();
  await login(admin, USER, PASSWORD, 'settings');
  await admin.waitForSelector('#settings-form[data-ready="1"]');
  // The public address that the mailed link carries is known once the
  // server listens.
  await admin.click('#tab-web');
  await admin.fill('#http_base_url', bed.base);
  await save(admin);
});
test.after(async () => bed && bed.stop());

// A save on a freshly loaded settings page; a busy machine may take a while.
async function save(page) {
  await page.click('#settings-save');
  const message = await until(async () => {
    const text = (await page.textContent('#settings-message')).trim();
    return text && !text.startsWith('Saving') ? text : null;
  }, 60000, 'the save');
  assert.equal(message, 'Settings saved.');
}

// The administrator changes who may open a newsletter, in the settings page.
async function setAuth(mode) {
  await admin.goto(bed.base + '/settings');
  await admin.waitForSelector('#settings-form[data-ready="1"]');
  await admin.click('#tab-newsletters');
  await admin.selectOption('#newsletter_auth', String(mode));
  await save(admin);
}


// The newsletter as the visitor's page shows it: the fake's items, and every
// poster loaded as a picture.
async function shown(page, what) {
  const text = await page.textContent('body');
  assert.match(text, /Movie 0/, what);
  assert.match(text, /Album 0/, what);
  await until(
    () => page.$$eval('img', (list) => list.length > 0 && list.every((img) => img.complete)),
    30000,
    'the posters of ' + what
  );
  const broken = await page.$$eval('img', (list) => list.filter((img) => img.naturalWidth === 0).map((img) => img.src));
  assert.deepEqual(broken, [], 'posters that did not load on ' + what);
  return page.$$eval('img', (list) => list.map((img) => img.src));
}

test('a recently-added newsletter is set up in its dialog and mailed with its public link', async () => {
  await admin.goto(bed.base + '/settings');
  await admin.waitForSelector('#settings-form[data-ready="1"]');
  await admin.click('#tab-newsletters');
  await admin.waitForSelector('#newsletter-agent-pick option', { state: 'attached' });
  assert.equal(await admin.$eval('#newsletter-agent-pick', (s) => s.selectedOptions[0].textContent), 'Recently Added');
  const mails = await addAndSend(admin, bed, 'Public letter');
  const found = new RegExp('href="(' + bed.base.replace(/[.]/g, '\\.') + '/newsletter/([0-9a-f]{8}))"').exec(mailText(mails[0]));
  assert.ok(found, 'the mail links the newsletter on this server');
  link = found[1];
  // The preview shows the same items, its posters through the web root.
  const [preview] = await Promise.all([admin.context().waitForEvent('page'), admin.click('#newsletter-dialog [data-act="preview"]')]);
  await preview.waitForLoadState('load');
  const frame = await (await preview.waitForSelector('#newsletter-preview-frame')).contentFrame();
  await frame.waitForSelector('text=Movie 0');
  await until(() => frame.$$eval('img', (list) => list.length > 0 && list.every((img) => img.complete)), 30000, 'the preview\'s posters');
  assert.deepEqual(await frame.$$eval('img', (list) => list.filter((img) => img.naturalWidth === 0).map((img) => img.src)), []);
  assert.match(await frame.textContent('body'), /Album 0/);
  await preview.close();
  await admin.keyboard.press('Escape');
  await admin.waitForSelector('#newsletter-dialog', { state: 'hidden' });
  admin.clean();
});

test('open to everyone (mode 0), the page and its posters need nothing', async () => {
  assert.ok(link, 'the mailed link');
  const page = await bed.page({ expect: [ICON] });
  const response = await page.goto(link);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['referrer-policy'], 'no-referrer');
  assert.equal(new URL(page.url()).pathname, new URL(link).pathname);
  const posters = await shown(page, 'the open page');
  // The posters are this server's own public images beside the page.
  for (const src of posters) assert.ok(src.startsWith(bed.base + '/newsletter/image/'), src);
  page.clean();
  await page.context().close();
});

test('behind its password (mode 1) the page asks for it, takes it from the form\'s post, and its posters need none', async () => {
  assert.ok(link, 'the mailed link');
  await setAuth(1);
  const page = await bed.page({ expect: [ICON] });
  await page.goto(link);
  await page.waitForSelector('#newsletter-login-form');
  assert.doesNotMatch(await page.textContent('body'), /Movie 0/);
  await page.fill('#newsletter-key', 'not it');
  await Promise.all([page.waitForNavigation(), page.click('#newsletter-login-form button[type="submit"]')]);
  await page.waitForSelector('#newsletter-key-wrong');
  assert.doesNotMatch(await page.textContent('body'), /Movie 0/);

  await page.fill('#newsletter-key', NEWSLETTER_PASSWORD);
  const [sent] = await Promise.all([
    page.waitForRequest((r) => r.isNavigationRequest() && r.method() === 'POST'),
    page.click('#newsletter-login-form button[type="submit"]'),
  ]);
  await page.waitForLoadState('load');
  // The password travels in the body, never in the address.
  assert.equal(new URL(sent.url()).pathname, new URL(link).pathname);
  assert.equal(new URL(sent.url()).search, '');
  assert.equal(new URLSearchParams(sent.postData()).get('key'), NEWSLETTER_PASSWORD);
  assert.equal(await page.$('#newsletter-login-form'), null);
  const posters = await shown(page, 'the page behind its password');
  // A poster is public: no password, no cookie.
  const image = await fetch(posters[0]);
  assert.equal(image.status, 200);
  assert.match(image.headers.get('content-type'), /^image\//);
  assert.ok((await image.arrayBuffer()).byteLength > 0);
  page.clean();
  await page.context().close();
});

test('the newsletter\'s password page passes axe and the layout checks at both sizes and schemes, and the keyboard reaches it', async () => {
  assert.ok(link, 'the mailed link');
  await setAuth(1);
  for (const viewport of [{ width: 1366, height: 768 }, { width: 390, height: 844 }])
    for (const colorScheme of ['light', 'dark']) {
      const what = 'newsletter password page ' + viewport.width + ' ' + colorScheme;
      const page = await bed.page({ viewport, colorScheme, expect: [ICON] });
      await page.goto(link);
      await page.waitForSelector('#newsletter-login-form');
      await axe(page, what);
      await layout(page, what);
      if (viewport.width === 1366 && colorScheme === 'light') await keyboardWalk(page, what);
      // And with the wrong password's message.
      await page.fill('#newsletter-key', 'not it');
      await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
      await page.waitForSelector('#newsletter-key-wrong');
      await axe(page, what + ' after a wrong password');
      await layout(page, what + ' after a wrong password');
      page.clean();
      await page.context().close();
    }
});

test('behind the web login (mode 2) the visitor signs in and lands on the page', async () => {
  assert.ok(link, 'the mailed link');
  await setAuth(2);
  const page = await bed.page({ expect: [ICON] });
  await page.goto(link);
  await page.waitForSelector('#login-form');
  assert.equal(new URL(page.url()).pathname, '/auth/login');
  await page.fill('#username', USER);
  await page.fill('#password', PASSWORD);
  await Promise.all([page.waitForURL((url) => !url.pathname.startsWith('/auth/')), page.click('#sign-in')]);
  await page.waitForLoadState('load');
  assert.equal(new URL(page.url()).pathname, new URL(link).pathname.replace('/newsletter/', '/newsletter_auth/'));
  await shown(page, 'the page behind the web login');
  page.clean();
  await page.context().close();
  await setAuth(0);
});
