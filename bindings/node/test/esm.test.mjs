// The ES module face: the same functions and the one stream.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import zorvane, { encodeV1, portStream, requestUpload } from '../index.mjs';

const require = createRequire(import.meta.url);

test('import and require give the same objects', () => {
  const cjs = require('../index.js');
  assert.equal(portStream, cjs.portStream);
  assert.equal(zorvane, cjs);
  assert.equal(encodeV1, cjs.encodeV1);
  assert.deepEqual(Object.keys(zorvane).sort(), Object.keys(cjs).sort());
  assert.deepEqual(requestUpload(1, 2), Buffer.from('fae5020001025f', 'hex'));
});
