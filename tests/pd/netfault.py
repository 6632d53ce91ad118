"""Helpers of the network fault tests: a real-time Pd whose console the test follows while it
breaks things, a server killed and started again on its port, a cut of one port on loopback
with nftables, and the analysis of what streamplay~ played meanwhile."""
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import numpy as np

import pdharness


class LivePd:
    """Pd in real time on `patch`; every console line is kept with the moment it arrived, so
    that the test can act when the patch says so (a [print mark] line) and time what follows."""

    def __init__(self, patch, workdir, name="test.pd", extra_args=()):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        path = workdir / name
        path.write_text(patch.text())
        self.start = time.monotonic()
        self.proc = subprocess.Popen(pdharness.pd_command(path, batch=False,
                                                          extra_args=extra_args), cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=pdharness.pd_environment(),
                                     text=True, errors="replace", start_new_session=True)
        self.lines = []  # (seconds since start, raw line)
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.ended = None

    def _read(self):
        for raw in self.proc.stderr:
            with self.changed:
                self.lines.append((time.monotonic() - self.start, raw.rstrip("\n")))
                self.changed.notify_all()
        with self.changed:
            self.ended = time.monotonic() - self.start
            self.changed.notify_all()

    def wait_line(self, text, timeout):
        """Seconds since start at which the console line `text` arrived (waits for it)."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for t, line in self.lines:
                    if line == text:
                        return t
                left = deadline - time.monotonic()
                if left <= 0 or self.ended is not None:
                    raise AssertionError(f"no line {text!r} within {timeout} s:\n"
                                         + "\n".join(l for _, l in self.lines[-60:]))
                self.changed.wait(left)

    def now(self):
        return time.monotonic() - self.start

    def wait_until(self, moment):
        """Sleeps until `moment` seconds since start (at once when it has passed)."""
        time.sleep(max(0.0, moment - self.now()))

    def times(self, text):
        with self.changed:
            return [t for t, line in self.lines if line == text]

    def finish(self, timeout):
        """Waits for Pd to quit (killed after `timeout` s): a PdResult, sanitizer-checked."""
        timed_out = False
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.reader.join(10)
        stderr = "\n".join(line for _, line in self.lines) + "\n"
        result = pdharness.PdResult(self.proc.returncode, stderr,
                                    pdharness.parse_console(stderr), timed_out,
                                    time.monotonic() - self.start)
        if os.environ.get("VORBKIT_PRELOAD"):
            pdharness.assert_sanitizer_clean(result)
        return result

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def kill_server(server):
    """SIGKILL an Icecast (netharness.Icecast), as a crash would: no goodbye to anyone."""
    os.killpg(server.proc.pid, signal.SIGKILL)
    server.proc.wait()


def restart_server(server):
    """The same server started again on the same port (its config and folder are kept)."""
    return server.start()


def nft_available():
    """Root, nft, and a kernel that lets this process add a table (a container may not)."""
    if os.geteuid() != 0 or shutil.which("nft") is None:
        return False
    table = f"vorbkit_probe_{os.getpid()}"
    try:
        added = subprocess.run(["nft", "add", "table", "inet", table], capture_output=True,
                               timeout=10).returncode == 0
        if added:
            subprocess.run(["nft", "delete", "table", "inet", table], capture_output=True,
                           timeout=10)
        return added
    except (OSError, subprocess.TimeoutExpired):
        return False


def clear_stale_cuts():
    """Deletes the tables of port cuts whose test process is gone (a run killed during a cut
    leaves its port cut for good, and a later run that draws the same port finds nothing
    listening on it)."""
    if not shutil.which("nft"):
        return
    r = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True, timeout=10)
    for line in r.stdout.splitlines():
        name = line.split()[-1] if line.startswith("table inet vorbkit_cut_") else ""
        parts = name.split("_")
        if len(parts) != 4 or not parts[2].isdigit():
            continue
        if not Path(f"/proc/{parts[2]}").exists():
            subprocess.run(["nft", "delete", "table", "inet", name], capture_output=True,
                           timeout=10)


class PortCut:
    """Drops every TCP packet to or from `port` on this host (both directions, on input, so
    that it looks like loss on the wire to both ends), in an nftables table of its own; other
    ports are untouched. Always delete it (a with block does)."""

    def __init__(self, port):
        self.port = port
        self.table = f"vorbkit_cut_{os.getpid()}_{port}"
        self.active = False

    def _nft(self, *args, stdin=None):
        r = subprocess.run(["nft", *args], input=stdin, capture_output=True, text=True, timeout=10)
        assert r.returncode == 0, f"nft {' '.join(args)}: {r.stderr}"

    def cut(self):
        self._nft("-f", "-", stdin=(
            f"table inet {self.table} {{\n"
            f"  chain input {{ type filter hook input priority -10; policy accept;\n"
            f"    tcp dport {self.port} drop\n"
            f"    tcp sport {self.port} drop\n"
            f"  }}\n"
            f"}}\n"))
        self.active = True

    def restore(self):
        if self.active:
            self.active = False
            self._nft("delete", "table", "inet", self.table)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.restore()


def tone_windows(x, rate=44100, seconds=0.25, frequency=440.0, tolerance=6.0, level=0.05):
    """For each window of `seconds`: (start second, True when it holds the tone)."""
    size = int(seconds * rate)
    out = []
    for i in range(0, len(x) - size + 1, size):
        w = x[i:i + size]
        rms = float(np.sqrt(np.mean(w * w)))
        heard = False
        if rms > level:
            spectrum = np.abs(np.fft.rfft(w * np.hanning(len(w))))
            heard = abs(np.argmax(spectrum) * rate / len(w) - frequency) <= tolerance
        out.append((i / rate, heard))
    return out


def silent_stretches(windows):
    """(start, length) of each stretch without the tone, in seconds."""
    out, start = [], None
    step = windows[1][0] - windows[0][0] if len(windows) > 1 else 0.25
    for t, heard in windows:
        if not heard and start is None:
            start = t
        if heard and start is not None:
            out.append((start, t - start))
            start = None
    if start is not None:
        out.append((start, windows[-1][0] + step - start))
    return out
