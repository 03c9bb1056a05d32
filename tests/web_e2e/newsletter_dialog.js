// Steps of the settings page's newsletter dialog shared by the browser tests.
'use strict';

const assert = require('node:assert/strict');
const { until } = require('./harness');

// The text of a mail of the fake's sink with its quoted-printable undone.
function mailText(mail) {
  return mail.data.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16)));
}

// On the newsletters tab of `page`: adds a newsletter of the picked kind,
// gives it a window of 36 months over every library the fake server has and
// the fake's mail sink, and sends it from its dialog, which stays open.
// Answers the mails of the sink once there are any.
async function addAndSend(page, bed, name) {
  await page.waitForSelector('#newsletter-agent-pick option', { state: 'attached' });
  await page.click('#newsletter-add');
  await page.waitForSelector('#newsletter-dialog.show #nl-cron');
  if (name) await page.fill('#nl-friendly-name', name);
  await page.fill('#nl-time-frame', '36');
  await page.selectOption('#nl-time-frame-units', 'months');
  const libraries = await page.$$eval('[name="newsletter_config_incl_libraries"] option', (l) => l.map((o) => o.value));
  assert.ok(libraries.length > 0, 'the fake\'s libraries are offered');
  await page.selectOption('[name="newsletter_config_incl_libraries"]', libraries);
  await page.click('#nl-tab-email');
  await page.fill('[name="newsletter_email_from"]', 'news@example.com');
  await page.fill('[data-more-for="newsletter_email_to"]', 'reader@example.com');
  await page.fill('[name="newsletter_email_smtp_server"]', '127.0.0.1');
  await page.fill('[name="newsletter_email_smtp_port"]', String(bed.ports.smtp));
  await page.selectOption('[name="newsletter_email_tls"]', '0');
  await page.click('#newsletter-dialog [data-act="send"]');
  return until(async () => {
    const list = await bed.control('GET', '/mails');
    return list.length ? list : null;
  }, 60000, 'the mail');
}

module.exports = { addAndSend, mailText };
