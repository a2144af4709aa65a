"""The binding against the freshly built shared library (ZORVANE_LIBRARY)."""
import random
import struct
import sys
import threading

import pytest

import zorvane


def frame(command: int, payload: bytes, tail: int = 0x5F) -> bytes:
    return struct.pack("<BBH", 0xFA, command, len(payload)) + payload + bytes([tail])


def values_frame(words) -> bytes:
    return frame(0xA5, struct.pack("<B7H", 0, *words))


def both_frame(words, table) -> bytes:
    return frame(0xA5, struct.pack("<B7H32H", 2, *words, *table))


def drain(stream: zorvane.PortStream) -> None:
    stream.reset()


def capture():
    """The fixture every binding decodes: its bytes and its frames' records.
    Beside the tests when they are copied out of the tree, else in it."""
    import json
    from pathlib import Path

    here = Path(__file__).resolve().parent
    for data in (here / "data", here.parent.parent.parent / "tools" / "tests" / "data"):
        if (data / "capture.bin").exists():
            frames = [json.loads(line) for line in (data / "capture.jsonl").read_text().splitlines()]
            record = lambda words: None if words is None else tuple(words)  # noqa: E731
            return (data / "capture.bin").read_bytes(), [
                (record(f["values"]), record(f["table"])) for f in frames
            ]
    raise FileNotFoundError("capture.bin: neither beside the tests nor in the source tree")


def test_version_follows_the_library():
    # CMakeLists.txt holds the version; the package must carry the same.
    import os
    from pathlib import Path

    expected = os.environ.get("ZORVANE_VERSION")
    if not expected:
        pytest.skip("ZORVANE_VERSION not set (run through ctest)")
    tomllib = pytest.importorskip("tomllib")  # Python 3.11 and later
    pyproject = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
    # The wheel's version is read from __version__, never written twice.
    assert "version" not in pyproject["project"] and "version" in pyproject["project"]["dynamic"]
    assert pyproject["tool"]["setuptools"]["dynamic"]["version"] == {"attr": "zorvane.__version__"}
    assert zorvane.__version__ == expected


def test_commands():
    assert zorvane.request_upload(0x00, 0xFF) == bytes.fromhex("FAE50200 00FF5F")
    assert zorvane.request_upload(0xFA, 0x5F) == bytes.fromhex("FAE50200FA5F5F")
    assert zorvane.stop_upload() == bytes.fromhex("FAE400005F")


def test_port_stream_is_one_per_process():
    assert zorvane.PortStream() is zorvane.PortStream()


def test_feed_of_any_length_decodes_like_the_whole_stream():
    stream = zorvane.PortStream()
    drain(stream)
    rng = random.Random(5)
    data = b""
    last_values = last_table = None
    for n in range(200):
        words = [rng.randrange(65536) for _ in range(7)]
        if n % 10 == 9:
            table = [rng.randrange(65536) for _ in range(32)]
            data += both_frame(words, table)
            last_table = tuple(table)
        else:
            data += values_frame(words)
        last_values = tuple(words)
    assert len(data) > 255  # the binding must split it
    assert stream.feed(data) is True
    assert stream.values == last_values
    assert stream.table == last_table
    assert stream.feed(b"") is False
    assert stream.feed(bytearray(b"\x00\x11")) is False


def test_stream_split_in_two_decodes_on_the_second_feed():
    stream = zorvane.PortStream()
    drain(stream)
    f = values_frame(range(1, 8))
    assert stream.feed(f[:9]) is False
    assert stream.feed(memoryview(f[9:])) is True
    assert stream.values == tuple(range(1, 8))


def test_frames_yields_every_frame_of_a_read_once_in_order():
    stream = zorvane.PortStream()
    drain(stream)
    table = tuple(range(32))
    data = values_frame([1] * 7) + b"\x00" + both_frame([2] * 7, table) + values_frame([3] * 7)
    assert stream.feed(data)  # feed sees only that something was taken
    drain(stream)
    split = len(data) // 2  # and split anywhere, as reads come
    got = list(stream.frames(data[:split])) + list(stream.frames(data[split:]))
    assert [f.values for f in got] == [(1,) * 7, (2,) * 7, (3,) * 7]
    assert got[1].table == table and got[2].table == table  # the table stays from frame 2
    assert "values=(3, 3, 3, 3, 3, 3, 3)" in repr(stream)


