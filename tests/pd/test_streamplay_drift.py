"""streamplay~ follows the sender's clock: ffmpeg as the source through a real Icecast2, its
sine made at 44232 Hz or 43968 Hz and labelled 44100 Hz (a sender 0.3% fast or slow), in its
default one-second pages (which the server re-pages into half-second pages, sent in pairs);
the same at 48 kHz (made at 48144 or 47856 Hz) in a page per Vorbis packet, into the 44.1 kHz
Pd, which resamples it; each with and without an asked latency. Senders on our own clock in
both shapes, and in ffmpeg's one-second pages at 48 kHz (which beat against the server's).
And streamsend~ as the sender, in a Pd whose clock the clock shim runs 0.5% fast or slow, with
a tone alone (its half-second pages come evenly) and with noise under it (as many bits as
music: the server's 4 KiB pages then go out with later writes).

Each case runs minutes in real time, so the cases run once, on the plain build, side by side
(one per test worker); the hour belongs to scripts/longrun.sh.

What is checked: the output plays the pitch the sender's own listeners hear (ffmpeg's 440 Hz
of real time; [osc~ 440] on a clock 0.5% fast sounds at 442.2 Hz) within 0.02% over each of
two 30 s windows from 120 s on (streamsend~'s music: 180 s); once print says the offset is
sure (by then), it stays so,
the delay stays within 50 ms of the target and the target where it was; the correction never
goes against the offset nor beyond it by more than 0.1%; no underrun (recover mode
disconnect would end the connection). On our own clock the correction is exactly 0 all along.
"""
import os

import numpy as np
import pytest

from drift_support import LATENCY, TONE, DriftingSource, PdSender, follow_lines, pitch
from pdharness import Patch, read_wav_numpy

pytestmark = [
    pytest.mark.network,
    pytest.mark.skipif(bool(os.environ.get("VORBKIT_PRELOAD")),
                       reason="minutes in real time: plain build only"),
]

# ffmpeg's pages of one Vorbis packet at 48 kHz (1024 frames), in microseconds.
PACKET_PAGES = 20000
# Long enough for two 30 s windows of pitch from 120 s on.
FOLLOWED_S = 175
# Music in the server's 4 KiB pages: its timely pages come seldom, later still on a loaded
# machine, so the offset may be sure only by 180 s (the slow sender has lost up to a second
# by then: it is given a latency of two).
SLOW_TO_SURE_S = 180
MUSIC_S = SLOW_TO_SURE_S + 55

CASES = {
    # name: (the sender, its frames per second of real time, the rate it is labelled,
    # seconds of the run, the latency asked or None, ffmpeg's page duration or None for its
    # default)
    "0.3% fast": ("ffmpeg", 44232, 44100, FOLLOWED_S, 1.0, None),
    "0.3% slow": ("ffmpeg", 43968, 44100, FOLLOWED_S, 1.0, None),
    "0.3% fast, no latency": ("ffmpeg", 44232, 44100, FOLLOWED_S, None, None),
    "0.3% slow, no latency": ("ffmpeg", 43968, 44100, FOLLOWED_S, None, None),
    "48k 0.3% fast, page per packet": ("ffmpeg", 48144, 48000, FOLLOWED_S, 1.0, PACKET_PAGES),
    "48k 0.3% slow, page per packet": ("ffmpeg", 47856, 48000, FOLLOWED_S, 1.0, PACKET_PAGES),
    "48k 0.3% fast, page per packet, no latency":
        ("ffmpeg", 48144, 48000, FOLLOWED_S, None, PACKET_PAGES),
    "48k 0.3% slow, page per packet, no latency":
        ("ffmpeg", 47856, 48000, FOLLOWED_S, None, PACKET_PAGES),
    "same": ("ffmpeg", 44100, 44100, 75, LATENCY, None),
    "48k same, page per packet": ("ffmpeg", 48000, 48000, 75, LATENCY, PACKET_PAGES),
    "48k same, one-second pages": ("ffmpeg", 48000, 48000, 75, LATENCY, None),
    "streamsend~ fast": ("streamsend~", 44320.5, 44100, FOLLOWED_S, LATENCY, None),
    "streamsend~ fast, noise under the tone":
        ("streamsend~", 44320.5, 44100, MUSIC_S, 1.0, None),
    "streamsend~ slow, noise under the tone":
        ("streamsend~", 43879.5, 44100, MUSIC_S, 2.0, None),
}

# The level of the white noise under a sender's tone: as many bits as music costs.
NOISE = {"streamsend~ fast, noise under the tone": 0.1,
         "streamsend~ slow, noise under the tone": 0.1}

