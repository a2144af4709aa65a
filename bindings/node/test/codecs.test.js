'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const zorvane = require('..');
const { cases, hex, watchCalls } = require('./helpers.js');

const { convertStd, encodeV1, parseCompatible, parseGameController, requestUpload, stopUpload } = zorvane;
const shared = cases();

test('commands are the Python binding\'s, each in a new Buffer of its own length', () => {
  for (const c of shared.request_upload)
    assert.deepEqual(requestUpload(c.param1, c.param2), hex(c.bytes), `requestUpload(${c.param1}, ${c.param2})`);
  assert.deepEqual(stopUpload(), hex(shared.stop_upload));
  const first = requestUpload(1, 2);
  assert.ok(Buffer.isBuffer(first) && first.length === 7 && first.buffer.byteLength >= 7);
  assert.notEqual(requestUpload(1, 2).buffer, first.buffer, 'each call has its own buffer');
  assert.equal(stopUpload().length, 5);
});

test('SBUS scaling and frames are the Python binding\'s', () => {
  for (const c of shared.convert_std) {
    assert.deepEqual(convertStd(c.values), c.bus, `convertStd(${c.values})`);
    assert.deepEqual(convertStd(Uint16Array.from(c.values)), c.bus, 'from a Uint16Array');
  }
  for (const c of shared.encode_v1) {
    const frame = c.start === 0x0f ? encodeV1(c.channels) : encodeV1(c.channels, c.start);
    assert.deepEqual(frame, hex(c.frame), `encodeV1(${c.channels}, ${c.start})`);
    assert.equal(frame.length, zorvane.SBUS_FRAME_LENGTH);
  }
});

test('encode then decode gives back the channels (above 2047 sent as 2047)', () => {
  const unpack = (frame) => Array.from({ length: 16 }, (_, ch) => {
    let v = 0;
    for (let bit = 0; bit < 11; bit++) {
      const at = ch * 11 + bit;
      v |= ((frame[1 + (at >> 3)] >> (at & 7)) & 1) << bit;
    }
    return v;
  });
  let seed = 7;
  const random = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % 65536; };
  for (let n = 0; n < 200; n++) {
    const channels = Array.from({ length: 16 }, random);
    assert.deepEqual(unpack(encodeV1(channels)), channels.map((v) => Math.min(v, 2047)));
  }
});

test('HID reports parse as the Python binding parses them, refused ones as null', () => {
  for (const c of shared.game_controller) {
    const state = parseGameController(hex(c.report));
    if (c.fields === null) {
      assert.equal(state, null, c.report);
      continue;
    }
    assert.deepEqual(state.fields, c.fields, c.report);
    assert.deepEqual(Object.keys(state), ['fields'], 'one name for the fields, as in the header');
  }
  for (const c of shared.compatible)
    assert.deepEqual(parseCompatible(hex(c.report)), c.values, c.report);
});

test('a report is read where it lies, also as a view into a larger buffer', () => {
  const c = shared.game_controller[0];
  const report = hex(c.report);
  const big = Buffer.concat([Buffer.alloc(5, 0xee), report, Buffer.alloc(3, 0xee)]);
  assert.deepEqual(parseGameController(big.subarray(5, 24)).fields, c.fields);
  assert.deepEqual(parseGameController(new Uint8Array(report)).fields, c.fields);
  const compat = shared.compatible.find((x) => x.values !== null);
  const bigCompat = Buffer.concat([hex('00 11'), hex(compat.report)]);
  assert.deepEqual(parseCompatible(bigCompat.subarray(2)), compat.values);
});

test('a report of 256 bytes or more is refused, never cut to its length\'s low 8 bits', () => {
  // 275 & 0xFF is 19: handed to the library it would be taken as a report.
  for (const length of [256, 275, 256 + 256 + 19]) {
    const report = Buffer.alloc(length, 0xfa);
    const calls = watchCalls(['parse_hid_game_controller_device', 'parse_hid_compatible_device'], () => {
      assert.equal(parseGameController(report), null, `${length} bytes`);
      assert.equal(parseCompatible(report), null, `${length} bytes`);
    });
    assert.deepEqual(calls, []);
  }
});

test('wrong types throw TypeError, wrong lengths and ranges RangeError, before reaching the library', () => {
  const sixteen = new Array(16).fill(0);
  const withAt = (k, v) => sixteen.map((x, j) => (j === k ? v : x));
  const table = [
    [() => requestUpload('1', 0), TypeError],
    [() => requestUpload(1), TypeError],
    [() => requestUpload(1n, 0), TypeError],
    [() => requestUpload(256, 0), RangeError],
    [() => requestUpload(0, -1), RangeError],
    [() => requestUpload(1.5, 0), RangeError],
    [() => requestUpload(NaN, 0), RangeError],
    [() => parseGameController('01020304'), TypeError],
    [() => parseGameController(Array(19).fill(0)), TypeError],
    [() => parseCompatible(null), TypeError],
    [() => parseCompatible(new Uint16Array(19)), TypeError],
    [() => convertStd(new Set(sixteen)), TypeError],
    [() => convertStd('0'.repeat(16)), TypeError],
    [() => convertStd(sixteen.slice(1)), RangeError],
    [() => convertStd([...sixteen, 0]), RangeError],
    [() => convertStd(withAt(3, '1')), TypeError],
    [() => convertStd(withAt(3, null)), TypeError],
    [() => convertStd(withAt(15, 65536)), RangeError],
    [() => convertStd(withAt(0, -1)), RangeError],
    [() => convertStd(withAt(0, 0.5)), RangeError],
    [() => encodeV1(sixteen, 256), RangeError],
    [() => encodeV1(sixteen, '15'), TypeError],
    [() => encodeV1(sixteen.slice(0, 15)), RangeError],
    [() => encodeV1(withAt(7, 70000)), RangeError],
    [() => zorvane.encodeV2(sixteen.slice(0, 8)), RangeError],
    [() => zorvane.encodeV2(sixteen, -1), RangeError],
    [() => zorvane.encodeV2(withAt(1, '2')), TypeError],
  ];
  const names = ['request_upload_port_data', 'parse_hid_game_controller_device', 'parse_hid_compatible_device',
    'convert_std_sbus_data', 'encode_sbus_data_v1', 'encode_sbus_data_v2'];
  const calls = watchCalls(names, () => {
    for (const [call, error] of table)
      assert.throws(call, error, call.toString());
  });
  assert.deepEqual(calls, []);
});
