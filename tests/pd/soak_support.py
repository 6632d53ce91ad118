"""Soak helpers: a signal that tells time, its analysis in a recording, a real-time Pd whose
console lines carry the wall-clock time they arrived at, and /proc samples of a process.

The signal is one sine per channel whose frequency steps every second through a known
pseudo-random sequence (left and right from separate frequency sets, each changing at every
step). In a recording, the run of steps found tells whether anything was lost or repeated,
and the times of the steps' edges, set against the times the sender started them, give the
delay through the whole chain.
"""
import os
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from pdharness import assert_sanitizer_clean, parse_console, pd_command, pd_environment, PdResult

RATE = 44100
LEFT_FREQS = [400.0 + 50.0 * i for i in range(16)]
RIGHT_FREQS = [1600.0 + 50.0 * i for i in range(16)]
AMPLITUDE = 0.25


def step_sequence(count, seed=12345):
    """`count` steps of (left index, right index); each channel changes at every step."""
    state = seed
    left, right = [], []

    def draw(previous):
        nonlocal state
        while True:
            state = (1103515245 * state + 12345) % (1 << 31)
            value = (state >> 16) % 16
            if value != previous:
                return value

    for _ in range(count):
        left.append(draw(left[-1] if left else -1))
        right.append(draw(right[-1] if right else -1))
    return list(zip(left, right))


def read_wav16(path):
    """A 16-bit PCM WAV file (writesf~ or ffmpeg) as a (frames, channels) float32 array."""
    data = np.memmap(path, dtype=np.uint8, mode="r")
    raw = bytes(data[:4096])
    assert raw[:4] == b"RIFF" and raw[8:12] == b"WAVE", f"{path}: not a WAV file"
    pos, channels = 12, None
    while pos + 8 <= len(data):
        tag = bytes(data[pos:pos + 4])
        size = int.from_bytes(bytes(data[pos + 4:pos + 8]), "little")
        if tag == b"fmt ":
            fmt = bytes(data[pos + 8:pos + 24])
            channels = int.from_bytes(fmt[2:4], "little")
            assert int.from_bytes(fmt[14:16], "little") == 16, f"{path}: not 16-bit"
        elif tag == b"data":
            # A header written before the end may hold a wrong size: take what is there.
            body = data[pos + 8:]
            frames = len(body) // (2 * channels)
            pcm = np.frombuffer(body[:frames * 2 * channels], dtype="<i2")
            return pcm.reshape(frames, channels).astype(np.float32) / 32768.0
        pos += 8 + size + (size & 1)
    raise AssertionError(f"{path}: no data chunk")


