"""A real MQTT broker for the tests: Debian's mosquitto on a free loopback
port, with a configuration file of its own, stopped by its PID.

    with Broker(tmp_path) as broker:               # anonymous
    with Broker(tmp_path, users={"ops": "pw"}):    # a password file, no anonymous
    with Broker(tmp_path, tls=True):               # TLS, with certificates made by openssl
    broker.stop(); broker.start()                  # the same port and (with persistence) sessions

broker.url("lab/rig1") gives mqtt://127.0.0.1:PORT/lab/rig1 (mqtts:// with TLS);
broker.ca is the CA certificate's path for --mqtt-ca.
"""
import getpass
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder: Path) -> None:
    """A CA, and a server certificate for 127.0.0.1 and localhost signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.crt")


class Broker:
    def __init__(self, folder: Path, users: dict = None, tls: bool = False, persistence: bool = False,
                 extra: str = ""):
        self.folder = Path(folder) / f"broker-{free_port()}"
        self.folder.mkdir(parents=True)
        self.port = free_port()
        self.tls = tls
        self.proc = None
        self.log = self.folder / "mosquitto.log"
        lines = [f"listener {self.port} 127.0.0.1", "per_listener_settings false",
                 f"log_dest file {self.log}", "log_type all", "connection_messages true",
                 # Started as root it would become the user "mosquitto", who cannot read these files.
                 f"user {getpass.getuser()}"]
        if users:
            passwords = self.folder / "passwords"
            passwords.write_text("")
            passwords.chmod(0o600)
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", str(passwords), user, password], check=True,
                               capture_output=True)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines.append("allow_anonymous true")
        if tls:
            make_certificates(self.folder)
            lines += [f"cafile {self.folder / 'ca.crt'}", f"certfile {self.folder / 'server.crt'}",
                      f"keyfile {self.folder / 'server.key'}"]
        if persistence:
            lines += ["persistence true", f"persistence_location {self.folder}/",
                      "autosave_interval 1"]
        # mosquitto's default holds 1,000 messages for a subscriber that is
        # behind and drops the rest; a sanitizer's slow build must lose none.
        lines.append("max_queued_messages 0")
        lines.append(extra)
        self.config = self.folder / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")
        self.ca = self.folder / "ca.crt"

    def url(self, topic: str, user: str = "") -> str:
        scheme = "mqtts" if self.tls else "mqtt"
        return f"{scheme}://{user + '@' if user else ''}127.0.0.1:{self.port}/{topic}"

    def start(self, timeout: float = 10.0) -> "Broker":
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.config)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        end = time.monotonic() + timeout
        while True:  # listening once a connection is taken
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"mosquitto did not start: {self.proc.stderr.read().decode()}"
                                       f"{self.log.read_text() if self.log.exists() else ''}")
                if time.monotonic() > end:
                    raise RuntimeError("mosquitto did not listen within the time given")
                time.sleep(0.05)

    def stop(self, sig: int = signal.SIGTERM) -> None:
        """Stopped by its PID (SIGTERM saves its persistent sessions; SIGKILL does not)."""
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            self.proc.wait(timeout=10)
        self.proc = None

    def pause(self) -> None:
        """A broker that takes nothing: its connections stay open but unanswered."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def resume(self) -> None:
        os.kill(self.proc.pid, signal.SIGCONT)

    def __enter__(self) -> "Broker":
        return self.start()

    def __exit__(self, *exc) -> None:
        if self.proc and self.proc.poll() is None:
            self.resume()
        self.stop()
