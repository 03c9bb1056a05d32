// Plex sign-in through the account service's PIN flow: a PIN is asked for,
// its code is approved by the user on the sign-in page in a pop-up, and the
// PIN is polled until it carries the account token.
(function () {
  'use strict';
  const K = window.Kestrune;
  const PRODUCT = 'Kestrune';
  const POLL_MS = 1000;
  const POLL_LIMIT = 300;

  function clientId() {
    const key = 'kestrune_plex_client_id';
    let id = null;
    try {
      id = window.localStorage.getItem(key);
      if (!id) {
        id = window.crypto.randomUUID();
        window.localStorage.setItem(key, id);
      }
    } catch (e) {
      id = id || window.crypto.randomUUID();
    }
    return id;
  }

  // The identification headers of this browser as the account service
  // expects them; they travel again as the sign-in's extra fields.
  K.plexHeaders = function () {
    return {
      'X-Plex-Product': PRODUCT,
      'X-Plex-Version': 'Plex OAuth',
      'X-Plex-Client-Identifier': clientId(),
      'X-Plex-Platform': 'Web',
      'X-Plex-Platform-Version': navigator.userAgent.slice(0, 64),
      'X-Plex-Model': 'Plex OAuth',
      'X-Plex-Device': 'Web',
      'X-Plex-Device-Name': PRODUCT + ' (Web)',
      'X-Plex-Device-Screen-Resolution': window.screen.width + 'x' + window.screen.height,
      'X-Plex-Language': 'en',
    };
  };

  async function account(base, path, method) {
    const response = await fetch(base + path, {
      method: method,
      headers: Object.assign({ Accept: 'application/json' }, K.plexHeaders()),
      credentials: 'omit',
      cache: 'no-store',
    });
    if (!response.ok) throw new Error('The Plex account service answered ' + response.status + '.');
    return response.json();
  }

  const wait = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms));

  // Resolves the account token, or rejects when the pop-up was closed, the
  // service failed, or nobody approved in time. `popup` is opened by the
  // caller inside the click, so that it is not blocked.
  K.plexSignIn = async function (accountUrl, authUrl, popup, onStatus) {
    const pin = await account(accountUrl, '/api/v2/pins?strong=true', 'POST');
    const params = new URLSearchParams({ clientID: clientId(), code: pin.code, 'context[device][product]': PRODUCT });
    popup.location.href = authUrl + '#?' + params.toString();
    if (onStatus) onStatus('Waiting for the approval in the Plex window…');
    for (let i = 0; i < POLL_LIMIT; ++i) {
      await wait(POLL_MS);
      const state = await account(accountUrl, '/api/v2/pins/' + encodeURIComponent(pin.id), 'GET');
      if (state && state.authToken) {
        if (!popup.closed) popup.close();
        return state.authToken;
      }
      if (popup.closed) throw new Error('The Plex window was closed before the sign-in was approved.');
    }
    if (!popup.closed) popup.close();
    throw new Error('The Plex sign-in was not approved in time.');
  };

  K.openPlexPopup = function () {
    const popup = window.open('', 'plex-auth', 'popup,width=600,height=700');
    if (!popup) throw new Error('The browser blocked the Plex sign-in window.');
    return popup;
  };
})();
