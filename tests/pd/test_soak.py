"""The soak: streamsend~ in one Pd, a real Icecast2, streamplay~ in another Pd, in real time
for VORBKIT_SOAK_SECONDS (default 600), with an ffmpeg listener on the same mount.

The sender plays a sine per channel whose frequency steps every second through a known
sequence and prints each step as it starts; the receiver records what it plays and prints a
tick every second of its recording. Every console line is stamped with the wall-clock time
it arrived at; a print comes late when its Pd stalls but never early, so the earliest prints
give each Pd's schedule of seconds, and each step's edge in the recording gives the delay from
sender to ear.

What is checked, and why the bounds hold:
- no underrun: the receiver runs in recover mode "disconnect", so running dry would end the
  connection (status 0, "connection closed"); its status stays 1 and the recording has no
  quiet 10 ms anywhere; the sender never drops audio for want of room;
- no drift: playback starts once the receiver's FIFO of 524288 samples is full but for its
  margin of 65536, so the delay is about that prebuffer (458752 samples, 5.20 s of stereo
  at 44100 Hz) or more: playback starts a quarter of the FIFO earlier, and what the
  server's burst and the live pages bring then fills it; seen from 43 to 50 ms under it
  since the sender no longer holds its pages back for a burst, so SLACK_S below it counts;
  and, with the receiver joining while the server's burst is short, at most the
  whole FIFO (5.94 s) plus what waits outside it: on the sender's side a page's wait in its
  worker (it encodes once the audio of the server's next two half-second pages waits, and
  holds the second until the audio of the page after it is in) and the Ogg page being
  filled,
  on the receiver's side the last read of at most a page that is not decoded yet (a page's
  length in time is measured from the pages count), and SLACK_S of scheduling. Both Pds keep
  time by the same system clock, so the delay of the last minute is that of the first one
  (DRIFT_S); a sample lost or played twice would move it, a refill after running dry by at
  least 65536 samples (0.74 s);
- the audio is what was sent: every step is heard in order with the right frequency on each
  channel, none missing or repeated, each a second long; the same holds for ffmpeg's decode
  of the mount.
Threads, descriptors and memory of both Pds are sampled after the start and before the end.
"""
import os
import subprocess
import time

import numpy as np
import pytest

from netharness import wait_for_mount
from pdharness import Patch
from soak_support import (AMPLITUDE, LEFT_FREQS, RATE, RIGHT_FREQS, LivePd, edges, find_steps,
                          match_steps, proc_sample, quiet_windows, read_wav16, schedule,
                          step_sequence)

SOAK = int(os.environ.get("VORBKIT_SOAK_SECONDS", "600"))
MOUNT = "soak.ogg"
RECORD_MS = 10000           # the receiver records from here on, long after playback started
SENDER_EXTRA = 25           # seconds the sender goes on after the receiver's recording time
FIFO = 524288               # streamplay~ 0 2: two channels times 262144 samples
MARGIN = 65536
PREBUFFER_S = (FIFO - MARGIN) / 2 / RATE
FIFO_S = FIFO / 2 / RATE
SENDER_WAIT_S = 1.02        # a page waits in the sender's worker for two half-second pages
SLACK_S = 0.1               # scheduling of two Pds, the server and the edges' estimates
DRIFT_S = 0.05              # the delay of the last minute against the first
RANGE_S = 0.15              # the whole run's spread of the delay, scheduling jitter included
STEP_TOLERANCE = 0.02       # each step lasts a second, to a Pd block plus the edge's estimate

pytestmark = [pytest.mark.soak, pytest.mark.network, pytest.mark.threaded,
              pytest.mark.timeout(SOAK + 300)]


def sender_patch(icecast, sequence, quit_s):
    p = Patch()
    p.obj(f"table seqL {len(sequence)}")
    p.obj(f"table seqR {len(sequence)}")
    metro = p.obj("metro 1000")
    p.receiver("go", metro)
    count, plus = p.obj("f"), p.obj("+ 1")
    p.connect(metro, 0, count, 0)
    p.connect(count, 0, plus, 0)
    p.connect(plus, 0, count, 1)
    split = p.obj("t f f f")
    p.connect(count, 0, split, 0)
    p.printer("step", split, 2)
    send = p.obj("streamsend~ 2")
    for channel, name in enumerate(("seqL", "seqR")):
        read = p.obj(f"tabread {name}")
        osc = p.obj("osc~")
        gain = p.obj(f"*~ {AMPLITUDE}")
        p.connect(split, 1 - channel, read, 0)
        p.connect(read, 0, osc, 0)
        p.connect(osc, 0, gain, 0)
        p.connect(gain, 0, send, channel)
    p.receiver("s", send)
    p.printer("status", send, 0)
    p.printer("pages", send, 1)
    p.at(0, "seqL 0 " + " ".join(str(LEFT_FREQS[a]) for a, _ in sequence),
         "seqR 0 " + " ".join(str(RIGHT_FREQS[b]) for _, b in sequence),
         f"s passwd {icecast.password}", "pd dsp 1",
         f"s connect 127.0.0.1 {MOUNT} {icecast.port}", "go bang")
    p.at(quit_s * 1000 - 1000, "s disconnect")
    p.quit_at(quit_s * 1000)
    return p


