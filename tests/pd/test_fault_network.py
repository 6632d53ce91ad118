"""Network faults under a streaming streamsend~ and a playing streamplay~, in one real-time Pd
with a real Icecast2: the server killed and started again on its port, and the port cut on
loopback (every packet dropped) for a short and for a long while. Each ends with the tone heard
again from streamplay~, which reconnects by itself (recover mode reconnect); streamsend~, left at
reconnect 0 here, gets a new connect from the patch whenever its status goes to 0 (its own
reconnect 1 is tested in test_streamsend_reconnect.py).

The figures printed ("[fault] ...", seen with pytest -s) are the timings of the run."""
import pytest

from netfault import (LivePd, PortCut, kill_server, nft_available, restart_server,
                      silent_stretches, tone_windows)
from pdharness import Patch, deletion_timer, read_wav_numpy

pytestmark = [pytest.mark.network, pytest.mark.threaded, pytest.mark.fault]

RATE = 44100
RETRY_MS = 1000  # the patch's pause before it connects streamsend~ again


def chain(port, password, buffer=256):
    """[pd chain]: a 440 Hz tone into [streamsend~], connected again by the patch RETRY_MS
    after each 0 on its status outlet, and [streamplay~] in recover mode reconnect on the same
    mount, heard through [s~ heard]. Statuses to [print sstatus] and [print rstatus]."""
    c = Patch()
    osc = c.obj("osc~ 440")
    amp = c.obj("*~ 0.5")
    s = c.obj("streamsend~")
    c.connect(osc, 0, amp, 0)
    c.connect(amp, 0, s, 0)
    c.connect(amp, 0, s, 1)
    c.receiver("s", s)
    c.printer("sstatus", s, 0)
    again = c.obj("sel 0")
    wait = c.obj(f"delay {RETRY_MS}")
    connect = c.msg(f"\\; s connect 127.0.0.1 live.ogg {port}")
    c.connect(s, 0, again, 0)
    c.connect(again, 0, wait, 0)
    c.connect(wait, 0, connect, 0)
    sp = c.obj(f"streamplay~ 0 2 {buffer}")
    c.receiver("r", sp)
    c.printer("rstatus", sp, 2)
    c.connect(sp, 0, c.obj("s~ heard"), 0)
    c.at(0, f"s passwd {password}", f"s connect 127.0.0.1 live.ogg {port}")
    c.at(1000, "r recover 1", f"r connect 127.0.0.1 live.ogg {port}")
    lines = ["#N canvas 0 0 600 400 chain 0;"] + c.items
    lines += [f"#X connect {a} {b} {d} {e};" for a, b, d, e in c.connections]
    lines.append("#X restore 10 500 pd chain;")
    return "\n".join(lines)


def fault_patch(port, password, marks, end_ms, wav=None, buffer=256):
    """The chain; a "mark: WORD" line at each (ms, WORD) of `marks` for the test to act on;
    at "del bang" the chain deleted, the wall-clock milliseconds that took to [print deleted];
    what streamplay~ plays recorded to `wav`; quit at `end_ms`."""
    p = Patch()
    p._add(chain(port, password, buffer))
    heard = p.obj("r~ heard")
    p.receiver("mark", p.obj("print mark"))
    deletion_timer(p, "chain", receiver="del", printed="deleted")
    p.at(0, "pd dsp 1")
    for ms, word in marks:
        p.at(ms, f"mark {word}")
    if wav:
        p.record([(heard, 0)], wav, 0, end_ms - 100)
    p.quit_at(end_ms)
    return p


def statuses(result, name):
    return [int(v) for v in result.printed_floats(name)]


def check_recovered(result, wav, fault_s):
    """What must hold at the end of every fault: Pd quit by itself, both objects report a
    connection, and the tone is heard again after the fault for the last seconds of the run.
    Returns the figures of the run."""
    texts = result.texts()
    assert not result.timed_out and result.returncode == 0, texts[-40:]
    send, play = statuses(result, "sstatus"), statuses(result, "rstatus")
    assert send and send[-1] == 1, (send, texts[-40:])
    assert play and play[-1] == 1, (play, texts[-40:])
    windows = tone_windows(read_wav_numpy(wav)[:, 0], RATE)
    assert any(heard for t, heard in windows if t < fault_s), "no tone before the fault"
    gaps = [(round(start, 2), round(length, 2)) for start, length in silent_stretches(windows)
            if start + length > fault_s]
    # At least 2 s of the last 3: a loaded machine may make a short gap, a fault silence.
    tail = [heard for t, heard in windows if t > windows[-1][0] - 3]
    assert sum(tail) >= len(tail) * 2 // 3, ("no steady tone at the end", gaps, texts[-40:])
    return {"send_status": send, "play_status": play, "silences_after_fault": gaps}


def timeline(pd, since):
    keep = ("status:", "mark:", "connected", "connection", "error", "closing", "unknown")
    return "\n".join(f"  {t - since:6.2f} {line}" for t, line in pd.lines
                     if t >= since and any(k in line for k in keep))


