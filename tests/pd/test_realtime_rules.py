"""The real-time rules, in the real Pd with all four objects at work: fileplay~ playing a file,
filerec~ recording a tone, streamsend~ sending noise to a private Icecast2 and streamplay~
playing that stream back. Pd runs in real time (not -batch), with -nosound, as users have it.

- In steady state no signal routine makes a system call, takes a lock or waits, allocates, or
  calls libvorbis/libogg.
- The workers run at normal priority (SCHED_OTHER) under a Pd at real-time priority.
"""
import os
import time

import pytest

import rtharness
from fileplay_media import make_ogg
from filerec_check import streams
from netfault import LivePd
from pdharness import Patch, run_pd

pytestmark = pytest.mark.network

# Probe pair name of each object.
PAIRS = {"fileplay~": "fileplay", "filerec~": "filerec", "streamsend~": "streamsend",
         "streamplay~": "streamplay"}
SETTLE_MS = 5000   # connected, buffered (streamplay~ plays from about 3.4 s), the workers settled
WINDOW_MS = 4000   # the steady state looked at
END_MS = SETTLE_MS + WINDOW_MS
WINDOW_BLOCKS = int(WINDOW_MS * 44100 / 1000 / 64)


def four_objects(folder, icecast, probes=True):
    """A patch with each object at work from time 0 (streamplay~ from 1 s, once the sender's
    mount is up) until END_MS; with `probes`, each between a probe pair, armed over the window
    and reporting at its end. filerec~ records to folder/rec.ogg."""
    ogg = make_ogg(folder, "play", seconds=END_MS / 1000 + 4)
    p = Patch()
    # The players take no signal in: 0 their inlet~, 1 the object, 2 its receiver, 3 outlet~
    # (its left channel), 4 a print of the status where there is one.
    player = rtharness.signal_box(p, "playbox", ["fileplay~", "r player"],
                                  [(2, 0, 1, 0), (1, 0, 3, 0)], inlets=1)
    rtharness.wire(p, "fileplay", None, player, probe=probes)
    # A small buffer (16 x 1024 frames): playing well before the window.
    stream = rtharness.signal_box(p, "streambox", ["streamplay~ 0 2 16", "r stream",
                                                   "print streamstatus"],
                                  [(2, 0, 1, 0), (1, 0, 4, 0), (1, 2, 3, 0)], inlets=1)
    rtharness.wire(p, "streamplay", None, stream, probe=probes)
    # The recorders send nothing out: 0, 1 their inlet~s, 2 the object, 3 its receiver, 4 a
    # print of its status, 5 outlet~.
    inner = [(0, 0, 2, 0), (1, 0, 2, 1), (3, 0, 2, 0), (2, 0, 4, 0)]
    rec = rtharness.signal_box(p, "recbox", ["filerec~", "r rec", "print recstate"], inner)
    rtharness.wire(p, "filerec", p.obj("osc~ 330"), rec, inlets=(0, 1), probe=probes)
    send = rtharness.signal_box(p, "sendbox", ["streamsend~", "r send", "print sendstatus"],
                                inner)
    # Noise rather than a tone: pages come often enough for the player's small buffer.
    rtharness.wire(p, "streamsend", p.obj("noise~"), send, inlets=(0, 1), probe=probes)
    p.at(0, "pd dsp 1", f"rec open {folder / 'rec.ogg'}", "rec start", f"player open {ogg}",
         "player start", f"send passwd {icecast.password}",
         f"send connect 127.0.0.1 rt.ogg {icecast.port}")
    p.at(1000, f"stream connect 127.0.0.1 rt.ogg {icecast.port}")
    if probes:
        rtharness.controls(p)
        p.at(SETTLE_MS, "vk_rt arm")
        p.at(END_MS, "vk_rt disarm", "vk_rt report")
    p.at(END_MS + 10, "rec stop", "stream disconnect", "send disconnect")
    p.quit_at(END_MS + 300)
    return p


def assert_at_work(result, folder):
    """The objects did their work: the recording covers the run, the sender's stream reached
    the player."""
    assert result.printed_floats("sendstatus")[:1] == [1.0], result.texts()
    assert result.printed_floats("streamstatus")[:1] == [1.0], result.texts()
    recorded = streams(folder / "rec.ogg")
    assert len(recorded) == 1 and recorded[0]["seconds"] > END_MS / 1000 - 0.5, recorded


