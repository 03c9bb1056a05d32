// The settings page's newsletters tab: the table of newsletters, adding one
// of an agent, its configuration dialog (the fixed fields of its template
// plus a generic form of the agent's and the e-mail settings' options, and
// a readable line of the schedule's next runs), the preview in a new tab,
// sending now and deletion after a confirmation.
(function () {
  'use strict';

  const K = window.Kestrune;
  const place = document.getElementById('newsletter-agents');
  if (!place || !K) return;

  // ---- The schedule's next runs -------------------------------------------

  // The values one cron field allows, or null when the field is malformed.
  function cronField(text, low, high) {
    const out = new Set();
    for (const part of text.split(',')) {
      const m = /^(\*|(\d+)(?:-(\d+))?)(?:\/(\d+))?$/.exec(part);
      if (!m) return null;
      let from = low;
      let to = high;
      if (m[2] !== undefined) {
        from = Number(m[2]);
        to = m[3] !== undefined ? Number(m[3]) : m[4] !== undefined ? high : from;
      }
      const step = m[4] !== undefined ? Number(m[4]) : 1;
      if (from < low || to > high || from > to || step < 1) return null;
      for (let v = from; v <= to; v += step) out.add(v);
    }
    return out;
  }

  // The next `count` times of a five-field cron text after `start`, or null.
  function nextRuns(text, count, start) {
    const fields = String(text || '').trim().split(/\s+/);
    if (fields.length !== 5) return null;
    const minute = cronField(fields[0], 0, 59);
    const hour = cronField(fields[1], 0, 23);
    const day = cronField(fields[2], 1, 31);
    const month = cronField(fields[3], 1, 12);
    const weekday = cronField(fields[4].replace(/\b7\b/g, '0'), 0, 6);
    if (!minute || !hour || !day || !month || !weekday) return null;
    const anyDay = fields[2] === '*';
    const anyWeekday = fields[4] === '*';
    const out = [];
    const t = new Date(start.getTime());
    t.setSeconds(0, 0);
    t.setMinutes(t.getMinutes() + 1);
    // Five years of minutes at most: a date that never comes (30 February).
    for (let i = 0; i < 2700000 && out.length < count; i++) {
      if (!month.has(t.getMonth() + 1)) {
        t.setMonth(t.getMonth() + 1, 1);
        t.setHours(0, 0, 0, 0);
        continue;
      }
      const dayOk = day.has(t.getDate());
      const weekdayOk = weekday.has(t.getDay());
      const dateOk = anyDay && anyWeekday ? true : anyDay ? weekdayOk : anyWeekday ? dayOk : dayOk || weekdayOk;
      if (!dateOk) {
        t.setDate(t.getDate() + 1);
        t.setHours(0, 0, 0, 0);
        continue;
      }
      if (!hour.has(t.getHours())) {
        t.setHours(t.getHours() + 1, 0, 0, 0);
        continue;
      }
      if (minute.has(t.getMinutes())) out.push(new Date(t.getTime()));
      t.setMinutes(t.getMinutes() + 1);
    }
    return out;
  }

  let formats = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm' };
  K.dateFormats().then((f) => (formats = f));

  function describeRuns(text) {
    const runs = nextRuns(text, 3, new Date());
    if (!runs) return 'This is not a schedule of five fields (minute hour day month weekday).';
    if (!runs.length) return 'This schedule never runs.';
    return 'Next runs: ' + runs.map((d) => K.formatDateTime(Math.floor(d.getTime() / 1000), formats)).join(', ');
  }

  // ---- The dialog ------------------------------------------------------------

  const modal = K.el('div', { class: 'modal fade', id: 'newsletter-dialog', tabindex: '-1', 'aria-labelledby': 'newsletter-dialog-title', 'aria-hidden': 'true' });
  modal.innerHTML =
    '<div class="modal-dialog modal-dialog-centered modal-lg modal-dialog-scrollable"><div class="modal-content">' +
    '<div class="modal-header"><h2 class="modal-title fs-5" id="newsletter-dialog-title">Newsletter</h2>' +
    '<button type="button" class="btn-close" data-bs-dismiss="modal" aria-label="Close"></button></div>' +
    '<div class="modal-body"></div>' +
    '<div class="modal-footer">' +
    '<button type="button" class="btn btn-outline-danger me-auto" data-act="delete">Delete</button>' +
    '<button type="button" class="btn btn-outline-secondary" data-act="preview">Preview</button>' +
    '<button type="button" class="btn btn-outline-secondary" data-act="send">Send now</button>' +
    '<button type="button" class="btn btn-primary" data-act="save">Save</button></div></div></div>';
  document.body.appendChild(modal);
  const modalBody = modal.querySelector('.modal-body');
  const modalTitle = modal.querySelector('.modal-title');
  let currentId = null;
  // The focus goes back where the dialog was opened from.
  let opener = null;
  modal.addEventListener('hidden.bs.modal', () => {
    if (opener && document.contains(opener)) opener.focus();
    opener = null;
  });

  function optionInput(option, id) {
    const type = option.input_type || 'text';
    const value = option.value;
    if (type === 'checkbox') {
      const box = K.el('input', { class: 'form-check-input', type: 'checkbox', id: id, name: option.name, value: '1' });
      box.checked = value === true || value === 1 || value === '1';
      return box;
    }
    if (type === 'select' || type === 'selectize') {
      const select = K.el('select', { class: 'form-select', id: id, name: option.name, multiple: type === 'selectize' });
      const chosen = new Set([].concat(value === null || value === undefined ? [] : value).map(String));
      const options = option.select_options || {};
      const addOption = (holder, v, text) => {
        const o = K.el('option', { value: String(v) }, text);
        o.selected = chosen.has(String(v));
        holder.appendChild(o);
      };
      for (const [key, item] of Object.entries(options)) {
        if (Array.isArray(item)) {
          const group = K.el('optgroup', { label: key });
          for (const entry of item) addOption(group, entry.value, entry.text);
          select.appendChild(group);
        } else {
          addOption(select, key, item);
        }
      }
      if (type === 'selectize') select.size = Math.min(8, Math.max(3, select.options.length));
      // A list of addresses also takes ones not offered.
      if (type === 'selectize' && !Object.values(options).some(Array.isArray) && option.name.indexOf('_email_') >= 0) {
        const wrap = K.el('div');
        const more = K.el('input', { class: 'form-control mt-2', type: 'text', id: id + '-more', 'data-more-for': option.name, 'aria-label': (option.label || option.name) + ': more, separated by commas' });
        wrap.append(select, more);
        wrap.control = select;
        return wrap;
      }
      return select;
    }
    if (type === 'textarea') {
      const area = K.el('textarea', { class: 'form-control', id: id, name: option.name, rows: '3' });
      area.value = value === null || value === undefined ? '' : String(value);
      return area;
    }
    const input = K.el('input', {
      class: 'form-control',
      id: id,
      name: option.name,
      type: type === 'password' ? 'password' : type === 'number' ? 'number' : type === 'email' ? 'email' : 'text',
      autocomplete: type === 'password' ? 'new-password' : 'off',
    });
    input.value = value === null || value === undefined ? '' : String(value);
    return input;
  }

  function optionsForm(holder, options) {
    holder.replaceChildren();
    (options || []).forEach((option, i) => {
      if (!option || !option.name) return;
      const id = 'nl-opt-' + holder.dataset.options + '-' + i;
      const input = optionInput(option, id);
      const group = K.el('div', { class: input.type === 'checkbox' ? 'form-check mb-3' : 'mb-3' });
      const label = K.el('label', { class: input.type === 'checkbox' ? 'form-check-label' : 'form-label', for: id }, option.label || option.name);
      if (option.description) {
        const help = K.el('div', { class: 'form-text', id: id + '-help' });
        help.textContent = option.description.replace(/<[^>]*>/g, '');
        (input.control || input).setAttribute('aria-describedby', id + '-help');
        if (input.type === 'checkbox') group.append(input, label, help);
        else group.append(label, input, help);
      } else if (input.type === 'checkbox') group.append(input, label);
      else group.append(label, input);
      holder.appendChild(group);
    });
  }

  async function openNewsletter(id) {
    currentId = id;
    if (!modal.classList.contains('show')) opener = document.activeElement;
    const [part, config] = await Promise.all([
      K.fragment('get_newsletter_config_modal', { newsletter_id: id }),
      K.json('get_newsletter_config', { params: { newsletter_id: id } }),
    ]);
    modalBody.replaceChildren(part);
    modalTitle.textContent = config ? config.agent_label + ' newsletter' : 'Newsletter';
    for (const button of modal.querySelectorAll('.modal-footer [data-act]')) button.disabled = !config;
    for (const select of modalBody.querySelectorAll('select[data-value]')) select.value = select.dataset.value;
    if (config) {
      optionsForm(modalBody.querySelector('[data-options="config"]'), config.config_options);
      optionsForm(modalBody.querySelector('[data-options="email"]'), config.email_config_options);
      const cron = modalBody.querySelector('#nl-cron');
      const next = modalBody.querySelector('#nl-cron-next');
      const update = () => (next.textContent = describeRuns(cron.value));
      cron.addEventListener('input', update);
      update();
    }
    window.bootstrap.Modal.getOrCreateInstance(modal).show();
  }

  function formValues() {
    const form = modalBody.querySelector('form');
    const params = {};
    for (const [name, value] of new FormData(form)) {
      if (name in params) params[name] = [].concat(params[name], value);
      else params[name] = value;
    }
    // A box that is not ticked still says so.
    for (const box of form.querySelectorAll('input[type="checkbox"][name]')) if (!box.checked) params[box.name] = '0';
    for (const more of form.querySelectorAll('[data-more-for]')) {
      const extra = more.value.split(',').map((v) => v.trim()).filter(Boolean);
      if (extra.length) params[more.dataset.moreFor] = [].concat(params[more.dataset.moreFor] || [], extra);
    }
    // An emptied multiple choice still says so.
    for (const select of form.querySelectorAll('select[multiple][name]'))
      if (!(select.name in params)) params[select.name] = '';
    return params;
  }

  async function post(route, params) {
    const answer = await K.json(route, { method: 'POST', params: params });
    K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
    return answer.result === 'success';
  }

  async function save() {
    return post('set_newsletter_config', formValues());
  }

  modal.querySelector('.modal-footer').addEventListener('click', async (event) => {
    const button = event.target.closest('[data-act]');
    if (!button || currentId === null) return;
    try {
      if (button.dataset.act === 'save') {
        if (await save()) {
          window.bootstrap.Modal.getOrCreateInstance(modal).hide();
          await load();
        }
      } else if (button.dataset.act === 'preview') {
        window.open(K.root + 'newsletter_preview?' + K.query({ newsletter_id: currentId }).toString(), '_blank', 'noopener');
      } else if (button.dataset.act === 'send') {
        if (!(await save())) return;
        const values = formValues();
        await post('send_newsletter', { newsletter_id: currentId, notify_action: 'test', subject: values.subject, body: values.body, message: values.message });
      } else if (button.dataset.act === 'delete') {
        if (await removeNewsletter(currentId)) window.bootstrap.Modal.getOrCreateInstance(modal).hide();
      }
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  async function removeNewsletter(id) {
    const yes = await K.confirm({ title: 'Delete the newsletter?', message: 'Its settings and its schedule are removed; sent newsletters stay.', confirmLabel: 'Delete' });
    if (!yes) return false;
    const done = await post('delete_newsletter', { newsletter_id: id });
    if (done) await load();
    return done;
  }

  // ---- The tab ---------------------------------------------------------------

  const bar = K.el('div', { class: 'd-flex flex-wrap align-items-end gap-2 mb-3' });
  const pickGroup = K.el('div');
  pickGroup.appendChild(K.el('label', { class: 'form-label', for: 'newsletter-agent-pick' }, 'Kind of newsletter'));
  const pick = K.el('select', { class: 'form-select', id: 'newsletter-agent-pick' });
  pickGroup.appendChild(pick);
  const addButton = K.el('button', { type: 'button', class: 'btn btn-outline-secondary', id: 'newsletter-add' }, 'Add a newsletter');
  bar.append(pickGroup, addButton);
  const tableHolder = K.el('div', { class: 'newsletters-holder' });
  place.append(bar, tableHolder);

  async function load() {
    const part = await K.fragment('get_newsletters_table');
    tableHolder.replaceChildren(part);
    const agents = tableHolder.querySelector('[data-agents]');
    if (agents && !pick.options.length)
      for (const agent of JSON.parse(agents.dataset.agents)) pick.appendChild(K.el('option', { value: String(agent.id) }, agent.label));
    const f = await K.dateFormats();
    for (const cell of tableHolder.querySelectorAll('[data-timestamp]')) {
      const seconds = Number(cell.dataset.timestamp);
      if (cell.dataset.timestamp && seconds > 0)
        cell.textContent = K.formatDateTime(seconds, f) + (cell.dataset.success === '1' ? '' : ' (failed)');
    }
  }

  addButton.addEventListener('click', async () => {
    try {
      const answer = await K.json('add_newsletter_config', { method: 'POST', params: { agent_id: pick.value } });
      if (answer.result !== 'success') {
        K.toast(answer.message, 'error');
        return;
      }
      await load();
      await openNewsletter(answer.newsletter_id);
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  tableHolder.addEventListener('click', async (event) => {
    const open = event.target.closest('.newsletter-open');
    const remove = event.target.closest('.newsletter-delete');
    try {
      if (open) await openNewsletter(open.dataset.newsletterId);
      if (remove) await removeNewsletter(remove.dataset.newsletterId);
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  load().catch((e) => K.toast(e.message, 'error'));
})();
