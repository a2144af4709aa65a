"""scripts/version --check on a copy of the tree: every copy of the version
and of the library's file name written out anywhere is held to the one in
CMakeLists.txt, so a version bump cannot leave one stale unflagged."""
import re
import subprocess
from pathlib import Path

import pytest

TREE = Path(__file__).resolve().parent.parent.parent
LIB = "libzorvane"


@pytest.fixture
def copy(tmp_path):
    """A clone of the committed tree, with this tree's working copy of
    scripts/version, so the check under test is the one being changed."""
    dest = tmp_path / "tree"
    subprocess.run(["git", "clone", "-q", "--shared", str(TREE), str(dest)], check=True)
    (dest / "scripts" / "version").write_bytes((TREE / "scripts" / "version").read_bytes())
    return dest


def check(tree: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(tree / "scripts" / "version"), "--check"], cwd=tree, capture_output=True, text=True)


def test_the_tree_agrees(copy):
    result = check(copy)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "file, text",
    [
        # A loader, a packaging script, a binding's README: any tracked file.
        # (The names are put together here, so this file holds none.)
        ("bindings/node/lib/library.js", "// loads " + LIB + ".so.0.0\n"),
        ("bindings/csharp/Zorvane/Native.cs", "// " + LIB + ".so.1.2\n"),
        ("scripts/package-nuget", "# runtimes/linux-x64/native/" + LIB + ".so.0.9\n"),
        ("docs/new-notes.md", "Install " + LIB + "0.9 first.\n"),  # a file added to the tree
    ],
)
def test_a_stale_library_name_anywhere_is_named(copy, file, text):
    path = copy / file
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a") as f:
        f.write(text)
    subprocess.run(["git", "add", file], cwd=copy, check=True)
    result = check(copy)
    assert result.returncode == 1
    stale = re.search(r"libzorvane(\.so\.)?[0-9.]*[0-9]", text).group(0)
    assert f"{file}: {stale} (expected " in result.stderr, result.stderr


def test_a_version_bump_alone_names_every_copy_left_behind(copy):
    cmake = copy / "CMakeLists.txt"
    cmake.write_text(re.sub(r"project\(Zorvane VERSION [0-9.]+", "project(Zorvane VERSION 0.2.0", cmake.read_text()))
    result = check(copy)
    assert result.returncode == 1
    for file in ("bindings/python/zorvane/__init__.py", "bindings/node/package.json", "bindings/node/package-lock.json",
                 "README.md"):
        assert f"\n{file}: " in "\n" + result.stderr, (file, result.stderr)
    # The history keeps the names of its time.
    assert "CHANGELOG.md" not in result.stderr
