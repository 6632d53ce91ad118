"""Network test fixtures: ports that parallel tests never share, and a private Icecast2.

Every server here listens on 127.0.0.1 only and is stopped by the test that started it.
"""
import itertools
import os
import signal
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

_counter = itertools.count()


def _worker_number():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    digits = "".join(c for c in worker if c.isdigit())
    return int(digits or 0)


def free_port():
    """A TCP port on 127.0.0.1 that no other test worker hands out and nothing listens on.

    VORBKIT_PORT_SLOT (0-99) moves a whole test session to other ranges, so that sessions run
    side by side do not share them."""
    slot = int(os.environ.get("VORBKIT_PORT_SLOT", "0"))
    base = 20000 + ((_worker_number() + slot) % 100) * 400
    for _ in range(400):
        port = base + next(_counter) % 400
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port in this worker's range")


def stop_process(proc, group=False, grace=5):
    """End `proc` (with `group`, its whole process group: one started with
    start_new_session=True), politely first, then for good after `grace` seconds."""
    if proc is None or proc.poll() is not None:
        return
    kill = (lambda sig: os.killpg(proc.pid, sig)) if group else proc.send_signal
    kill(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        kill(signal.SIGKILL)
        proc.wait()


def wait_listening(port, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


ICECAST_CONFIG = """<icecast>
  <location>test</location><admin>test@localhost</admin>
  <limits><clients>100</clients><sources>40</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>
    <burst-size>65535</burst-size></limits>
  <authentication><source-password>{password}</source-password>
    <relay-password>{password}</relay-password>
    <admin-user>admin</admin-user><admin-password>{password}</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>{port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  {more_sockets}
  <fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>{logdir}</logdir>{certificate}
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>
    <alias source="/" destination="/status.xsl"/></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>
    <loglevel>4</loglevel><logsize>10000</logsize></logging>
  <security><chroot>0</chroot>{changeowner}</security>
{extra}
</icecast>
"""


def make_certificate(folder):
    """A throwaway self-signed certificate for localhost and 127.0.0.1 (not ::1): the PEM of
    certificate and key that Icecast2 reads, and the certificate alone (a client's cafile)."""
    folder = Path(folder)
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert),
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    both = folder / "server.pem"
    both.write_text(cert.read_text() + key.read_text())
    for f in (cert, both):
        os.chmod(f, 0o644)
    return both, cert


# openssl ca's least configuration: one self-signed certificate, whatever its subject.
_DATED_CA = """[ca]
default_ca = dated
[dated]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


def make_dated_certificate(folder, names, start="", end=""):
    """A throwaway self-signed certificate (an EC key) for `names`, a subjectAltName such as
    "DNS:localhost,IP:127.0.0.1", valid from `start` to `end` (openssl's YYYYMMDDHHMMSSZ; by
    default from now for two days): its key's path and its own (also a client's cafile)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    key, request, cert = folder / "key.pem", folder / "request.csr", folder / "cert.pem"
    (folder / "ca.cnf").write_text(_DATED_CA)
    (folder / "ext.cnf").write_text(f"subjectAltName={names}\nbasicConstraints=critical,CA:TRUE\n")
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("01\n")
    quiet = dict(check=True, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(request)], **quiet)
    dates = (["-startdate", start] if start else []) + (["-enddate", end] if end else ["-days", "2"])
    subprocess.run(["openssl", "ca", "-batch", "-notext", "-config", "ca.cnf", "-selfsign",
                    "-keyfile", str(key), "-in", str(request), "-extfile", "ext.cnf",
                    "-out", str(cert), *dates], **quiet)
    return key, cert


