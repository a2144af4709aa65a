// Type declarations for import ... from 'zorvane': the ES module index.mjs,
// which exports each function by name and the CommonJS module's object as
// its default (the same objects, the same one port stream).

// A namespace import of index.d.ts's `export =`: a default import of it
// would compile only where the user allows synthetic default imports.
import * as zorvane from './index.js';

export type { Channels, Frame, GameControllerState, PortStream } from './index.js';

export declare const HID_REPORT_LENGTH: typeof zorvane.HID_REPORT_LENGTH;
export declare const SBUS_FRAME_LENGTH: typeof zorvane.SBUS_FRAME_LENGTH;
export declare const requestUpload: typeof zorvane.requestUpload;
export declare const stopUpload: typeof zorvane.stopUpload;
export declare const portStream: typeof zorvane.portStream;
export declare const parseGameController: typeof zorvane.parseGameController;
export declare const parseCompatible: typeof zorvane.parseCompatible;
export declare const convertStd: typeof zorvane.convertStd;
export declare const encodeV1: typeof zorvane.encodeV1;
export declare const encodeV2: typeof zorvane.encodeV2;

export default zorvane;