@pytest.mark.parametrize(
    "frames, values, table",
    [
        ([values_frame([0] * 7)], (0,) * 7, None),  # zeros that came are a record
        ([frame(0xA5, struct.pack("<B32H", 1, *[0] * 32))], None, (0,) * 32),
        ([frame(0xA5, b"")], None, None),  # a frame taken that carries neither
        ([values_frame([4] * 7), frame(0xA5, struct.pack("<B32H", 1, *range(32)))], (4,) * 7, tuple(range(32))),
    ],
)
def test_a_record_not_yet_received_is_none_until_its_kind_arrives(frames, values, table):
    stream = zorvane.PortStream()
    stream.reset()
    assert (stream.values, stream.table) == (None, None)
    for f in frames:
        assert stream.feed(f) is True
    assert (stream.values, stream.table) == (values, table)
    stream.reset()  # a new stream: nothing received again
    assert (stream.values, stream.table) == (None, None)
    shown = stream.frames(b"".join(frames))[-1]
    assert (shown.values, shown.table) == (values, table)
    stream.reset()


def test_reset_starts_a_new_stream_that_loses_no_frame():
    stream = zorvane.PortStream()
    data, want = capture()
    assert len(want) == 100
    stale = bytes.fromhex("FAA51000")  # a head whose 16 payload bytes never came
    drain(stream)
    stream.feed(stale)
    assert len(stream.frames(data)) < 100  # the stale head swallows the first frame
    drain(stream)
    stream.feed(stale)
    stream.reset()
    assert stream.values is None and stream.table is None
    assert [(f.values, f.table) for f in stream.frames(data)] == want


def test_capture_decodes_the_same_whatever_the_read_size():
    # The fixture every binding decodes, read in pieces of every size from 1
    # to 300 bytes: reads over 255 bytes are split for the library, and a
    # frame cut anywhere is carried to the next read.
    stream = zorvane.PortStream()
    data, want = capture()
    for size in range(1, 301):
        stream.reset()
        got = []
        for at in range(0, len(data), size):
            got += [(f.values, f.table) for f in stream.frames(data[at : at + size])]
        assert got == want, f"reads of {size} bytes"


def test_reset_settles_the_longest_frame_the_parser_can_hold():
    stream = zorvane.PortStream()
    for stale in (b"\xfa", b"\xfa\xa5\xff", bytes.fromhex("FAA5EF01"), bytes.fromhex("FAA5EF01") + bytes(495)):
        drain(stream)
        stream.feed(stale)
        stream.reset()
        assert stream.feed(b"\x5f" * 500) is False  # a head still held would take a 5F as its tail


def nested(rng: random.Random) -> bytes:
    """Port-data frames inside frames of other commands, some with wrong tails."""
    f = values_frame([rng.randrange(65536) for _ in range(7)])
    for depth in range(rng.randrange(1, 4)):
        f = frame(0x10 + depth, values_frame([0x5FFA] * 7) + f, 0x5F if rng.random() < 0.7 else 0x00)
    return f


def random_stream(rng: random.Random) -> bytes:
    pieces = [
        lambda: values_frame([rng.choice((0x5F5F, 0xFA5F, 0x01FA, rng.randrange(65536))) for _ in range(7)]),
        lambda: both_frame([rng.randrange(65536) for _ in range(7)], [rng.randrange(65536) for _ in range(32)]),
        lambda: nested(rng),
        lambda: bytes.fromhex("FAA5EF01"),
        lambda: bytes.fromhex("FA01") * rng.randrange(20),
        lambda: bytes(rng.choice((0xFA, 0x5F, 0xA5, 0x00, 0x01)) for _ in range(rng.randrange(30))),
    ]
    return b"".join(rng.choice(pieces)() for _ in range(40))


def test_frames_shows_what_one_byte_per_feed_shows():
    stream = zorvane.PortStream()
    rng = random.Random(20)
    total = 0
    for _ in range(40):
        data = random_stream(rng)
        drain(stream)
        by_byte = []
        for b in data:
            if stream.feed(bytes([b])):
                by_byte.append(zorvane.Frame(stream.values, stream.table))
        drain(stream)
        cut = rng.randrange(len(data) + 1)  # and split anywhere, as reads come
        assert stream.frames(data[:cut]) + stream.frames(data[cut:]) == by_byte
        total += len(by_byte)
    assert total > 200


def test_frames_feeds_all_of_its_data_before_returning():
    stream = zorvane.PortStream()
    drain(stream)
    data = b"".join(values_frame([k] * 7) for k in range(1, 6))
    got = stream.frames(data)
    assert isinstance(got, list) and len(got) == 5
    assert stream.values == (5,) * 7  # a caller that keeps only got[0] loses nothing of the read
    assert stream.frames(b"") == []


