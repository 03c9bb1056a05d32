// The browser tests' bed: fake_pms and the built Kestrune on free loopback
// ports with a temporary data folder and a generated history, and Debian's
// chromium driven by playwright-core. A page fails its test on any console
// error, uncaught exception, CSP violation, failed request or dialog it did
// not expect, and on any request to a host but Kestrune (or, where a test
// allows it, the fake account service).
'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const major = Number(process.versions.node.split('.')[0]);
if (major < 20) throw new Error('The browser tests need Node.js 20 or later, not ' + process.version);

const { chromium } = require('playwright-core');

const LIMIT_MS = 120000;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const SOURCE = process.env.KESTRUNE_SOURCE || path.resolve(__dirname, '..', '..');
const FIXTURES = path.join(SOURCE, 'tests', 'fixtures');

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + ' is not set: run the browser tests through ctest');
  return value;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it answers something truthy; fails after `ms`.
async function until(check, ms = 15000, what = 'the condition') {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error('Timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    await sleep(100);
  }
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

// A child process whose output goes to files of the bed's folder.
class Child {
  constructor(bin, args, env, outFile, errFile) {
    this.out = outFile;
    this.err = errFile;
    const out = fs.openSync(outFile, 'a');
    const err = fs.openSync(errFile, 'a');
    this.proc = spawn(bin, args, { env: Object.assign({}, process.env, env), stdio: ['ignore', out, err] });
    fs.closeSync(out);
    fs.closeSync(err);
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, signal) => resolve({ code, signal })));
  }
  alive() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  async stop(signal = 'SIGTERM', ms = 30000) {
    if (!this.alive()) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => this.alive() && this.proc.kill('SIGKILL'), ms);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    return '';
  }
}

// Counts `text` in `file`.
function occurrences(file, text) {
  const content = readText(file);
  let n = 0;
  for (let at = content.indexOf(text); at !== -1; at = content.indexOf(text, at + text.length)) n += 1;
  return n;
}

// What the program logs when its web port is taken.
const PORT_TAKEN = 'Failed to start Kestrune: [Errno 98] Address already in use';

class Bed {
  // options: plays (0: none), users, settings {KEY: value}, friendlyNames
  // {user_id: text}, allowGuests [user_id], sessions (fake_pms session cases), routes (fake_pms
  // scenario routes), fresh (no data folder: a first start), env {NAME: value} for the program,
  // otherServer (a server id: the generated library sections are in the history under that server too).
  constructor(options = {}) {
    this.options = options;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-e2e-'));
    this.data = path.join(this.dir, 'data');
    this.log = path.join(this.data, 'logs', 'kestrune.log');
    this.runs = 0;
    this.browser = null;
  }