def test_signal_routines_make_no_system_call_take_no_lock_and_allocate_nothing(icecast,
                                                                                tmp_path):
    """Probes right before and right after each object's signal routine mark its every run
    over WINDOW_MS of steady state (tests/probes/rtprobe.cpp), and two tools count what the
    marked stretch calls:

    - System calls: strace follows Pd's first thread only, the one that computes the DSP with
      -nosound, so the workers run untraced and the timing of the rest stays as it is. The
      probes mark each run with a failing write(-1, "vkrt< NAME") before and
      write(-1, "vkrt> NAME") after; every system call the trace shows between a pair's
      markers is the object's. strace sees the calls libc makes internally too, below any
      symbol a shim could catch, and needs no kernel feature beyond ptrace (syscall user
      dispatch or perf counters would, and give counts without names or only by number).
    - Locks, waits, allocations and codec calls: a preloaded shim (tests/probes/rtshim.c)
      intercepts the pthread mutex, rwlock, spin and condition calls, the semaphores, malloc
      and its relatives, operator new and delete, and the main libvorbis/libvorbisfile/libogg
      entries; it counts those made on the DSP thread while a probe pair has it watched. Such
      calls go through the dynamic linker, where a shim sees them all, including libstdc++'s
      condition_variable and libvorbisfile's calls into libvorbis; a lock taken without a
      system call (uncontended) shows only here.

    The sanitizer runtimes replace the allocator and make calls of their own: this runs on the
    plain build only."""
    if os.environ.get("VORBKIT_PRELOAD"):
        pytest.skip("a sanitizer runtime replaces the allocator the shim counts: plain build only")
    if not rtharness.strace_usable():
        pytest.skip("strace cannot trace processes here")
    patch = four_objects(tmp_path, icecast)
    trace = tmp_path / "dsp.strace"
    result = run_pd(patch, tmp_path, batch=False, timeout=60, extra_args=rtharness.probe_args(),
                    wrap=rtharness.traced(trace))
    assert not result.timed_out and not result.errors(), result.texts()
    reports = rtharness.probe_reports(result)
    marked = rtharness.marked_system_calls(trace.read_text(errors="replace"))
    # The harness first: each pair marked the whole window, in Pd's order, with the shim there,
    # and the counting sees what it looks for.
    for obj, pair in dict(PAIRS, control="control", quiet="quiet").items():
        report, traced = reports.get(pair), marked.get(pair)
        assert report and traced, f"no report or no markers of {obj}'s probes:\n{result.texts()}"
        assert report.shim, "the shim was not preloaded"
        assert report.misordered == 0 and traced.broken == 0, (obj, report, traced)
        assert abs(report.blocks - WINDOW_BLOCKS) <= 1 and traced.windows == report.blocks, \
            (obj, report.blocks, traced.windows)
    rtharness.assert_controls(reports, marked)
    lines, faults = [], []
    for obj, pair in PAIRS.items():
        made = rtharness.calls_made(reports[pair], marked[pair])
        lines.append(f"{obj}: " + ("; ".join(made) if made else "nothing"))
        if made:
            faults.append(lines[-1])
    print(f"calls made by the signal routines in {WINDOW_BLOCKS} blocks of steady state:")
    print("\n".join(lines))
    assert_at_work(result, tmp_path)
    for pair in ("fileplay", "streamplay"):
        assert reports[pair].sounding >= 0.95 * reports[pair].blocks, \
            (pair, reports[pair], result.texts())
    assert not faults, (f"signal routines that called what they must not, over "
                        f"{WINDOW_BLOCKS} blocks of steady state:\n" + "\n".join(faults))


def test_workers_run_at_normal_priority_under_a_real_time_pd(icecast, tmp_path):
    """Pd started with -rt (as root: SCHED_FIFO for its DSP thread, the first); each thread's
    policy is read from /proc every 20 ms over the whole run, so that even a short-lived
    thread (a name lookup) is seen, if it lives for a sample. Pd's own thread must be at
    SCHED_FIFO in steady state, every other thread at SCHED_OTHER all the time.

    Not marked threaded: the ThreadSanitizer runtime starts a thread of its own from the first
    thread creation, which inherits the creator's real-time policy and is not the objects'."""
    if os.geteuid() != 0 or not rtharness.fifo_allowed():
        pytest.skip("needs root allowed to use SCHED_FIFO (pd -rt)")
    patch = four_objects(tmp_path, icecast, probes=False)
    live = LivePd(patch, tmp_path, extra_args=["-rt"])
    pid = live.proc.pid
    samples = []  # (seconds since start, ThreadState)
    try:
        deadline = time.monotonic() + 40
        while live.proc.poll() is None and time.monotonic() < deadline:
            now = live.now()
            samples += [(now, t) for t in rtharness.threads(pid)]
            time.sleep(0.02)
    finally:
        result = live.finish(timeout=20)
    assert not result.timed_out and not result.errors(), result.texts()
    assert_at_work(result, tmp_path)
    # Pd's start-up takes a moment of its own; the settle time is well past it.
    steady = [t for when, t in samples if SETTLE_MS / 1000 <= when <= END_MS / 1000]
    main = [t for t in steady if t.tid == pid]
    assert main and all(t.policy == rtharness.SCHED_FIFO for t in main), \
        f"Pd's DSP thread is not at SCHED_FIFO: {sorted(set(map(str, main)))}"
    others = {t.tid for t in steady if t.tid != pid}
    assert len(others) >= 2, f"fewer threads than the network objects' workers: {others}"
    wrong = sorted({str(t) for _, t in samples
                    if t.tid != pid and t.policy != rtharness.SCHED_OTHER})
    seen = sorted({f"{t.tid} {t.name!r}" for _, t in samples if t.tid != pid})
    assert not wrong, ("threads of a real-time Pd that are not at SCHED_OTHER:\n"
                       + "\n".join(wrong) + "\nall threads but Pd's own: " + ", ".join(seen))
