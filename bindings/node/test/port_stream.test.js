'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { portStream } = require('..');
const { capture, captureFrames, hex, watchCalls } = require('./helpers.js');

// FA A5 LEN 00, a payload type byte, words; 5F.
function portFrame(type, words) {
  const payload = Buffer.alloc(1 + 2 * words.length);
  payload[0] = type;
  words.forEach((w, k) => payload.writeUInt16LE(w, 1 + 2 * k));
  const head = Buffer.from([0xfa, 0xa5, payload.length & 0xff, payload.length >> 8]);
  return Buffer.concat([head, payload, Buffer.from([0x5f])]);
}
const seven = (base) => Array.from({ length: 7 }, (_, k) => base + k);
const thirtyTwo = (base) => Array.from({ length: 32 }, (_, k) => base + k);

// A new stream, with both records not yet received as in a new process: the
// capture's JSON lines start from there.
const startOver = () => portStream.reset();

function decodeInPieces(data, size) {
  const found = [];
  for (let at = 0; at < data.length; at += size)
    found.push(...portStream.frames(data.subarray(at, at + size)));
  return found;
}

test('the capture decodes to its JSON lines through frames(), split at every size from 1 to 300', () => {
  const data = capture();
  const expected = captureFrames();
  assert.equal(expected.length, 100);
  for (let size = 1; size <= 300; size++) {
    startOver();
    assert.deepEqual(decodeInPieces(data, size), expected, `pieces of ${size} bytes`);
  }
  // And the whole capture in one call, longer than one library call takes.
  assert.ok(data.length > 255);
  startOver();
  assert.deepEqual(portStream.frames(data), expected);
});

test('frames() feeds up to each 5F byte per call, never one byte per call, in pieces of at most 255', () => {
  const data = capture();
  portStream.reset();
  const calls = watchCalls(['parse_port_data'], () => portStream.frames(data));
  const tails = data.filter((b) => b === 0x5f).length;
  assert.ok(calls.length <= tails + Math.ceil(data.length / 255) + 1, `${calls.length} calls for ${tails} tail bytes`);
  assert.ok(calls.length < data.length / 4);
  for (const { args: [piece, len] } of calls) {
    assert.equal(len, piece.length);
    assert.ok(len >= 1 && len <= 255);
    assert.ok(!piece.slice(0, -1).includes(0x5f), 'a 5F byte inside a piece');
  }
  assert.deepEqual(calls.flatMap((c) => c.args[0]), Array.from(data), 'every byte once, in order');
});

test('frames() returns every frame of one read, in order, with both records after each', () => {
  portStream.reset();
  const read = Buffer.concat([portFrame(0, seven(10)), portFrame(1, thirtyTwo(100)), portFrame(2, [...seven(20), ...thirtyTwo(200)]),
    portFrame(0, seven(30))]);
  const frames = portStream.frames(read);
  assert.deepEqual(frames.map((f) => f.values), [seven(10), seven(10), seven(20), seven(30)]);
  // No table has arrived with the first frame: null, not zeros.
  assert.deepEqual(frames.map((f) => f.table), [null, thirtyTwo(100), thirtyTwo(200), thirtyTwo(200)]);
  // feed() sees only the last of them.
  assert.equal(portStream.feed(read), true);
  assert.deepEqual(portStream.values, seven(30));
  assert.deepEqual(portStream.table, thirtyTwo(200));
});

test('reads longer than 255 bytes are fed whole: a frame behind 236 to 600 other bytes is found', () => {
  // The library's length is 8 bits; a 256-byte call would arrive as 0 bytes.
  for (const filler of [236, 237, 250, 255, 256, 400, 600]) {
    for (const method of ['feed', 'frames']) {
      portStream.reset();
      const frame = portFrame(0, seven(filler));
      const read = Buffer.concat([Buffer.alloc(filler, 0x11), frame]);
      const result = portStream[method](read);
      if (method === 'feed')
        assert.equal(result, true, `feed of ${read.length} bytes`);
      else
        assert.deepEqual(result.map((f) => f.values), [seven(filler)], `frames of ${read.length} bytes`);
      assert.deepEqual(portStream.values, seven(filler));
    }
  }
  const calls = watchCalls(['parse_port_data'], () => portStream.feed(Buffer.alloc(1000)));
  assert.deepEqual(calls.map((c) => c.args[1]), [255, 255, 255, 235]);
});

