"""filerec~ in real time, writing into a named pipe whose reader stops reading for a while,
as a slow disk or a network share does: the signal routine only copies, whatever the writer
waits for, and the file stays valid.

The pipe's capacity is cut to 4 KiB, so that a pause of the reader reaches the writer at
once. The tone steps up by 100 Hz every second from the start of the recording; which steps
the file holds, and for how long, shows what was kept. The probe pair of bench/vkbench.cpp,
built here the way bench/run.sh builds it, times the signal routines of a subpatch that holds
filerec~ alone.
"""
import fcntl
import os
import re
import select
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from filerec_check import SR, decode, peak_hz, streams
from pdharness import REPO, Patch, deletion_timer, run_pd

pytestmark = [pytest.mark.network, pytest.mark.threaded]

BLOCK_US = 64 / SR * 1e6
START_MS = 500        # recording and the tone's steps begin
PAUSE_AFTER_S = 2.0   # the reader's pause begins this long after the header pages came
STEP_HZ, BASE_HZ = 100, 300
WINDOW = 2048         # frames per frequency reading


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("probes")
    header = next(Path("/usr/include").rglob("m_pd.h"))
    r = subprocess.run(["g++", "-std=c++17", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
                        f"-I{header.parent}", "-o", str(folder / "vkbench.pd_linux"),
                        str(REPO / "bench" / "vkbench.cpp")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return folder


class PipeReader(threading.Thread):
    """Reads the pipe into `data`, pausing `pause_s` seconds once `PAUSE_AFTER_S` have passed
    since the first bytes, until the writer closes it (or `limit_s` passes)."""

    def __init__(self, path, pause_s, limit_s=60):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self.fd, fcntl.F_SETPIPE_SZ, 4096)
        self.pause_s, self.limit_s = pause_s, limit_s
        self.data = bytearray()

    def run(self):
        end = time.monotonic() + self.limit_s
        first = paused = None
        try:
            while time.monotonic() < end:
                if first is not None and paused is None and \
                        time.monotonic() - first >= PAUSE_AFTER_S:
                    paused = time.monotonic()
                    time.sleep(self.pause_s)
                ready, _, _ = select.select([self.fd], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(self.fd, 65536)
                if chunk:
                    first = time.monotonic() if first is None else first
                    self.data += chunk
                elif first is not None:
                    return  # the writer closed the pipe
                else:
                    time.sleep(0.01)  # no writer yet
        finally:
            os.close(self.fd)


def stall_patch(fifo, record_ms, delete=False):
    """A tone into [filerec~] inside [pd recsub], between [vk_stamp~ filerec] and
    [vk_stamp2~ filerec]; the tone steps once a second from START_MS, while recording.
    Recording ends with `stop`, or with `delete` by clearing [pd recsub] (its time printed as
    "deltime")."""
    p = Patch()
    metro = p.obj("metro 1000")
    p.receiver("steps", metro)
    count = p.obj("f")
    plus = p.obj("+ 1")
    scale = p.obj(f"* {STEP_HZ}")
    hz = p.obj(f"+ {BASE_HZ}")
    osc = p.obj("osc~")
    p.connect(metro, 0, count, 0)
    p.connect(count, 0, plus, 0)
    p.connect(plus, 0, count, 1)
    p.connect(count, 0, scale, 0)
    p.connect(scale, 0, hz, 0)
    p.connect(hz, 0, osc, 0)
    stamp = p.obj("vk_stamp~ filerec")
    sub = p.obj("pd recsub")
    stamp2 = p.obj("vk_stamp2~ filerec")
    p.connect(osc, 0, stamp, 0)
    p.connect(stamp, 0, sub, 0)
    p.connect(osc, 0, sub, 1)
    p.connect(sub, 0, stamp2, 0)
    stop_ms = START_MS + record_ms
    p.at(0, "pd dsp 1", f"rec open {fifo}")
    p.at(START_MS, "rec start", "steps 1")
    if delete:
        deletion_timer(p, subpatch="recsub")
        p.at(stop_ms, "timer bang", "steps 0")
    else:
        p.at(stop_ms, "rec stop", "steps 0")
    p.at(stop_ms + 500, "vk_stamp_report report")
    # After a deletion, past the reader's pause.
    p.quit_at(stop_ms + (4000 if delete else 1000))
    inner = ["#N canvas 0 0 400 300 recsub 0;", "#X obj 10 10 inlet~;", "#X obj 80 10 inlet~;",
             "#X obj 10 60 filerec~;", "#X obj 10 110 outlet~;", "#X obj 150 10 r rec;",
             "#X obj 150 110 print state;", "#X connect 0 0 2 0;", "#X connect 1 0 2 1;",
             "#X connect 4 0 2 0;", "#X connect 2 0 5 0;", "#X restore 10 400 pd recsub;"]
    return p.text().replace(p.items[sub], "\n".join(inner), 1)


def steps(samples):
    """The tone's steps in order, as (step, frames), read a window at a time."""
    runs = []
    for at in range(0, len(samples) - WINDOW + 1, WINDOW):
        k = int(round((peak_hz(samples[at:at + WINDOW]) - BASE_HZ) / STEP_HZ))
        if runs and runs[-1][0] == k:
            runs[-1][1] += WINDOW
        else:
            runs.append([k, WINDOW])
    return [tuple(r) for r in runs]


def whole_steps(runs):
    """The steps between the first and the last of `runs` last a second each."""
    for k, frames in runs[1:-1]:
        assert abs(frames - SR) <= 2 * WINDOW, runs


# pause: how long the reader stops; record: how long the recording runs (ms).
CASES = {"pause shorter than the ring": dict(pause=3, record=6000),
         "pause longer than the ring": dict(pause=10, record=16000)}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_a_stalled_reader_never_holds_up_the_signal_routine(tmp_path, probes, case):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = PipeReader(fifo, case["pause"])
    reader.start()
    r = run_pd(stall_patch(fifo, case["record"]), tmp_path, batch=False, timeout=60,
               extra_args=["-path", str(probes), "-lib", "vkbench"])
    reader.join(30)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    assert not r.errors(), r.errors()

    # Every block of filerec~'s signal routine took less than a tenth of the block's time. A
    # sanitizer multiplies the cost of every memory access, so there the bound is one block: a
    # write waiting for the pipe would still show as the pause's seconds.
    [report] = [t for t in r.texts() if t.startswith("vk_stamp2~ filerec:")]
    stats = dict(kv.split("=") for kv in report.split(": ", 1)[1].split())
    assert int(stats["blocks"]) > case["record"] / 1000 * SR / 64
    bound = BLOCK_US if os.environ.get("VORBKIT_PRELOAD") else 0.1 * BLOCK_US
    assert float(stats["max"]) < bound, report

    name = tmp_path / "rec.ogg"
    name.write_bytes(bytes(reader.data))
    [s] = streams(name)  # ogginfo finds it sound
    got = decode(name, tmp_path / "rec.wav")[:, 0]
    runs = steps(got)
    ks = [k for k, _ in runs]
    last = (case["record"] - 1) // 1000
    dropped = [int(m.group(1)) for t in r.texts()
               for m in [re.fullmatch(r"filerec~: disk too slow: (\d+) frames dropped", t)] if m]
    if case["pause"] < 4:
        # Nothing lost: every second of the recording, each step whole.
        assert dropped == []
        assert abs(s["seconds"] - case["record"] / 1000) < 0.01
        assert ks == list(range(last + 1)), runs
        whole_steps(runs)
        return
    # One line for the stall, and the file holds all the rest: what the ring held before the
    # drop, and from the end of the stall every step to the end.
    assert len(dropped) == 1, r.texts()
    assert 3 * SR < dropped[0] < case["pause"] * SR
    assert abs(s["seconds"] + dropped[0] / SR - case["record"] / 1000) < 0.01
    jump = next(i for i in range(1, len(ks)) if ks[i] != ks[i - 1] + 1)
    assert ks[:jump] == list(range(jump)), runs
    assert ks[jump:] == list(range(ks[jump], last + 1)), runs
    assert jump >= 4  # the ring's 4 s before the drop
    whole_steps(runs[jump:])


def test_deleting_a_recorder_that_waits_for_its_pipe_returns_at_once(tmp_path, probes):
    # Deleted 1 s into the reader's pause of 3 s: the worker finishes the file on its own
    # once the reader goes on.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = PipeReader(fifo, 3)
    reader.start()
    record_ms = 2500
    r = run_pd(stall_patch(fifo, record_ms, delete=True), tmp_path, batch=False, timeout=60,
               extra_args=["-path", str(probes), "-lib", "vkbench"])
    reader.join(30)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    assert not r.errors(), r.errors()
    [deleted_ms] = r.printed_floats("deltime")
    assert deleted_ms < 500
    # The worker's last line still comes, after the object has gone.
    texts = r.texts()
    gone = next(i for i, t in enumerate(texts) if t.startswith("deltime:"))
    assert texts[gone:].count("filerec~: ogg/vorbis encoder closed") == 1, texts
    name = tmp_path / "rec.ogg"
    name.write_bytes(bytes(reader.data))
    [s] = streams(name)
    assert abs(s["seconds"] - record_ms / 1000) < 0.01
