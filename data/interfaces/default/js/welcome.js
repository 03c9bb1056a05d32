// The first-run wizard: web login, Plex account, media server, logging, then
// the wizard's settings save (first_run) and a bounded wait for the web
// server that restarts after it.
(function () {
  'use strict';
  const K = window.Kestrune;
  const form = document.getElementById('wizard');
  const steps = Array.from(form.querySelectorAll('.wizard-step'));
  const back = document.getElementById('wizard-back');
  const next = document.getElementById('wizard-next');
  const finish = document.getElementById('wizard-finish');
  const $ = (id) => document.getElementById(id);
  let current = 0;
  let tokenSaved = false;
  let verified = $('pms_identifier').value !== '';

  for (const box of [$('pms_ssl'), $('system_analytics')]) box.checked = box.dataset.value === '1';

  function error(step, text) {
    const p = steps[step].querySelector('.step-error');
    if (p) p.textContent = text || '';
  }

  function go(index, focus = true) {
    current = index;
    steps.forEach((s, i) => (s.hidden = i !== index));
    for (const label of form.querySelectorAll('[data-step-label]')) {
      const active = Number(label.dataset.stepLabel) === index + 1;
      label.classList.toggle('fw-bold', active);
      if (active) label.setAttribute('aria-current', 'step');
      else label.removeAttribute('aria-current');
    }
    back.disabled = index === 0;
    next.hidden = index === steps.length - 1;
    finish.hidden = index !== steps.length - 1;
    const heading = steps[index].querySelector('h2');
    heading.setAttribute('tabindex', '-1');
    if (focus) heading.focus();
  }

  // Whether the step may be left forwards; says why not.
  function valid(index) {
    error(index, '');
    if (index === 0) {
      const user = $('http_username').value.trim();
      const password = $('http_password').value;
      $('no-password-row').hidden = password !== '';
      if (password && !user) {
        error(0, 'A password needs a username.');
        return false;
      }
      if (!password && !$('no_password').checked) {
        error(0, 'Choose a password, or tick "Continue without a password".');
        $('no-password-row').hidden = false;
        return false;
      }
    }
    if (index === 1 && !tokenSaved) {
      error(1, 'Sign in with Plex or use a token first.');
      return false;
    }
    if (index === 2 && !verified) {
      error(2, 'Verify the media server first.');
      return false;
    }
    return true;
  }

  $('http_password').addEventListener('input', () => {
    if ($('http_password').value) $('no_password').checked = false;
  });

  back.addEventListener('click', () => go(Math.max(0, current - 1)));
  next.addEventListener('click', () => {
    if (valid(current)) go(current + 1);
  });

  async function saveToken(token, clientId) {
    const params = { token: token };
    if (clientId) params.client_id = clientId;
    await K.json('save_pms_token', { method: 'POST', params: params });
    tokenSaved = true;
    $('token-status').textContent = 'The Plex token is saved.';
    error(1, '');
    loadServers();
  }

  $('use-token').addEventListener('click', async () => {
    const token = $('pms_token').value.trim();
    if (!token) {
      error(1, 'Paste a Plex token first.');
      return;
    }
    try {
      await saveToken(token);
    } catch (e) {
      error(1, e.message);
    }
  });

  $('wizard-plex-sign-in').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    let popup;
    try {
      popup = K.openPlexPopup();
    } catch (e) {
      error(1, e.message);
      return;
    }
    button.disabled = true;
    try {
      const token = await K.plexSignIn(button.dataset.accountUrl, button.dataset.authUrl, popup, (t) => ($('token-status').textContent = t));
      await saveToken(token, K.plexHeaders()['X-Plex-Client-Identifier']);
    } catch (e) {
      $('token-status').textContent = '';
      error(1, e.message);
    } finally {
      button.disabled = false;
    }
  });

  async function loadServers() {
    const select = $('server-list');
    try {
      const servers = await K.json('discover');
      select.replaceChildren(K.el('option', { value: '' }, 'Type the address below'));
      // "Home (192.168.1.20:32400, local)": each address once.
      const seen = new Set();
      for (const server of servers || []) {
        const address = server.ip + ':' + server.port;
        const label = server.label + ' (' + address + (String(server.local) === '1' ? ', local' : '') + ')';
        if (seen.has(label)) continue;
        seen.add(label);
        select.appendChild(K.el('option', { value: JSON.stringify(server) }, label));
      }
    } catch (e) {
      $('server-status').textContent = 'Your servers could not be listed: type the address.';
    }
  }

  function unverify() {
    verified = false;
    $('pms_identifier').value = '';
    $('server-status').textContent = '';
  }

  $('server-list').addEventListener('change', () => {
    const value = $('server-list').value;
    unverify();
    if (!value) return;
    const server = JSON.parse(value);
    // The record's `value` is "ip:port"; the address field takes the host.
    $('pms_ip').value = server.ip || '';
    $('pms_port').value = server.port || '32400';
    $('pms_ssl').checked = String(server.httpsRequired) === '1';
    $('pms_is_remote').value = String(server.local) === '1' || server.local === 1 ? '0' : '1';
    // A server of the list is checked at once.
    verify();
  });
  for (const id of ['pms_ip', 'pms_port', 'pms_ssl']) $(id).addEventListener('change', unverify);

  $('verify-server').addEventListener('click', () => verify());

  async function verify() {
    unverify();
    const host = $('pms_ip').value.trim();
    const port = $('pms_port').value.trim();
    if (!host || !/^\d+$/.test(port)) {
      error(2, 'Type the server address and port.');
      return;
    }
    $('server-status').textContent = 'Checking…';
    try {
      const answer = await K.json('get_server_id', {
        method: 'POST',
        params: { hostname: host, port: port, ssl: $('pms_ssl').checked ? '1' : '0' },
      });
      if (answer && answer.identifier) {
        $('pms_identifier').value = answer.identifier;
        verified = true;
        error(2, '');
        $('server-status').textContent = 'Found the server ' + answer.identifier + '.';
      } else {
        $('server-status').textContent = '';
        error(2, 'No Plex Media Server answered at that address.');
      }
    } catch (e) {
      $('server-status').textContent = '';
      error(2, e.message);
    }
  }

  // The form as the settings save takes it: every check box that is on now
  // (hidden fields) and the ones this wizard shows, by their state.
  function fields() {
    const data = new FormData(form);
    const out = {};
    for (const [name, value] of data.entries()) out[name] = value;
    for (const id of ['pms_ssl', 'system_analytics']) delete out[id];
    if ($('system_analytics').checked) out.system_analytics = '1';
    out.pms_ssl = $('pms_ssl').checked ? '1' : '0';
    out.first_run = 'true';
    return out;
  }

  const wait = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms));

  // The restarted server answers again: with a password the login page,
  // else the web root.
  async function waitForRestart() {
    let delay = 500;
    const deadline = Date.now() + 120000;
    await wait(1000);
    while (Date.now() < deadline) {
      try {
        const response = await fetch(K.root, { cache: 'no-store', credentials: 'same-origin' });
        if (response.ok) return true;
      } catch (e) {
        // Not back yet.
      }
      await wait(delay);
      delay = Math.min(delay * 2, 5000);
    }
    return false;
  }

  finish.addEventListener('click', async () => {
    for (let i = 0; i < steps.length - 1; ++i)
      if (!valid(i)) {
        go(i);
        return;
      }
    finish.disabled = true;
    back.disabled = true;
    $('finish-status').textContent = 'Saving…';
    try {
      const answer = await K.json('configUpdate', { method: 'POST', params: fields() });
      if (!answer || answer.result !== 'success') throw new Error((answer && answer.message) || 'The settings were not saved.');
      $('finish-status').textContent = 'Saved. Waiting for Kestrune to restart…';
      if (await waitForRestart()) {
        window.location.assign(K.root);
      } else {
        $('finish-status').textContent = '';
        error(steps.length - 1, 'Kestrune did not come back within two minutes: reload this page.');
      }
    } catch (e) {
      $('finish-status').textContent = '';
      error(steps.length - 1, e.message);
      finish.disabled = false;
      back.disabled = false;
    }
  });

  go(0, false);
})();