def test_frames_nested_in_another_command_decode_in_one_call():
    """The library's limit: the enclosing frame holds the search until its
    tail, then the frames inside decode in that call and only the last shows."""
    stream = zorvane.PortStream()
    drain(stream)
    inner = values_frame([1] * 7) + values_frame([2] * 7) + values_frame([3] * 7)
    got = stream.frames(frame(0x10, inner))
    assert [f.values for f in got] == [(3,) * 7]


def test_hid_reports():
    game = bytes.fromhex("01020304050607ABCD112233445566778899AA")
    state = zorvane.parse_game_controller(game)
    assert state is not None
    assert state.fields == (0x0201, 0x0403, 0x0605, 0x0B07, 0xCD0A, 0x0211, 0x3302, 0x0544, 0x0005, 0x7766, 0x0088)
    compatible = bytes.fromhex("FAA50E0010270000FFFF01000200030004005F")
    assert zorvane.parse_compatible(compatible) == (0x2710, 0, 0xFFFF, 1, 2, 3, 4)
    for bad in (b"", compatible[:18], compatible + b"\x00", bytes(300)):
        assert zorvane.parse_game_controller(bad) is None
        assert zorvane.parse_compatible(bad) is None
    assert zorvane.parse_compatible(b"\xFB" + compatible[1:]) is None


def test_sbus():
    assert zorvane.convert_std([0, 1, 600, 1199, 1200, 65535] + [0] * 10)[:6] == [0, 1, 1023, 2045, 2047, 2047]
    frame1 = zorvane.encode_v1([1024] * 16)
    assert len(frame1) == 25 and frame1[0] == 0x0F
    assert frame1[1:23] == bytes.fromhex("0004200001084000021080" * 2)
    assert frame1[23:] == b"\x00\x00"
    assert zorvane.encode_v1([2048] + [0] * 15, start=0x00) == zorvane.encode_v1([2047] + [0] * 15, start=0x00)
    ends = [zorvane.encode_v2([0] * 16)[24] for _ in range(8)]
    k = [0x04, 0x14, 0x24, 0x34].index(ends[0])
    assert ends == [[0x04, 0x14, 0x24, 0x34][(k + n) % 4] for n in range(8)]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: zorvane.request_upload(256, 0), ValueError),
        (lambda: zorvane.request_upload(-1, 0), ValueError),
        (lambda: zorvane.request_upload("1", 0), TypeError),
        (lambda: zorvane.request_upload(True, 0), TypeError),
        (lambda: zorvane.PortStream().feed("text"), TypeError),
        (lambda: zorvane.PortStream().feed([1, 2]), TypeError),
        (lambda: zorvane.parse_game_controller(None), TypeError),
        (lambda: zorvane.parse_compatible("FA"), TypeError),
        (lambda: zorvane.convert_std([0] * 15), ValueError),
        (lambda: zorvane.convert_std([0] * 15 + [65536]), ValueError),
        (lambda: zorvane.convert_std([0] * 15 + [1.5]), TypeError),
        (lambda: zorvane.convert_std(b"\x00" * 16), TypeError),
        (lambda: zorvane.convert_std(set(range(16))), TypeError),
        (lambda: zorvane.convert_std(dict.fromkeys(range(16), 0)), TypeError),
        (lambda: zorvane.encode_v1(n for n in range(16)), TypeError),
        (lambda: zorvane.encode_v1([0] * 16, start=256), ValueError),
        (lambda: zorvane.encode_v2([-1] + [0] * 15), ValueError),
        (lambda: zorvane.encode_v1(None), TypeError),
    ],
)
def test_bad_arguments_raise_before_reaching_the_library(call, error):
    with pytest.raises(error):
        call()


try:
    import numpy as np  # optional for the binding: without it these cases are left out
except ImportError:
    np = None
COMPATIBLE = bytes.fromhex("FAA50E0010270000FFFF01000200030004005F")
CAPTURE_FRAME = bytes.fromhex("FAA50F0000C9097B0BFD0C3B0E250FAD0FCD0F5F")


def _frames_of(data):
    stream = zorvane.PortStream()
    stream.reset()
    return stream.frames(data)


def _feed(data):
    stream = zorvane.PortStream()
    stream.reset()
    return stream.feed(data), stream.values


def _encode_v2_pair(channels):
    return zorvane.encode_v2(channels)[:24]  # the end byte counts calls


