// The README's "Try it without a media server", followed as a newcomer
// would on a fresh clone of this checkout's commit: the release preset
// configured there, the scenario file, fake_pms, Kestrune pointed at it, then
// the first-run wizard in the browser up to a play on the home page. The
// test runs the steps, not the text, but every command it runs is one of the
// clone's README, with the fake's real ports and free folders and ports in
// place of the example values. The build itself is not run (it takes far
// longer than a test may): the configured clone must have the targets the
// README builds, and the programs are the ones ctest built from the same
// sources.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { until, SOURCE } = require('./harness');

let README = '';

// The indented command lines of one README section.
function commands(heading) {
  const start = README.indexOf('\n## ' + heading + '\n');
  assert.ok(start >= 0, 'the README has the section ' + heading);
  const end = README.indexOf('\n## ', start + 1);
  return README.slice(start, end < 0 ? undefined : end)
    .split('\n')
    .filter((line) => /^ {4}\S/.test(line))
    .map((line) => line.trim());
}

function need(name) {
  assert.ok(process.env[name], name + ' is set by ctest');
  return process.env[name];
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// "A=1 B=2 program --x y" -> { env, program, args }.
function parse(line) {
  const words = line.split(/\s+/);
  const env = {};
  while (words.length && /^[A-Z_]+=/.test(words[0])) {
    const [name, ...value] = words.shift().split('=');
    env[name] = value.join('=');
  }
  return { env, program: words.shift(), args: words };
}

const children = [];
function start(bin, args, env, dir, name) {
  const out = fs.openSync(path.join(dir, name + '.out'), 'a');
  const err = fs.openSync(path.join(dir, name + '.err'), 'a');
  const clean = Object.assign({}, process.env, env);
  // No desktop: the start opens no browser of its own.
  delete clean.DISPLAY;
  delete clean.WAYLAND_DISPLAY;
  const child = spawn(bin, args, { env: clean, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  children.push(child);
  return child;
}

let dir;
let browser;
test.after(async () => {
  if (browser) await browser.close().catch(() => {});
  for (const child of children.reverse())
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
  if (dir && !process.env.KESTRUNE_E2E_KEEP) fs.rmSync(dir, { recursive: true, force: true });
});

test("the README's quick start with fake_pms reaches a play on the home page", async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-readme-'));
  const clone = path.join(dir, 'kestrune');
  execFileSync('git', ['clone', '--quiet', '--no-hardlinks', SOURCE, clone]);
  README = fs.readFileSync(path.join(clone, 'README.md'), 'utf8');
  const steps = commands('Try it without a media server');
  const [configure, build, scenario, fake, run] = steps;
  assert.equal(steps.length, 5, JSON.stringify(steps));

  // The build: the preset configures in the clone and has the targets.
  assert.equal(configure, 'cmake --preset release');
  execFileSync('bash', ['-c', configure], { cwd: clone, stdio: ['ignore', 'ignore', 'pipe'] });
  const built = /^cmake --build build\/release --target (.+) -j\d+$/.exec(build);
  assert.ok(built, build);
  assert.deepEqual(built[1].split(' '), ['Kestrune', 'fake_pms']);
  const targets = execFileSync('ninja', ['-C', path.join(clone, 'build', 'release'), '-t', 'targets', 'all'], { encoding: 'utf8' });
  for (const output of ['src/Kestrune', 'bench/fake_pms']) assert.match(targets, new RegExp('^' + output + ': ', 'm'), output);

  // The scenario file, written by the README's own line.
  const scenarioFile = path.join(dir, 'fake-pms.json');
  const scenarioLine = /^echo '(.*)' > \/tmp\/fake-pms\.json$/.exec(scenario);
  assert.ok(scenarioLine, scenario);
  execFileSync('bash', ['-c', scenario.replace('/tmp/fake-pms.json', scenarioFile)]);
  assert.deepEqual(JSON.parse(fs.readFileSync(scenarioFile, 'utf8')), { sessions: ['movie_direct'] });

  // fake_pms, and its first line with the ports.
  assert.equal(fake, 'build/release/bench/fake_pms /tmp/fake-pms.json');
  start(need('FAKE_PMS_BIN'), [scenarioFile], {}, dir, 'fake');
  const first = await until(() => {
    const text = fs.readFileSync(path.join(dir, 'fake.out'), 'utf8');
    return text.includes('\n') ? text.slice(0, text.indexOf('\n')) : null;
  }, 60000, 'fake_pms');
  const ports = JSON.parse(first);
  // The README's example line has the same keys.
  const example = /`(\{"account":\d+,"control":\d+,"metadata":\d+,"pms":\d+,"smtp":\d+,"websocket":"ws:\/\/\.\.\."\})`/.exec(README);
  assert.ok(example, 'the example of the first line');
  assert.deepEqual(Object.keys(ports).sort(), ['account', 'control', 'metadata', 'pms', 'smtp', 'websocket']);

  // Kestrune with the three variables: the example ports become the fake's.
  const line = parse(run);
  assert.equal(line.program, 'scripts/run');
  assert.deepEqual(Object.keys(line.env), ['KESTRUNE_URL_ACCOUNT', 'KESTRUNE_URL_PLEX_AUTH', 'KESTRUNE_URL_PMS_LOCAL', 'KESTRUNE_HTTP_HOST']);
  const exampleAccount = new URL(line.env.KESTRUNE_URL_ACCOUNT).port;
  const examplePms = new URL(line.env.KESTRUNE_URL_PMS_LOCAL).port;
  const port = await freePort();
  const real = (text) =>
    text
      .replace(':' + exampleAccount, ':' + ports.account)
      .replace(':' + examplePms, ':' + ports.pms)
      .replace('/tmp/kestrune-try', path.join(dir, 'data'))
      .replace(/^8282$/, String(port));
  const env = Object.fromEntries(Object.entries(line.env).map(([k, v]) => [k, real(v)]));
  assert.equal(env.KESTRUNE_HTTP_HOST, '127.0.0.1');
  const args = line.args.map(real);
  assert.deepEqual(args, ['--datadir', path.join(dir, 'data'), '--port', String(port)]);
  const program = start(need('KESTRUNE_BIN'), args, env, dir, 'kestrune');
  const log = path.join(dir, 'data', 'logs', 'kestrune.log');
  const logged = (text) => {
    try {
      return fs.readFileSync(log, 'utf8').includes(text);
    } catch (e) {
      return false;
    }
  };
  await until(() => {
    if (program.exitCode !== null) throw new Error('Kestrune ended');
    return logged('Kestrune is ready!');
  }, 120000, 'Kestrune to start');

  // The browser steps of the README: open the address, the wizard.
  const base = 'http://127.0.0.1:' + port;
  const allowed = new Set(['127.0.0.1:' + port, '127.0.0.1:' + ports.account]);
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const faults = [];
  await context.route('**/*', (route) => (allowed.has(new URL(route.request().url()).host) ? route.continue() : (faults.push(route.request().url()), route.abort())));
  const watch = (p) => {
    p.on('pageerror', (e) => faults.push('uncaught: ' + e.message));
    p.on('console', (m) => m.type() === 'error' && !/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|Failed to load resource/.test(m.text()) && faults.push('console: ' + m.text()));
  };
  context.on('page', watch);
  const page = await context.newPage();
  await page.goto(base + '/');
  assert.equal(new URL(page.url()).pathname, '/welcome');
  assert.match(README, /open http:\/\/localhost:8282\//i);

  await page.fill('#http_username', 'newcomer');
  await page.fill('#http_password', 'first try');
  await page.click('#wizard-next');
  assert.match(README, /"Sign in with Plex", then "Approve as the\s+owner" in the pop-up/);
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('#wizard-plex-sign-in')]);
  await popup.waitForSelector('#approve-owner');
  assert.equal((await popup.textContent('#approve-owner')).trim(), 'Approve as the owner');
  await popup.click('#approve-owner');
  await until(async () => (await page.textContent('#token-status')) === 'The Plex token is saved.', 20000, 'the token saved');
  await page.click('#wizard-next');

  // The server as the README names it, with the fake's real port.
  const exampleLabel = /pick "(Fake Server \(127\.0\.0\.1:\d+, local\))"/.exec(README);
  assert.ok(exampleLabel, 'the README names the entry to pick');
  const label = exampleLabel[1].replace(':' + examplePms, ':' + ports.pms);
  await until(async () => (await page.$$eval('#server-list option', (l) => l.map((o) => o.textContent))).includes(label), 15000, 'the entry ' + label);
  await page.selectOption('#server-list', { label });
  await until(async () => /^Found the server /.test(await page.textContent('#server-status')), 15000, 'the server found');
  await page.click('#wizard-next');
  await page.click('#wizard-next');
  await page.click('#wizard-finish');
  await page.waitForURL((url) => url.pathname === '/auth/login', { timeout: 90000 });

  // Log in: the home page shows the fake's play.
  await page.fill('#username', 'newcomer');
  await page.fill('#password', 'first try');
  await Promise.all([page.waitForURL((url) => !url.pathname.startsWith('/auth/'), { timeout: 30000 }), page.click('#sign-in')]);
  await page.waitForSelector('.activity-card .activity-title', { timeout: 60000 });
  assert.equal((await page.textContent('.activity-card .activity-title')).trim(), 'The Long Test');
  assert.deepEqual(faults, []);
  await context.close();
});
