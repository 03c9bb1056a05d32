// Loaded in the head, before the page is painted: Bootstrap's colour mode
// follows the system's light or dark preference, also when it changes.
(function () {
  'use strict';
  var query = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function apply() {
    document.documentElement.setAttribute('data-bs-theme', query && query.matches ? 'dark' : 'light');
  }
  apply();
  if (query && query.addEventListener) query.addEventListener('change', apply);
})();
