'use strict';
// Finds and loads the Zorvane shared library, and declares its eight
// functions for koffi.
//
// The library is loaded by its exact file name, never by the short name
// (libzorvane.so is only installed with the development files):
//   1. ZORVANE_LIBRARY, the file itself or the directory that holds it: that
//      library or an error naming it, never another one. A relative setting
//      is taken from the current directory and made absolute first: a bare
//      file name would send the loader through its own search, which may
//      find another copy (LD_LIBRARY_PATH, or on Windows the DLL search
//      order) or none though the file is right there;
//   2. the copy inside this package, native/<platform>-<arch>/;
//   3. on Linux, the system loader's own search (ld.so.cache,
//      LD_LIBRARY_PATH). Never on Windows, where a bare name would also
//      search PATH, where any writable directory could plant a DLL.

const fs = require('node:fs');
const path = require('node:path');

// Only the name of this ABI, made from the package's version, which
// scripts/package-npm holds to the project's: while the major version is 0,
// minors may differ in the ABI, so the name carries major.minor.
function soversion(version) {
  const [major, minor] = version.split('.');
  return major === '0' ? `${major}.${minor}` : major;
}
const NAMES = Object.freeze({
  linux: `libzorvane.so.${soversion(require('../package.json').version)}`,
  win32: 'Zorvane.dll',
});

function libraryName(platform) {
  return NAMES[platform];
}

function isDirectory(file) {
  try {
    return fs.statSync(file).isDirectory();
  } catch {
    return false;
  }
}

// Where to look, in order: { explicit, paths }. With ZORVANE_LIBRARY set,
// explicit is the one file to load; otherwise paths are tried in turn.
function candidates({ platform = process.platform, arch = process.arch, env = process.env,
  packageDir = path.join(__dirname, '..') } = {}) {
  const name = libraryName(platform);
  const setting = env.ZORVANE_LIBRARY && path.resolve(env.ZORVANE_LIBRARY);
  if (setting) {
    if (!isDirectory(setting))
      return { explicit: setting, paths: [] };
    if (!name)
      throw new Error(`ZORVANE_LIBRARY=${setting} is a directory, and no library name is known for ${platform}: name the file`);
    return { explicit: path.join(setting, name), paths: [] };
  }
  if (!name)
    throw new Error(`no Zorvane library for ${platform}-${arch}; set ZORVANE_LIBRARY to one built for it`);
  const paths = [path.join(packageDir, 'native', `${platform}-${arch}`, name)];
  if (platform !== 'win32')
    paths.push(name);
  return { explicit: null, paths };
}

function open(koffi) {
  const { explicit, paths } = candidates();
  if (explicit) {
    try {
      return { lib: koffi.load(explicit), file: explicit };
    } catch (error) {
      throw new Error(`cannot load ZORVANE_LIBRARY=${process.env.ZORVANE_LIBRARY}: ${error.message}`);
    }
  }
  const tried = [];
  for (const file of paths) {
    // A path that does not exist is not handed to the loader, whose message
    // for it says less.
    if (path.isAbsolute(file) && !fs.existsSync(file)) {
      tried.push(`  ${file}: no such file`);
      continue;
    }
    try {
      return { lib: koffi.load(file), file };
    } catch (error) {
      tried.push(`  ${file}: ${error.message}`);
    }
  }
  throw new Error('cannot load the Zorvane library; set ZORVANE_LIBRARY to it or its directory. Tried:\n'
    + tried.join('\n'));
}

// The records are plain arrays of 16-bit words. The binding passes its own
// Uint16Arrays for them, of exactly these sizes: koffi hands the library the
// array's memory itself, so a record the library leaves alone keeps what it
// held. The record pointers are declared in-out, never out: an out record
// would be copied back from scratch memory whether or not the library wrote
// it.
function declare(koffi, lib) {
  // Unnamed types: koffi's type names are shared by every copy of this
  // package in the process, and a second copy must not clash with the first.
  const words = (n) => koffi.struct({ words: koffi.array('uint16_t', n) });
  const inout = (type) => koffi.inout(koffi.pointer(type));
  const input = (type) => koffi.pointer(type); // copied in only: the library reads it
  const portValues = inout(words(7));
  const portTable = inout(words(32));
  const channels = words(16);
  const bytesOut = inout('uint8_t');
  const bytesIn = input('uint8_t');
  const fn = (name, result, params) => lib.func(name, result, params);
  return {
    request_upload_port_data: fn('request_upload_port_data', 'void', [bytesOut, 'uint8_t', 'uint8_t']),
    stop_upload_port_data: fn('stop_upload_port_data', 'void', [bytesOut]),
    parse_port_data: fn('parse_port_data', 'uint8_t', [bytesIn, 'uint8_t', portValues, portTable]),
    parse_hid_game_controller_device: fn('parse_hid_game_controller_device', 'uint8_t',
      [inout(words(11)), bytesIn, 'uint8_t']),
    parse_hid_compatible_device: fn('parse_hid_compatible_device', 'uint8_t', [portValues, bytesIn, 'uint8_t']),
    convert_std_sbus_data: fn('convert_std_sbus_data', 'void', [inout(channels), input(channels)]),
    encode_sbus_data_v1: fn('encode_sbus_data_v1', 'void', [bytesOut, input(channels)]),
    encode_sbus_data_v2: fn('encode_sbus_data_v2', 'void', [bytesOut, input(channels)]),
  };
}

let loaded = null;

// The library, loaded on first use: { native, file }. native holds the eight
// functions; the binding calls them through this object, so the tests can
// watch what reaches the library.
function library() {
  if (!loaded) {
    const koffi = require('koffi');
    const { lib, file } = open(koffi);
    loaded = { native: declare(koffi, lib), file };
  }
  return loaded;
}

module.exports = { NAMES, candidates, library, libraryName, soversion };
