'use strict';
// Node.js access to Zorvane's byte-level codecs: the port protocol's commands
// and stream parser, the HID report parsers and SBUS output.
//
// koffi over the shared library (libzorvane.so.0.1 or Zorvane.dll), found
// through the ZORVANE_LIBRARY environment variable (the file or its
// directory), in this package, or (on Linux) on the system's library path.
//
// Arguments are checked here: a wrong type throws TypeError, a wrong length
// or an integer out of range throws RangeError, and nothing invalid reaches
// the library. Every buffer and record the library writes is allocated here,
// at the size the library writes.
//
// The library keeps process-wide state in two places, and so does this
// package: one port stream parser per process (portStream) and one SBUS2
// end-byte counter per process (encodeV2). Worker threads that load the
// package share them too: feed the stream from one thread only.

const { library } = require('./lib/library.js');

const loaded = library();
const native = loaded.native; // looked up at each call, so the tests can watch the calls

const HID_REPORT_LENGTH = 19;
const SBUS_FRAME_LENGTH = 25;
const MAX_CHUNK = 255; // the library's length is 8 bits: 256 would arrive as 0
const FRAME_TAIL = 0x5f;
const RESET_BYTES = 496;
const RESET_CHUNK = new Uint8Array(248); // zeros, in two calls

function describe(value) {
  if (value === null)
    return 'null';
  if (Array.isArray(value))
    return 'an array';
  if (typeof value === 'object')
    return value.constructor ? `a ${value.constructor.name}` : 'an object';
  return `a ${typeof value}`;
}

function checkByte(name, value) {
  if (typeof value !== 'number')
    throw new TypeError(`${name} must be a number, not ${describe(value)}`);
  if (!Number.isInteger(value) || value < 0 || value > 0xff)
    throw new RangeError(`${name} must be an integer from 0 to 255, not ${value}`);
  return value;
}

function checkBytes(name, data) {
  if (!(data instanceof Uint8Array))
    throw new TypeError(`${name} must be a Buffer or Uint8Array, not ${describe(data)}`);
  return data;
}

// A plain Uint8Array over the same bytes: its pieces cost less to cut than a
// Buffer's.
const plainBytes = (data) => new Uint8Array(data.buffer, data.byteOffset, data.length);

// A record's words as a new array (a loop: several times faster than Array.from).
function wordsOf(record) {
  const out = new Array(record.length);
  for (let k = 0; k < record.length; k++)
    out[k] = record[k];
  return out;
}

function checkWords(name, values, count) {
  // An array or a typed array: something with an order and a length. A Set,
  // a string or an iterator gives no dependable channel order.
  if (!Array.isArray(values) && !(ArrayBuffer.isView(values) && !(values instanceof DataView)))
    throw new TypeError(`${name} must be an array of ${count} numbers, not ${describe(values)}`);
  if (values.length !== count)
    throw new RangeError(`${name} must hold exactly ${count} values, not ${values.length}`);
  const words = new Uint16Array(count);
  for (let k = 0; k < count; k++) {
    const v = values[k];
    if (typeof v !== 'number')
      throw new TypeError(`${name}[${k}] must be a number, not ${describe(v)}`);
    if (!Number.isInteger(v) || v < 0 || v > 0xffff)
      throw new RangeError(`${name}[${k}] must be an integer from 0 to 65535, not ${v}`);
    words[k] = v;
  }
  return words;
}

// ---- Port commands ------------------------------------------------------------

/** The 7-byte command that starts the device's port-data upload: FA E5 02 00 param1 param2 5F. */
function requestUpload(param1, param2) {
  checkByte('param1', param1);
  checkByte('param2', param2);
  const buf = Buffer.alloc(7);
  native.request_upload_port_data(buf, param1, param2);
  return buf;
}

/** The 5-byte command that stops the upload: FA E4 00 00 5F. */
function stopUpload() {
  const buf = Buffer.alloc(5);
  native.stop_upload_port_data(buf);
  return buf;
}

// ---- Port stream --------------------------------------------------------------

// The library writes a record whole or not at all, but does not say which
// records a frame carried. Until a record first arrives it is handed to the
// parser holding a pattern no device is expected to send, as the tool does;
// any change means a frame wrote it. (A frame carrying exactly this pattern
// would count as received one frame later.)
const UNSEEN = 0xc0de;
const isUnseen = (record) => record.every((word) => word === UNSEEN);

/**
 * The process's one port stream parser. The library reassembles frames in a
 * single process-wide buffer, so there is exactly one parser per process:
 * portStream. Its records (values, table) are null until a frame brings
 * them, then keep the last decoded words of each kind.
 */
class PortStream {
  #values = new Uint16Array(7).fill(UNSEEN);
  #table = new Uint16Array(32).fill(UNSEEN);
  #haveValues = false;
  #haveTable = false;

  // Feeds one piece of at most 255 bytes; true when a port-data frame was
  // taken during the call.
  #parse(piece) {
    const decoded = native.parse_port_data(piece, piece.length, this.#values, this.#table) === 1;
    if (decoded) {
      this.#haveValues ||= !isUnseen(this.#values);
      this.#haveTable ||= !isUnseen(this.#table);
    }
    return decoded;
  }