# Every function that takes values or a report, given a NumPy array (and
# other buffers), answers as it does for the list or bytes.
@pytest.mark.skipif(np is None, reason="NumPy is not installed")
@pytest.mark.parametrize(
    "call, plain, buffers",
    [] if np is None else [
        (zorvane.convert_std, [600] * 16, [np.full(16, 600, dtype=np.uint16), np.full(16, 600),
                                          np.full(16, 600, dtype=">u2"), np.full(32, 600, dtype=np.uint16)[::2],
                                          __import__("array").array("H", [600] * 16)]),
        (zorvane.encode_v1, [1024] * 16, [np.full(16, 1024, dtype=np.uint16), memoryview(np.full(16, 1024, dtype=np.int32))]),
        (_encode_v2_pair, [7] * 16, [np.full(16, 7, dtype=np.uint16), np.full(16, 7, dtype=np.int8)]),
        (zorvane.parse_compatible, COMPATIBLE, [np.frombuffer(COMPATIBLE, dtype=np.uint8), __import__("array").array("B", COMPATIBLE)]),
        (zorvane.parse_compatible, bytes(19), [np.zeros(19, np.uint8)]),
        (zorvane.parse_game_controller, bytes(range(19)), [np.arange(19, dtype=np.uint8), np.arange(19, dtype=np.int8)]),
        (_frames_of, CAPTURE_FRAME * 2, [np.frombuffer(CAPTURE_FRAME * 2, dtype=np.uint8)]),
        (_feed, CAPTURE_FRAME, [np.frombuffer(CAPTURE_FRAME, dtype=np.uint8), memoryview(CAPTURE_FRAME)]),
        (lambda n: zorvane.request_upload(n, n), 1, [np.uint8(1), np.int64(1)]),
        (lambda words: zorvane.convert_std(words), [600] * 16, [[np.uint16(600)] * 16, list(np.full(16, 600))]),
    ],
)
def test_numpy_arrays_and_other_buffers_are_taken_as_their_values(call, plain, buffers):
    want = call(plain)
    for buffer in buffers:
        assert call(buffer) == want, buffer


@pytest.mark.skipif(np is None, reason="NumPy is not installed")
@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: zorvane.convert_std(np.full((4, 4), 600, dtype=np.uint16)), TypeError),  # not one row
        (lambda: zorvane.convert_std(np.full(16, 600.0)), TypeError),
        (lambda: zorvane.convert_std(np.full(16, True)), TypeError),
        (lambda: zorvane.convert_std(np.full(15, 600, dtype=np.uint16)), ValueError),
        (lambda: zorvane.convert_std(np.full(16, -1, dtype=np.int16)), ValueError),
        (lambda: zorvane.convert_std(np.full(16, 65536, dtype=np.int64)), ValueError),
        (lambda: zorvane.encode_v1(np.uint16(5)), TypeError),  # a scalar
        (lambda: zorvane.parse_compatible(np.zeros(19, np.uint16)), TypeError),  # 38 bytes, not 19
        (lambda: zorvane.parse_compatible(np.zeros((1, 19), np.uint8)), TypeError),
        (lambda: zorvane.PortStream().feed(np.zeros(4, np.float32)), TypeError),
        (lambda: zorvane.request_upload(np.float64(1), 0), TypeError),
        (lambda: zorvane.request_upload(np.bool_(True), 0), TypeError),
    ],
)
def test_buffers_of_the_wrong_shape_or_type_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_threads_share_the_parser_safely():
    """Whole frames fed from several threads must each decode, and readers
    must never see half of one frame's values and half of another's. Without
    the lock, concurrent calls tear the parser's one buffer."""
    import sys

    stream = zorvane.PortStream()
    drain(stream)
    frames = [values_frame([k] * 7) for k in range(1, 5)]
    missed, torn = [], []

    def feeder(f):
        for _ in range(300):
            if not stream.feed(f):
                missed.append(f)

    def reader():
        for _ in range(3000):
            v = stream.values
            if len(set(v)) != 1:
                torn.append(v)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=feeder, args=(f,)) for f in frames]
        threads.append(threading.Thread(target=reader))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert not missed and not torn


