// The logs page: the viewer of Kestrune's own log files (level, search,
// newest first, stack traces folded under their entry), the media server's
// log tails, and the notification, newsletter and login logs with their
// clearing.
(function () {
  'use strict';
  const K = window.Kestrune;
  const FORMATS = { date_format: 'YYYY-MM-DD', time_format: 'HH:mm:ss' };
  const text = (value) => (value === null || value === undefined ? '' : String(value));
  const when = (value) => (value ? K.formatDateTime(value, FORMATS) : '');

  // A viewer message: its text with "<br>" as line breaks and the entities
  // the server wrote turned back, built as nodes (never as HTML).
  function messageNode(message) {
    const span = K.el('span', { class: 'log-message' });
    text(message)
      .split('<br>')
      .forEach((part, i) => {
        if (i > 0) span.appendChild(document.createElement('br'));
        span.appendChild(document.createTextNode(part.replace(/&nbsp;/g, '\u00a0').replace(/&lt;/g, '<').replace(/&gt;/g, '>')));
      });
    return span;
  }

  // Answers of the action routes as a toast; true on success.
  function report(answer) {
    const ok = !!answer && answer.result === 'success';
    K.toast(answer && answer.message ? String(answer.message) : ok ? 'Done.' : 'Something went wrong.', ok ? 'success' : 'error');
    return ok;
  }

  async function clearAfterConfirm(route, params, what, table) {
    const confirmed = await K.confirm({ title: 'Clear the ' + what + '?', message: 'The ' + what + ' is emptied. This cannot be undone.', confirmLabel: 'Clear' });
    if (!confirmed) return;
    try {
      if (report(await K.json(route, { method: 'POST', params: params, anyStatus: true })) && table) table.reload();
    } catch (e) {
      K.toast(e.message, 'error');
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    let logfile = 'kestrune';
    const level = document.getElementById('log-level');
    const download = document.getElementById('download-log');
    const setDownload = () => download.setAttribute('href', K.root + 'download_log?' + K.query({ logfile: logfile }).toString());
    setDownload();

    const viewer = K.table(document.getElementById('log-table'), {
      route: 'get_log',
      drawless: true,
      sanitized: false,
      params: () => ({ logfile: logfile, log_level: level.value }),
      order: [[0, 'desc']],
      pageLength: 50,
      empty: 'no log lines',
      columns: [
        { data: 0, title: 'Time', orderKey: 0, className: 'text-nowrap' },
        { data: 1, title: 'Level', orderKey: '2' },
        { data: 2, title: 'Message', orderKey: '1', render: (value) => messageNode(value) },
      ],
      createdRow: (tr, row) => tr.classList.add('log-level-' + text(row[1]).toLowerCase()),
    });
    level.addEventListener('change', () => viewer.reload());

    document.getElementById('clear-log').addEventListener('click', () =>
      clearAfterConfirm('delete_logs', { logfile: logfile }, logfile + ' log file', viewer)
    );
    document.getElementById('toggle-verbose').addEventListener('click', async () => {
      try {
        const response = await K.request('toggleVerbose', { method: 'POST' });
        if (!response.ok) throw new K.RequestError('The debug switch failed.', response.status);
        K.toast('Debug logging switched.', 'success');
        viewer.reload();
      } catch (e) {
        K.toast(e.message, 'error');
      }
    });

    // ---- media server logs ----
    const plexBody = document.querySelector('#plex-log-table tbody');
    const plexError = document.getElementById('plex-log-error');
    async function showPlexLog(name) {
      document.getElementById('plex-log-name').textContent = name + '.log';
      document.getElementById('download-plex-log').setAttribute('href', K.root + 'download_plex_log?' + K.query({ logfile: name }).toString());
      plexBody.replaceChildren();
      plexError.hidden = true;
      try {
        const answer = await K.json('get_plex_log', { params: { logfile: name } });
        if (!answer || !Array.isArray(answer.data)) {
          plexError.textContent = answer && answer.message ? answer.message : 'The log could not be read.';
          plexError.hidden = false;
          return;
        }
        // Newest first, like the viewer.
        for (const line of answer.data.slice().reverse()) {
          const tr = document.createElement('tr');
          for (const cell of line) tr.appendChild(K.el('td', null, text(cell).replace(/[\r\n]+$/, '')));
          plexBody.appendChild(tr);
        }
      } catch (e) {
        plexError.textContent = e.message;
        plexError.hidden = false;
      }
    }

    // ---- notification, newsletter and login logs ----
    const status = (value) => (Number(value) === 1 ? 'Sent' : 'Failed');
    // Each table is made when its tab is first opened.
    const made = {};
    const makers = {
      'notification-pane': () =>
        (made['notification-pane'] = K.table(document.getElementById('notification-log-table'), {
            route: 'get_notification_log',
            order: [[0, 'desc']],
            empty: 'no notifications',
            columns: [
              { data: 'timestamp', title: 'Time', render: when, className: 'text-nowrap' },
              { data: 'agent_name', title: 'Agent', searchable: true },
              { data: 'notify_action', title: 'Action', searchable: true },
              { data: 'subject_text', title: 'Subject', searchable: true },
              { data: 'body_text', title: 'Body', searchable: true, render: (value) => messageNode(text(value).replace(/<br \/>/g, '<br>')) },
              { data: 'success', title: 'Status', orderable: false, render: status },
            ],
          })),
      'newsletter-pane': () =>
        (made['newsletter-pane'] = K.table(document.getElementById('newsletter-log-table'), {
            route: 'get_newsletter_log',
            order: [[0, 'desc']],
            empty: 'no newsletters',
            columns: [
              { data: 'timestamp', title: 'Time', render: when, className: 'text-nowrap' },
              { data: 'agent_name', title: 'Agent', searchable: true },
              { data: 'notify_action', title: 'Action', searchable: true },
              { data: 'subject_text', title: 'Subject', searchable: true },
              { data: 'start_date', title: 'From', searchable: true },
              { data: 'end_date', title: 'To', searchable: true },
              { data: 'uuid', title: 'Newsletter', searchable: true },
              { data: 'success', title: 'Status', orderable: false, render: status },
            ],
          })),
      'login-pane': () =>
        (made['login-pane'] = K.table(document.getElementById('login-log-table'), {
            route: 'get_user_logins',
            order: [[0, 'desc']],
            empty: 'no sign-ins',
            columns: [
              { data: 'timestamp', title: 'Time', render: when, className: 'text-nowrap' },
              { data: 'friendly_name', title: 'User', orderable: false },
              { data: 'ip_address', title: 'Address', searchable: true },
              { data: 'host', title: 'Host', searchable: true },
              { data: 'os', title: 'System', searchable: true },
              { data: 'browser', title: 'Browser', searchable: true },
              { data: 'success', title: 'Result', orderable: false, render: (v) => (Number(v) === 1 ? 'Signed in' : 'Refused') },
            ],
          })),
    };
    document.getElementById('clear-notification-log').addEventListener('click', () =>
      clearAfterConfirm('delete_notification_log', {}, 'notification log', made['notification-pane'])
    );
    document.getElementById('clear-newsletter-log').addEventListener('click', () => clearAfterConfirm('delete_newsletter_log', {}, 'newsletter log', made['newsletter-pane']));
    document.getElementById('clear-login-log').addEventListener('click', () => clearAfterConfirm('delete_login_log', {}, 'login log', made['login-pane']));

    // ---- tabs: click, or the arrow keys between them ----
    const tabs = Array.from(document.querySelectorAll('#log-tabs [role="tab"]'));
    function select(tab) {
      for (const t of tabs) {
        const on = t === tab;
        t.classList.toggle('active', on);
        t.setAttribute('aria-selected', on ? 'true' : 'false');
        t.tabIndex = on ? 0 : -1;
      }
      for (const pane of document.querySelectorAll('.log-pane')) pane.hidden = pane.id !== tab.dataset.pane;
      const pane = document.getElementById(tab.dataset.pane);
      if (tab.id) pane.setAttribute('aria-labelledby', tab.id);
      if (tab.dataset.logfile) {
        logfile = tab.dataset.logfile;
        setDownload();
        viewer.reload();
      } else if (tab.dataset.plexlog) {
        showPlexLog(tab.dataset.plexlog);
      } else if (made[tab.dataset.pane]) {
        made[tab.dataset.pane].reload();
      } else if (makers[tab.dataset.pane]) {
        makers[tab.dataset.pane]();
      }
    }
    tabs.forEach((tab, i) => {
      tab.addEventListener('click', () => select(tab));
      tab.addEventListener('keydown', (event) => {
        const step = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
        if (!step) return;
        event.preventDefault();
        const next = tabs[(i + step + tabs.length) % tabs.length];
        next.focus();
        select(next);
      });
    });
  });
})();