def frame_labels(audio, hop=256, window=2048):
    """Per analysis frame and channel, the index of the frequency heard (-1: none of the set)."""
    win = np.hanning(window).astype(np.float32)
    sets = [np.array(LEFT_FREQS), np.array(RIGHT_FREQS)]
    frames = max(0, (len(audio) - window) // hop + 1)
    labels = np.full((frames, 2), -1, dtype=np.int32)
    chunk = 4096
    # A sine of AMPLITUDE has a peak of AMPLITUDE * sum(win) / 2; a quarter of it is no tone.
    floor = AMPLITUDE * win.sum() / 2 / 4
    for start in range(0, frames, chunk):
        stop = min(frames, start + chunk)
        index = (np.arange(start, stop) * hop)[:, None] + np.arange(window)[None, :]
        for c in range(2):
            spectrum = np.abs(np.fft.rfft(audio[index, c] * win, axis=1))
            peak = np.argmax(spectrum, axis=1)
            inner = np.clip(peak, 1, spectrum.shape[1] - 2)
            rows = np.arange(len(peak))
            a, b, g = spectrum[rows, inner - 1], spectrum[rows, inner], spectrum[rows, inner + 1]
            curve = a - 2 * b + g
            shift = np.where(curve < 0, 0.5 * (a - g) / np.where(curve < 0, curve, -1.0), 0.0)
            freq = (inner + shift) * RATE / window
            nearest = np.argmin(np.abs(freq[:, None] - sets[c][None, :]), axis=1)
            good = (np.abs(freq - sets[c][nearest]) < 12.0) & (b > floor)
            labels[start:stop, c] = np.where(good, nearest, -1)
    return labels


@dataclass
class Step:
    pair: tuple    # (left index, right index)
    start: float   # first and last analysis frame centre of the run, in samples
    end: float


def find_steps(audio, hop=256, window=2048, shortest=0.3):
    """The runs of one (left, right) pair in `audio`, transitions left out."""
    labels = frame_labels(audio, hop, window)
    runs = []
    i = 0
    while i < len(labels):
        j = i
        while j + 1 < len(labels) and (labels[j + 1] == labels[i]).all():
            j += 1
        pair = (int(labels[i, 0]), int(labels[i, 1]))
        centre = window / 2
        if pair[0] >= 0 and pair[1] >= 0 and (j - i + 1) * hop >= shortest * RATE:
            if runs and runs[-1].pair == pair:
                runs[-1].end = j * hop + centre
            else:
                runs.append(Step(pair, i * hop + centre, j * hop + centre))
        i = j + 1
    return runs


def match_steps(runs, sequence):
    """Where the runs sit in `sequence`: (index of the first run, mismatches).

    Mismatches lists (run number, step expected, pair heard) for every run that is not the
    next step of the sequence: a step lost, repeated or heard with a wrong frequency.
    """
    if len(runs) < 3:
        return None, [(0, None, [r.pair for r in runs])]
    first = [k for k in range(len(sequence) - 2)
             if [sequence[k + d] for d in range(3)] == [runs[d].pair for d in range(3)]]
    if len(first) != 1:
        return None, [(0, None, "start not found once: %r" % first)]
    k0 = first[0]
    bad = [(i, k0 + i, r.pair) for i, r in enumerate(runs)
           if k0 + i >= len(sequence) or sequence[k0 + i] != r.pair]
    return k0, bad


def edges(runs):
    """The sample position of each edge between two runs: the middle of the transition."""
    return [(a.end + b.start) / 2 for a, b in zip(runs, runs[1:])]


def quiet_windows(audio, window=441, threshold=0.05):
    """Start times (s) of 10 ms windows in which a channel's RMS is below `threshold`."""
    frames = len(audio) // window
    blocks = audio[:frames * window].reshape(frames, window, -1)
    rms = np.sqrt((blocks.astype(np.float64) ** 2).mean(axis=1))
    quiet = np.nonzero((rms < threshold).any(axis=1))[0]
    return quiet * window / RATE


def schedule(stamps, window=30):
    """The wall-clock time at which each second n of a Pd's logical time began, from the
    times its once-a-second [print] lines arrived: {n: time}.

    A print can come late (Pd stalled, then caught up) but never early, so each second's time
    is the earliest any print within `window` seconds of it points to; that also follows a
    slow slip of Pd's clock. Returns (seconds, times, the latest print's lateness).
    """
    n = np.array(sorted(stamps), dtype=np.float64)
    offset = np.array([stamps[int(k)] for k in n]) - n
    lowest = np.array([offset[np.abs(n - k) <= window].min() for k in n])
    return n, n + lowest, float((offset - lowest).max())


# ------------------------------------------------------------------ processes


def proc_sample(pid):
    """Threads, open descriptors and resident memory (kB) of a running process."""
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return {"threads": int(fields["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_kb": int(fields["VmRSS"].split()[0])}


class LivePd:
    """A real-time Pd on a patch; each console line is kept with the monotonic time it came.
    `clock_scale`: Pd's clock runs that many times as fast as real time (the clock shim)."""

    def __init__(self, patch, workdir, name, clock_scale=None):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        path = workdir / name
        path.write_text(patch.text())
        self.lines = []  # (monotonic seconds, raw line)
        self.proc = subprocess.Popen(pd_command(path, batch=False), cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=pd_environment(clock_scale),
                                     text=True, errors="replace", start_new_session=True,
                                     bufsize=1)
        self.started = time.monotonic()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append((time.monotonic(), raw.rstrip("\n")))

    @property
    def pid(self):
        return self.proc.pid

    def times_of(self, prefix):
        """(time, rest of line) of each console line that begins with `prefix`."""
        return [(t, line[len(prefix):].strip()) for t, line in list(self.lines)
                if line.startswith(prefix)]

    def finish(self, timeout):
        """Wait for Pd to end by itself (killed after `timeout` s); a PdResult."""
        timed_out = False
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.reader.join(10)
        stderr = "\n".join(line for _, line in self.lines) + "\n"
        result = PdResult(self.proc.returncode, stderr, parse_console(stderr), timed_out,
                          time.monotonic() - self.started)
        if os.environ.get("VORBKIT_PRELOAD"):
            assert_sanitizer_clean(result)
        return result

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