# The restart at once comes back while streamplay~ still plays its buffer; the restart after
# 8 s comes when its buffer has run dry and its first reconnection has failed.
@pytest.mark.parametrize("downtime", [0, 8], ids=["at-once", "after-8s"])
def test_server_killed_and_restarted_under_both_objects(icecast, tmp_path, downtime):
    wav = tmp_path / "heard.wav"
    kill_ms = 9000
    end_ms = kill_ms + downtime * 1000 + 22000
    pd = LivePd(fault_patch(icecast.port, icecast.password, [(kill_ms, "kill")], end_ms, wav),
                tmp_path / "pd")
    try:
        killed = pd.wait_line("mark: kill", 30)
        kill_server(icecast)
        pd.wait_until(killed + downtime)
        restart_server(icecast)
        restarted = pd.now()
        result = pd.finish(end_ms / 1000 + 30)
    finally:
        pd.kill()
    figures = check_recovered(result, wav, kill_ms / 1000)
    texts = result.texts()
    # The sender saw its server go, the patch connected it again.
    assert "streamsend~: closing due to error..." in texts, texts
    assert figures["send_status"][:1] == [1] and 0 in figures["send_status"]
    # The player reconnected by itself: a second connection reported.
    assert figures["play_status"].count(1) >= 2, figures
    back = [t for t in pd.times("rstatus: 1") if t > killed]
    print(f"\n[fault] restart after {downtime} s: restarted +{restarted - killed:.2f} s, "
          f"streamsend~ back +{pd.times('sstatus: 1')[-1] - killed:.2f} s, "
          f"streamplay~ reconnected +{back[-1] - killed:.2f} s; {figures}\n"
          + timeline(pd, killed))


@pytest.mark.skipif(not nft_available(), reason="needs root and a usable nft")
@pytest.mark.parametrize("cut_s, buffer, cut_ms", [
    (2, 256, 9000),
    (15, 256, 9000),
    (12, 1400, 20000),
], ids=["short", "long", "beyond-the-silence-limit"])
def test_port_cut_while_streaming(icecast, tmp_path, cut_s, buffer, cut_ms):
    """A short cut is below every time limit: TCP retransmits, streamsend~ stays connected.
    A long one is beyond them: streamsend~'s send limit ends its connection and streamplay~'s
    buffer (2.2 s) runs dry, its reconnections fail while the port is cut; with a buffer of
    16 s, which plays 12 s behind (three quarters of it), its silence limit (10 s) ends the
    connection first, "dsp: error -1" follows when the buffer has run dry. Both work again
    after the cut."""
    wav = tmp_path / "heard.wav"
    end_ms = cut_ms + cut_s * 1000 + 22000 + (buffer > 256) * 5000
    marks = [(cut_ms, "cut"), (cut_ms + cut_s * 1000, "restore")]
    pd = LivePd(fault_patch(icecast.port, icecast.password, marks, end_ms, wav, buffer),
                tmp_path / "pd")
    try:
        with PortCut(icecast.port) as cut:
            began = pd.wait_line("mark: cut", 30)
            cut.cut()
            ended = pd.wait_line("mark: restore", cut_s + 30)
        result = pd.finish(end_ms / 1000 + 30)
    finally:
        pd.kill()
    figures = check_recovered(result, wav, cut_ms / 1000)
    texts = result.texts()
    if cut_s < 5:
        assert figures["send_status"] == [1], (figures, texts[-40:])
    else:
        assert 0 in figures["send_status"] and 0 in figures["play_status"], figures
        # streamsend~ finds out during the cut, from its own send limit, not long after it
        # from the kernel's ever longer retransmission pauses.
        lost = pd.times("streamsend~: closing due to error...")
        assert lost and began < lost[0] < ended, (lost, began, ended, texts[-60:])
    if buffer > 256:
        silent = pd.times("streamplay~: no data from the server for 10 s")
        assert silent and began < silent[0] < ended, (silent, texts[-60:])
        assert "dsp: error -1" in result.errors(), texts[-60:]
    send_back = [t for t in pd.times("sstatus: 1") if t > began]
    play_back = [t for t in pd.times("rstatus: 1") if t > began]
    print(f"\n[fault] cut of {cut_s} s: streamsend~ back after the cut "
          f"{[round(t - ended, 2) for t in send_back]} s, streamplay~ "
          f"{[round(t - ended, 2) for t in play_back]} s; {figures}\n" + timeline(pd, began))


@pytest.mark.skipif(not nft_available(), reason="needs root and a usable nft")
def test_deleting_both_objects_while_the_port_is_cut(icecast, tmp_path):
    """4 s into a cut, streamsend~ has unacknowledged data out and streamplay~, its buffer dry,
    waits for a connection whose packets are dropped: deleting both is still prompt, and so is
    quitting."""
    cut_ms = 9000
    end_ms = cut_ms + 4500
    marks = [(cut_ms, "cut"), (cut_ms + 4000, "delete")]
    p = fault_patch(icecast.port, icecast.password, marks, end_ms)
    p.at(cut_ms + 4000, "del bang")
    pd = LivePd(p, tmp_path / "pd")
    try:
        with PortCut(icecast.port) as cut:
            pd.wait_line("mark: cut", 30)
            cut.cut()
            quit_asked = pd.wait_line("mark: delete", 30) + 0.5
            result = pd.finish(30)
    finally:
        pd.kill()
    texts = result.texts()
    assert not result.timed_out and result.returncode == 0, texts[-40:]
    deleted = result.printed_floats("deleted")
    assert len(deleted) == 1 and deleted[0] < 500, (deleted, texts[-40:])
    assert texts.count("... done.") == 2, texts[-40:]
    assert pd.ended - quit_asked < 5, "Pd was slow to quit"
    print(f"\n[fault] deleted during a cut in {deleted[0]:.1f} ms; Pd ended "
          f"{pd.ended - quit_asked:.2f} s after its quit")
