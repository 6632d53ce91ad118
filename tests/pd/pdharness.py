"""Run the real Pd on a patch a test writes, and read back what happened.

A test builds a Patch (objects, connections, messages at logical times), runs it with
run_pd() in batch mode (file objects: as fast as Pd computes) or in real time (network
objects), and gets a PdResult: the console lines (post, error and verbose lines told apart),
the values that reached [print NAME] objects, and signals recorded to float WAV files.

Environment:
  VORBKIT_BUILD    folder holding vorbkit.pd_linux (default: <repo>/build)
  VORBKIT_PRELOAD  sanitizer runtime to preload into Pd for a sanitized build

run_pd(..., clock_scale=1.005) runs a Pd whose clock goes 1.005 times as fast as real time
(tests/probes/clockshim.c, preloaded): a sender whose sound card runs 0.5% fast.
"""
import os
import re
import shlex
import signal
import struct
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def build_dir():
    return Path(os.environ.get("VORBKIT_BUILD", REPO / "build")).resolve()


def pd_escape(text):
    """Quote text for a Pd message box or object box in a .pd file."""
    return (text.replace("\\", "\\\\").replace("$", "\\$").replace(";", " \\; ")
            .replace(",", " \\, "))


class Patch:
    """A Pd patch built object by object; indices are Pd's own object numbers."""

    def __init__(self, width=800, height=600):
        self.items = []
        self.connections = []
        self.width, self.height = width, height

    def _add(self, line):
        self.items.append(line)
        return len(self.items) - 1

    def obj(self, text, x=None, y=None):
        """An object box; returns its index. Text is written as given (use pd_escape)."""
        x = 10 + (len(self.items) % 10) * 70 if x is None else x
        y = 10 + (len(self.items) // 10) * 30 if y is None else y
        return self._add(f"#X obj {x} {y} {text};")

    def msg(self, text, x=None, y=None):
        x = 10 + (len(self.items) % 10) * 70 if x is None else x
        y = 10 + (len(self.items) // 10) * 30 if y is None else y
        return self._add(f"#X msg {x} {y} {text};")

    def connect(self, source, outlet, sink, inlet):
        self.connections.append((source, outlet, sink, inlet))

    def receiver(self, name, target, inlet=0):
        """[r name] into `target`'s inlet, so that at() can address it by name."""
        r = self.obj(f"r {name}")
        self.connect(r, 0, target, inlet)
        return r

    def printer(self, name, source, outlet=0):
        """[print name] on `source`'s outlet; PdResult.printed(name) gives its values."""
        p = self.obj(f"print {name}")
        self.connect(source, outlet, p, 0)
        return p

    def at(self, ms, *messages):
        """At logical time `ms` after load, send each "receiver message..." string.

        Example: p.at(0, "pd dsp 1", "player open /tmp/a.ogg").
        """
        body = " \\; ".join(pd_escape(m).replace(" \\;  ", " \\; ") for m in messages)
        lb = self.obj("loadbang")
        box = self.msg("\\; " + body)
        if ms > 0:
            d = self.obj(f"delay {ms}")
            self.connect(lb, 0, d, 0)
            self.connect(d, 0, box, 0)
        else:
            self.connect(lb, 0, box, 0)
        return box

    def subpatch(self, name, objects, connections=()):
        """A subpatch [pd name] holding `objects` (see subpatch()); returns its index."""
        return self._add(subpatch(name, objects, connections))

    def quit_at(self, ms):
        return self.at(ms, "pd quit")

    def record(self, sources, path, start_ms, stop_ms, rate=44100):
        """Record signal outlets [(object, outlet), ...] to a 32-bit float WAV file.

        The signal goes into tables and [soundfiler] writes them on the main thread a few
        milliseconds after `stop_ms` (once the last block has reached the tables), so the file
        is whole even when Pd quits right after (in batch mode [writesf~]'s own thread may not
        have written anything by then). Quit no earlier than `stop_ms` + 10.
        """
        frames = max(1, int(round((stop_ms - start_ms) * rate / 1000.0)))
        first = len(self.items)
        names = [f"rec{first}_{c}" for c in range(len(sources))]
        writers = []
        for name, (obj, outlet) in zip(names, sources):
            self.obj(f"table {name} {frames}")
            w = self.obj(f"tabwrite~ {name}")
            self.connect(obj, outlet, w, 0)
            writers.append(w)
        start = f"rec{first}start"
        for w in writers:
            self.receiver(start, w)
        saver = f"rec{first}save"
        self.receiver(saver, self.obj("soundfiler"))
        self.at(start_ms, f"{start} bang")
        self.at(stop_ms + 5, f"{saver} write -bytes 4 -rate {rate} {path} " + " ".join(names))
        return writers[0]

    def text(self):
        lines = [f"#N canvas 0 50 {self.width} {self.height} 12;"] + self.items
        lines += [f"#X connect {a} {b} {c} {d};" for a, b, c, d in self.connections]
        return "\n".join(lines) + "\n"

    def write(self, path):
        Path(path).write_text(self.text())
        return Path(path)


def subpatch(name, objects, connections=()):
    """Text of a subpatch [pd name] holding `objects` (object box texts, numbered from 0)."""
    lines = [f"#N canvas 0 0 400 300 {name} 0;"]
    for i, text in enumerate(objects):
        lines.append(f"#X obj {10 + (i % 4) * 90} {60 + (i // 4) * 40} {text};")
    for a, b, c, d in connections:
        lines.append(f"#X connect {a} {b} {c} {d};")
    lines.append(f"#X restore 10 400 pd {name};")
    return "\n".join(lines)


@dataclass
class Line:
    kind: str  # "post", "error" or "verbose"
    text: str


@dataclass
class PdResult:
    returncode: int
    stderr: str
    lines: list = field(default_factory=list)
    timed_out: bool = False
    seconds: float = 0.0

    def posts(self):
        return [l.text for l in self.lines if l.kind == "post"]

    def errors(self):
        return [l.text for l in self.lines if l.kind == "error"]

    def texts(self):
        """Every post and error line in order (verbose lines left out)."""
        return [l.text for l in self.lines if l.kind != "verbose"]

    def printed(self, name):
        """Values that reached [print name], as lists of atoms (floats where numeric)."""
        out = []
        prefix = name + ":"
        for l in self.lines:
            if l.kind == "post" and (l.text == prefix or l.text.startswith(prefix + " ")):
                out.append([_atom(a) for a in l.text[len(prefix):].split()])
        return out

    def printed_floats(self, name):
        return [v[0] for v in self.printed(name) if len(v) == 1 and isinstance(v[0], float)]

    def lines_with(self, needle):
        return [t for t in self.texts() if needle in t]


def _atom(a):
    try:
        return float(a)
    except ValueError:
        return a


_VERBOSE = re.compile(r"^verbose\(\d+\): ?")


def parse_console(stderr):
    lines = []
    for raw in stderr.split("\n"):
        if raw.startswith("error: "):
            lines.append(Line("error", raw[len("error: "):]))
        elif _VERBOSE.match(raw):
            lines.append(Line("verbose", _VERBOSE.sub("", raw)))
        else:
            lines.append(Line("post", raw))
    if lines and lines[-1].kind == "post" and lines[-1].text == "":
        lines.pop()  # the final line end
    return lines


def pd_command(patch_path, batch=True, rate=None, extra_args=(), lib=True, wrap=()):
    """Pd's command line; `wrap` goes in front (a tracer that runs Pd, e.g. strace ...)."""
    cmd = list(wrap) + ["pd", "-nogui", "-nosound", "-stderr", "-noprefs", "-nomidi"]
    if batch:
        cmd.append("-batch")
    if rate:
        cmd += ["-r", str(rate)]
    cmd += ["-path", str(build_dir())]
    if lib:
        cmd += ["-lib", "vorbkit"]
    cmd += list(extra_args)
    cmd += ["-open", str(patch_path)]
    return cmd


def clock_shim_path():
    return build_dir() / "probes" / "libvkclockshim.so"


def pd_environment(clock_scale=None):
    """Pd's environment: the sanitizer runtime preloaded for a sanitized build and, with
    `clock_scale`, the clock shim after it (a sanitizer runtime must come first)."""
    env = dict(os.environ)
    preload = os.environ.get("VORBKIT_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    if clock_scale is not None:
        shim = clock_shim_path()
        assert shim.exists(), f"{shim} not built (CMake option VORBKIT_PROBES)"
        env["LD_PRELOAD"] = ":".join(filter(None, [preload, str(shim)]))
        env["VORBKIT_CLOCK_SCALE"] = repr(float(clock_scale))
    if preload:
        # Pd itself is not instrumented: keep reports to our code and fail the run on one.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:exitcode=66")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:exitcode=66")
        env.setdefault("TSAN_OPTIONS", "exitcode=66:halt_on_error=0")
    return env


def run_pd(patch, workdir, batch=True, timeout=60, rate=None, extra_args=(), lib=True,
           name="test.pd", wrap=(), clock_scale=None):
    """Run Pd on `patch` (a Patch or .pd text) in `workdir`; kill it after `timeout` seconds.

    The patch must end itself (Patch.quit_at); a run that has to be killed has timed_out set.
    `clock_scale` (real-time runs): Pd's clock runs that many times as fast as real time.
    """
    workdir = Path(workdir)
    path = workdir / name
    path.write_text(patch.text() if isinstance(patch, Patch) else patch)
    cmd = pd_command(path, batch=batch, rate=rate, extra_args=extra_args, lib=lib, wrap=wrap)
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=pd_environment(clock_scale), text=True,
                            errors="replace", start_new_session=True)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    result = PdResult(proc.returncode, err, parse_console(err), timed_out,
                      time.monotonic() - start)
    if os.environ.get("VORBKIT_PRELOAD"):
        assert_sanitizer_clean(result)
    return result


def assert_sanitizer_clean(result):
    bad = [l for l in result.stderr.split("\n")
           if "ERROR: AddressSanitizer" in l or "runtime error:" in l
           or "WARNING: ThreadSanitizer" in l or "ERROR: LeakSanitizer" in l]
    assert not bad and result.returncode != 66, "sanitizer report:\n" + result.stderr[-20000:]


def deletion_timer(p, subpatch="sub", receiver="timer", printed="deltime"):
    """At "RECEIVER bang": the wall-clock milliseconds that clearing [pd SUBPATCH] takes, to
    [print PRINTED]."""
    t = p.obj("t b b b")
    p.receiver(receiver, t)
    rt = p.obj("realtime")
    clear = p.msg(f"\\; pd-{subpatch} clear")
    p.connect(t, 2, rt, 0)   # start the clock
    p.connect(t, 1, clear, 0)  # delete
    p.connect(t, 0, rt, 1)   # read the clock
    p.printer(printed, rt, 0)


def read_wav(path):
    """A WAV file as a list of channels, each a list of floats (32-bit float or 16-bit PCM)."""
    data = Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", "not a WAV file"
    pos, fmt, channels, bits = 12, None, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            if fmt == 0xFFFE:
                fmt = struct.unpack("<H", body[24:26])[0]
        elif tag == b"data":
            if fmt == 3 and bits == 32:
                values = struct.unpack(f"<{len(body) // 4}f", body[:len(body) // 4 * 4])
            elif fmt == 1 and bits == 16:
                values = [v / 32768.0 for v in
                          struct.unpack(f"<{len(body) // 2}h", body[:len(body) // 2 * 2])]
            else:
                raise AssertionError(f"unsupported WAV format {fmt}/{bits}")
            return [list(values[c::channels]) for c in range(channels)]
        pos += 8 + size + (size & 1)
    raise AssertionError("WAV file without data")


def read_wav_numpy(path):
    """A WAV file as a numpy array of shape (frames, channels)."""
    import numpy as np
    chans = read_wav(path)
    return np.array(chans, dtype=np.float64).T


def run(cmd, timeout=120, **kw):
    """A checker tool (oggenc, ffmpeg, ogginfo...): CompletedProcess, output as text."""
    if isinstance(cmd, str):
        cmd = shlex.split(cmd)
    return subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                          timeout=timeout, **kw)
