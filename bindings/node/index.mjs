// The ES module face of the CommonJS package: the same objects, the same one
// port stream.
import zorvane from './index.js';

export const {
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
} = zorvane;
export default zorvane;