  async start() {
    await this.startFakes();
    if (!this.options.fresh) this.writeData();
    await this.firstStart();
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // Playwright gives each launch a new empty profile folder.
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-features=Translate,OptimizationHints,MediaRouter',
      ],
    });
    return this;
  }

  async startFakes() {
    const scenario = { routes: this.options.routes || [], sessions: this.options.sessions || [] };
    const file = path.join(this.dir, 'scenario.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    this.fakes = new Child(need('FAKE_PMS_BIN'), [file], {}, path.join(this.dir, 'fake.out'), path.join(this.dir, 'fake.err'));
    const line = await until(() => {
      const text = readText(this.fakes.out);
      const end = text.indexOf('\n');
      return end > 0 ? text.slice(0, end) : null;
    }, LIMIT_MS, 'fake_pms');
    this.ports = JSON.parse(line);
    this.pmsUrl = 'http://127.0.0.1:' + this.ports.pms;
    this.accountUrl = 'http://127.0.0.1:' + this.ports.account;
    this.controlUrl = 'http://127.0.0.1:' + this.ports.control;
    const identity = await (await fetch(this.pmsUrl + '/identity')).text();
    this.machineIdentifier = /machineIdentifier="([^"]+)"/.exec(identity)[1];
  }

  settings() {
    return Object.assign(
      {
        PMS_TOKEN: 'owner-token',
        PMS_IP: '127.0.0.1',
        PMS_PORT: String(this.ports.pms),
        PMS_IDENTIFIER: this.machineIdentifier,
        FIRST_RUN_COMPLETE: '1',
        LOGGING_IGNORE_INTERVAL: '0',
        CHECK_GITHUB: '0',
        SYSTEM_ANALYTICS: '0',
        // The home page's change log dialog only where a test asks for it.
        UPDATE_SHOW_CHANGELOG: '0',
      },
      this.options.settings || {}
    );
  }

  writeData() {
    const args = [this.data, '--plays', String(this.options.plays || 0), '--users', String(this.options.users || 30)];
    for (const [key, value] of Object.entries(this.settings())) args.push('--set', key + '=' + value);
    for (const [id, name] of Object.entries(this.options.friendlyNames || {})) args.push('--friendly-name', id + '=' + name);
    for (const id of this.options.allowGuests || []) args.push('--allow-guest', String(id));
    if (this.options.otherServer) args.push('--other-server', this.options.otherServer);
    // Its log lines go to standard output; only a failure matters here.
    execFileSync(need('E2E_DATA_BIN'), args, { stdio: ['ignore', 'ignore', 'inherit'] });
  }

  async startProgram() {
    this.runs += 1;
    const env = {
      KESTRUNE_URL_ACCOUNT: this.accountUrl,
      KESTRUNE_URL_PLEX_AUTH: this.accountUrl + '/auth',
      KESTRUNE_URL_PMS_LOCAL: this.pmsUrl,
      KESTRUNE_HTTP_HOST: '127.0.0.1',
      KESTRUNE_HTTP_PORT: String(this.port),
      TZ: this.options.tz || 'UTC',
    };
    // Outside services pointed at a test's own loopback fakes (KESTRUNE_URL_<NAME>).
    Object.assign(env, this.options.env || {});
    const n = this.runs;
    this.program = new Child(need('KESTRUNE_BIN'), ['--datadir', this.data, '--nolaunch', '--verbose'], env,
      path.join(this.dir, 'k' + n + '.out'), path.join(this.dir, 'k' + n + '.err'));
    await this.ready(n);
  }

  // The first start, on a free port. Another process can take that port
  // (a connection's local port) before the program binds it: the program
  // then says so and ends, and the start is made again on a fresh port.
  // Later starts keep the port, which the test's pages know.
  async firstStart() {
    for (let attempt = 1; ; ++attempt) {
      this.port = await freePort();
      this.base = 'http://127.0.0.1:' + this.port;
      const taken = occurrences(this.log, PORT_TAKEN);
      try {
        await this.startProgram();
        return;
      } catch (e) {
        if (attempt >= 5 || this.program.alive() || occurrences(this.log, PORT_TAKEN) === taken) throw e;
        // The failed start does not count as a start, and a first start on
        // no data folder gets none again.
        this.runs -= 1;
        if (this.options.fresh) fs.rmSync(this.data, { recursive: true, force: true });
      }
    }
  }

  async ready(n = this.runs) {
    await until(() => {
      if (!this.program.alive()) throw new Error('Kestrune ended: ' + readText(this.program.err).slice(-2000));
      return occurrences(this.log, 'Kestrune is ready!') >= n;
    }, LIMIT_MS, 'Kestrune to start');
  }

  async stopProgram() {
    const result = await this.program.stop();
    assert.equal(result.code, 0, 'Kestrune ended with ' + JSON.stringify(result));
  }

  logged(text, times = 1, ms = 30000) {
    return until(() => occurrences(this.log, text) >= times, ms, 'the log line "' + text + '"');
  }

  // A request to fake_pms's control port (JSON bodies).
  async control(method, route, body) {
    const response = await fetch(this.controlUrl + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    assert.equal(response.status, 200, route + ': ' + text);
    return text ? JSON.parse(text) : null;
  }

  sessions(cases) {
    return this.control('POST', '/sessions', { sessions: cases });
  }

  // One "playing" notification of the media server's websocket.
  notify(sessionKey, ratingKey, state, viewOffset, client = 'player-desktop-1') {
    const entry = { sessionKey, ratingKey, key: '/library/metadata/' + ratingKey, state, viewOffset, clientIdentifier: client };
    const message = { NotificationContainer: { type: 'playing', size: 1, PlaySessionStateNotification: [entry] } };
    return this.control('POST', '/websocket', { op: 'send_text', data: JSON.stringify(message) });
  }

  requests(service) {
    return this.control('GET', '/requests?service=' + service);
  }

  route(route) {
    return this.control('POST', '/route', route);
  }

  async stopFakes() {
    if (this.fakes) await this.fakes.stop();
  }

  // A new browser context and page whose faults are recorded. allow: hosts
  // besides Kestrune ("account", or a loopback "127.0.0.1:<port>"); expect: [{status, path}] answers >= 400
  // that the test expects, and console texts (RegExp) it expects.
  async page(options = {}) {
    const viewport = options.viewport || { width: 1366, height: 768 };
    const context = await this.browser.newContext({
      viewport,
      colorScheme: options.colorScheme || 'light',
      reducedMotion: 'reduce',
      serviceWorkers: 'block',
    });
    // Waits are for what a test checks, and a loaded machine can take a while
    // to show it: a minute before a wait counts as a failure.
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    const faults = [];
    const expected = options.expect || [];
    const hosts = new Set(['127.0.0.1:' + this.port]);
    if ((options.allow || []).includes('account')) hosts.add('127.0.0.1:' + this.ports.account);
    // A test's own loopback fake, as "127.0.0.1:<port>".
    for (const host of options.allow || []) if (/^127\.0\.0\.1:\d+$/.test(host)) hosts.add(host);
    const outside = [];
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (hosts.has(url.host)) return route.continue();
      outside.push(url.href);
      return route.abort('blockedbyclient');
    });
    const expectedText = (text) => expected.some((e) => e instanceof RegExp && e.test(text));
    const watch = (p) => {
      p.on('console', (msg) => {
        if (msg.type() === 'error' && !expectedText(msg.text())) faults.push('console error: ' + msg.text() + ' at ' + p.url());
      });
      p.on('pageerror', (error) => faults.push('uncaught exception: ' + error.message + ' at ' + p.url()));
      p.on('dialog', (dialog) => {
        faults.push('unexpected dialog: ' + dialog.type() + ' ' + dialog.message());
        dialog.dismiss().catch(() => {});
      });
      p.on('requestfailed', (request) => {
        const failure = request.failure() ? request.failure().errorText : '';
        // A navigation cancels the page's requests in flight.
        if (failure === 'net::ERR_ABORTED') return;
        const text = 'failed request: ' + request.method() + ' ' + request.url() + ' ' + failure;
        if (!expectedText(text)) faults.push(text);
      });
      p.on('response', (response) => {
        if (response.status() < 400) return;
        const url = new URL(response.url());
        const ok = expected.some((e) => !(e instanceof RegExp) && e.status === response.status() && url.pathname.endsWith(e.path));
        if (!ok) faults.push('HTTP ' + response.status() + ' for ' + response.url());
      });
    };
    watch(page);
    context.on('page', watch);
    page.faults = faults;
    page.outside = outside;
    page.base = this.base;
    // Fails the test with every fault the page met so far.
    page.clean = () => {
      assert.deepEqual(outside, [], 'requests outside Kestrune');
      assert.deepEqual(faults, [], 'page faults');
    };
    return page;
  }

  // Milliseconds of `n` visits of a bare page of the server (a style sheet,
  // shown as text), each in a new context, until it has loaded: what the
  // browser alone costs beside a timed page.
  async bareVisits(n = 5) {
    const times = [];
    for (let i = 0; i < n; ++i) {
      const page = await this.page();
      const t0 = Date.now();
      await page.goto(this.base + '/css/kestrune.css');
      times.push(Date.now() - t0);
      await page.context().close();
    }
    return times;
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.program) await this.program.stop('SIGTERM').catch(() => {});
    await this.stopFakes().catch(() => {});
    if (!process.env.KESTRUNE_E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
    else console.log('kept ' + this.dir);
  }
}

// Lower-case keys of a config.ini with their text values (sections ignored).
function ini(file) {
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^\s*([a-z0-9_]+)\s*=\s*(.*?)\s*$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

// What a page that waits for Kestrune to restart meets: a closed port.
const RESTARTING = [/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|ERR_SOCKET_NOT_CONNECTED/];

// A form login for `page`: answers when the page asked for has loaded.
async function login(page, user, password, target = '') {
  await page.goto(page.base + '/auth/login?redirect_uri=' + encodeURIComponent(target));
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((url) => !url.pathname.startsWith('/auth/')), page.click('#sign-in')]);
}

// The JSON answer of a route, as the logged-in page would get it.
async function routeJson(page, route) {
  return page.evaluate(async (r) => {
    const response = await fetch(r, { headers: { 'X-Requested-With': 'XMLHttpRequest' }, credentials: 'same-origin' });
    return { status: response.status, body: await response.json().catch(() => null) };
  }, route);
}

module.exports = { Bed, login, routeJson, until, sleep, ini, RESTARTING, FIXTURES, SOURCE };