class Icecast:
    """A private Icecast2 on 127.0.0.1 with its stock behaviour and a known source password.

    `tls` adds a TLS listen-socket on 127.0.0.1 (`tls_port`) with a throwaway self-signed
    certificate (`cafile` for clients), `ipv6` a plain one on ::1 (`ipv6_port`), and both a
    TLS one on ::1 (`tls6_port`), for which the certificate does not hold. `extra` is more
    configuration for inside <icecast> (a relay's <relay> or master settings)."""

    def __init__(self, password="testpass", port=None, tls=False, ipv6=False, extra=""):
        # Icecast2 drops root for nobody, who cannot enter pytest's private temporary
        # folders: the server's files live in a folder of their own under /tmp.
        self.workdir = Path(tempfile.mkdtemp(prefix="vorbkit-icecast-"))
        self.password = password
        self.port = port or free_port()
        self.tls_port = free_port() if tls else None
        self.ipv6_port = free_port() if ipv6 else None
        self.tls6_port = free_port() if tls and ipv6 else None
        self.cafile = None
        self.extra = extra
        self.proc = None

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        logdir = self.workdir / "log"
        logdir.mkdir(exist_ok=True)
        changeowner = ""
        if os.geteuid() == 0:
            # Icecast2 refuses to run as root; it drops to nobody, who must write the logs.
            changeowner = "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
            os.chmod(self.workdir, 0o755)
            os.chmod(logdir, 0o777)
        more, certificate = "", ""
        if self.tls_port:
            pem, self.cafile = make_certificate(self.workdir)
            certificate = f"<ssl-certificate>{pem}</ssl-certificate>"
            more += (f"<listen-socket><port>{self.tls_port}</port>"
                     "<bind-address>127.0.0.1</bind-address><ssl>1</ssl></listen-socket>")
        if self.ipv6_port:
            more += (f"<listen-socket><port>{self.ipv6_port}</port>"
                     "<bind-address>::1</bind-address></listen-socket>")
        if self.tls6_port:
            more += (f"<listen-socket><port>{self.tls6_port}</port>"
                     "<bind-address>::1</bind-address><ssl>1</ssl></listen-socket>")
        config = self.workdir / "icecast.xml"
        config.write_text(ICECAST_CONFIG.format(password=self.password, port=self.port,
                                                logdir=logdir, changeowner=changeowner,
                                                more_sockets=more, certificate=certificate,
                                                extra=self.extra))
        os.chmod(config, 0o644)
        self.proc = subprocess.Popen(["icecast2", "-c", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        # Generous on the test command's two loaded cores. A server that never listens (a
        # port cut left by a killed run once looked like that) is stopped, not left behind for
        # the next tests, and its own log says why it did not start.
        try:
            wait_listening(self.port, timeout=30.0, proc=self.proc)
            if self.tls_port:
                wait_listening(self.tls_port, timeout=30.0, proc=self.proc)
        except RuntimeError as e:
            log = self.error_log()[-2000:]
            self.stop()
            raise RuntimeError(f"Icecast2 on port {self.port}: {e}; its error log ends:\n{log}") from e
        return self

    def error_log(self):
        path = self.workdir / "log" / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def mount_url(self, mount):
        return f"http://127.0.0.1:{self.port}/{mount}"

    def tls_url(self, mount, host="127.0.0.1"):
        return f"https://{host}:{self.tls_port}/{mount}"

    def source_url(self, mount):
        return f"icecast://source:{self.password}@127.0.0.1:{self.port}/{mount}"

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_for_mount(icecast, mount, timeout=15.0):
    """Wait until the server lists `mount` as live (a source is connected)."""
    import urllib.request
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{icecast.port}/status-json.xsl",
                                        timeout=1) as r:
                if f"/{mount}" in r.read().decode(errors="replace"):
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


class FfmpegSource:
    """ffmpeg looping an Ogg file into a mount as an Icecast2 source, at `readrate` x real time.

    `settle` seconds after the mount goes live let the server hold a burst for listeners;
    `short_pages` makes ffmpeg cut 0.1 s pages, so that whole pages are there soon.
    """

    def __init__(self, server, mount, path, readrate=1.0, settle=0.0, short_pages=False):
        pages = ["-page_duration", "100000"] if short_pages else []
        self.proc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-readrate", str(readrate), "-stream_loop", "-1",
             "-i", str(path), "-c", "copy", "-content_type", "application/ogg", *pages,
             "-f", "ogg", server.source_url(mount)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        if not wait_for_mount(server, mount):
            self.stop()
            raise RuntimeError("the mount never went live: " + self.proc.stderr.read().decode()
                               + server.error_log()[-2000:])
        time.sleep(settle)

    def stop(self):
        stop_process(self.proc, group=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
