//# allFunctionsCalledOnLoad
// Dates as the settings DATE_FORMAT and TIME_FORMAT ask for them. dayjs
// formats most tokens of the format help; five it formats wrongly or not at
// all (Mo, DDD, DDDD, DDDo, do), so those are computed here and handed to
// dayjs as bracketed literal text.
//
// A classic script: in the browser it defines window.KestruneDates; under
// node, require() answers the factory, called with dayjs and its
// advancedFormat plugin.
(function (root, factory) {
  'use strict';
  if (typeof module === 'object' && module.exports) {
    module.exports = factory;
  } else {
    root.KestruneDates = factory(root.dayjs, root.dayjs_plugin_advancedFormat);
  }
})(typeof self !== 'undefined' ? self : this, function (dayjs, advancedFormat) {
  'use strict';
  if (advancedFormat) dayjs.extend(advancedFormat);

  // Longest first where one token begins another, like the format help lists them.
  const TOKEN = /\[[^\]]*\]|YYYY|YY|MMMM|MMM|MM|Mo|M|DDDD|DDDo|DDD|DD|Do|D|dddd|ddd|dd|do|d|HH|H|hh|h|mm|m|ss|s|A|a|ZZ|Z|X/g;

  function ordinal(n) {
    const tens = n % 100;
    if (tens >= 11 && tens <= 13) return n + 'th';
    switch (n % 10) {
      case 1: return n + 'st';
      case 2: return n + 'nd';
      case 3: return n + 'rd';
      default: return n + 'th';
    }
  }

  function dayOfYear(d) {
    // Calendar days, so a DST change inside the year counts no half day.
    const start = Date.UTC(d.year(), 0, 1);
    const today = Date.UTC(d.year(), d.month(), d.date());
    return Math.round((today - start) / 86400000) + 1;
  }

  // The text of one of the five tokens dayjs gets wrong, or null.
  function ownToken(token, d) {
    switch (token) {
      case 'Mo': return ordinal(d.month() + 1);
      case 'DDDD': return String(dayOfYear(d)).padStart(3, '0');
      case 'DDD': return String(dayOfYear(d));
      case 'DDDo': return ordinal(dayOfYear(d));
      case 'do': return ordinal(d.day());
      default: return null;
    }
  }

  // The pattern with the five tokens replaced by their literal text.
  function prepare(pattern, d) {
    return String(pattern).replace(TOKEN, function (token) {
      if (token.charAt(0) === '[') return token;
      const own = ownToken(token, d);
      return own === null ? token : '[' + own + ']';
    });
  }

  // `value`: seconds since the epoch (number or digits), a Date or a dayjs.
  function toDay(value) {
    if (dayjs.isDayjs && dayjs.isDayjs(value)) return value;
    if (value instanceof Date) return dayjs(value);
    const n = Number(value);
    if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return null;
    return dayjs.unix(n);
  }

  // The value in `pattern`, or '' when there is no date.
  function format(value, pattern) {
    const d = toDay(value);
    if (!d || !d.isValid()) return '';
    return d.format(prepare(pattern, d));
  }

  // "1 hr 5 mins" style text of a number of seconds.
  function duration(seconds) {
    let s = Math.max(0, Math.floor(Number(seconds) || 0));
    const days = Math.floor(s / 86400);
    s -= days * 86400;
    const hours = Math.floor(s / 3600);
    s -= hours * 3600;
    const minutes = Math.floor(s / 60);
    const parts = [];
    if (days) parts.push(days + (days === 1 ? ' day' : ' days'));
    if (hours) parts.push(hours + (hours === 1 ? ' hr' : ' hrs'));
    if (minutes || !parts.length) parts.push(minutes + (minutes === 1 ? ' min' : ' mins'));
    return parts.join(' ');
  }

  // "1:05:09" or "5:09" of a number of milliseconds.
  function clock(ms) {
    let s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
    const hours = Math.floor(s / 3600);
    s -= hours * 3600;
    const minutes = Math.floor(s / 60);
    s -= minutes * 60;
    const pad = (n) => String(n).padStart(2, '0');
    return hours ? hours + ':' + pad(minutes) + ':' + pad(s) : minutes + ':' + pad(s);
  }

  return { format: format, prepare: prepare, ordinal: ordinal, duration: duration, clock: clock };
});
