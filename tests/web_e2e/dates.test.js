// The date formats of every page (js/dates.js): the 31 tokens of the format
// help, the five that dayjs gets wrong among them, ordinals and day-of-year
// edges, in a zone with daylight saving time.
'use strict';

process.env.TZ = 'Europe/Berlin';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { SOURCE } = require('./harness');

const theme = path.join(SOURCE, 'data', 'interfaces', 'default');
const dayjs = require(path.join(theme, 'node_modules', 'dayjs'));
const advancedFormat = require(path.join(theme, 'node_modules', 'dayjs', 'plugin', 'advancedFormat'));
const dates = require(path.join(theme, 'js', 'dates.js'))(dayjs, advancedFormat);

// Sunday 3 March 2024, 09:05:07 in Berlin (UTC+1), the 63rd day of the year.
const morning = new Date(2024, 2, 3, 9, 5, 7).getTime() / 1000;
// Sunday 31 March 2024, 15:00:00, after the change to UTC+2: day 91.
const summer = new Date(2024, 2, 31, 15, 0, 0).getTime() / 1000;

const TOKENS = [
  ['YYYY', '2024', '2024'],
  ['YY', '24', '24'],
  ['MMMM', 'March', 'March'],
  ['MMM', 'Mar', 'Mar'],
  ['MM', '03', '03'],
  ['M', '3', '3'],
  ['Mo', '3rd', '3rd'],
  ['DDDD', '063', '091'],
  ['DDD', '63', '91'],
  ['DDDo', '63rd', '91st'],
  ['DD', '03', '31'],
  ['D', '3', '31'],
  ['Do', '3rd', '31st'],
  ['dddd', 'Sunday', 'Sunday'],
  ['ddd', 'Sun', 'Sun'],
  ['dd', 'Su', 'Su'],
  ['d', '0', '0'],
  ['do', '0th', '0th'],
  ['HH', '09', '15'],
  ['H', '9', '15'],
  ['hh', '09', '03'],
  ['h', '9', '3'],
  ['mm', '05', '00'],
  ['m', '5', '0'],
  ['ss', '07', '00'],
  ['s', '7', '0'],
  ['A', 'AM', 'PM'],
  ['a', 'am', 'pm'],
  ['ZZ', '+0100', '+0200'],
  ['Z', '+01:00', '+02:00'],
  ['X', String(morning), String(summer)],
];

test('the table holds each of the 31 tokens of the format help once', () => {
  assert.equal(new Set(TOKENS.map((t) => t[0])).size, 31);
});

for (const [token, atMorning, inSummer] of TOKENS) {
  test('token ' + token, () => {
    assert.equal(dates.format(morning, token), atMorning);
    assert.equal(dates.format(summer, token), inSummer);
    // Between other text and tokens too.
    assert.equal(dates.format(morning, '<' + token + '>'), '<' + atMorning + '>');
  });
}

test('patterns mix tokens, literal text and bracketed text', () => {
  const cases = [
    ['Do MMMM YYYY', '3rd March 2024'],
    ['YYYY-MM-DD HH:mm', '2024-03-03 09:05'],
    ['[Mo] Mo, [day] DDDo', 'Mo 3rd, day 63rd'],
    ['ddd, MMM Do [at] h:mm a', 'Sun, Mar 3rd at 9:05 am'],
    ['DDDDo', '063o'],
    ['MMo', '03o'],
  ];
  for (const [pattern, want] of cases) assert.equal(dates.format(morning, pattern), want, pattern);
});

test('ordinals of the teens and the last day of a leap year', () => {
  const cases = [[1, '1st'], [2, '2nd'], [3, '3rd'], [4, '4th'], [11, '11th'], [12, '12th'], [13, '13th'],
    [21, '21st'], [22, '22nd'], [23, '23rd'], [101, '101st'], [111, '111th'], [112, '112th']];
  for (const [n, want] of cases) assert.equal(dates.ordinal(n), want);
  const lastDay = new Date(2024, 11, 31, 23, 59, 0).getTime() / 1000;
  assert.equal(dates.format(lastDay, 'DDD DDDD DDDo Mo'), '366 366 366th 12th');
  const firstDay = new Date(2023, 0, 1, 0, 0, 0).getTime() / 1000;
  assert.equal(dates.format(firstDay, 'DDD DDDD DDDo do'), '1 001 1st 0th');
});

test('a value that is no date formats as nothing', () => {
  for (const value of [null, undefined, '', 'soon', NaN]) assert.equal(dates.format(value, 'YYYY'), '');
  assert.equal(dates.format(String(morning), 'D'), '3');
});

test('durations and clock times', () => {
  assert.equal(dates.duration(0), '0 mins');
  assert.equal(dates.duration(59), '0 mins');
  assert.equal(dates.duration(60), '1 min');
  assert.equal(dates.duration(3600 + 5 * 60), '1 hr 5 mins');
  assert.equal(dates.duration(2 * 86400 + 7200), '2 days 2 hrs');
  assert.equal(dates.clock(0), '0:00');
  assert.equal(dates.clock(69000), '1:09');
  assert.equal(dates.clock(3 * 3600000 + 5 * 60000 + 9000), '3:05:09');
});
