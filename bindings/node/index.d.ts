// Type declarations for require('zorvane'): the CommonJS module, whose
// module.exports is the object declared here (it has no `default`). In
// TypeScript: `import zorvane = require('zorvane')`, `import * as zorvane
// from 'zorvane'` or named imports; `import zorvane from 'zorvane'` needs
// esModuleInterop. An ES module importing the package gets index.mjs, whose
// declarations are index.d.mts.

/// <reference types="node" />

declare namespace zorvane {
  /** Bytes of a game-controller or compatible-device HID report: 19. */
  const HID_REPORT_LENGTH: 19;
  /** Bytes of an SBUS frame: 25. */
  const SBUS_FRAME_LENGTH: 25;

  /** The 7-byte command that starts the port-data upload: FA E5 02 00 param1 param2 5F. */
  function requestUpload(param1: number, param2: number): Buffer;
  /** The 5-byte command that stops the upload: FA E4 00 00 5F. */
  function stopUpload(): Buffer;

  /** Both records as they stood after one decoded port-data frame; null for one no frame has brought yet. */
  interface Frame {
    /** The 7 port values, or null before the first frame of payload type 0 or 2. */
    values: number[] | null;
    /** The 32 table words, or null before the first frame of payload type 1 or 2. */
    table: number[] | null;
  }

  /**
   * The process's one port stream parser: the library keeps a single stream
   * per process, shared by every caller (worker threads included).
   */
  interface PortStream {
    /** Feeds bytes of any length; true when at least one port-data frame was taken. */
    feed(data: Uint8Array): boolean;
    /** Feeds bytes like feed() and returns both records after each decoded frame, in order. */
    frames(data: Uint8Array): Frame[];
    /** Starts a new stream: drops any unfinished frame carried from earlier data; values and table null again. */
    reset(): void;
    /** The 7 values of the last frame of payload type 0 or 2 (a copy); null until one arrives. */
    readonly values: number[] | null;
    /** The 32 table words of the last frame of payload type 1 or 2 (a copy); null until one arrives. */
    readonly table: number[] | null;
  }
  const portStream: PortStream;

  /** A game-controller report's 11 fields, in the record's order. */
  interface GameControllerState {
    readonly fields: readonly number[];
  }

  /** Unpacks a 19-byte game-controller report; null for any other length. */
  function parseGameController(report: Uint8Array): GameControllerState | null;
  /** Unpacks a 19-byte compatible-device report (first byte FA) into 7 values; else null. */
  function parseCompatible(report: Uint8Array): number[] | null;

  /** 16 channel values: an array or a typed array (not a BigInt one) of integers. */
  type Channels = readonly number[] | Exclude<NodeJS.TypedArray, BigInt64Array | BigUint64Array>;

  /** Scales 16 standard values (0 to 65535; 1200 is full scale) to the bus's 0 to 2047. */
  function convertStd(values: Channels): number[];
  /** The 25-byte SBUS frame for 16 bus values, end byte 00. */
  function encodeV1(channels: Channels, start?: number): Buffer;
  /** As encodeV1, with the SBUS2 end byte 04, 14, 24, 34 from the process's one counter. */
  function encodeV2(channels: Channels, start?: number): Buffer;
}

export = zorvane;
