// The settings page's devices tab: the table of registered companion
// devices, their rename dialog and deletion, and the pairing of a new
// device (a device key, the address the app connects to, and the poll of
// verify_mobile_device until the app has registered with the key).
(function () {
  'use strict';

  const K = window.Kestrune;
  const place = document.getElementById('mobile-devices');
  if (!place || !K) return;

  const dialog = buildDialog('device-dialog', 'Device');
  let pairing = null;

  function buildDialog(id, title) {
    const modal = K.el('div', { class: 'modal fade', id: id, tabindex: '-1', 'aria-labelledby': id + '-title', 'aria-hidden': 'true' });
    const box = K.el('div', { class: 'modal-dialog modal-dialog-centered' });
    const content = K.el('div', { class: 'modal-content' });
    const header = K.el('div', { class: 'modal-header' });
    header.appendChild(K.el('h2', { class: 'modal-title fs-5', id: id + '-title' }, title));
    header.appendChild(K.el('button', { type: 'button', class: 'btn-close', 'data-bs-dismiss': 'modal', 'aria-label': 'Close' }));
    const bodyPart = K.el('div', { class: 'modal-body' });
    content.append(header, bodyPart);
    box.appendChild(content);
    modal.appendChild(box);
    document.body.appendChild(modal);
    return { modal: modal, title: header.firstChild, body: bodyPart };
  }

  // The focus goes back where the dialog was opened from.
  let opener = null;
  dialog.modal.addEventListener('hidden.bs.modal', () => {
    if (opener && document.contains(opener)) opener.focus();
    opener = null;
  });

  function show(title, content) {
    if (!dialog.modal.classList.contains('show')) opener = document.activeElement;
    dialog.title.textContent = title;
    dialog.body.replaceChildren(content);
    window.bootstrap.Modal.getOrCreateInstance(dialog.modal).show();
  }
  function hide() {
    window.bootstrap.Modal.getOrCreateInstance(dialog.modal).hide();
  }

  async function dates(holder) {
    const f = await K.dateFormats();
    for (const cell of holder.querySelectorAll('[data-timestamp]')) {
      const seconds = Number(cell.dataset.timestamp);
      if (cell.dataset.timestamp && seconds > 0) cell.textContent = K.formatDateTime(seconds, f);
    }
  }

  const tableHolder = K.el('div', { class: 'devices-holder' });
  const add = K.el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary mb-3', id: 'device-pair' }, 'Add a device');
  place.append(add, tableHolder);

  async function load() {
    const part = await K.fragment('get_mobile_devices_table');
    tableHolder.replaceChildren(part);
    await dates(tableHolder);
  }

  async function action(route, params) {
    const answer = await K.json(route, { method: 'POST', params: params });
    K.toast(answer.message, answer.result === 'success' ? 'success' : 'error');
    return answer.result === 'success';
  }

  async function openDevice(id) {
    const part = await K.fragment('get_mobile_device_config_modal', { mobile_device_id: id });
    show('Device', part);
    const editForm = dialog.body.querySelector('form');
    editForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const params = Object.fromEntries(new FormData(editForm));
      if (await action('set_mobile_device_config', params)) {
        hide();
        await load();
      }
    });
  }

  tableHolder.addEventListener('click', async (event) => {
    const open = event.target.closest('.device-open');
    const remove = event.target.closest('.device-delete');
    try {
      if (open) await openDevice(open.dataset.mobileDeviceId);
      if (remove) {
        const yes = await K.confirm({ title: 'Delete the device?', message: 'The device no longer receives notifications and must register again.', confirmLabel: 'Delete' });
        if (yes && (await action('delete_mobile_device', { mobile_device_id: remove.dataset.mobileDeviceId }))) await load();
      }
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  function stopPairing(cancel) {
    if (!pairing) return;
    pairing.poll.stop();
    if (cancel) K.json('verify_mobile_device', { method: 'POST', params: { device_token: pairing.token, cancel: 'true' } }).catch(() => {});
    pairing = null;
  }

  add.addEventListener('click', async () => {
    try {
      const token = await K.json('generate_api_key', { method: 'POST', params: { device: 'true' } });
      const content = K.el('div', { class: 'device-pairing' });
      content.appendChild(K.el('p', {}, 'In Kestrune Remote, add a server with this address and device key. This dialog closes once the device has registered.'));
      const address = new URL(K.root, window.location.href).href;
      for (const [label, value, id] of [['Address', address, 'pair-address'], ['Device key', token, 'pair-token']]) {
        const group = K.el('div', { class: 'mb-3' });
        group.appendChild(K.el('label', { class: 'form-label', for: id }, label));
        const input = K.el('input', { class: 'form-control font-monospace', id: id, type: 'text', readonly: true });
        input.value = value;
        group.appendChild(input);
        content.appendChild(group);
      }
      const status = K.el('p', { class: 'device-pair-status mb-0', role: 'status' }, 'Waiting for the device…');
      content.appendChild(status);
      show('Add a device', content);
      const poll = K.poll(async () => {
        const answer = await K.json('verify_mobile_device', { method: 'POST', params: { device_token: token } });
        if (answer && answer.result === 'success') {
          status.textContent = answer.message;
          stopPairing(false);
          K.toast(answer.message, 'success');
          hide();
          await load();
        }
      }, 2000);
      pairing = { token: token, poll: poll };
    } catch (e) {
      K.toast(e.message, 'error');
    }
  });

  dialog.modal.addEventListener('hidden.bs.modal', () => stopPairing(true));

  load().catch((e) => K.toast(e.message, 'error'));
})();
