// Timing pass of the home page in a browser: the built program (release
// preset) on a generated history of 1,000,000 plays ending now, fake_pms
// with two streams, Debian's chromium. Five visits, each in a new browser
// context, from navigation until every home fragment is in; prints the
// median (goal: under 1 s), beside that of a bare page of the server in a
// new context (what the browser alone costs). Reports only; it never fails
// on the figure.
//
//   KESTRUNE_BIN=build/release/src/Kestrune FAKE_PMS_BIN=build/release/bench/fake_pms \
//   E2E_DATA_BIN=build/release/bench/e2e_data node bench/web_home_timing.js [plays]
'use strict';

const path = require('node:path');
const { Bed } = require(path.join(__dirname, '..', 'tests', 'web_e2e', 'harness.js'));

async function main() {
  const plays = Number(process.argv[2] || 1000000);
  const started = Date.now();
  const bed = await new Bed({ plays, users: 300, sessions: ['movie_direct', 'episode_transcode'] }).start();
  console.log('bed ready with ' + plays + ' plays in ' + ((Date.now() - started) / 1000).toFixed(1) + ' s');
  const times = [];
  let bare = [];
  try {
    for (let i = 0; i < 5; ++i) {
      const page = await bed.page();
      const t0 = Date.now();
      await page.goto(bed.base + '/home');
      await page.waitForSelector('.activity-card');
      await page.waitForSelector('.stat-card, .stats-unavailable');
      await page.waitForSelector('.library-cards .library-list, .library-cards .alert');
      await page.waitForSelector('.recent-cards .recent-list, .recent-cards .alert');
      times.push(Date.now() - t0);
      // Where the time went: the slowest requests of the visit.
      const slowest = await page.evaluate(() => performance.getEntriesByType('resource')
        .map((e) => [Math.round(e.responseEnd - e.startTime), Math.round(e.startTime), e.name.replace(location.origin, '')])
        .sort((a, b) => b[0] - a[0]).slice(0, 6));
      console.log('visit ' + (i + 1) + ': ' + times[i] + ' ms; slowest requests [ms, started at ms, address]: ' + JSON.stringify(slowest));
      await page.context().close();
    }
    bare = await bed.bareVisits(5);
  } finally {
    await bed.stop();
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log('home with all fragments in: ' + JSON.stringify(times) + ' ms, median ' + median + ' ms (goal under 1000 ms)');
  console.log('a bare page of the server in a new context: ' + JSON.stringify(bare) + ' ms, median ' + bare.slice().sort((a, b) => a - b)[2] + ' ms');
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
