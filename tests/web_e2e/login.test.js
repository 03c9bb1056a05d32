// The login page against the built program: the settings account with its
// answers and the rate limit, landing on the page asked for, Plex sign-in
// through the fake account service, and an open page after a logout.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Bed, login, until } = require('./harness');

const USER = 'boss';
const PASSWORD = 'correct horse';
// The sign-in's refusals are expected here; the browser logs each one.
const REFUSED = [{ status: 401, path: '/auth/signin' }, { status: 429, path: '/auth/signin' },
  /status of 401 \(Unauthorized\)/, /status of 429 \(Too Many Requests\)/];

let bed;
test.before(async () => {
  bed = await new Bed({
    plays: 200,
    allowGuests: [2],
    sessions: ['movie_direct'],
    settings: { HTTP_USERNAME: USER, HTTP_PASSWORD: PASSWORD, HTTP_PLEX_ADMIN: '1', ALLOW_GUEST_ACCESS: '1', HOME_REFRESH_INTERVAL: '2', PMS_PLEXPASS: '1' },
  }).start();
});
test.after(async () => bed && bed.stop());

async function attempt(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  const [response] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/auth/signin')), page.click('#sign-in')]);
  return response;
}

test('the settings account: refusals are said, the right one lands on the page asked for', async () => {
  const page = await bed.page({ expect: REFUSED });
  await page.goto(bed.base + '/home');
  // Not logged in: the login page, with the page as redirect_uri.
  assert.equal(new URL(page.url()).pathname, '/auth/login');
  assert.equal(new URL(page.url()).searchParams.get('redirect_uri'), 'home');

  const cases = [
    { user: USER, password: 'wrong', status: 401, message: 'Invalid credentials.' },
    { user: 'Boss', password: PASSWORD, status: 401, message: 'Invalid credentials.' },
    { user: '', password: '', status: 401, message: 'Invalid credentials.' },
  ];
  for (const c of cases) {
    const response = await attempt(page, c.user, c.password);
    assert.equal(response.status(), c.status, JSON.stringify(c));
    await until(async () => (await page.textContent('#login-message')) === c.message, 5000, c.message);
    assert.equal(await page.isVisible('#login-message'), true);
    assert.equal(new URL(page.url()).pathname, '/auth/login');
  }

  await Promise.all([page.waitForURL(bed.base + '/home'), attempt(page, USER, PASSWORD)]);
  await page.waitForSelector('#current_activity');
  assert.equal(await page.getAttribute('body', 'data-admin'), '1');
  page.clean();
  await page.context().close();
});

test('after a logout, an open page goes to the login page at its next request', async () => {
  const page = await bed.page({ expect: [{ status: 401, path: '/get_activity' }, { status: 401, path: '/get_current_activity' },
    { status: 401, path: '/server_status' }, /status of 401 \(Unauthorized\)/] });
  await login(page, USER, PASSWORD, 'home');
  await page.waitForSelector('#current_activity .activity-cards[data-state="ready"]');
  // Another tab of the same browser logs out.
  const other = await page.context().newPage();
  await other.goto(bed.base + '/auth/logout');
  assert.equal(new URL(other.url()).pathname, '/auth/login');
  await page.waitForURL((url) => url.pathname === '/auth/login', { timeout: 15000 });
  assert.equal(new URL(page.url()).searchParams.get('redirect_uri'), 'home');
  page.clean();
  await page.context().close();
});

test('Plex sign-in through the account service: the owner is an administrator', async () => {
  const page = await bed.page({ allow: ['account'] });
  await page.goto(bed.base + '/auth/login?redirect_uri=home');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#plex-sign-in')]);
  await popup.waitForURL(/\/auth#\?/);
  await popup.waitForSelector('#approve-owner');
  assert.match(await popup.inputValue('#code'), /^PIN\d+$/);
  await popup.click('#approve-owner');
  await page.waitForURL(bed.base + '/home', { timeout: 30000 });
  assert.equal(await page.getAttribute('body', 'data-admin'), '1');
  await page.waitForSelector('#logout-link');
  // The account service got the browser's identification headers.
  const pins = (await bed.requests('account')).filter((r) => r.path.startsWith('/api/v2/pins'));
  assert.ok(pins.length >= 2);
  assert.equal(pins.find((r) => r.method === 'POST').headers['X-Plex-Product'], 'Kestrune');
  page.clean();
  await page.context().close();
});

test('Plex sign-in of a friend: a guest, whose page holds no administrator control', async () => {
  const page = await bed.page({ allow: ['account'] });
  await page.goto(bed.base + '/auth/login?redirect_uri=home');
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#plex-sign-in')]);
  await popup.waitForSelector('#approve-friend');
  await popup.click('#approve-friend');
  await page.waitForURL(bed.base + '/home', { timeout: 30000 });
  assert.equal(await page.getAttribute('body', 'data-admin'), '');
  await page.waitForSelector('#current_activity .activity-cards[data-state="ready"]');
  await until(async () => (await page.$$('.activity-card')).length > 0, 10000, 'the owner\'s play');
  assert.equal(await page.$$eval('.terminate-session', (l) => l.length), 0);
  // Another user's play shows masked.
  const users = await page.$$eval('.activity-user', (l) => l.map((e) => e.textContent));
  assert.ok(!users.includes('owner'), JSON.stringify(users));
  page.clean();
  await page.context().close();
});

test('the eleventh failure within 300 s is refused with the button off for Retry-After', async () => {
  const page = await bed.page({ expect: REFUSED });
  await page.goto(bed.base + '/auth/login');
  let response;
  for (let i = 0; i < 10; ++i) {
    response = await attempt(page, USER, 'wrong ' + i);
    assert.equal(response.status(), 401);
    await until(async () => !(await page.isDisabled('#sign-in')), 5000, 'the button back on');
  }
  response = await attempt(page, USER, 'wrong again');
  assert.equal(response.status(), 429);
  const retry = Number(response.headers()['retry-after']);
  assert.ok(retry > 250 && retry <= 300, 'Retry-After ' + retry);
  await until(async () => (await page.textContent('#login-message')) === 'Too many login attempts.', 5000, 'the message');
  assert.equal(await page.isDisabled('#sign-in'), true);
  const label = await page.textContent('#sign-in');
  const left = Number(/\((\d+) s\)/.exec(label)[1]);
  assert.ok(left <= retry && left >= retry - 3, label);
  // The right password is refused as well while locked.
  await page.evaluate(() => (document.getElementById('sign-in').disabled = false));
  response = await attempt(page, USER, PASSWORD);
  assert.equal(response.status(), 429);
  page.clean();
  await page.context().close();
});