def receiver_patch(icecast, wav):
    p = Patch()
    play = p.obj("streamplay~ 0 2")
    p.receiver("r", play)
    p.printer("rstatus", play, 2)
    writer = p.obj("writesf~ 2")
    p.connect(play, 0, writer, 0)
    p.connect(play, 1, writer, 1)
    p.receiver("w", writer)
    metro = p.obj("metro 1000")
    p.receiver("tick", metro)
    count, plus = p.obj("f"), p.obj("+ 1")
    p.connect(metro, 0, count, 0)
    p.connect(count, 0, plus, 0)
    p.connect(plus, 0, count, 1)
    p.printer("tick", count, 0)
    p.at(0, "pd dsp 1", "r recover 0", f"w open -bytes 2 {wav}",
         f"r connect 127.0.0.1 {MOUNT} {icecast.port}")
    p.at(RECORD_MS, "w start", "tick bang")
    p.at(RECORD_MS + SOAK * 1000, "w stop", "tick stop")
    p.quit_at(RECORD_MS + SOAK * 1000 + 500)
    return p


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def numbered(lines):
    """{number: time} from (time, "n") pairs of [print] lines."""
    return {int(float(text)): t for t, text in lines}


def check_steps(runs, sequence, label):
    k0, bad = match_steps(runs, sequence)
    assert k0 is not None and not bad, f"{label}: steps not heard as sent: {bad[:10]}"
    lengths = np.diff(edges(runs)) / RATE
    off = [(i, round(x, 4)) for i, x in enumerate(lengths) if abs(x - 1.0) > STEP_TOLERANCE]
    assert not off, f"{label}: steps not a second long (lost or repeated audio): {off[:10]}"
    return k0


