"""Churn tests: a real-time Pd that the test steers step by step and whose /proc it reads.

The test talks to the patch through a [netreceive] on a free port (FUDI messages: the first
word names where the rest goes, e.g. "box obj 10 10 streamplay~" goes to [pd box]), reads
Pd's console line by line while it runs, and samples the thread count, the open descriptors
and the memory of the Pd process between cycles.
"""
import os
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from netharness import free_port
from pdharness import (Patch, PdResult, assert_sanitizer_clean, deletion_timer, parse_console,
                       pd_command, pd_environment)

SANITIZED = bool(os.environ.get("VORBKIT_PRELOAD"))

# glibc's malloc makes the resident size wander by megabytes with no leak at all: a freed
# mmapped block raises the threshold, so that the next FIFOs come from the heap and stay
# there, and each worker thread gets an arena of its own that fills and trims at its own pace.
# A fixed threshold and one arena make RSS flat once warmed up (within about 100 kB over 300
# cycles of the receiver), so that a leak of a few kB per cycle stands out.
STEADY_MALLOC = {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_ARENA_MAX": "1"}


def churn_patch(lanes, routes=()):
    """A patch with `lanes` empty subpatches [pd box0] ... to create objects in, a deletion
    timer per lane ("del3 bang" clears [pd box3] and prints the wall-clock milliseconds it took
    as "deleted3: ms"), and a [netreceive] whose messages go by their first word: "box3 ..." to
    [pd box3], "pd ..." to Pd, "sync N" to [print sync] (once "sync: N" is on the console, all
    sent before it has been done), and each of `routes` to [s NAME]. Returns (patch, port)."""
    port = free_port()
    p = Patch()
    for n in range(lanes):
        p._add(f"#N canvas 0 0 400 300 box{n} 0;\n#X restore 10 {500 + 20 * n} pd box{n};")
    names = [f"box{n}" for n in range(lanes)] + [f"del{n}" for n in range(lanes)]
    names += ["pd", "sync"] + list(routes)
    net = p.obj(f"netreceive {port}")
    route = p.obj("route " + " ".join(names))
    p.connect(net, 0, route, 0)
    for n, name in enumerate(names):
        if name == "sync":
            s = p.obj("print sync")
        else:
            s = p.obj(f"s pd-{name}" if name.startswith("box") else f"s {name}")
        p.connect(route, n, s, 0)
    for n in range(lanes):
        deletion_timer(p, f"box{n}", receiver=f"del{n}", printed=f"deleted{n}")
    p.at(0, "pd dsp 1")
    return p, port


@dataclass
class Sample:
    cycle: int
    threads: int
    fds: int
    rss_kb: int
    anon_kb: int  # the resident anonymous memory: heap, FIFOs, stacks (not shared code)


def read_proc(pid, cycle):
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    threads = int(fields["Threads"])
    rss = int(fields["VmRSS"].split()[0])
    anon = int(fields["RssAnon"].split()[0])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return Sample(cycle, threads, fds, rss, anon)


class LivePd:
    """Pd running `patch` in real time in `workdir`, its console read as it comes."""

    def __init__(self, patch, port, workdir, timeout=120):
        workdir = Path(workdir)
        path = workdir / "churn.pd"
        patch.write(path)
        self.started = time.monotonic()
        self.deadline = self.started + timeout
        self.proc = subprocess.Popen(
            pd_command(path, batch=False), cwd=workdir, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(pd_environment(), **STEADY_MALLOC), text=True, errors="replace",
            start_new_session=True)
        self.pid = self.proc.pid
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.sock = None
        try:
            self._connect(port)
            # The answer shows that the port is this Pd's own.
            self.sync("start")
        except BaseException:
            self.kill()
            raise

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _connect(self, port):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > self.deadline:
                    raise AssertionError("Pd never listened:\n" + "\n".join(self.lines[-50:]))
                time.sleep(0.05)

    def send(self, *messages):
        self.sock.sendall("".join(m + ";\n" for m in messages).encode())

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_for(self, predicate, since, timeout=10.0, what=""):
        """The index of the first console line from `since` on for which predicate(line)
        holds; fails after `timeout` seconds or when Pd has ended."""
        end = min(time.monotonic() + timeout, self.deadline)
        with self.cond:
            while True:
                for i in range(since, len(self.lines)):
                    if predicate(self.lines[i]):
                        return i
                since = max(since, len(self.lines))
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"no {what or 'such line'} in time; the console ends:\n"
                                         + "\n".join(self.lines[-60:]))
                self.cond.wait(min(left, 0.5))

    def wait_line(self, text, since, timeout=10.0):
        return self.wait_for(lambda l: l == text, since, timeout, repr(text))

    def wait_prefix(self, prefix, since, timeout=10.0):
        return self.wait_for(lambda l: l.startswith(prefix), since, timeout, repr(prefix))

    def wait_count(self, text, count, since, timeout=10.0):
        """Wait until `count` lines from `since` on equal `text`."""
        seen = [0]

        def counting(line):
            seen[0] += line == text
            return seen[0] >= count
        if count > 0:
            self.wait_for(counting, since, timeout, f"{count} x {text!r}")

    def deletion_ms(self, lane, since, timeout=10.0):
        """The milliseconds that lane's deletion took, once it has been printed."""
        prefix = f"deleted{lane}: "
        return float(self.lines[self.wait_prefix(prefix, since, timeout)][len(prefix):])

    def sync(self, tag=0, timeout=10.0):
        """Wait until Pd has done everything sent so far."""
        mark = self.mark()
        self.send(f"sync {tag}")
        self.wait_line(f"sync: {tag}", mark, timeout)

    def sample(self, cycle, settle_to=None):
        """The /proc figures now. With `settle_to` (a Sample), a thread or descriptor count
        that differs from it is read again for up to a second: a joined thread may still be
        counted for a moment while the kernel finishes its exit."""
        sample = read_proc(self.pid, cycle)
        end = time.monotonic() + 1.0
        while (settle_to is not None and time.monotonic() < end
               and (sample.threads, sample.fds) != (settle_to.threads, settle_to.fds)):
            time.sleep(0.05)
            sample = read_proc(self.pid, cycle)
        return sample

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.pid, signal.SIGKILL)
        self.proc.wait()

    def finish(self, timeout=30):
        """Quit Pd and return its PdResult (checked for sanitizer reports)."""
        timed_out = False
        try:
            self.send("pd quit")
            self.proc.wait(timeout=timeout)
        except (OSError, subprocess.TimeoutExpired):
            timed_out = self.proc.poll() is None
            self.kill()
        finally:
            if self.sock is not None:
                self.sock.close()
        self.reader.join(10)
        err = "\n".join(self.lines) + "\n"
        result = PdResult(self.proc.returncode, err, parse_console(err), timed_out,
                          time.monotonic() - self.started)
        if SANITIZED:
            assert_sanitizer_clean(result)
        return result


