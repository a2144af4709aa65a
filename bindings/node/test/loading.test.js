'use strict';
// The library is loaded by its exact file name (libzorvane.so.0.1,
// Zorvane.dll), never by the short name that only the development files
// install.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { candidates, library } = require('../lib/library.js');
require('..');

const packageDir = path.join(__dirname, '..');
const linux = process.platform === 'linux';

// The file the loader mapped for this process, links resolved.
function mappedLibrary() {
  const line = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').find((l) => /\/libzorvane\.so/.test(l));
  return line && line.slice(line.indexOf('/'));
}

// Loads the package in a new process with env, and reports the library file
// it mapped, or the error.
function loadIn(env, cwd = undefined) {
  const script = `
    try {
      const z = require(${JSON.stringify(packageDir)});
      if (z.stopUpload().toString('hex') !== 'fae400005f') throw new Error('wrong answer');
      const maps = require('fs').readFileSync('/proc/self/maps', 'utf8').split('\\n');
      const line = maps.find((l) => /\\/libzorvane\\.so/.test(l));
      console.log(JSON.stringify({ file: line.slice(line.indexOf('/')) }));
    } catch (error) {
      console.log(JSON.stringify({ error: error.message }));
    }`;
  const clean = { ...process.env };
  delete clean.ZORVANE_LIBRARY;
  delete clean.LD_LIBRARY_PATH;
  const run = spawnSync(process.execPath, ['-e', script], { env: { ...clean, ...env }, cwd, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

const folders = [];
test.after(() => folders.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

function folderWith(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-load-'));
  folders.push(dir);
  fs.copyFileSync(mappedLibrary(), path.join(dir, name));
  return dir;
}

test('where the library is looked for, on each system', () => {
  const at = (platform, env = {}) => candidates({ platform, arch: 'x64', env, packageDir: '/pkg' });
  assert.deepEqual(at('linux'), { explicit: null,
    paths: ['/pkg/native/linux-x64/libzorvane.so.0.1', 'libzorvane.so.0.1'] });
  // Windows: the package's copy only; a bare name would search PATH.
  assert.deepEqual(at('win32'), { explicit: null, paths: ['/pkg/native/win32-x64/Zorvane.dll'] });
  assert.deepEqual(at('linux', { ZORVANE_LIBRARY: '/x/libzorvane.so.0.1.0' }),
    { explicit: '/x/libzorvane.so.0.1.0', paths: [] });
  assert.deepEqual(at('win32', { ZORVANE_LIBRARY: os.tmpdir() }),
    { explicit: path.join(os.tmpdir(), 'Zorvane.dll'), paths: [] });
  assert.throws(() => at('darwin'), /no Zorvane library for darwin-x64; set ZORVANE_LIBRARY/);
  assert.deepEqual(at('darwin', { ZORVANE_LIBRARY: '/x/libzorvane.dylib' }).explicit, '/x/libzorvane.dylib');
  // A relative setting is made absolute from the current directory, so the
  // loader is never handed a bare name to search for.
  assert.deepEqual(at('linux', { ZORVANE_LIBRARY: 'lib/libzorvane.so.0.1' }).explicit,
    path.join(process.cwd(), 'lib', 'libzorvane.so.0.1'));
  assert.ok(path.isAbsolute(at('win32', { ZORVANE_LIBRARY: 'Zorvane.dll' }).explicit));
});

test('a relative ZORVANE_LIBRARY (. or a file name) loads the file in the current directory, not another on the loader\'s path', { skip: !linux }, () => {
  const name = require('../lib/library.js').NAMES.linux;
  const here = folderWith(name);
  const elsewhere = folderWith(name);
  for (const setting of ['.', name, `./${name}`]) {
    assert.deepEqual(loadIn({ ZORVANE_LIBRARY: setting, LD_LIBRARY_PATH: elsewhere }, here),
      { file: path.join(here, name) }, `ZORVANE_LIBRARY=${setting}`);
    // Nothing on the loader's path: the file beside is still found.
    assert.deepEqual(loadIn({ ZORVANE_LIBRARY: setting }, here), { file: path.join(here, name) });
  }
});

test('ZORVANE_LIBRARY names a folder holding only the runtime file libzorvane.so.0.1', { skip: !linux }, () => {
  const dir = folderWith('libzorvane.so.0.1');
  assert.deepEqual(loadIn({ ZORVANE_LIBRARY: dir }), { file: path.join(dir, 'libzorvane.so.0.1') });
});

test('the short name libzorvane.so is never loaded; ZORVANE_LIBRARY that cannot load is an error naming it', { skip: !linux }, () => {
  const dir = folderWith('libzorvane.so');
  const { error } = loadIn({ ZORVANE_LIBRARY: dir });
  assert.match(error, new RegExp(`cannot load ZORVANE_LIBRARY=${dir}`));
  const missing = path.join(dir, 'nothing-here.so');
  assert.match(loadIn({ ZORVANE_LIBRARY: missing }).error, new RegExp(`cannot load ZORVANE_LIBRARY=${missing}`));
});

test('without ZORVANE_LIBRARY: the package\'s own copy, else the loader\'s path by the exact name', { skip: !linux }, () => {
  const own = path.join(packageDir, 'native', `linux-${process.arch}`, 'libzorvane.so.0.1');
  const dir = folderWith('libzorvane.so.0.1');
  const expected = fs.existsSync(own) ? fs.realpathSync(own) : path.join(dir, 'libzorvane.so.0.1');
  assert.deepEqual(loadIn({ LD_LIBRARY_PATH: dir }), { file: expected });
  if (!fs.existsSync(own)) {
    // Only the short name on the path: not loaded, and every place tried is named.
    const short = folderWith('libzorvane.so');
    const { error } = loadIn({ LD_LIBRARY_PATH: short });
    assert.match(error, /cannot load the Zorvane library; set ZORVANE_LIBRARY/);
    assert.match(error, /native\/linux-x64\/libzorvane\.so\.0\.1: no such file/);
    assert.match(error, /\n {2}libzorvane\.so\.0\.1: /);
  }
});

test('this process loaded the library it was told to', { skip: !linux }, () => {
  const { file } = library();
  assert.equal(fs.realpathSync(mappedLibrary()), fs.realpathSync(fs.existsSync(file) ? file : mappedLibrary()));
});

test('the package\'s version and library name follow the project\'s version', { skip: !process.env.ZORVANE_VERSION }, () => {
  const version = process.env.ZORVANE_VERSION;
  assert.equal(require('../package.json').version, version);
  const [major, minor] = version.split('.');
  assert.equal(require('../lib/library.js').NAMES.linux, `libzorvane.so.${major}.${minor}`);
});
