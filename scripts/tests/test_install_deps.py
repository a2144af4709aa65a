"""scripts/install-deps when another program holds the package manager's
locks: it waits, up to a bound, and says so, instead of failing at once.
apt-get, dpkg-query and sudo are stand-ins on PATH that act out the locks;
nothing is installed."""
import os
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "install-deps"
LOCKED = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1234 (apt-get)\nE: Unable to lock directory /var/lib/apt/lists/\n"

# apt-get: `update` fails with apt's own words LOCKED_UPDATES times (or with
# another error), then works; every call is logged.
APT_GET = """#!/bin/sh
echo "$*" >>"$STUB_LOG"
case " $* " in
  *" update "*)
    n=$(grep -c ' update' "$STUB_LOG")
    if [ "$n" -le "$LOCKED_UPDATES" ]; then printf "$UPDATE_ERROR" >&2; exit 100; fi
    echo "Reading package lists..." ;;
esac
exit 0
"""


def run(tmp_path, locked_updates, timeout="600", error=LOCKED):
    stubs = tmp_path / "bin"
    stubs.mkdir(exist_ok=True)
    for name, text in {"apt-get": APT_GET, "dpkg-query": "#!/bin/sh\nexit 1\n", "sudo": '#!/bin/sh\nexec "$@"\n'}.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    log = tmp_path / "apt.log"
    log.write_text("")
    env = {**os.environ, "PATH": f"{stubs}:{os.environ['PATH']}", "STUB_LOG": str(log),
           "LOCKED_UPDATES": str(locked_updates), "UPDATE_ERROR": error,
           "ZORVANE_APT_LOCK_TIMEOUT": timeout, "ZORVANE_APT_LOCK_POLL": "0.1"}
    result = subprocess.run([str(SCRIPT), "main"], env=env, capture_output=True, text=True, timeout=60)
    return result, log.read_text().splitlines()


def test_waits_for_the_package_lists_lock_then_installs_with_dpkgs_own_wait(tmp_path):
    result, calls = run(tmp_path, locked_updates=3)
    assert result.returncode == 0, result.stderr
    assert [c for c in calls if c.endswith("update -q")] == ["-o DPkg::Lock::Timeout=600 update -q"] * 4
    install = [c for c in calls if " install " in c]
    assert len(install) == 1 and install[0].startswith("-o DPkg::Lock::Timeout=600 install -y")
    # Said once (at most once a minute), naming who holds the lock.
    waiting = [line for line in result.stderr.splitlines() if "waiting" in line]
    assert waiting == ["scripts/install-deps: waiting for another program to release the package lists' lock "
                       "(held by process 1234 (apt-get)), up to 600 s"]


def test_a_lock_held_past_the_bound_fails_saying_so(tmp_path):
    result, calls = run(tmp_path, locked_updates=10**6, timeout="1")
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == (
        "scripts/install-deps: the package lists are still locked by another program after 1 s; giving up")
    assert not [c for c in calls if " install " in c]


@pytest.mark.parametrize("error", ["E: The repository 'x' does not have a Release file.\n", "E: some other failure\n"])
def test_other_failures_of_update_are_not_waited_for(tmp_path, error):
    result, calls = run(tmp_path, locked_updates=1, error=error)
    assert result.returncode == 1
    assert error.strip() in result.stderr and "waiting" not in result.stderr
    assert len(calls) == 1
