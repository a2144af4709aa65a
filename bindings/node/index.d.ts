// Type declarations for the zorvane package (CommonJS and ES module alike).

/// <reference types="node" />

/** Bytes of a game-controller or compatible-device HID report: 19. */
export const HID_REPORT_LENGTH: 19;
/** Bytes of an SBUS frame: 25. */
export const SBUS_FRAME_LENGTH: 25;

/** The 7-byte command that starts the port-data upload: FA E5 02 00 param1 param2 5F. */
export function requestUpload(param1: number, param2: number): Buffer;
/** The 5-byte command that stops the upload: FA E4 00 00 5F. */
export function stopUpload(): Buffer;

/** Both records as they stood after one decoded port-data frame. */
export interface Frame {
  /** The 7 port values. */
  values: number[];
  /** The 32 table words. */
  table: number[];
}

/**
 * The process's one port stream parser: the library keeps a single stream
 * per process, shared by every caller (worker threads included).
 */
export interface PortStream {
  /** Feeds bytes of any length; true when at least one port-data frame was taken. */
  feed(data: Uint8Array): boolean;
  /** Feeds bytes like feed() and returns both records after each decoded frame, in order. */
  frames(data: Uint8Array): Frame[];
  /** Starts a new stream: drops any unfinished frame carried from earlier data; values and table to zero. */
  reset(): void;
  /** The 7 values of the last frame of payload type 0 or 2 (a copy; zeros until then). */
  readonly values: number[];
  /** The 32 table words of the last frame of payload type 1 or 2 (a copy; zeros until then). */
  readonly table: number[];
}
export const portStream: PortStream;

/** The 11 fields of a game-controller report, by name and as one array. */
export interface GameControllerState {
  readonly field0: number;
  readonly field1: number;
  readonly field2: number;
  readonly field3: number;
  readonly field4: number;
  readonly field5: number;
  readonly field6: number;
  readonly field7: number;
  readonly field8: number;
  readonly field9: number;
  readonly field10: number;
  /** field0 to field10, in order. */
  readonly fields: readonly number[];
}

/** Unpacks a 19-byte game-controller report; null for any other length. */
export function parseGameController(report: Uint8Array): GameControllerState | null;
/** Unpacks a 19-byte compatible-device report (first byte FA) into 7 values; else null. */
export function parseCompatible(report: Uint8Array): number[] | null;

/** 16 channel values: an array or a typed array (not a BigInt one) of integers. */
export type Channels = readonly number[] | Exclude<NodeJS.TypedArray, BigInt64Array | BigUint64Array>;

/** Scales 16 standard values (0 to 65535; 1200 is full scale) to the bus's 0 to 2047. */
export function convertStd(values: Channels): number[];
/** The 25-byte SBUS frame for 16 bus values, end byte 00. */
export function encodeV1(channels: Channels, start?: number): Buffer;
/** As encodeV1, with the SBUS2 end byte 04, 14, 24, 34 from the process's one counter. */
export function encodeV2(channels: Channels, start?: number): Buffer;

declare const zorvane: {
  HID_REPORT_LENGTH: typeof HID_REPORT_LENGTH;
  SBUS_FRAME_LENGTH: typeof SBUS_FRAME_LENGTH;
  requestUpload: typeof requestUpload;
  stopUpload: typeof stopUpload;
  portStream: PortStream;
  parseGameController: typeof parseGameController;
  parseCompatible: typeof parseCompatible;
  convertStd: typeof convertStd;
  encodeV1: typeof encodeV1;
  encodeV2: typeof encodeV2;
};
export default zorvane;
