// The login page: the settings account, or Plex sign-in when the server
// allows it; then auth/redirect to the page that was asked for.
(function () {
  'use strict';
  const K = window.Kestrune;
  const form = document.getElementById('login-form');
  const button = document.getElementById('sign-in');
  const box = document.getElementById('login-message');
  const redirectUri = form.dataset.redirectUri || '';
  let lockTimer = null;

  function say(text) {
    box.textContent = text;
    box.hidden = !text;
  }

  function lock(seconds) {
    const label = 'Sign in';
    let left = Math.max(1, Math.ceil(seconds));
    button.disabled = true;
    const step = () => {
      if (left <= 0) {
        window.clearInterval(lockTimer);
        lockTimer = null;
        button.disabled = false;
        button.textContent = label;
        return;
      }
      button.textContent = label + ' (' + left + ' s)';
      left -= 1;
    };
    step();
    lockTimer = window.setInterval(step, 1000);
  }

  async function signin(fields) {
    const response = await K.request('auth/signin', { method: 'POST', params: fields, keep401: true });
    let answer = null;
    try {
      answer = await response.json();
    } catch (e) {
      answer = null;
    }
    if (response.ok && answer && answer.status === 'success') {
      window.location.assign(K.root + 'auth/redirect?redirect_uri=' + encodeURIComponent(redirectUri));
      return;
    }
    say(answer && answer.message ? answer.message : 'Sign-in failed.');
    if (response.status === 429) lock(Number(response.headers.get('Retry-After')) || 60);
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (button.disabled) return;
    say('');
    const remember = document.getElementById('remember_me').checked ? '1' : '0';
    button.disabled = true;
    try {
      await signin({
        username: document.getElementById('username').value,
        password: document.getElementById('password').value,
        remember_me: remember,
      });
    } catch (e) {
      say(e.message);
    } finally {
      if (!lockTimer) button.disabled = false;
    }
  });

  const plex = document.getElementById('plex-sign-in');
  if (plex) {
    const status = document.getElementById('plex-status');
    plex.addEventListener('click', async () => {
      say('');
      let popup;
      try {
        popup = K.openPlexPopup();
      } catch (e) {
        say(e.message);
        return;
      }
      plex.disabled = true;
      try {
        const token = await K.plexSignIn(plex.dataset.accountUrl, plex.dataset.authUrl, popup, (t) => (status.textContent = t));
        status.textContent = 'Signing in…';
        const fields = Object.assign({ token: token, remember_me: document.getElementById('remember_me').checked ? '1' : '0' }, K.plexHeaders());
        await signin(fields);
      } catch (e) {
        say(e.message);
      } finally {
        status.textContent = '';
        plex.disabled = false;
      }
    });
  }
})();
