// The theme's templates against the values their routes hand them: every
// tag names a value every page receives or a key of the route's golden page
// values (a misspelt name renders empty, unseen), nothing is expanded
// unescaped, and every static link carries {{cache_param}} so that a new
// version reloads it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { SOURCE } = require('./harness');

const THEME = path.join(SOURCE, 'data', 'interfaces', 'default');
const GOLDEN = path.join(SOURCE, 'tests', 'fixtures', 'golden');

const COMMON = ['http_root', 'server_name', 'cache_param', '_session', '_csrf_token', '_is_admin', '_given'];
const SESSION_KEYS = ['user_id', 'user', 'user_group', 'exp'];

// The pages of this theme and the route whose values each one gets.
const PAGES = {
  'index.html': 'home',
  'welcome.html': 'welcome',
  'login.html': 'login',
  'current_activity.html': 'get_current_activity',
  'current_activity_instance.html': 'get_current_activity_instance',
  'home_stats.html': 'home_stats',
  'library_stats.html': 'library_stats',
  'recently_added.html': 'get_recently_added',
  'history.html': 'history',
  'history_table_modal.html': 'history_table_modal',
  'graphs.html': 'graphs',
  'stream_data.html': 'get_stream_data',
  'ip_address_modal.html': 'get_ip_address_details',
  'users.html': 'users',
  'user.html': 'user',
  'edit_user.html': 'edit_user_dialog',
  'user_watch_time_stats.html': 'user_watch_time_stats',
  'user_player_stats.html': 'user_player_stats',
  'user_recently_watched.html': 'get_user_recently_watched',
  'info.html': 'info',
  'info_children_list.html': 'get_item_children',
  'info_collection_list.html': 'get_item_children_related',
  'info_search_results_list.html': 'get_search_results_children',
  'search.html': 'search',
  'update_metadata.html': 'update_metadata',
  'libraries.html': 'libraries',
  'library.html': 'library',
  'edit_library.html': 'edit_library_dialog',
  'library_recently_added.html': 'library_recently_added',
  'library_user_stats.html': 'library_user_stats',
  'settings.html': 'settings',
  'configuration_table.html': 'get_configuration_table',
  'scheduler_table.html': 'get_scheduler_table',
  'queue_modal.html': 'get_queue_modal',
  'notifiers_table.html': 'get_notifiers_table',
  'notifier_config.html': 'get_notifier_config_modal',
  'notifier_text_preview.html': 'get_notify_text_preview',
  'shutdown.html': 'restart',
  'app_import.html': 'import_database_tool',
  'config_import.html': 'import_config_tool',
  'support.html': 'support',
  'xml_shortcut.html': 'open_plex_xml',
  'error.html': 'error',
  'logs.html': 'logs',
  'sync.html': 'sync',
  'export_modal.html': 'export_metadata_modal',
  'newsletters_table.html': 'get_newsletters_table',
  'newsletter_config.html': 'get_newsletter_config_modal',
  'mobile_devices_table.html': 'get_mobile_devices_table',
  'mobile_device_config.html': 'get_mobile_device_config_modal',
  'newsletter_preview.html': 'newsletter_preview',
  'newsletter_auth.html': 'newsletter',
};

// Values that a route gives but none of its golden cases shows, each
// checked against the code that makes it.
const NOT_IN_GOLDEN = {
  // The rows of the last_watched card (DataFactory::get_home_stats).
  home_stats: ['last_watch'],
  // One group per section type (DataFactory::get_library_stats).
  library_stats: ['movie', 'show', 'artist', 'photo', 'live'],
  // One list per media type (PmsConnect::get_search_results).
  get_search_results_children: ['movie', 'show', 'episode', 'artist', 'album', 'track', 'collection'],
};

function keysOf(value, out = new Set()) {
  if (Array.isArray(value)) value.forEach((v) => keysOf(v, out));
  else if (value && typeof value === 'object')
    for (const [k, v] of Object.entries(value)) {
      out.add(k);
      keysOf(v, out);
    }
  return out;
}

function goldenKeys(route) {
  const files = fs.readdirSync(GOLDEN).filter((f) => f.startsWith('golden.page.' + route + '.') && f.endsWith('.json'));
  assert.ok(files.length > 0, 'no golden page values for the route ' + route);
  const keys = new Set();
  for (const f of files) {
    const golden = JSON.parse(fs.readFileSync(path.join(GOLDEN, f), 'utf8'));
    // A case that renders nothing (an unknown app) gives no values.
    if (golden === null) continue;
    keysOf(golden.values === undefined ? golden : golden.values, keys);
  }
  return keys;
}

