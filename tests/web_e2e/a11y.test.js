// The login and home pages at a desk and a phone size, light and dark:
// axe-core's WCAG 2.1 A/AA rules (a dialog open too), layout, the keyboard
// walk with visible focus, dialog focus, and the weight of a page's own
// files.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, until } = require('./harness');
const { axe, layout, keyboardWalk, dialogFocus } = require('./checks');

const SIZES = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];
const SCHEMES = ['light', 'dark'];
const USER = 'boss';
const PASSWORD = 'correct horse';

let bed;
test.before(async () => {
  bed = await new Bed({
    plays: 2000,
    sessions: ['movie_direct', 'episode_transcode'],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', PMS_PLEXPASS: '1' },
  }).start();
});
test.after(async () => bed && bed.stop());

async function homeReady(page) {
  await page.waitForSelector('.activity-card');
  await page.waitForSelector('.stat-card');
  await page.waitForSelector('.library-cards .library-list, .library-cards .alert');
  await page.waitForSelector('.recent-cards .recent-list, .recent-cards .alert');
}

for (const viewport of SIZES)
  for (const scheme of SCHEMES) {
    const what = viewport.width + 'x' + viewport.height + ' ' + scheme;
    test('login and home at ' + what, async () => {
      const page = await bed.page({ viewport, colorScheme: scheme, allow: ['account'] });
      await page.goto(bed.base + '/auth/login');
      assert.equal(await page.getAttribute('html', 'data-bs-theme'), scheme);
      await axe(page, 'login ' + what);
      await layout(page, 'login ' + what);

      await login(page, USER, PASSWORD, 'home');
      await homeReady(page);
      assert.equal(await page.getAttribute('html', 'data-bs-theme'), scheme);
      await axe(page, 'home ' + what);
      await layout(page, 'home ' + what);

      await page.click('.activity-card .terminate-session');
      await page.waitForSelector('#confirm-modal.show');
      await axe(page, 'home with the dialog ' + what);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#confirm-modal', { state: 'hidden' });
      page.clean();
      await page.context().close();
    });
  }

test('the keyboard reaches every control with a visible focus ring; dialogs keep focus', async () => {
  const page = await bed.page({ allow: ['account'] });
  await page.goto(bed.base + '/auth/login');
  const onLogin = await keyboardWalk(page, 'login');
  assert.ok(onLogin.includes('plex-sign-in'));

  await login(page, USER, PASSWORD, 'home');
  await homeReady(page);
  // Every row of the home page leads somewhere: many stops for the walk.
  const onHome = await keyboardWalk(page, 'home', 400);
  assert.ok(onHome.includes('stats-range'));
  assert.ok(onHome.includes('radio:stats-type'));

  await page.focus('.activity-card .terminate-session');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#confirm-modal.show');
  await until(() => page.evaluate(() => document.querySelector('#confirm-modal').contains(document.activeElement)), 5000, 'focus in the dialog');
  await dialogFocus(page, '#confirm-modal', '.activity-card .terminate-session');
  page.clean();
  await page.context().close();
});

test("the home page's own files weigh under 600 KB compressed", async () => {
  const page = await bed.page();
  await login(page, USER, PASSWORD, 'home');
  // A fresh context: nothing cached.
  const fresh = await bed.page();
  const cookies = await page.context().cookies();
  await fresh.context().addCookies(cookies);
  const sizes = [];
  fresh.on('requestfinished', async (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith('/pms_image_proxy')) return;
    const s = await request.sizes();
    sizes.push({ path: url.pathname, bytes: s.responseBodySize + s.responseHeadersSize });
  });
  await fresh.goto(bed.base + '/home');
  await homeReady(fresh);
  await fresh.waitForLoadState('networkidle');
  const total = sizes.reduce((sum, s) => sum + s.bytes, 0);
  console.log('home page weight: ' + total + ' bytes in ' + sizes.length + ' requests');
  assert.ok(sizes.some((s) => s.path.endsWith('bootstrap.min.css')));
  assert.ok(total < 600 * 1024, JSON.stringify(sizes));
  page.clean();
  fresh.clean();
  await page.context().close();
  await fresh.context().close();
});