def report(name, **figures):
    line = f"soak figures ({name}): " + ", ".join(f"{k}={v}" for k, v in figures.items())
    print(line)
    path = os.environ.get("VORBKIT_SOAK_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def test_ten_minutes_sent_served_and_played_without_underrun_drift_or_loss(icecast, tmp_path):
    sequence = step_sequence(SOAK + SENDER_EXTRA + 30)
    quit_s = RECORD_MS // 1000 + SOAK + SENDER_EXTRA
    heard = tmp_path / "heard.wav"
    listened = tmp_path / "listener.wav"
    sender = LivePd(sender_patch(icecast, sequence, quit_s), tmp_path / "send", "send.pd")
    receiver = listener = None
    try:
        assert wait_for_mount(icecast, MOUNT), icecast.error_log()[-2000:]
        # Join while the server's burst holds about a second: the delay then is the FIFO's.
        time.sleep(1.0)
        receiver = LivePd(receiver_patch(icecast, heard), tmp_path / "receive", "receive.pd")
        listener = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-rw_timeout", "10000000",
             "-i", icecast.mount_url(MOUNT), "-t", str(SOAK + 5), "-ac", "2", "-ar", str(RATE),
             "-c:a", "pcm_s16le", str(listened)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, errors="replace", start_new_session=True)
        begin = receiver.started + RECORD_MS / 1000
        sleep_until(begin + 10)
        early = {"sender": proc_sample(sender.pid), "receiver": proc_sample(receiver.pid)}
        sleep_until(begin + SOAK - 5)
        late = {"sender": proc_sample(sender.pid), "receiver": proc_sample(receiver.pid)}
        received = receiver.finish(timeout=60)
        sent = sender.finish(timeout=SENDER_EXTRA + 60)
        listener_err = listener.communicate(timeout=120)[1]
    finally:
        for pd in (sender, receiver):
            if pd is not None:
                pd.kill()
        if listener is not None and listener.poll() is None:
            listener.kill()
            listener.wait()

    assert not sent.timed_out and not received.timed_out
    sent_texts, received_texts = sent.texts(), received.texts()
    # No underrun and no loss at the source.
    assert received.printed_floats("rstatus") == [1.0], "\n".join(received_texts[-40:])
    assert "streamplay~: connection closed" not in received_texts
    assert not any(t.startswith("dsp: error") for t in received_texts)
    assert not received.errors(), received.errors()
    assert sent.printed_floats("status") == [1.0, 0.0], "\n".join(sent_texts[-40:])
    assert "streamsend~: no room in the buffer, audio dropped" not in sent_texts
    assert not sent.errors(), sent.errors()

    audio = read_wav16(heard)
    assert len(audio) == pytest.approx(SOAK * RATE, abs=RATE // 10)
    quiet = quiet_windows(audio)
    assert len(quiet) == 0, f"quiet 10 ms windows at {quiet[:10]} s of the recording"

    runs = find_steps(audio)
    k0 = check_steps(runs, sequence, "streamplay~")
    assert len(runs) >= SOAK - 1

    # The delay of every edge: when the receiver played it against when the sender began it.
    # Each Pd's schedule of seconds; the first steps are left out, as Pd prints the first
    # one while it loads, before its clock starts.
    steps = numbered(sender.times_of("step:"))
    steps = {n: t for n, t in steps.items() if n >= 3}
    ticks = numbered(receiver.times_of("tick:"))
    assert len(ticks) >= SOAK - 1 and len(steps) >= SOAK
    step_n, step_t, late_sender = schedule(steps)
    tick_n, tick_t, late_receiver = schedule(ticks)
    delays, at = [], []
    for i, edge in enumerate(edges(runs)):
        # Past either Pd's last printed second np.interp would hold that second's time: an
        # edge in the recording's last second would read up to a second short.
        if not (tick_n[0] <= edge / RATE <= tick_n[-1] and step_n[0] <= k0 + i + 1 <= step_n[-1]):
            continue
        played = np.interp(edge / RATE, tick_n, tick_t)
        delays.append(played - np.interp(k0 + i + 1, step_n, step_t))
        at.append(edge / RATE)
    delays, at = np.array(delays), np.array(at)
    first = np.median(delays[at < 60])
    last = np.median(delays[at > at[-1] - 60])
    # How far either Pd's logical time strayed from the wall clock over the run.
    slip_sender = (step_t[-1] - step_t[0]) - (step_n[-1] - step_n[0])
    slip_receiver = (tick_t[-1] - tick_t[0]) - (tick_n[-1] - tick_n[0])

    # How long an Ogg page of this stream waits to be filled, from the pages count.
    pages = [(t, float(v)) for t, v in sender.times_of("pages:")]
    assert len(pages) > 2 and pages[-1][1] > pages[0][1], pages[-3:]
    page_s = (pages[-1][0] - pages[0][0]) / (pages[-1][1] - pages[0][1])

    # ffmpeg's own decode of the mount, for the whole run.
    assert listener.returncode == 0, listener_err
    heard_by_ffmpeg = read_wav16(listened)
    ffmpeg_runs = find_steps(heard_by_ffmpeg)
    check_steps(ffmpeg_runs, sequence, "ffmpeg")

    report("build " + os.path.basename(os.environ.get("VORBKIT_BUILD", "build")),
           seconds=SOAK, steps_matched=len(runs), first_step=k0,
           ffmpeg_steps_matched=len(ffmpeg_runs), quiet_windows=len(quiet),
           delay_first_minute=f"{first:.3f}s", delay_last_minute=f"{last:.3f}s",
           delay_min=f"{delays.min():.3f}s", delay_max=f"{delays.max():.3f}s",
           slip_sender=f"{slip_sender * 1000:.1f}ms", slip_receiver=f"{slip_receiver * 1000:.1f}ms",
           latest_print_sender=f"{late_sender * 1000:.0f}ms",
           latest_print_receiver=f"{late_receiver * 1000:.0f}ms",
           pages=int(pages[-1][1]), page_seconds=f"{page_s:.3f}s",
           sender_start=early["sender"], sender_end=late["sender"],
           receiver_start=early["receiver"], receiver_end=late["receiver"])

    bound = FIFO_S + 2 * page_s + SENDER_WAIT_S + SLACK_S
    assert PREBUFFER_S - SLACK_S <= delays.min() and delays.max() <= bound, \
        (delays.min(), delays.max(), bound)
    assert abs(last - first) <= DRIFT_S, (first, last)
    assert delays.max() - delays.min() <= RANGE_S, (delays.min(), delays.max())

    for name in ("sender", "receiver"):
        assert late[name]["threads"] == early[name]["threads"], (name, early, late)
        assert late[name]["fds"] == early[name]["fds"], (name, early, late)
        if not os.environ.get("VORBKIT_PRELOAD"):
            assert late[name]["rss_kb"] - early[name]["rss_kb"] < 8192, (name, early, late)