// Every tag of a template: {kind, name} for {{name}}, {{#name}}, {{^name}},
// {{/name}}, {{{name}}}, {{&name}}, {{>name}}.
function tags(text) {
  const out = [];
  const re = /\{\{(\{?)([#^/&>!]?)\s*([^}]*?)\s*\}?\}\}/g;
  for (let m = re.exec(text); m; m = re.exec(text)) out.push({ raw: m[0], triple: m[1] === '{', kind: m[2], name: m[3] });
  return out;
}

function partialsOf(file, seen = new Set()) {
  for (const t of tags(fs.readFileSync(path.join(THEME, file), 'utf8')))
    if (t.kind === '>' && !seen.has(t.name)) {
      seen.add(t.name);
      partialsOf(t.name, seen);
    }
  return seen;
}

const templates = fs.readdirSync(THEME).filter((f) => f.endsWith('.html'));

// A template's text with its partials put in.
const expand = (file) =>
  fs.readFileSync(path.join(THEME, file), 'utf8').replace(/\{\{>\s*([^}\s]+)\s*\}\}/g, (m, name) => expand(name));

test('every template of the theme is a page of a route or a partial of one', () => {
  const reached = new Set(Object.keys(PAGES));
  for (const page of Object.keys(PAGES)) for (const p of partialsOf(page)) reached.add(p);
  assert.deepEqual(templates.filter((t) => !reached.has(t)), []);
});

for (const [page, route] of Object.entries(PAGES)) {
  test(page + ' names only values that ' + route + ' gives', () => {
    const known = new Set([...COMMON, ...SESSION_KEYS, ...(NOT_IN_GOLDEN[route] || []), ...goldenKeys(route)]);
    const wrong = [];
    for (const file of [page, ...partialsOf(page)])
      for (const t of tags(fs.readFileSync(path.join(THEME, file), 'utf8'))) {
        if (t.kind === '>' || t.kind === '!' || t.name === '.') continue;
        const parts = t.name.split('.');
        if (parts[0] === '_given') {
          // _given.<value>: a page value of the route.
          if (parts.length !== 2 || !known.has(parts[1])) wrong.push(file + ': ' + t.raw);
          continue;
        }
        for (const part of parts) if (!known.has(part)) wrong.push(file + ': ' + t.raw);
      }
    assert.deepEqual(wrong, []);
  });
}

test('no template expands a value unescaped', () => {
  const raw = [];
  for (const file of templates)
    for (const t of tags(fs.readFileSync(path.join(THEME, file), 'utf8'))) if (t.triple || t.kind === '&') raw.push(file + ': ' + t.raw);
  assert.deepEqual(raw, []);
});

test('every static link carries cache_param, and none leaves the server', () => {
  const bad = [];
  const re = /\b(href|src)="([^"]*)"/g;
  for (const file of templates) {
    const text = fs.readFileSync(path.join(THEME, file), 'utf8');
    for (let m = re.exec(text); m; m = re.exec(text)) {
      const url = m[2];
      if (/^(https?:)?\/\//.test(url)) bad.push(file + ': outside address ' + url);
      const target = url.replace('{{http_root}}', '');
      if (/^(css|js|images|fonts|interfaces)\//.test(target) && !/\{\{cache_param\}\}(#[\w-]+)?$/.test(target))
        bad.push(file + ': ' + url);
    }
  }
  assert.deepEqual(bad, []);
});

test('no inline script or event handler attribute', () => {
  const bad = [];
  for (const file of templates) {
    const text = fs.readFileSync(path.join(THEME, file), 'utf8');
    for (const m of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g))
      if (!/\bsrc=/.test(m[1]) || m[2].trim()) bad.push(file + ': inline script');
    for (const m of text.matchAll(/\s(on[a-z]+)\s*=/g)) bad.push(file + ': ' + m[1]);
    if (/\sstyle\s*=/.test(text)) bad.push(file + ': style attribute');
  }
  assert.deepEqual(bad, []);
});

test('each page sets a Content-Security-Policy of its own server', () => {
  for (const page of ['index.html', 'welcome.html', 'login.html', 'history.html', 'info.html', 'search.html', 'update_metadata.html']) {
    const csp = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(expand(page));
    assert.ok(csp, page);
    assert.match(csp[1], /default-src 'self'/);
    assert.match(csp[1], /script-src 'self';/);
    assert.doesNotMatch(csp[1], /unsafe-inline|unsafe-eval|\*/);
  }
});

// The browser fetches nothing ahead of its parser once a page holds a CSP
// meta tag, so scripts at the end of the body were fetched one after the
// other, each once the one before had run. Every page script is therefore
// deferred in the head, above the policy; only the colour scheme, which
// must run before the first paint, blocks.
test('every page asks for all its scripts from the head before its CSP meta tag', () => {
  const bad = [];
  let pages = 0;
  for (const file of templates) {
    const text = expand(file);
    const csp = text.search(/<meta http-equiv="Content-Security-Policy"/);
    const headEnd = text.indexOf('</head>');
    // A partial without a head is checked inside the pages that hold it.
    if (csp < 0 || headEnd < 0) continue;
    pages += 1;
    for (const m of text.matchAll(/<script\b([^>]*)\bsrc="([^"]*)"[^>]*>/g)) {
      const name = file + ': ' + m[2];
      const blocking = !/\bdefer\b/.test(m[0]);
      if (m.index > headEnd) bad.push(name + ' is in the body');
      else if (blocking && !m[2].includes('js/colour-scheme.js')) bad.push(name + ' blocks the parser');
      else if (!blocking && m.index > csp) bad.push(name + ' is asked for below the policy');
    }
  }
  assert.ok(pages >= 12, 'pages with a policy: ' + pages);
  assert.deepEqual(bad, []);
});
