// The state page: counts down while the wait loop acts, then (except after a
// shutdown) asks the program at its new web root until it answers and goes
// there. The page that asked for the change loads this script before it asks
// and starts it on the page the program answers (KestruneStatePage): the
// program may be gone before that page could fetch its own copy.
(function () {
  'use strict';

  function statePage() {
    const body = document.body;
    const status = document.getElementById('state-status');
    // Once per page: from its own script or from the page that asked.
    if (!body || !status || body.dataset.stateStarted) return;
    body.dataset.stateStarted = '1';
    const signal = body.dataset.signal || '';
    const total = Math.max(1, Number(body.dataset.timer) || 30);
    let root = body.dataset.newRoot || '/';
    if (!root.startsWith('/')) root = '/' + root;
    if (!root.endsWith('/')) root += '/';
    const bar = document.getElementById('state-bar');
    const progress = document.getElementById('state-progress');
    const started = Date.now();

    function show(left) {
      const done = Math.min(1, (total - left) / total);
      bar.style.width = Math.round(done * 100) + '%';
      progress.setAttribute('aria-valuenow', String(Math.max(0, Math.round(left))));
    }

    // A question the stopping program took but never answers is given up after
    // five seconds, so the next one can reach the program that replaces it.
    async function answers() {
      const abort = new AbortController();
      const timer = window.setTimeout(() => abort.abort(), 5000);
      try {
        const response = await fetch(root + 'status', { cache: 'no-store', credentials: 'same-origin', signal: abort.signal });
        return response.ok;
      } catch (e) {
        return false;
      } finally {
        window.clearTimeout(timer);
      }
    }

    async function follow() {
      status.textContent = 'Waiting for Kestrune to answer…';
      for (;;) {
        if (await answers()) {
          window.location.assign(root);
          return;
        }
        await new Promise((resolve) => window.setTimeout(resolve, 2000));
      }
    }

    function tick() {
      const left = total - (Date.now() - started) / 1000;
      show(left);
      if (left > 0) {
        status.textContent = 'Please wait ' + Math.ceil(left) + ' seconds.';
        window.setTimeout(tick, 250);
        return;
      }
      if (signal === 'shutdown') {
        status.textContent = 'Kestrune has stopped. Start it again to use the web interface.';
        document.getElementById('state-home').hidden = true;
        return;
      }
      follow();
    }

    show(total);
    tick();
  }

  window.KestruneStatePage = statePage;
  statePage();
})();