test('a record no frame has brought is null, never zeros, until its kind arrives; reset() makes it so again', () => {
  // Each kind alone, then the other; a frame of all zeros is a record all the same.
  const cases = [
    { frames: [portFrame(0, new Array(7).fill(0))], values: new Array(7).fill(0), table: null },
    { frames: [portFrame(1, new Array(32).fill(0))], values: null, table: new Array(32).fill(0) },
    { frames: [hex('FA A5 00 00 5F')], values: null, table: null }, // taken, carries neither
    { frames: [portFrame(0, seven(4)), portFrame(1, thirtyTwo(8))], values: seven(4), table: thirtyTwo(8) },
  ];
  for (const c of cases) {
    portStream.reset();
    assert.deepEqual([portStream.values, portStream.table], [null, null]);
    for (const frame of c.frames)
      assert.equal(portStream.feed(frame), true);
    assert.deepEqual([portStream.values, portStream.table], [c.values, c.table]);
    portStream.reset();
    const shown = portStream.frames(Buffer.concat(c.frames)).at(-1);
    assert.deepEqual([shown.values, shown.table], [c.values, c.table]);
  }
  portStream.reset();
  assert.deepEqual([portStream.values, portStream.table], [null, null]);
});

test('records are in-out: what a frame does not carry, and a call that decodes nothing, leave them as they were', () => {
  portStream.reset();
  portStream.feed(portFrame(2, [...seven(1), ...thirtyTwo(1)]));
  assert.deepEqual([portStream.values, portStream.table], [seven(1), thirtyTwo(1)]);
  // Type 0 writes only the values; type 1 only the table.
  assert.equal(portStream.feed(portFrame(0, seven(50))), true);
  assert.deepEqual([portStream.values, portStream.table], [seven(50), thirtyTwo(1)]);
  assert.equal(portStream.feed(portFrame(1, thirtyTwo(60))), true);
  assert.deepEqual([portStream.values, portStream.table], [seven(50), thirtyTwo(60)]);
  // An empty port-data frame is taken (true) and writes nothing.
  assert.equal(portStream.feed(hex('FA A5 00 00 5F')), true);
  assert.deepEqual([portStream.values, portStream.table], [seven(50), thirtyTwo(60)]);
  // A call that returns 0 (half a frame, stray bytes) writes nothing.
  const next = portFrame(2, [...seven(70), ...thirtyTwo(70)]);
  assert.equal(portStream.feed(next.subarray(0, 30)), false);
  assert.equal(portStream.feed(hex('00 11 22')), false);
  assert.deepEqual([portStream.values, portStream.table], [seven(50), thirtyTwo(60)]);
  assert.deepEqual(portStream.frames(Buffer.alloc(0)), []);
});

test('a frame split across two reads decodes on the second', () => {
  const frame = portFrame(0, seven(900));
  for (let cut = 1; cut < frame.length; cut++) {
    portStream.reset();
    assert.deepEqual(portStream.frames(frame.subarray(0, cut)), []);
    assert.deepEqual(portStream.frames(frame.subarray(cut)).map((f) => f.values), [seven(900)]);
  }
});

test('reset() drops a carried frame, so a new stream decodes whole', () => {
  const data = capture();
  const expected = captureFrames();
  const stale = [
    hex('FA A5 10 00'), // a stale head
    hex('FA A5 EF 01'), // the longest frame there can be: its tail's place is 496 bytes on
    Buffer.concat([hex('FA A5 EF 01'), Buffer.alloc(494, 0xfa)]), // 499 bytes held, heads all through
    portFrame(2, [...seven(5), ...thirtyTwo(5)]).subarray(0, 60), // a read cut short inside a frame
  ];
  for (const head of stale) {
    startOver();
    portStream.feed(portFrame(2, [...seven(3), ...thirtyTwo(3)]));
    portStream.feed(head);
    const calls = watchCalls(['parse_port_data'], () => portStream.reset());
    assert.ok(calls.every((c) => c.args[2] === null && c.args[3] === null), 'reset passes no records');
    assert.deepEqual([portStream.values, portStream.table], [null, null], 'reset forgets the records');
    // The new stream opens with stray 5F bytes: a reset a few bytes short
    // would let one of them end the stale frame.
    assert.deepEqual(portStream.frames(Buffer.concat([Buffer.alloc(8, 0x5f), data])), expected,
      `after ${head.length} stale bytes`);
  }
  // Without a reset the stale head swallows the start of the capture.
  startOver();
  portStream.feed(hex('FA A5 10 00'));
  assert.notDeepEqual(portStream.frames(data), expected);
});

test('there is one stream per process, and its records are copies', () => {
  assert.equal(require('..').portStream, portStream);
  assert.ok(Object.isFrozen(portStream));
  const values = portStream.values;
  values[0] = 12345;
  assert.notEqual(portStream.values[0], 12345);
});

test('data that is not a Buffer or Uint8Array throws TypeError before reaching the library', () => {
  const bad = ['FA A5', [0xfa, 0xa5], null, undefined, 5, new Uint16Array(4), new ArrayBuffer(4), { length: 3 }];
  const calls = watchCalls(['parse_port_data'], () => {
    for (const data of bad) {
      assert.throws(() => portStream.feed(data), TypeError);
      assert.throws(() => portStream.frames(data), TypeError);
    }
  });
  assert.deepEqual(calls, []);
});
