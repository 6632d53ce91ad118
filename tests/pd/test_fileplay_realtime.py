"""fileplay~ in real time, where its worker is not waited for: seek and start take effect
within a few blocks with silence until the new place sounds and nothing of the old one, stop
and resume join without a gap, the end plays to its last sample, and the position outlet
tells the frame being heard. A stalled pipe holds up neither `open` nor deletion."""
import os
import subprocess
import sys

import numpy as np
import pytest

from fileplay_media import (BLOCK, as_oggdec, block_start, first_sound, make_ogg, ours, play,
                            reference)
from pdharness import Patch, deletion_timer

pytestmark = pytest.mark.threaded

RATE = 44100
# Silence that a seek or start may leave before the new place sounds: the worker seeks and
# decodes a few packets in a block or two; this allows for a loaded machine and TSan.
FEW_BLOCKS = int(0.25 * RATE)


def test_seek_start_stop_resume_and_the_end_in_real_time(pd, tmp_path):
    ogg = make_ogg(tmp_path, "song", seconds=3.0)
    ref = reference(ogg, 2)
    seek_at, restart_at, stop_at, resume_at = 600, 1000, 1400, 1700
    r, rec = play(pd, tmp_path, ogg, 4.8, batch=False,
                  messages=[(seek_at, "player seek 2"), (restart_at, "player start"),
                            (stop_at, "player stop"), (resume_at, "player resume")])
    # Each place sounds up to the block of the message that leaves it; the next one follows
    # after at most a short silence, and from its first sound on it is the new place's audio:
    # nothing stale of the old one.
    a1, b1, c1, d0 = (block_start(ms) for ms in (seek_at, restart_at, stop_at, resume_at))
    a0 = first_sound(rec)
    b0 = a1 + first_sound(rec[a1:])
    c0 = b1 + first_sound(rec[b1:])
    assert a0 <= FEW_BLOCKS and b0 - a1 <= FEW_BLOCKS and c0 - b1 <= FEW_BLOCKS
    got = as_oggdec(rec)
    second = 2 * RATE
    assert np.array_equal(got[a0:a1], ref[:a1 - a0])
    assert np.array_equal(got[b0:b1], ref[second:second + b1 - b0])
    played = c1 - c0
    assert np.array_equal(got[c0:c1], ref[:played])
    # Stop is silent at once; resume plays what the ring held at once, and on to the file's
    # last sample, then silence.
    assert not rec[c1:d0].any()
    d1 = d0 + len(ref) - played
    assert np.array_equal(got[d0:d1], ref[played:])
    assert not rec[d1:].any()
    lines = ours(r.texts())
    assert lines[lines.index("fileplay~: playing position set to 2 seconds"):] == [
        "fileplay~: playing position set to 2 seconds", "fileplay~: START", "fileplay~: STOP",
        "fileplay~: RESUME", "fileplay~: end of file detected, stopping"]

    # Each report is the time of the frame to be heard next, or, before a new place sounds,
    # the place asked for.
    segments = [(a0, a1, 0), (b0, b1, second), (c0, c1, 0), (d0, d1, played)]
    targets = [(0, a0, 0), (a1, b0, second), (b1, c0, 0)]
    reports = list(zip(r.printed_floats("when"), r.printed_floats("pos")))
    assert [w for w, _ in reports if w > 0] == \
        [250, 500, 750, 1000, 1250] + list(range(resume_at, int(d1 * 1000 / RATE), 250))
    for when, value in reports:
        heard = block_start(when)
        want = [file + heard - start for start, end, file in segments if start <= heard < end]
        want += [place for start, end, place in targets if start <= heard < end]
        assert len(want) == 1, (when, heard)
        assert value == pytest.approx(want[0] / RATE, abs=BLOCK / RATE), when
    assert not r.errors()


def opening_timer(p, receiver, message, printed):
    """At "RECEIVER bang": the wall-clock milliseconds that sending `message` takes, to
    [print PRINTED]."""
    t = p.obj("t b b b")
    p.receiver(receiver, t)
    rt = p.obj("realtime")
    send = p.msg(f"\\; {message}")
    p.connect(t, 2, rt, 0)
    p.connect(t, 1, send, 0)
    p.connect(t, 0, rt, 1)
    p.printer(printed, rt, 0)


def test_a_stalled_pipe_holds_up_neither_open_nor_deletion(pd, tmp_path):
    piped = make_ogg(tmp_path, "piped", seconds=3.0)
    good = make_ogg(tmp_path, "good", seconds=1.0)
    fifo = tmp_path / "pipe.ogg"
    os.mkfifo(fifo)
    # The writer sends a third of the file and then holds the pipe open without writing: the
    # worker's read blocks.
    writer = subprocess.Popen([sys.executable, "-c",
                               "import sys, time\n"
                               "data = open(sys.argv[2], 'rb').read()\n"
                               "with open(sys.argv[1], 'wb') as f:\n"
                               "    f.write(data[:len(data) // 3]); f.flush(); time.sleep(60)\n",
                               str(fifo), str(piped)])
    p = Patch()
    p._add("\n".join([
        "#N canvas 0 50 400 300 sub 0;",
        "#X obj 10 10 fileplay~;",
        "#X obj 10 40 r player;",
        "#X obj 10 70 print pos;",
        "#X obj 10 100 env~ 4096;",
        "#X obj 10 130 print level;",
        "#X connect 1 0 0 0;",
        "#X connect 0 2 2 0;",
        "#X connect 0 0 3 0;",
        "#X connect 3 0 4 0;",
        "#X restore 10 300 pd sub;",
    ]))
    opening_timer(p, "opener", f"player open {good}", "opentime")
    deletion_timer(p)
    p.at(0, "pd dsp 1", f"player open {fifo}", "player start")
    p.at(2000, "opener bang", "player start")
    p.at(2800, "timer bang")
    p.quit_at(3200)
    try:
        r = pd(p, batch=False, timeout=30)
    finally:
        writer.kill()
        writer.wait()
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    lines = ours(r.texts())
    assert f'fileplay~: file "{fifo}" opened' in lines
    i = lines.index("fileplay~: previous file closed")
    assert lines[i + 1] == f'fileplay~: file "{good}" opened'
    assert "fileplay~: closing file" in lines
    assert r.printed_floats("opentime")[0] < 500
    assert r.printed_floats("deltime")[0] < 500
    # Pd's clock went on while the pipe stalled, and the good file sounded.
    assert max(r.printed_floats("pos")) > 0.3
    assert max(r.printed_floats("level")) > 70
    assert not r.errors()
