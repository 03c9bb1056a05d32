//# allFunctionsCalledOnLoad
// Shared by every page: requests to the JSON routes and fragments, toasts,
// confirmations, pictures through the image proxy, dates and the banner that
// says the media server is down.
//
// Route data goes into the page only as text (textContent, or attributes set
// here): most JSON answers are raw, and `sanitize` escapes only < and >.
(function () {
  'use strict';

  const body = document.body;
  const K = (window.Kestrune = {});
  K.root = body.dataset.httpRoot || '/';
  K.csrf = body.dataset.csrfToken || '';
  K.isAdmin = body.dataset.admin === '1';

  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }
  K.RequestError = RequestError;

  // The page's address below the web root, for redirect_uri.
  K.here = function () {
    let path = window.location.pathname;
    if (path.startsWith(K.root)) path = path.slice(K.root.length);
    else path = path.replace(/^\/+/, '');
    return path + window.location.search;
  };

  // A page of the login itself is where this would lead: it stays, rather
  // than asking for the login page with itself to come back to.
  K.toLogin = function () {
    if (K.here().startsWith('auth/')) return;
    window.location.assign(K.root + 'auth/logout?redirect_uri=' + encodeURIComponent(K.here()));
  };

  function query(params) {
    const q = new URLSearchParams();
    if (params)
      for (const [name, value] of Object.entries(params)) {
        if (value === undefined || value === null) continue;
        if (Array.isArray(value)) value.forEach((v) => q.append(name, String(v)));
        else q.append(name, String(value));
      }
    return q;
  }
  K.query = query;

  // One request to a route under the web root. A 401 (the login ended) leads
  // to the login page with this page as redirect_uri.
  K.request = async function (route, options) {
    const opts = options || {};
    const method = opts.method || 'GET';
    const q = query(opts.params);
    let url = K.root + route;
    let requestBody;
    if (method === 'GET') {
      const text = q.toString();
      if (text) url += '?' + text;
    } else {
      requestBody = q;
    }
    const headers = { 'X-Requested-With': 'XMLHttpRequest' };
    if (K.csrf) headers['X-CSRF-Token'] = K.csrf;
    if (opts.headers) Object.assign(headers, opts.headers);
    let response;
    try {
      response = await fetch(url, {
        method: method,
        headers: headers,
        body: requestBody,
        credentials: 'same-origin',
        cache: 'no-store',
        signal: opts.signal,
      });
    } catch (e) {
      throw new RequestError('Kestrune could not be reached.', 0);
    }
    if (response.status === 401 && !opts.keep401) {
      K.toLogin();
      throw new RequestError('Your login has ended.', 401);
    }
    return response;
  };

  // The JSON answer of a route; an HTTP error raises with its message.
  K.json = async function (route, options) {
    const response = await K.request(route, options);
    let value = null;
    const text = await response.text();
    if (text) {
      try {
        value = JSON.parse(text);
      } catch (e) {
        throw new RequestError('The answer of ' + route + ' could not be read.', response.status);
      }
    }
    if (!response.ok && !(options && options.anyStatus)) {
      const message = value && typeof value === 'object' && value.message ? value.message : response.statusText;
      throw new RequestError(String(message || 'Request failed.'), response.status);
    }
    return value;
  };

  // A fragment route as a DocumentFragment. Fragments come from our own
  // templates, which escape every value.
  K.fragment = async function (route, params) {
    const response = await K.request(route, { params: params });
    if (!response.ok) throw new RequestError('The part ' + route + ' could not be loaded.', response.status);
    const template = document.createElement('template');
    template.innerHTML = await response.text();
    return template.content;
  };

  // A value of a sanitised route (sanitize_out) as it was typed.
  K.unsanitize = function (value) {
    return value === null || value === undefined ? '' : String(value).replace(/&lt;/g, '<').replace(/&gt;/g, '>');
  };

  // An element with text content and attributes set by script.
  K.el = function (tag, attributes, text) {
    const node = document.createElement(tag);
    if (attributes)
      for (const [name, value] of Object.entries(attributes)) {
        if (value === undefined || value === null || value === false) continue;
        if (name === 'class') node.className = value;
        else node.setAttribute(name, value === true ? '' : String(value));
      }
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  };

  K.toast = function (message, kind) {
    const area = document.getElementById('toasts');
    if (!area || !window.bootstrap) return;
    const toast = K.el('div', {
      class: 'toast align-items-center border-0 text-bg-' + (kind === 'error' ? 'danger' : 'success'),
      role: kind === 'error' ? 'alert' : 'status',
    });
    const row = K.el('div', { class: 'd-flex' });
    row.appendChild(K.el('div', { class: 'toast-body' }, message));
    row.appendChild(K.el('button', { type: 'button', class: 'btn-close btn-close-white me-2 m-auto', 'data-bs-dismiss': 'toast', 'aria-label': 'Close' }));
    toast.appendChild(row);
    area.appendChild(toast);
    toast.addEventListener('hidden.bs.toast', () => toast.remove());
    window.bootstrap.Toast.getOrCreateInstance(toast, { delay: 5000 }).show();
  };

  // A confirmation before something is lost: resolves true when confirmed.
  // The dialog keeps the focus while open and gives it back when it closes.
  K.confirm = function (options) {
    const modal = document.getElementById('confirm-modal');
    const opener = document.activeElement;
    return new Promise((resolve) => {
      modal.querySelector('.modal-title').textContent = options.title || 'Are you sure?';
      modal.querySelector('.confirm-message').textContent = options.message || '';
      const button = modal.querySelector('.confirm-ok');
      button.textContent = options.confirmLabel || 'Confirm';
      const extra = modal.querySelector('.confirm-extra');
      extra.replaceChildren();
      if (options.content) extra.appendChild(options.content);
      let confirmed = false;
      const onOk = () => {
        confirmed = true;
        instance.hide();
      };
      const onHidden = () => {
        button.removeEventListener('click', onOk);
        modal.removeEventListener('hidden.bs.modal', onHidden);
        if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
        resolve(confirmed);
      };
      // Asked over another dialog, that dialog's focus trap takes the focus
      // back as this one opens: it comes here once this one holds the trap.
      const onShown = () => {
        modal.removeEventListener('shown.bs.modal', onShown);
        if (!modal.contains(document.activeElement)) modal.focus();
      };
      button.addEventListener('click', onOk);
      modal.addEventListener('shown.bs.modal', onShown);
      modal.addEventListener('hidden.bs.modal', onHidden);
      const instance = window.bootstrap.Modal.getOrCreateInstance(modal);
      instance.show();
    });
  };

  // The default picture of each kind (DEFAULT_IMAGES).
  K.DEFAULT_IMAGES = {
    poster: 'interfaces/default/images/poster.png',
    cover: 'interfaces/default/images/cover.png',
    art: 'interfaces/default/images/art.png',
    'poster-live': 'interfaces/default/images/poster-live.png',
    'art-live': 'interfaces/default/images/art-live.png',
    'art-live-full': 'interfaces/default/images/art-live-full.png',
    user: 'interfaces/default/images/gravatar-default-80x80.png',
  };

  // Points `img` at the image proxy at the size it is shown (twice that for
  // sharp screens), falling back to the default picture of `fallback`.
  K.image = function (img, source) {
    const fallback = source.fallback || 'poster';
    const fallbackUrl = K.root + (K.DEFAULT_IMAGES[fallback] || K.DEFAULT_IMAGES.poster);
    img.addEventListener(
      'error',
      () => {
        if (img.getAttribute('src') !== fallbackUrl) img.setAttribute('src', fallbackUrl);
      },
      { once: false }
    );
    if (!source.img && !source.rating_key) {
      img.setAttribute('src', fallbackUrl);
      return;
    }
    const scale = Math.min(2, Math.ceil(window.devicePixelRatio || 1));
    const params = {
      img: source.img || undefined,
      rating_key: source.img ? undefined : source.rating_key,
      width: Math.round((source.width || 100) * scale),
      height: Math.round((source.height || 150) * scale),
      fallback: fallback,
    };
    img.setAttribute('src', K.root + 'pms_image_proxy?' + query(params).toString());
  };

  // Dates in the patterns of get_date_formats.
  let formats = null;
  K.dateFormats = async function () {
    if (!formats) formats = K.json('get_date_formats').catch(() => ({ date_format: 'YYYY-MM-DD', time_format: 'HH:mm' }));
    return formats;
  };
  K.formatDate = function (seconds, f) {
    return window.KestruneDates.format(seconds, f.date_format);
  };
  K.formatDateTime = function (seconds, f) {
    return window.KestruneDates.format(seconds, f.date_format + ' ' + f.time_format);
  };

  // Resolves once the next frame is on the screen: work that can wait goes
  // after it instead of holding it up. A hidden tab draws no frames, so
  // there it resolves at once.
  K.afterFrame = function () {
    return new Promise((resolve) => {
      if (document.hidden) {
        setTimeout(resolve, 0);
        return;
      }
      window.requestAnimationFrame(() => {
        // A message is taken after the frame that the callback ran before.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      });
    });
  };

  // Every poll of the page, so that a page replaced in place (the state
  // pages) can stop them all.
  const polls = [];
  K.stopPolls = function () {
    polls.forEach((p) => p.stop());
  };

  // A poll that never overlaps itself and pauses while the tab is hidden.
  K.poll = function (run, intervalMs) {
    let timer = null;
    let running = false;
    let stopped = false;
    async function tick() {
      timer = null;
      if (stopped || running) return;
      if (document.hidden) return;
      running = true;
      try {
        await run();
      } catch (e) {
        if (!(e instanceof RequestError && e.status === 401)) console.warn(e);
      } finally {
        running = false;
        if (!stopped && !document.hidden) timer = window.setTimeout(tick, intervalMs);
      }
    }
    document.addEventListener('visibilitychange', () => {
      if (!document.hidden && !timer && !running && !stopped) tick();
      else if (document.hidden && timer) {
        window.clearTimeout(timer);
        timer = null;
      }
    });
    tick();
    const handle = {
      stop() {
        stopped = true;
        if (timer) window.clearTimeout(timer);
      },
      now() {
        if (timer) window.clearTimeout(timer);
        tick();
      },
    };
    polls.push(handle);
    return handle;
  };

  // The banner while the media server is down (server_status).
  function watchServer() {
    const banner = document.getElementById('server-down');
    if (!banner) return;
    const interval = Math.max(2, Number(body.dataset.statusInterval) || 30) * 1000;
    K.serverStatus = K.poll(async () => {
      const status = await K.json('server_status');
      const down = !!status && status.connected === false;
      banner.hidden = !down;
      document.dispatchEvent(new CustomEvent('kestrune:server', { detail: { connected: !down } }));
    }, interval);
  }

  // An icon of the theme's sprite (css/vendor/icons.svg), sized by its
  // text: the sprite's address as the navigation's own icon has it.
  K.icon = function (name, className) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', 'bi' + (className ? ' ' + className : ''));
    svg.setAttribute('width', '1em');
    svg.setAttribute('height', '1em');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    const known = document.querySelector('svg use[href*="icons.svg"]');
    const sprite = known ? known.getAttribute('href').split('#')[0] : K.root + 'css/vendor/icons.svg';
    const use = document.createElementNS(ns, 'use');
    use.setAttribute('href', sprite + '#' + name);
    svg.appendChild(use);
    return svg;
  };

  // Addresses of the pages of an item, a user and a library section; null
  // when the page cannot be named. `fromHistory` shows an item the server
  // no longer has from the history; a live play goes by its guid.
  K.infoHref = function (ratingKey, options) {
    const o = options || {};
    const live = String(o.live) === '1';
    if (live && o.guid) return K.root + 'info?' + query({ guid: o.guid, source: 'history' }).toString();
    if (!/^\d+$/.test(String(ratingKey === null || ratingKey === undefined ? '' : ratingKey))) return null;
    return K.root + 'info?' + query(Object.assign({ rating_key: ratingKey }, o.fromHistory ? { source: 'history' } : {})).toString();
  };
  K.viewer = body.dataset.viewer || '';
  // A guest's user page is his own only.
  K.userHref = function (userId) {
    const id = String(userId === null || userId === undefined ? '' : userId);
    if (!/^\d+$/.test(id)) return null;
    if (!K.isAdmin && K.viewer && K.viewer !== id) return null;
    return K.root + 'user?' + query({ user_id: id }).toString();
  };
  K.libraryHref = function (sectionId) {
    const id = String(sectionId === null || sectionId === undefined ? '' : sectionId);
    return /^\d+$/.test(id) ? K.root + 'library?' + query({ section_id: id }).toString() : null;
  };
  // Makes `node` (an <a>) lead to `href`; without one it stays plain text.
  K.linkTo = function (node, href) {
    if (!node) return;
    if (href) node.setAttribute('href', href);
    else node.removeAttribute('href');
  };

  // Names people read for the types of library sections and media.
  const TYPE_NAMES = {
    movie: 'Movies',
    show: 'TV Shows',
    artist: 'Music',
    photo: 'Photos',
    live: 'Live TV',
    episode: 'TV episodes',
    track: 'Music',
    season: 'Seasons',
    album: 'Albums',
    collection: 'Collections',
    playlist: 'Playlists',
  };
  K.typeName = function (type) {
    const key = String(type === null || type === undefined ? '' : type);
    return TYPE_NAMES[key] || key;
  };

  // A name of a user or library that the media server no longer lists
  // (is_active 0), marked so beside it.
  K.goneMark = function (node, isActive) {
    if (isActive === undefined || isActive === null || String(isActive) !== '0') return node;
    const holder = document.createDocumentFragment();
    holder.append(node, ' ', K.el('span', { class: 'badge text-bg-secondary gone-badge' }, 'not on the server'));
    return holder;
  };

  // "1080p", "720p", "4K", "SD": one way of writing a resolution on every page.
  K.resolution = function (value) {
    const text = String(value === null || value === undefined ? '' : value).trim();
    const lower = text.toLowerCase();
    if (/^\d+$/.test(lower)) return lower + 'p';
    if (/^\d+[pi]$/.test(lower)) return lower;
    if (/^\d+k$/.test(lower)) return lower.toUpperCase();
    if (lower === 'sd' || lower === 'hd') return lower.toUpperCase();
    return text;
  };
  // A bitrate of the media server (kilobits a second) with its unit.
  K.bitrate = function (value) {
    const text = String(value === null || value === undefined ? '' : value).trim();
    if (!/^\d+(\.\d+)?$/.test(text)) return text;
    const kbps = Number(text);
    if (kbps >= 1000) return (kbps / 1000).toFixed(1) + ' Mbps';
    return kbps + ' kbps';
  };
  // A flag of the media server's records as a word.
  K.yesNo = function (value) {
    const text = String(value === null || value === undefined ? '' : value).trim();
    if (text === '1' || text === 'true') return 'Yes';
    if (text === '0' || text === 'false') return 'No';
    return text;
  };
  // Words for the raw values of a fragment's cells marked data-kind.
  K.wordCells = function (holder) {
    const kinds = { bitrate: K.bitrate, 'yes-no': K.yesNo, resolution: K.resolution };
    for (const cell of holder.querySelectorAll('[data-kind]')) {
      const word = kinds[cell.dataset.kind];
      if (word) cell.textContent = word(cell.textContent);
    }
  };

  // The navigation's links get their addresses; the one of this page (or of
  // the list a detail page belongs to) is marked as the current one.
  const SECTION_OF = { '': 'home', index: 'home', library: 'libraries', user: 'users' };
  function wireLinks() {
    const here = K.here().split('?')[0].replace(/\/+$/, '');
    const section = SECTION_OF[here] !== undefined ? SECTION_OF[here] : here;
    for (const link of document.querySelectorAll('[data-route]')) {
      link.setAttribute('href', K.root + link.dataset.route);
      if (link.classList.contains('nav-link') && link.dataset.route === section) {
        link.setAttribute('aria-current', 'page');
        link.classList.add('active');
      }
    }
  }

  // An open dialog keeps the keyboard inside it: Bootstrap's own trap only
  // catches focus that comes back into the page, so Tab past the last control
  // would leave the dialog for the browser's own controls.
  function trapDialogs() {
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Tab') return;
      // The topmost one when a dialog asks over another (a confirmation).
      const open = document.querySelectorAll('.modal.show');
      const modal = open[open.length - 1];
      if (!modal) return;
      const controls = Array.from(
        modal.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])')
      ).filter((el) => el.getClientRects().length > 0);
      if (!controls.length) return;
      const first = controls[0];
      const last = controls[controls.length - 1];
      const inside = modal.contains(document.activeElement);
      if (event.shiftKey && (document.activeElement === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    });
  }

  // Browser notifiers: an administrator's page that may show notifications
  // shows what they sent. The route answers the sends of the last 5 seconds
  // on every poll, so a send already shown is skipped.
  function pollBrowserNotifications() {
    if (!K.isAdmin || !('Notification' in window) || window.Notification.permission !== 'granted') return;
    const shown = new Map();
    const poll = async () => {
      // The permission may be taken back meanwhile.
      if (window.Notification.permission !== 'granted') return;
      let list = null;
      try {
        list = await K.json('get_browser_notifications');
      } catch (e) {
        return;
      }
      const now = Date.now();
      for (const [key, at] of shown) if (now - at > 10000) shown.delete(key);
      for (const item of Array.isArray(list) ? list : []) {
        const key = item.subject_text + '\n' + item.body_text;
        if (shown.has(key)) continue;
        shown.set(key, now);
        const note = new window.Notification(item.subject_text || '', { body: item.body_text || '', tag: key });
        const delay = Number(item.delay);
        if (delay > 0) setTimeout(() => note.close(), delay * 1000);
      }
    };
    window.setInterval(poll, 3000);
  }

  trapDialogs();
  pollBrowserNotifications();
  wireLinks();
  if (body.dataset.watchServer === '1') watchServer();
})();
