// The support page: the configuration table of the running program.
(function () {
  'use strict';
  const K = window.Kestrune;
  const place = document.getElementById('configuration-table');
  K.fragment('get_configuration_table')
    .then((fragment) => place.replaceChildren(fragment))
    .catch((e) => place.replaceChildren(K.el('p', { class: 'text-danger-emphasis small' }, e.message)));
})();