def growth_report(name, samples, warm):
    """One line per object for the report: the figures at warm-up and at the end."""
    first = next(s for s in samples if s.cycle == warm)
    last = samples[-1]
    return (f"{name}: cycles {last.cycle}; threads {first.threads} -> {last.threads}, "
            f"fds {first.fds} -> {last.fds}, RSS {first.rss_kb} -> {last.rss_kb} kB "
            f"({last.rss_kb - first.rss_kb:+d}), anonymous {first.anon_kb} -> "
            f"{last.anon_kb} kB ({last.anon_kb - first.anon_kb:+d}); "
            f"RSS during: {[s.rss_kb for s in samples]}")


# Once warmed up, the resident memory of Pd stays within about 150 kB over 180 cycles
# (STEADY_MALLOC). A FIFO is 100 kB to 1 MB, a decoder or an encoder tens of kB and more: a
# leak of any of them each cycle ends far above the bound. Smaller leaks are LeakSanitizer's.
RSS_BOUND_KB = 1024


def check_growth(samples, warm, rss_bound_kb=RSS_BOUND_KB):
    """Threads and descriptors back exactly at the warm-up level at every sample from the
    warm-up on; on the plain build, memory growth from the warm-up to the end below the bound."""
    first = next(s for s in samples if s.cycle == warm)
    later = [s for s in samples if s.cycle >= warm]
    assert [s.threads for s in later] == [first.threads] * len(later), later
    assert [s.fds for s in later] == [first.fds] * len(later), later
    if not SANITIZED:
        last = samples[-1]
        assert last.rss_kb - first.rss_kb < rss_bound_kb, later
        assert last.anon_kb - first.anon_kb < rss_bound_kb, later
