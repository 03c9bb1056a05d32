// Timing pass of the history page in a browser: the built program (release
// preset) on a generated history of 1,000,000 plays ending now, Debian's
// chromium. Five visits, each in a new browser context, from navigation
// until the table shows its first page of rows; next to each, the time of
// the page's own get_history request (from the browser's resource timing)
// and of the same request sent again directly, and when the page had its
// scripts and when it asked for the table. Prints the medians (goal:
// the first page under 300 ms), beside that of a bare page of the server
// in a new context. Reports only; it never fails on the figure.
//
//   KESTRUNE_BIN=build/release/src/Kestrune FAKE_PMS_BIN=build/release/bench/fake_pms \
//   E2E_DATA_BIN=build/release/bench/e2e_data node bench/web_history_timing.js [plays]
'use strict';

const path = require('node:path');
const { Bed } = require(path.join(__dirname, '..', 'tests', 'web_e2e', 'harness.js'));

const median = (list) => list.slice().sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function main() {
  const plays = Number(process.argv[2] || 1000000);
  const started = Date.now();
  const bed = await new Bed({ plays, users: 300 }).start();
  console.log('bed ready with ' + plays + ' plays in ' + ((Date.now() - started) / 1000).toFixed(1) + ' s');
  const visits = [];
  let bare = [];
  try {
    for (let i = 0; i < 5; ++i) {
      const page = await bed.page();
      let body = null;
      page.on('request', (r) => {
        if (!body && r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/get_history')) body = r.postData();
      });
      // The moment the first row is in the page, and the moment after the
      // frame that shows it, as the page's own clock has them. The page calls
      // out itself: waiting with a selector would run the driver's own
      // script and style checks on the page's thread while it is timed.
      let shown;
      const painted = new Promise((resolve) => (shown = resolve));
      await page.exposeBinding('__kestruneShown', () => shown(Date.now()));
      await page.addInitScript(() => {
        new MutationObserver((records, observer) => {
          if (document.querySelector('#history-table tbody tr[data-row-id]')) {
            window.__drawn = Math.round(performance.now());
            observer.disconnect();
            window.Kestrune.afterFrame().then(() => {
              window.__painted = Math.round(performance.now());
              window.__kestruneShown();
            });
          }
        }).observe(document, { childList: true, subtree: true });
      });
      const t0 = Date.now();
      await page.goto(bed.base + '/history', { waitUntil: 'commit' });
      const visit = (await painted) - t0;
      // Where the time goes: the page and its scripts, then the request.
      const { own, asked, answered, formats, scripts, drawn, painted: shownAt } = await page.evaluate(() => {
        const find = (route) => performance.getEntriesByType('resource').find((e) => e.name.split('?')[0].endsWith('/' + route));
        const entry = find('get_history');
        const dates = find('get_date_formats');
        const nav = performance.getEntriesByType('navigation')[0];
        return {
          own: entry ? Math.round(entry.responseEnd - entry.requestStart) : null,
          asked: entry ? Math.round(entry.startTime) : null,
          answered: entry ? Math.round(entry.responseEnd) : null,
          formats: dates ? Math.round(dates.responseEnd) : null,
          scripts: nav ? Math.round(nav.domContentLoadedEventEnd) : null,
          drawn: window.__drawn,
          painted: window.__painted,
        };
      });
      const again = await page.evaluate(async (form) => {
        const t = performance.now();
        const response = await fetch('get_history', {
          method: 'POST',
          headers: { 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': document.body.dataset.csrfToken, 'Content-Type': 'application/x-www-form-urlencoded' },
          body: form,
        });
        await response.json();
        return Math.round(performance.now() - t);
      }, body);
      visits.push({ visit, scripts, asked, answered, formats, drawn, painted: shownAt, own, again });
      await page.context().close();
    }
    bare = await bed.bareVisits(5);
  } finally {
    await bed.stop();
  }
  console.log('visits (ms): ' + JSON.stringify(visits));
  console.log(
    'history page, first table page shown: median ' + median(visits.map((v) => v.visit)) + ' ms (goal under 300 ms); in the page at ' +
      median(visits.map((v) => v.drawn)) + ' ms and painted at ' + median(visits.map((v) => v.painted)) + ' ms of the page\'s clock; ' +
      "its get_history request: median " + median(visits.map((v) => v.own)) + ' ms; the same request again: median ' +
      median(visits.map((v) => v.again)) + ' ms; a bare page of the server in a new context: median ' + median(bare) + ' ms'
  );
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
