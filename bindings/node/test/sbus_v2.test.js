'use strict';
// Its own file, so its own process: the SBUS2 end byte comes from the
// library's process-wide counter, which starts at the first frame after
// loading.
const test = require('node:test');
const assert = require('node:assert/strict');
const { encodeV2 } = require('..');
const { cases, hex } = require('./helpers.js');

test('SBUS2 frames from a new process are the Python binding\'s, end byte cycling 04, 14, 24, 34', () => {
  const sequence = cases().encode_v2_sequence;
  assert.ok(sequence.length > 4);
  for (const [k, c] of sequence.entries())
    assert.deepEqual(encodeV2(c.channels, c.start), hex(c.frame), `call ${k + 1}`);
  assert.equal(encodeV2(new Array(16).fill(0), 0x0f)[24], [0x04, 0x14, 0x24, 0x34][sequence.length % 4]);
});