def test_library_may_be_named_by_its_directory():
    import os
    import subprocess
    import sys
    from pathlib import Path

    named = os.environ.get("ZORVANE_LIBRARY")
    if not named or Path(named).is_dir():
        pytest.skip("ZORVANE_LIBRARY does not name the library file (run through ctest)")
    env = {**os.environ, "ZORVANE_LIBRARY": str(Path(named).parent), "LD_LIBRARY_PATH": ""}
    result = subprocess.run([sys.executable, "-c", "import zorvane; print(zorvane.stop_upload().hex())"],
                            env=env, capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == "fae400005f\n", result.stderr


def test_missing_library_names_every_path_tried(tmp_path):
    import subprocess
    import sys

    missing = tmp_path / "nowhere" / "libzorvane.so.0.1"
    result = subprocess.run(
        [sys.executable, "-c", "import zorvane"],
        env={"ZORVANE_LIBRARY": str(missing), "PYTHONPATH": str(__import__("pathlib").Path(zorvane.__file__).parent.parent), "LD_LIBRARY_PATH": ""},
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0
    assert f"cannot load ZORVANE_LIBRARY={missing}: " in result.stderr  # no quiet fallback


def _mapped_library() -> str:
    """The library file this process loaded (Linux)."""
    from pathlib import Path

    lines = Path("/proc/self/maps").read_text().splitlines()
    line = next(x for x in lines if "/libzorvane.so" in x)
    return line[line.index("/") :]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
@pytest.mark.parametrize("setting", [".", "NAME", "./NAME"])
def test_relative_library_setting_loads_the_file_here_not_one_on_the_loader_path(tmp_path, setting):
    # ZORVANE_LIBRARY=. (or the bare file name) means the file in the current
    # directory; handed to the loader as a bare name it would search
    # LD_LIBRARY_PATH instead, and load another copy or none.
    import shutil
    import subprocess
    from pathlib import Path

    name = zorvane._library._NAMES[0]
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    for folder in (here, elsewhere):
        folder.mkdir()
        shutil.copyfile(_mapped_library(), folder / name)
    script = (
        "import zorvane; assert zorvane.stop_upload().hex() == 'fae400005f';"
        "line = next(x for x in open('/proc/self/maps') if '/libzorvane.so' in x);"
        "print(line[line.index('/'):].strip())"
    )
    package_root = str(Path(zorvane.__file__).resolve().parent.parent)
    for path in (str(elsewhere), ""):  # another copy on the path, or none
        env = {"ZORVANE_LIBRARY": setting.replace("NAME", name), "PYTHONPATH": package_root, "LD_LIBRARY_PATH": path}
        result = subprocess.run([sys.executable, "-c", script], env=env, cwd=here, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == str(here / name), (setting, path)


def _package_readme() -> str:
    """The package's README: the installed wheel's long description, else
    the file in the source tree."""
    from importlib import metadata
    from pathlib import Path

    try:
        installed = metadata.metadata("zorvane")
    except metadata.PackageNotFoundError:
        installed = None
    source = Path(zorvane.__file__).resolve().parent.parent / "README.md"
    if installed is not None and installed.get_payload() and not source.exists():
        return installed.get_payload()
    return source.read_text()


def test_the_package_readme_examples_run_as_shown():
    import doctest

    pytest.importorskip("pandas", reason="the README's examples show NumPy and pandas")

    readme = _package_readme()
    assert readme.startswith("# zorvane\n"), readme[:80]
    test = doctest.DocTestParser().get_doctest(readme, {}, "README.md", "README.md", 0)
    assert len(test.examples) >= 8
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0, f"{runner.failures} of the README's examples give other output"
    zorvane.PortStream().reset()


def test_pydoc_shows_the_records_types_not_forward_references():
    import subprocess

    result = subprocess.run([sys.executable, "-m", "pydoc", "zorvane"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "ForwardRef" not in result.stdout
    assert "Frame(values: Optional[Tuple[int, ...]], table: Optional[Tuple[int, ...]])" in result.stdout
    assert "frames(self, data: Union[bytes, bytearray, memoryview]) -> List[zorvane.Frame]" in result.stdout


def test_the_bindings_fixture_is_the_tools_decode_of_the_capture():
    # capture.jsonl, which every binding's frames must equal, holds what
    # `zorvane decode capture.bin` shows (capture.frames.jsonl, the tool's
    # golden output): the same records, null where the tool shows null.
    import json
    from pathlib import Path

    data = Path(__file__).resolve().parent.parent.parent.parent / "tools" / "tests" / "data"
    if not (data / "capture.frames.jsonl").exists():
        pytest.skip("the tool's golden output is in the source tree only")
    tool = [json.loads(line) for line in (data / "capture.frames.jsonl").read_text().splitlines()]
    shared = [json.loads(line) for line in (data / "capture.jsonl").read_text().splitlines()]
    assert shared == [{"values": f["values"], "table": f["table"]} for f in tool]
    assert any(f["table"] is None for f in shared)  # the fixture shows a record not yet received