# By when the offset is sure, and the pitch measured from then on.
SURE_BY = {"streamsend~ fast, noise under the tone": SLOW_TO_SURE_S,
           "streamsend~ slow, noise under the tone": SLOW_TO_SURE_S}

# Prints from 5 s on, every 2.5 s; the recording from 2 s before the offset must be sure to
# the end.
PRINT_FROM_S, PRINT_EVERY_S = 5, 2.5


def start_sender(kind, server, rate, label, folder, page_us, noise):
    if kind == "ffmpeg":
        return DriftingSource(server, "drift.ogg", rate, label, page_us)
    return PdSender(server, "drift.ogg", rate / label, folder, noise)


@pytest.mark.parametrize("case", list(CASES))
def test_the_sender_clock_is_followed(pd, icecast, tmp_path, record_property, case):
    kind, rate, label, seconds, latency, page_us = CASES[case]
    followed = rate != label
    sure_by = SURE_BY.get(case, 120)
    record_from = sure_by - 2
    source = start_sender(kind, icecast, rate, label, tmp_path / "sender", page_us,
                          NOISE.get(case, 0.0))
    try:
        p = Patch()
        sp = p.obj("streamplay~ 0 2")
        p.receiver("sp", sp)
        p.printer("status", sp, 2)
        if followed:
            p.record([(sp, 0)], tmp_path / "out.wav", record_from * 1000, seconds * 1000 - 500)
        asked = [f"sp latency {latency}"] if latency else []
        p.at(0, "pd dsp 1", "sp recover 0", *asked,
             f"sp connecturl {icecast.mount_url('drift.ogg')}")
        for ms in range(PRINT_FROM_S * 1000, seconds * 1000 - 1000, int(PRINT_EVERY_S * 1000)):
            p.at(ms, "sp print")
        p.quit_at(seconds * 1000)
        r = pd(p, batch=False, timeout=seconds + 40)
    finally:
        source.stop()
    assert not r.timed_out
    texts = r.texts()
    # Kept beside the recording, to see what a failing case went through.
    (tmp_path / "console.txt").write_text("\n".join(texts) + "\n")
    assert r.printed_floats("status") == [1.0], "\n".join(texts[-40:])
    assert not r.errors(), r.errors()
    # Each print's figures with the time it was made at (before the first measurement a
    # print shows none).
    prints = [t for t in texts if t.startswith("streamplay~: clock following")]
    timed = [(PRINT_FROM_S + PRINT_EVERY_S * k, f)
             for k, t in enumerate(prints) for f in follow_lines([t])]
    assert len(timed) >= len(prints) - 4, prints[:8]
    follow = [f for _, f in timed]
    record_property("follow", repr(timed))
    if not followed:
        assert all(f.correction == 0.0 and not f.sure for f in follow), follow
        return
    expected = 1e6 * (rate / label - 1)
    sure = [i for i, (when, f) in enumerate(timed) if f.sure]
    assert sure and timed[sure[0]][0] <= sure_by, timed
    held = follow[sure[0]:]
    assert all(f.sure for f in held), held
    for f in held:
        assert abs(f.delay - f.target) < 0.05, held
        assert abs(f.target - held[0].target) < 0.02, held
    for f in follow:
        # Never against the offset, never beyond it by more than 0.1%.
        assert f.correction * expected >= 0, follow
        assert f.correction == 0 or abs(f.correction - expected) <= 1000, follow
    assert held[-1].offset == pytest.approx(expected, abs=100), held[-5:]
    # The sender's pitch as its own listeners hear it is what plays: ffmpeg makes 440 Hz of
    # real time; [osc~ 440] in a Pd whose clock runs 0.5% fast sounds 0.5% high on its sound
    # card (played sample for sample, unfollowed, it would give 440 Hz here).
    recorded = read_wav_numpy(tmp_path / "out.wav")[:, 0]
    assert np.max(np.abs(recorded)) > 0.05, "nothing played"
    sounding = TONE * (rate / label if kind == "streamsend~" else 1)
    window = 30 * 44100
    starts = [(sure_by - record_from) * 44100, len(recorded) - window]
    heard = [pitch(recorded[s:s + window]) for s in starts]
    record_property("pitch", repr(heard))
    for h in heard:
        assert h == pytest.approx(sounding, rel=0.0002), (heard, held[-5:])
    if kind == "streamsend~":
        # The sender stayed connected all along.
        statuses = [t for t in source.texts() if t.startswith("status:")]
        assert statuses == ["status: 1"] and not source.errors(), source.texts()[-20:]
