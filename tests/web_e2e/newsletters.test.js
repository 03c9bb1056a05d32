// The default newsletter templates in chromium at a phone's and a desktop's
// width: rendered by the program's renderer (newsletter_render) from the
// template values of every image hosting mode, each variant (inline styles,
// style block) as mailed and as previewed. A page fails on a console error,
// a failed request, any request but its own posters, sideways scroll, small
// link targets or an axe finding (contrast among them).
// KESTRUNE_NEWSLETTER_SHOTS=DIR also saves a full-page screenshot of each.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { FIXTURES } = require('./harness');
const checks = require('./checks');

const RENDER = process.env.NEWSLETTER_RENDER_BIN;
const SHOTS = process.env.KESTRUNE_NEWSLETTER_SHOTS;
const PNG = fs.readFileSync(path.join(__dirname, '..', '..', 'data', 'interfaces', 'default', 'images', 'poster.png'));
// Where the web interface shows a preview.
const PREVIEW_PAGE = 'http://127.0.0.1:8181/real_newsletter?newsletter_id=1&preview=true';

function values(mode) {
  return path.join(FIXTURES, 'newsletter', 'newsletter.recently_added.' + mode + '.json');
}

// The posters a page must ask for: hosted addresses as given; self-hosted
// hashes through the image route beside the page (the web root for a
// preview, the newsletter's own folder otherwise).
function posters(mode, preview) {
  const v = JSON.parse(fs.readFileSync(values(mode), 'utf8'));
  const added = v.data.recently_added;
  const entries = [...added.movie, ...added.show, ...added.artist.flatMap((a) => a.album), ...added.other_video];
  const run = v.parameters.newsletter_url;
  const folder = preview ? new URL('/', PREVIEW_PAGE).href : run.slice(0, run.lastIndexOf('/') + 1);
  const out = entries.map((e) => e.thumb_url || (e.thumb_hash ? folder + 'image/' + e.thumb_hash : '')).filter(Boolean);
  return { page: preview ? PREVIEW_PAGE : run, posters: [...new Set(out)].sort() };
}

let browser;
test.before(async () => {
  assert.ok(RENDER, 'NEWSLETTER_RENDER_BIN is not set: run the browser tests through ctest');
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
});
test.after(async () => {
  if (browser) await browser.close();
});

for (const mode of ['self_hosted', 'imgur', 'cloudinary', 'none']) {
  for (const variant of ['inline', 'internal']) {
    for (const preview of [false, true]) {
      const name = mode + '_' + variant + (preview ? '_preview' : '');
      test(name, async () => {
        const args = [values(mode)];
        if (variant === 'internal') args.push('--internal');
        if (preview) args.push('--preview');
        const html = execFileSync(RENDER, args, { encoding: 'utf8' });
        const want = posters(mode, preview);
        for (const width of [375, 1024]) {
          const context = await browser.newContext({ viewport: { width, height: 800 }, colorScheme: 'light' });
          const page = await context.newPage();
          const problems = [];
          const asked = new Set();
          page.on('console', (m) => m.type() === 'error' && problems.push('console: ' + m.text()));
          page.on('pageerror', (e) => problems.push('page error: ' + e.message));
          page.on('requestfailed', (r) => problems.push('failed: ' + r.url()));
          // Nothing leaves the machine: the page and its posters are answered here.
          await page.route('**/*', (route) => {
            const url = route.request().url();
            if (url === want.page) return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
            asked.add(url);
            if (want.posters.includes(url)) return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
            problems.push('unexpected request: ' + url);
            return route.fulfill({ status: 404, body: '' });
          });
          await page.goto(want.page);
          await page.waitForLoadState('networkidle');
          const what = name + ' at ' + width + ' px';
          assert.deepEqual(problems, [], what);
          assert.deepEqual([...asked].sort(), want.posters, what);
          await checks.layout(page, what);
          await checks.axe(page, what);
          if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'newsletter_' + name + '_' + width + '.png'), fullPage: true });
          await context.close();
        }
      });
    }
  }
}
