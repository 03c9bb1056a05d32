// The notification agents tab of the settings page: the notifier list, the
// agent picker, and one settings dialog built from the agent's option
// records (text, password, number, check box, select, buttons of the agent
// actions), the actions with their texts, the parameter list (inserts
// {name} into the text field last used), the text preview per media type,
// the custom conditions editor, save, a test send and delete.
(function () {
  'use strict';

  const K = window.Kestrune;
  const place = document.getElementById('notification-agents');
  if (!place) return;
  const MASK = '    ';
  const OPERATORS = {
    str: ['contains', 'does not contain', 'is', 'is not', 'begins with', 'does not begin with', 'ends with', 'does not end with'],
    int: ['is', 'is not', 'is greater than', 'is less than'],
    float: ['is', 'is not', 'is greater than', 'is less than'],
  };

  const modal = document.getElementById('settings-modal');
  const modalBody = document.getElementById('settings-modal-body');
  const modalTitle = document.getElementById('settings-modal-title');

  function post(route, params) {
    return K.json(route, { method: 'POST', params: params });
  }

  function fromAttribute(node, name) {
    try {
      return JSON.parse(node.getAttribute(name) || 'null');
    } catch (e) {
      return null;
    }
  }

  async function loadList() {
    try {
      place.replaceChildren(await K.fragment('get_notifiers_table'));
    } catch (e) {
      place.replaceChildren(K.el('p', { class: 'small text-danger-emphasis' }, e.message));
      return;
    }
    const formats = await K.dateFormats();
    for (const cell of place.querySelectorAll('.notifier-last[data-timestamp]')) {
      const when = cell.querySelector('.notifier-when');
      if (when) when.textContent = K.formatDateTime(Number(cell.dataset.timestamp), formats);
    }
    for (const button of place.querySelectorAll('.notifier-edit'))
      button.addEventListener('click', () => openDialog(button.dataset.notifierId).catch((e) => K.toast(e.message, 'error')));
    const add = place.querySelector('.notifier-add-button');
    if (add)
      add.addEventListener('click', async () => {
        try {
          const answer = await post('add_notifier_config', { agent_id: place.querySelector('#notifier-agent').value });
          K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
          await loadList();
          if (answer.result === 'success') await openDialog(String(answer.notifier_id));
        } catch (e) {
          K.toast(e.message, 'error');
        }
      });
  }

  // ---- The settings dialog ------------------------------------------------

  let lastText = null;

  function field(id, labelText, control, help) {
    const holder = K.el('div', { class: 'mb-2' });
    const label = K.el('label', { class: 'form-label small mb-1', for: id }, labelText);
    holder.appendChild(label);
    holder.appendChild(control);
    if (help) {
      control.setAttribute('aria-describedby', id + '-help');
      holder.appendChild(K.el('div', { class: 'form-text', id: id + '-help' }, help));
    }
    return holder;
  }

  function optionControl(option, agentButtons) {
    const id = 'nf-' + option.name;
    const type = option.input_type || 'text';
    const help = option.description ? option.description.replace(/<[^>]*>/g, '') : '';
    if (type === 'button') {
      const button = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', id: id, 'data-option': option.name }, option.value || option.label);
      agentButtons.push(button);
      const holder = K.el('div', { class: 'mb-2' });
      holder.appendChild(button);
      if (help) holder.appendChild(K.el('div', { class: 'form-text' }, help));
      return holder;
    }
    if (type === 'help') {
      const holder = K.el('div', { class: 'mb-2 small notifier-help' });
      holder.appendChild(K.el('span', { class: 'fw-semibold' }, option.label + ': '));
      holder.appendChild(document.createTextNode(String(option.value || '').replace(/<[^>]*>/g, '')));
      if (help) holder.appendChild(K.el('div', { class: 'form-text' }, help));
      return holder;
    }
    if (type === 'token') return tokenControl(option, id, help);
    if (type === 'checkbox') {
      const holder = K.el('div', { class: 'form-check mb-2' });
      const box = K.el('input', { class: 'form-check-input', type: 'checkbox', id: id, 'data-option': option.name });
      box.checked = Number(option.value) === 1 || option.value === true;
      holder.appendChild(box);
      holder.appendChild(K.el('label', { class: 'form-check-label small', for: id }, option.label));
      if (help) holder.appendChild(K.el('div', { class: 'form-text' }, help));
      return holder;
    }
    let control;
    if (type === 'select' || type === 'selectize') {
      control = K.el('select', { class: 'form-select form-select-sm', id: id, 'data-option': option.name });
      const add = (value, text, into) => {
        const o = K.el('option', { value: value }, text);
        into.appendChild(o);
      };
      const options = option.select_options || {};
      for (const [value, text] of Object.entries(options)) {
        if (text && typeof text === 'object') {
          const group = K.el('optgroup', { label: value });
          for (const [v, t] of Object.entries(text)) add(v, t, group);
          control.appendChild(group);
        } else add(value, text, control);
      }
      const current = Array.isArray(option.value) ? option.value[0] : option.value;
      if (current !== undefined && current !== null) control.value = String(current);
    } else if (type === 'textarea') {
      control = K.el('textarea', { class: 'form-control form-control-sm', id: id, rows: '3', 'data-option': option.name });
      control.value = option.value === null || option.value === undefined ? '' : String(option.value);
    } else {
      const inputType = type === 'password' || type === 'number' ? type : 'text';
      control = K.el('input', { class: 'form-control form-control-sm', type: inputType, id: id, 'data-option': option.name, autocomplete: 'off' });
      control.value = option.value === null || option.value === undefined ? '' : String(option.value);
      // A stored secret shows as four blanks and is sent only when retyped.
      if (type === 'password' || control.value === MASK) control.dataset.secret = '1';
    }
    return field(id, option.label, control, help);
  }

  // A key or a webhook address: hidden like a password, with a button that
  // shows what was typed. A stored one comes as four blanks and is sent only
  // when retyped. A key that unlocks a list (a device list) rebuilds the
  // dialog once it changes.
  function tokenControl(option, id, help) {
    const input = K.el('input', { class: 'form-control form-control-sm', type: 'password', id: id, 'data-option': option.name, 'data-secret': '1', autocomplete: 'off', spellcheck: 'false' });
    input.value = option.value === null || option.value === undefined ? '' : String(option.value);

    const reveal = K.el('button', { type: 'button', class: 'btn btn-outline-secondary notifier-reveal', 'aria-controls': id, 'aria-pressed': 'false', 'aria-label': 'Show ' + option.label }, 'Show');
    reveal.addEventListener('click', () => {
      const shown = input.type === 'password';
      input.type = shown ? 'text' : 'password';
      reveal.textContent = shown ? 'Hide' : 'Show';
      reveal.setAttribute('aria-pressed', shown ? 'true' : 'false');
      reveal.setAttribute('aria-label', (shown ? 'Hide ' : 'Show ') + option.label);
    });
    const holder = K.el('div', { class: 'mb-2' });
    holder.appendChild(K.el('label', { class: 'form-label small mb-1', for: id }, option.label));
    const group = K.el('div', { class: 'input-group input-group-sm' });
    if (option.refresh) group.dataset.refresh = '1';
    group.appendChild(input);
    group.appendChild(reveal);
    holder.appendChild(group);
    if (help) {
      input.setAttribute('aria-describedby', id + '-help');
      holder.appendChild(K.el('div', { class: 'form-text', id: id + '-help' }, help));
    }
    return holder;
  }

  function parameterList(parameters) {
    const box = K.el('div', { class: 'notifier-parameters border rounded p-2 mb-3' });
    const search = K.el('input', { class: 'form-control form-control-sm mb-2', type: 'search', id: 'nf-parameter-search', placeholder: 'Search parameters' });
    box.appendChild(field('nf-parameter-search', 'Parameters (click one to insert it)', search));
    const list = K.el('div', { class: 'notifier-parameter-groups small' });
    const groups = new Map();
    for (const p of parameters || []) {
      if (!groups.has(p.category)) {
        const details = K.el('details', { class: 'mb-1' });
        details.appendChild(K.el('summary', {}, p.category));
        const items = K.el('div', { class: 'd-flex flex-wrap gap-1 mt-1' });
        details.appendChild(items);
        list.appendChild(details);
        groups.set(p.category, { details: details, items: items });
      }
      const button = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary notifier-parameter', 'data-parameter': p.value, title: p.name }, '{' + p.value + '}');
      button.addEventListener('click', () => insertParameter(p.value));
      groups.get(p.category).items.appendChild(button);
    }
    search.addEventListener('input', () => {
      const q = search.value.trim().toLowerCase();
      for (const g of groups.values()) {
        let any = false;
        for (const b of g.items.children) {
          const hit = !q || b.dataset.parameter.includes(q) || b.title.toLowerCase().includes(q);
          b.hidden = !hit;
          any = any || hit;
        }
        g.details.hidden = !any;
        if (q && any) g.details.open = true;
      }
    });
    box.appendChild(list);
    return box;
  }

  function insertParameter(name) {
    const target = lastText;
    if (!target) return;
    const text = '{' + name + '}';
    const start = target.selectionStart === null ? target.value.length : target.selectionStart;
    const end = target.selectionEnd === null ? start : target.selectionEnd;
    target.value = target.value.slice(0, start) + text + target.value.slice(end);
    target.focus();
    target.selectionStart = target.selectionEnd = start + text.length;
  }

  function actionBlock(action, notifier) {
    const flags = notifier.actions || {};
    const texts = (notifier.notify_text || {})[action.name] || {};
    const block = K.el('div', { class: 'border rounded p-2 mb-2 notifier-action', 'data-action': action.name });
    const check = K.el('div', { class: 'form-check form-switch' });
    const box = K.el('input', { class: 'form-check-input', type: 'checkbox', role: 'switch', id: 'nf-' + action.name, 'data-flag': action.name });
    box.checked = Number(flags[action.name]) === 1;
    check.appendChild(box);
    check.appendChild(K.el('label', { class: 'form-check-label', for: 'nf-' + action.name }, action.label));
    block.appendChild(check);
    if (action.description) block.appendChild(K.el('p', { class: 'form-text mt-0' }, action.description));
    const subject = K.el('input', { class: 'form-control form-control-sm', type: 'text', id: 'nf-' + action.name + '_subject', 'data-text': action.name + '_subject' });
    subject.value = texts.subject || '';
    const body = K.el('textarea', { class: 'form-control form-control-sm', rows: '3', id: 'nf-' + action.name + '_body', 'data-text': action.name + '_body' });
    body.value = texts.body || '';
    for (const t of [subject, body]) t.addEventListener('focus', () => (lastText = t));
    block.appendChild(field(subject.id, action.label + ' subject', subject));
    block.appendChild(field(body.id, action.label + ' body', body));
    const preview = K.el('div', { class: 'notifier-preview-place' });
    const previewButton = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary notifier-preview-button' }, 'Preview ' + action.label);
    previewButton.addEventListener('click', async () => {
      try {
        preview.replaceChildren(
          await K.fragment('get_notify_text_preview', {
            notify_action: action.name,
            subject: subject.value,
            body: body.value,
            agent_id: notifier.agent_id,
            agent_name: notifier.agent_name,
          }),
        );
      } catch (e) {
        preview.replaceChildren(K.el('p', { class: 'small text-danger-emphasis' }, e.message));
      }
    });
    block.appendChild(previewButton);
    block.appendChild(preview);
    return block;
  }

  function conditionRow(condition, parameters, rows) {
    const index = rows.children.length + 1;
    const row = K.el('div', { class: 'row g-1 align-items-end mb-1 notifier-condition' });
    const param = K.el('select', { class: 'form-select form-select-sm', id: 'nf-cond-param-' + index, 'data-cond': 'parameter' });
    param.appendChild(K.el('option', { value: '' }, 'Choose a parameter'));
    for (const p of parameters || []) param.appendChild(K.el('option', { value: p.value, 'data-type': p.type }, p.name));
    param.value = condition.parameter || '';
    const operator = K.el('select', { class: 'form-select form-select-sm', id: 'nf-cond-op-' + index, 'data-cond': 'operator' });
    const fillOperators = () => {
      const chosen = param.selectedOptions[0];
      const type = (chosen && chosen.dataset.type) || 'str';
      const keep = operator.value || condition.operator || '';
      operator.replaceChildren(K.el('option', { value: '' }, 'Choose an operator'));
      for (const o of OPERATORS[type] || OPERATORS.str) operator.appendChild(K.el('option', { value: o }, o));
      operator.value = (OPERATORS[type] || OPERATORS.str).includes(keep) ? keep : '';
    };
    param.addEventListener('change', fillOperators);
    fillOperators();
    const values = K.el('input', { class: 'form-control form-control-sm', type: 'text', id: 'nf-cond-value-' + index, 'data-cond': 'value' });
    values.value = (condition.value || []).join(', ');
    const remove = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-danger' }, 'Remove condition ' + index);
    remove.addEventListener('click', () => row.remove());
    for (const [control, text, width] of [
      [param, '{' + index + '} Parameter', 'col-12 col-md-4'],
      [operator, 'Operator', 'col-12 col-md-3'],
      [values, 'Values (comma separated)', 'col-12 col-md-3'],
    ]) {
      const col = K.el('div', { class: width });
      col.appendChild(field(control.id, text, control));
      row.appendChild(col);
    }
    const col = K.el('div', { class: 'col-12 col-md-2 mb-2' });
    col.appendChild(remove);
    row.appendChild(col);
    rows.appendChild(row);
  }

  function conditionsEditor(fieldset, notifier, parameters) {
    const rows = K.el('div', { class: 'notifier-condition-rows' });
    for (const c of notifier.custom_conditions || []) if (c.parameter) conditionRow(c, parameters, rows);
    fieldset.appendChild(rows);
    const add = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary mb-2 notifier-condition-add' }, 'Add a condition');
    add.addEventListener('click', () => conditionRow({}, parameters, rows));
    fieldset.appendChild(add);
    const logic = K.el('input', { class: 'form-control form-control-sm', type: 'text', id: 'nf-conditions-logic', placeholder: '{1} and {2}' });
    logic.value = notifier.custom_conditions_logic || '';
    fieldset.appendChild(field(logic.id, 'Condition logic', logic, 'Combine the numbered conditions with and, or, not and brackets; empty: all must hold.'));
  }

  function conditionsOf(form, parameters) {
    const types = new Map((parameters || []).map((p) => [p.value, p.type]));
    const out = [];
    for (const row of form.querySelectorAll('.notifier-condition')) {
      const parameter = row.querySelector('[data-cond="parameter"]').value;
      if (!parameter) continue;
      const value = row
        .querySelector('[data-cond="value"]')
        .value.split(',')
        .map((v) => v.trim())
        .filter((v) => v !== '');
      out.push({ parameter: parameter, operator: row.querySelector('[data-cond="operator"]').value, value: value, type: types.get(parameter) || 'str' });
    }
    return out;
  }

  function formValues(form, notifier, parameters) {
    const params = { notifier_id: notifier.id, agent_id: notifier.agent_id, friendly_name: form.querySelector('#notifier-friendly-name').value };
    for (const control of form.querySelectorAll('[data-option]')) {
      if (control.tagName === 'BUTTON') continue;
      if (control.type === 'checkbox') params[control.dataset.option] = control.checked ? 1 : 0;
      else if (control.dataset.secret === '1' && control.value === MASK) continue;
      else params[control.dataset.option] = control.value;
    }
    for (const box of form.querySelectorAll('[data-flag]')) params[box.dataset.flag] = box.checked ? 1 : 0;
    for (const text of form.querySelectorAll('[data-text]')) params[text.dataset.text] = text.value;
    const conditions = conditionsOf(form, parameters);
    params.custom_conditions = JSON.stringify(conditions.length ? conditions : [{ parameter: '', operator: '', value: [], type: '' }]);
    params.custom_conditions_logic = form.querySelector('#nf-conditions-logic').value;
    return params;
  }

  function optionValue(form, name) {
    const control = form.querySelector('[data-option="' + name + '"]');
    return control ? control.value : '';
  }

  // The buttons of the agent actions.
  function wireAgentButton(button, form, say) {
    const name = button.dataset.option;
    const on = (act) => button.addEventListener('click', () => act().catch((e) => say(e.message, 'error')));
    if (name === 'zapier_test_hook')
      on(async () => {
        const answer = await post('zapier_test_hook', { zapier_hook: optionValue(form, 'zapier_hook') });
        say(answer.msg, answer.result);
      });
    else if (name === 'osx_notify_register')
      on(async () => {
        const response = await K.request('osxnotifyregister', { method: 'POST', params: { app: optionValue(form, 'osx_notify_app') } });
        say(await response.text(), response.ok ? 'success' : 'error');
      });
    else if (name === 'facebook_facebook_auth')
      on(async () => {
        const answer = await post('facebook_auth', {
          app_id: optionValue(form, 'facebook_app_id'),
          app_secret: optionValue(form, 'facebook_app_secret'),
          redirect_uri: optionValue(form, 'facebook_redirect_uri'),
        });
        say(answer.msg, answer.result);
        if (answer.result !== 'success') return;
        window.open(answer.url, 'facebook_auth');
        const poll = window.setInterval(async () => {
          let token;
          try {
            token = await K.json('facebook_retrieve_token');
          } catch (e) {
            window.clearInterval(poll);
            say(e.message, 'error');
            return;
          }
          if (token.result === 'waiting') return;
          window.clearInterval(poll);
          say(token.msg, token.result);
          if (token.result === 'success') {
            const field = form.querySelector('[data-option="facebook_access_token"]');
            if (field) field.value = token.access_token;
          }
        }, 1000);
      });
    else if (name === 'browser_allow_browser')
      on(async () => {
        if (!('Notification' in window)) {
          say('This browser cannot show notifications.', 'error');
          return;
        }
        const permission = await window.Notification.requestPermission();
        say(permission === 'granted' ? 'This browser may show notifications.' : 'This browser does not allow notifications.', permission === 'granted' ? 'success' : 'error');
      });
    else button.disabled = true;
  }

  // The focus goes back to the opener when the dialog closes, or to the
  // notifier's row (the list may have been drawn again meanwhile).
  let onHidden = null;
  function returnFocusOnClose(opener, notifierId) {
    if (onHidden) modal.removeEventListener('hidden.bs.modal', onHidden);
    onHidden = () => {
      modal.removeEventListener('hidden.bs.modal', onHidden);
      onHidden = null;
      let target = opener && document.contains(opener) ? opener : null;
      if (!target) target = place.querySelector('.notifier-edit[data-notifier-id="' + notifierId + '"]') || place.querySelector('.notifier-add-button');
      if (target) target.focus();
    };
    modal.addEventListener('hidden.bs.modal', onHidden);
  }

  async function openDialog(notifierId, reopen) {
    const opener = reopen ? reopen.opener : document.activeElement;
    const fragment = await K.fragment('get_notifier_config_modal', { notifier_id: notifierId });
    const form = fragment.querySelector('form.notifier-config');
    modalTitle.textContent = 'Notification agent';
    if (!form) {
      modalBody.replaceChildren(fragment);
      window.bootstrap.Modal.getOrCreateInstance(modal).show();
      return;
    }
    const notifier = fromAttribute(form, 'data-notifier') || {};
    const parameters = fromAttribute(form, 'data-parameters') || [];
    const actions = fromAttribute(form, 'data-actions') || [];
    modalTitle.textContent = (notifier.agent_label || 'Notification agent') + ' settings';
    const message = form.querySelector('.notifier-message');
    const say = (text, kind) => {
      message.textContent = text || '';
      message.className = 'small mb-0 notifier-message ' + (kind === 'success' ? 'text-success-emphasis' : 'text-danger-emphasis');
    };
    const agentButtons = [];
    const options = form.querySelector('.notifier-options');
    for (const option of notifier.config_options || []) options.appendChild(optionControl(option, agentButtons));
    for (const b of agentButtons) wireAgentButton(b, form, say);
    // A key that unlocks a list: once the focus leaves the changed key (and
    // its show button), saved, then the dialog is built again with what the
    // key now reads.
    for (const group of options.querySelectorAll('[data-refresh="1"]')) {
      const input = group.querySelector('input');
      const initial = input.value;
      group.addEventListener('focusout', async (event) => {
        if (group.contains(event.relatedTarget) || input.value === initial) return;
        // Closing the dialog saves nothing.
        if (!modal.classList.contains('show')) return;
        const next = event.relatedTarget && event.relatedTarget.id ? event.relatedTarget.id : input.id;
        try {
          const answer = await post('set_notifier_config', formValues(form, notifier, parameters));
          if (answer.result !== 'success') {
            say(answer.message, answer.result);
            return;
          }
          await openDialog(notifierId, { opener: opener, focus: next });
        } catch (e) {
          say(e.message, 'error');
        }
      });
    }
    const actionSet = form.querySelector('.notifier-actions');
    actionSet.appendChild(parameterList(parameters));
    for (const action of actions) actionSet.appendChild(actionBlock(action, notifier));
    conditionsEditor(form.querySelector('.notifier-conditions'), notifier, parameters);

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      try {
        const answer = await post('set_notifier_config', formValues(form, notifier, parameters));
        say(answer.message, answer.result);
        if (answer.result === 'success') await loadList();
      } catch (e) {
        say(e.message, 'error');
      }
    });
    form.querySelector('.notifier-test').addEventListener('click', async () => {
      try {
        const answer = await post('send_notification', {
          notifier_id: notifier.id,
          notify_action: 'test',
          subject: form.querySelector('#notifier-test-subject').value,
          body: form.querySelector('#notifier-test-body').value,
        });
        say(answer.message, answer.result);
      } catch (e) {
        say(e.message, 'error');
      }
    });
    form.querySelector('.notifier-delete').addEventListener('click', async () => {
      const sure = await K.confirm({ title: 'Delete this notifier?', message: 'Its settings and texts are removed.', confirmLabel: 'Delete' });
      if (!sure) return;
      try {
        const answer = await post('delete_notifier', { notifier_id: notifier.id });
        K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
        if (answer.result === 'success') window.bootstrap.Modal.getOrCreateInstance(modal).hide();
        await loadList();
      } catch (e) {
        K.toast(e.message, 'error');
      }
    });
    modalBody.replaceChildren(fragment);
    returnFocusOnClose(opener, notifierId);
    window.bootstrap.Modal.getOrCreateInstance(modal).show();
    if (reopen && reopen.focus) {
      const again = document.getElementById(reopen.focus);
      if (again) again.focus();
    }
  }

  loadList();
})();