  /**
   * Feeds received bytes, of any length, split anywhere. Returns true exactly
   * when at least one port-data frame (command A5) was taken during this call,
   * even one that changed neither record; values and table then hold the last
   * frame's words. Several frames in one call are seen only as the last; use
   * frames() to see each.
   */
  feed(data) {
    const bytes = plainBytes(checkBytes('data', data));
    let decoded = false;
    for (let at = 0; at < bytes.length; at += MAX_CHUNK)
      decoded = this.#parse(bytes.subarray(at, at + MAX_CHUNK)) || decoded;
    return decoded;
  }

  /**
   * Feeds received bytes like feed(), all of them, now, and returns both
   * records as they stood after each port-data frame decoded, in stream order
   * (a record no frame has brought yet is null).
   *
   * A frame is decided only when the byte at its tail's place arrives, and a
   * decoded frame's tail is 5F, so the data is fed up to and including each
   * 5F byte per call (and in pieces of at most 255 bytes): a call decodes at
   * most one frame. One exception the library cannot show: a well-formed
   * frame of another command that encloses port-data frames holds the scan
   * until its own tail arrives, and then all of them decode in one call; only
   * the last is returned.
   */
  frames(data) {
    const bytes = plainBytes(checkBytes('data', data));
    const found = [];
    let from = 0;
    while (from < bytes.length) {
      const tail = bytes.indexOf(FRAME_TAIL, from);
      const end = Math.min(tail < 0 ? bytes.length : tail + 1, from + MAX_CHUNK);
      if (this.#parse(bytes.subarray(from, end)))
        found.push({ values: this.values, table: this.table });
      from = end;
    }
    return found;
  }

  /**
   * Starts a new stream, as after reconnecting or before decoding another
   * capture: the unfinished frame the parser carries from earlier data is
   * dropped without being decoded (else its declared length would hide the
   * first frames of the new stream), and values and table are null again
   * until a frame brings them.
   */
  reset() {
    // A carried frame is a head whose whole frame fits the 500-byte buffer, so
    // the tail's place of any head held lies at most 496 bytes past the last
    // held byte (a head of length 495 whose header ends the held bytes).
    // Zeros never end a frame nor start one: after 496 of them every held
    // head has been decided and none decoded. No records are passed, so none
    // can be written.
    for (let k = 0; k < RESET_BYTES / RESET_CHUNK.length; k++)
      native.parse_port_data(RESET_CHUNK, RESET_CHUNK.length, null, null);
    this.#values.fill(UNSEEN);
    this.#table.fill(UNSEEN);
    this.#haveValues = false;
    this.#haveTable = false;
  }

  /** The 7 port values of the last frame of payload type 0 or 2 (a copy); null until one arrives. */
  get values() {
    return this.#haveValues ? wordsOf(this.#values) : null;
  }

  /** The 32 table words of the last frame of payload type 1 or 2 (a copy); null until one arrives. */
  get table() {
    return this.#haveTable ? wordsOf(this.#table) : null;
  }
}

const portStream = Object.freeze(new PortStream());

// ---- HID reports --------------------------------------------------------------

/**
 * Unpacks a 19-byte game-controller report into { fields }, its 11 fields in
 * the record's order, as the header names them; null if the library refuses
 * it (any other length).
 */
function parseGameController(report) {
  checkBytes('report', report);
  if (report.length > 255) // would reach the library cut to its low 8 bits
    return null;
  const record = new Uint16Array(11);
  if (native.parse_hid_game_controller_device(record, report, report.length) !== 1)
    return null;
  return Object.freeze({ fields: Object.freeze(wordsOf(record)) });
}

/**
 * Unpacks a 19-byte compatible-device report (first byte FA) into the 7 port
 * values; null if the library refuses it.
 */
function parseCompatible(report) {
  checkBytes('report', report);
  if (report.length > 255)
    return null;
  const record = new Uint16Array(7);
  if (native.parse_hid_compatible_device(record, report, report.length) !== 1)
    return null;
  return wordsOf(record);
}

// ---- SBUS ---------------------------------------------------------------------

/** Scales 16 standard values (0 to 65535; 1200 is full scale) to the bus's 0 to 2047. */
function convertStd(values) {
  const src = checkWords('values', values, 16);
  const dst = new Uint16Array(16);
  native.convert_std_sbus_data(dst, src);
  return wordsOf(dst);
}

function encode(fn, channels, start) {
  const src = checkWords('channels', channels, 16);
  checkByte('start', start);
  const frame = Buffer.alloc(SBUS_FRAME_LENGTH);
  frame[0] = start;
  native[fn](frame, src);
  return frame;
}

/** The 25-byte SBUS frame for 16 bus values (above 2047 is sent as 2047), ending in 00. */
function encodeV1(channels, start = 0x0f) {
  return encode('encode_sbus_data_v1', channels, start);
}

/**
 * As encodeV1, but the end byte cycles 04, 14, 24, 34 on a counter that the
 * whole process shares (every caller of the library advances the same
 * sequence).
 */
function encodeV2(channels, start = 0x0f) {
  return encode('encode_sbus_data_v2', channels, start);
}

module.exports = {
  HID_REPORT_LENGTH,
  SBUS_FRAME_LENGTH,
  convertStd,
  encodeV1,
  encodeV2,
  parseCompatible,
  parseGameController,
  portStream,
  requestUpload,
  stopUpload,
};
