// Checks shared by the browser tests: accessibility (axe-core, WCAG 2.1 A
// and AA), layout at a size, the keyboard walk and dialog focus.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe on the page as it is; fails with each violation. The script is
// evaluated through the driver, which the page's CSP does not govern.
async function axe(page, what) {
  await page.evaluate(AXE);
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] })
  );
  const violations = result.violations.map((v) => v.id + ': ' + v.help + ' [' + v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ') + ']');
  assert.deepEqual(violations, [], 'axe on ' + what);
}

// No sideways scroll, nothing under the navigation, every visible control at
// least 24 by 24 pixels. A table folds its columns after it has drawn its rows,
// so the page is given up to ten seconds to settle before what it still shows
// counts as a fault.
async function layout(page, what) {
  let found = await layoutFaults(page);
  for (const end = Date.now() + 10000; found.length && Date.now() < end; found = await layoutFaults(page))
    await new Promise((resolve) => setTimeout(resolve, 250));
  assert.deepEqual(found, [], 'layout of ' + what);
}

async function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push('sideways scroll: ' + doc.scrollWidth + ' > ' + doc.clientWidth);
    const nav = document.querySelector('nav.navbar');
    if (nav) {
      const position = getComputedStyle(nav).position;
      const bottom = nav.getBoundingClientRect().bottom + window.scrollY;
      const main = document.querySelector('main');
      if (main.getBoundingClientRect().top + window.scrollY < bottom - 1) out.push('main starts under the navigation');
      if (position === 'fixed' || position === 'sticky') {
        for (const el of main.querySelectorAll('*')) {
          const r = el.getBoundingClientRect();
          if (r.height && r.top < nav.getBoundingClientRect().bottom - 1) out.push('under the navigation: ' + el.outerHTML.slice(0, 80));
        }
      }
    }
    const visible = (el) => {
      const s = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      if (s.visibility === 'hidden' || s.display === 'none' || r.width === 0 || r.height === 0) return false;
      // Visually hidden until focused (the skip link).
      if (s.position === 'absolute' && r.width <= 1 && r.height <= 1) return false;
      return true;
    };
    for (const el of document.querySelectorAll('a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])')) {
      if (!visible(el)) continue;
      // Bootstrap's radio buttons are hidden inputs behind their labels.
      let target = el;
      if (el.classList.contains('btn-check')) target = document.querySelector('label[for="' + el.id + '"]');
      const r = target.getBoundingClientRect();
      if (r.width < 24 - 0.5 || r.height < 24 - 0.5)
        out.push('small control ' + Math.round(r.width) + 'x' + Math.round(r.height) + ': ' + target.outerHTML.slice(0, 100));
    }
    return out;
  });
}

// Tabs through the page: every visible control is reached, each with a
// visible focus ring. Answers the labels of the controls reached.
async function keyboardWalk(page, what, limit = 120) {
  // Each control gets a walk id (a radio group one for the group).
  const controls = await page.evaluate(() => {
    const list = [];
    const groups = {};
    const all = document.querySelectorAll('a[href], button:not([disabled]), input:not([type="hidden"]):not([disabled]), select, textarea');
    for (const el of all) {
      const s = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      if (el.closest('[hidden], .modal:not(.show)') || s.visibility === 'hidden' || s.display === 'none') continue;
      if (el.type === 'radio' && el.name) {
        if (groups[el.name] === undefined) {
          groups[el.name] = String(list.length);
          list.push({ id: groups[el.name], label: 'radio:' + el.name });
        }
        el.dataset.walk = groups[el.name];
        continue;
      }
      if (r.width === 0 && r.height === 0 && !el.classList.contains('visually-hidden-focusable')) continue;
      el.dataset.walk = String(list.length);
      list.push({ id: el.dataset.walk, label: el.id || el.textContent.trim().slice(0, 40) || el.outerHTML.slice(0, 60) });
    }
    return list;
  });
  await page.evaluate(() => document.activeElement && document.activeElement.blur && document.activeElement.blur());
  const reached = [];
  const noRing = [];
  let first = null;
  for (let i = 0; i < limit; ++i) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el.dataset.walk === undefined) return null;
      const ringOf = (node) => {
        const s = getComputedStyle(node);
        return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || (s.boxShadow && s.boxShadow !== 'none');
      };
      let ring = ringOf(el);
      if (el.classList.contains('btn-check')) ring = ring || ringOf(document.querySelector('label[for="' + el.id + '"]'));
      return { id: el.dataset.walk, ring };
    });
    if (!info) continue;
    if (first === info.id) break;
    if (first === null) first = info.id;
    if (!reached.includes(info.id)) reached.push(info.id);
    if (!info.ring) noRing.push(controls.find((c) => c.id === info.id).label);
  }
  const missed = controls.filter((c) => !reached.includes(c.id)).map((c) => c.label);
  assert.deepEqual(missed, [], 'controls the keyboard does not reach on ' + what);
  assert.deepEqual(noRing, [], 'controls without a visible focus ring on ' + what);
  return controls.filter((c) => reached.includes(c.id)).map((c) => c.label);
}

// An open dialog keeps the focus, closes on Escape and gives it back to
// `opener` (a selector).
async function dialogFocus(page, dialog, opener) {
  for (let i = 0; i < 8; ++i) {
    await page.keyboard.press('Tab');
    const inside = await page.evaluate((d) => document.querySelector(d).contains(document.activeElement), dialog);
    assert.equal(inside, true, 'focus left the dialog after ' + (i + 1) + ' Tab presses');
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'hidden' });
  // The dialog hides first and hands the focus back in its "hidden" event,
  // a moment later on a busy machine.
  const deadline = Date.now() + 2000;
  let back = false;
  while (!back && Date.now() < deadline) {
    back = await page.evaluate((o) => document.activeElement === document.querySelector(o), opener);
    if (!back) await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(back, true, 'focus is not back on ' + opener);
}

// Holds back the page's requests matching `glob` (answered by the server
// once released): `held` lists the URLs asked for so far; `release()` lets
// them go and waits until each was sent on.
async function holdRequests(page, glob) {
  const held = [];
  const passed = [];
  let open;
  const gate = new Promise((resolve) => (open = resolve));
  const handler = (route) => {
    held.push(route.request().url());
    const done = gate.then(() => route.continue()).catch(() => {});
    passed.push(done);
    return done;
  };
  await page.route(glob, handler);
  return {
    held,
    release: async () => {
      open();
      await Promise.all(passed);
      await page.unroute(glob, handler);
    },
  };
}

module.exports = { axe, layout, keyboardWalk, dialogFocus, holdRequests };
