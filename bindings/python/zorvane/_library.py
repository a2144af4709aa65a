# SPDX-License-Identifier: MIT
"""Finds and loads the Zorvane shared library, and declares its functions."""
from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import List

u8 = ctypes.c_uint8
u16 = ctypes.c_uint16
p_u8 = ctypes.POINTER(ctypes.c_uint8)


class PortValues(ctypes.Structure):
    _fields_ = [("words", u16 * 7)]


class PortTable(ctypes.Structure):
    _fields_ = [("words", u16 * 32)]


class GameControllerRecord(ctypes.Structure):
    _fields_ = [("fields", u16 * 11)]


class Channels(ctypes.Structure):
    """Both sbus_data and std_sbus_data: 16 16-bit channel values."""

    _fields_ = [("channels", u16 * 16)]


if sys.platform == "win32":
    _NAMES = ["Zorvane.dll"]
elif sys.platform == "darwin":
    _NAMES = ["libzorvane.dylib"]
else:
    # Only the name of this ABI: 0.x minors may differ in it.
    _NAMES = ["libzorvane.so.0.1"]


def _explicit() -> List[str]:
    """ZORVANE_LIBRARY: the library itself, or the directory that holds it.
    A relative setting is taken from the current directory and made absolute
    first: a bare file name would send the loader through its own search,
    which may find another copy (LD_LIBRARY_PATH, or on Windows the DLL
    search order) or none though the file is right there."""
    env = os.environ.get("ZORVANE_LIBRARY")
    if not env:
        return []
    setting = Path(os.path.abspath(env))
    return [str(setting / name) for name in _NAMES] if setting.is_dir() else [str(setting)]


def _candidates() -> List[str]:
    here = Path(__file__).resolve().parent
    found = [str(here / name) for name in _NAMES]
    # The loader's own search (ld.so.cache, LD_LIBRARY_PATH) on Linux. On
    # Windows a bare name would also search PATH, where any writable
    # directory could plant a DLL, so only the package's own copy is tried.
    if sys.platform != "win32":
        found += _NAMES
    return list(dict.fromkeys(found))  # each path once


def _load() -> ctypes.CDLL:
    explicit = _explicit()
    if explicit:
        # Asked for by name: that library or an error, never another one.
        try:
            return ctypes.CDLL(explicit[0])
        except OSError as error:
            raise OSError(f"cannot load ZORVANE_LIBRARY={os.environ['ZORVANE_LIBRARY']}: {error}") from None
    tried: List[str] = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"  {path}: {error}")
    raise OSError(
        "cannot load the Zorvane library; set ZORVANE_LIBRARY to it or its directory. Tried:\n"
        + "\n".join(tried)
    )


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    signatures = {
        "request_upload_port_data": (None, [p_u8, u8, u8]),
        "stop_upload_port_data": (None, [p_u8]),
        "parse_port_data": (u8, [p_u8, u8, ctypes.POINTER(PortValues), ctypes.POINTER(PortTable)]),
        "parse_hid_game_controller_device": (u8, [ctypes.POINTER(GameControllerRecord), p_u8, u8]),
        "parse_hid_compatible_device": (u8, [ctypes.POINTER(PortValues), p_u8, u8]),
        "convert_std_sbus_data": (None, [ctypes.POINTER(Channels), ctypes.POINTER(Channels)]),
        "encode_sbus_data_v1": (None, [p_u8, ctypes.POINTER(Channels)]),
        "encode_sbus_data_v2": (None, [p_u8, ctypes.POINTER(Channels)]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = _declare(_load())

# parse_port_data again, taking the chunk as an address, so that pieces of
# one buffer are fed without copying each into an array of its own.
parse_port_data_at = ctypes.CFUNCTYPE(
    u8, ctypes.c_void_p, u8, ctypes.POINTER(PortValues), ctypes.POINTER(PortTable)
)(("parse_port_data", lib))
