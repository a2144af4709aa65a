'use strict';
// Shared by the tests: the data files, and a watch on the calls that reach
// the library.
const fs = require('node:fs');
const path = require('node:path');
const { library } = require('../lib/library.js');

// test/data inside the installed package; tools/tests/data in the source tree.
const DATA = [path.join(__dirname, 'data'), path.join(__dirname, '..', '..', '..', 'tools', 'tests', 'data')]
  .find((dir) => fs.existsSync(path.join(dir, 'capture.bin')));

function data(name) {
  if (!DATA)
    throw new Error('no test data: neither test/data nor tools/tests/data holds capture.bin');
  return fs.readFileSync(path.join(DATA, name));
}

const capture = () => data('capture.bin');
const captureFrames = () => data('capture.jsonl').toString().trim().split('\n').map((line) => {
  const { values, table } = JSON.parse(line);
  return { values, table };
});
const cases = () => JSON.parse(data('bindings_cases.json'));

// Runs fn() with every call of the named library functions recorded (their
// arguments, copied), and gives back the record.
function watchCalls(names, fn) {
  const native = library().native;
  const calls = [];
  const saved = {};
  for (const name of names) {
    saved[name] = native[name];
    native[name] = (...args) => {
      calls.push({ name, args: args.map((a) => (ArrayBuffer.isView(a) ? Array.from(a) : a)) });
      return saved[name](...args);
    };
  }
  try {
    fn();
  } finally {
    Object.assign(native, saved);
  }
  return calls;
}

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

module.exports = { capture, captureFrames, cases, data, hex, watchCalls };
