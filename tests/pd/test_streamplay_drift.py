"""streamplay~ follows the sender's clock: ffmpeg as the source through a real Icecast2, its
sine made at 44321 Hz or 43880 Hz and labelled 44100 Hz (a sender 0.5% fast or slow), or made
at 44100 Hz (our own clock); the same at 48000 Hz (made at 48240 or 47760 Hz) into the
44.1 kHz Pd, which resamples it; and streamsend~ as the sender, in a Pd whose clock the clock
shim runs 0.5% fast or slow (streamsend~ sends a half-second page at a time, where the
server ends its listeners' pages, though it encodes two at a time).

At 48 kHz ffmpeg writes a page of one Vorbis packet (21 ms): Icecast2 cuts its listeners'
pages at the first packet past half a second of audio and sends each with the sender's write
that holds that packet, so with such pages every listener page goes out as it ends. With
ffmpeg's one-second pages at 48 kHz they go out up to a second late in a 21 s beat (the delay
seen rises 21 ms/s, then drops by half a second): the loop follows the troughs after the
drops, so a sender on our clock plays at the nominal ratio, and one off it at its pitch once
the second trough has shown its drift.

Each case runs well over a minute in real time, so the cases run once, on the plain build,
side by side (one per test worker); the hour belongs to scripts/longrun.sh.

What is checked: after a minute the output plays the pitch the sender's own listeners hear
(ffmpeg's 440 Hz of real time; [osc~ 440] on a clock 0.5% fast sounds at 442.2 Hz) within
0.05%; the delay that print shows stays within 50 ms of the target from the
first seconds on (on a beat of pages, the troughs' level within 50 ms of where they are held,
from a minute on) (the asked latency, or without one the delay learnt once playing); no
underrun (recover mode disconnect would end the connection). On our own clock the
correction is exactly 0 all along.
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

CASES = {
    # name: (the sender, its frames per second of real time, the rate it is labelled,
    # seconds of the run, the latency asked or None, ffmpeg's page duration or None for its
    # default)
    "fast": ("ffmpeg", 44321, 44100, 80, LATENCY, None),
    "slow": ("ffmpeg", 43880, 44100, 80, LATENCY, None),
    "same": ("ffmpeg", 44100, 44100, 40, LATENCY, None),
    "fast, no latency": ("ffmpeg", 44321, 44100, 80, None, None),
    "slow, no latency": ("ffmpeg", 43880, 44100, 80, None, None),
    "same, no latency": ("ffmpeg", 44100, 44100, 40, None, None),
    "48k fast": ("ffmpeg", 48240, 48000, 80, LATENCY, PACKET_PAGES),
    "48k slow, no latency": ("ffmpeg", 47760, 48000, 80, None, PACKET_PAGES),
    "48k same": ("ffmpeg", 48000, 48000, 40, LATENCY, PACKET_PAGES),
    "48k same, one-second pages": ("ffmpeg", 48000, 48000, 40, LATENCY, None),
    "48k fast, one-second pages": ("ffmpeg", 48240, 48000, 80, LATENCY, None),
    "streamsend~ fast": ("streamsend~", 44320.5, 44100, 80, LATENCY, None),
    "streamsend~ slow, no latency": ("streamsend~", 43879.5, 44100, 80, None, None),
    "streamsend~ fast, noise under the tone": ("streamsend~", 44320.5, 44100, 120, LATENCY, None),
    "streamsend~ slow, noise under the tone": ("streamsend~", 43879.5, 44100, 120, 1.0, None),
}

# The level of the white noise under a sender's tone: as many bits as music costs.
NOISE = {"streamsend~ fast, noise under the tone": 0.1,
         "streamsend~ slow, noise under the tone": 0.1}


# ffmpeg's one-second pages at 48 kHz reach a listener in a beat: Icecast2 cuts its
# listeners' pages at 24576 frames and sends each with the next of ffmpeg's pages after its
# end, so the delay seen rises 21 ms/s for 21 s and drops by half a second. The loop follows
# the troughs after the drops instead: print shows their level as the delay, and as the
# target the level they are held at (where the first was, or where they were once a drift
# was found), so the delay is checked against it once a trough has come.
# streamsend~ sending as many bits as music costs: Icecast2 then ends its listeners' pages on
# their size (4 KiB), not on streamsend~'s half second, and sends each with a later write of
# the sender's, so the delay seen steps by up to a page. The loop follows the crests of each
# 12 s instead, from about a minute on (so these cases run two): print shows the least of
# the last seconds as the delay, and once the drift is taken up the least that the crests'
# line leaves, and as the target the least it left then. The slow sender has lost 0.3 s by then: it is given a latency of a second.
HELD = {"48k same, one-second pages", "48k fast, one-second pages",
        "streamsend~ fast, noise under the tone", "streamsend~ slow, noise under the tone"}


def start_sender(kind, server, rate, label, folder, page_us, noise):
    if kind == "ffmpeg":
        return DriftingSource(server, "drift.ogg", rate, label, page_us)
    return PdSender(server, "drift.ogg", rate / label, folder, noise)


@pytest.mark.parametrize("case", list(CASES))
def test_the_sender_clock_is_followed(pd, icecast, tmp_path, record_property, case):
    kind, rate, label, seconds, latency, page_us = CASES[case]
    source = start_sender(kind, icecast, rate, label, tmp_path / "sender", page_us,
                          NOISE.get(case, 0.0))
    try:
        p = Patch()
        sp = p.obj("streamplay~ 0 2")
        p.receiver("sp", sp)
        p.printer("status", sp, 2)
        record_ms = (seconds - 18) * 1000
        p.record([(sp, 0)], tmp_path / "out.wav", record_ms, record_ms + 15000)
        asked = [f"sp latency {latency}"] if latency else []
        p.at(0, "pd dsp 1", "sp recover 0", *asked,
             f"sp connecturl {icecast.mount_url('drift.ogg')}")
        for ms in range(5000, seconds * 1000 - 1000, 2500):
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
    # From the first measurement on (prints before it show a delay of 0).
    follow = follow_lines(texts)
    first = next((i for i, f in enumerate(follow) if f[1] != 0), len(follow))
    follow = follow[first:]
    # When each was printed (from 5 s on, every 2.5 s).
    printed_at = [5 + 2.5 * (first + i) for i in range(len(follow))]
    recorded = read_wav_numpy(tmp_path / "out.wav")[:, 0]
    heard = pitch(recorded)
    # The figures, for a report (--junitxml) whether the case passes or not.
    record_property("pitch", float(heard))
    record_property("follow", repr(follow))
    # Without a latency the target is learnt over the first 10 s of playing.
    assert len(follow) >= (seconds - (10 if latency else 22)) // 2.5 - 1, texts[-40:]
    if case in HELD:
        # The troughs' level against where they are held, once the first trough has set that
        # level (print shows it as the target instead of the latency): its drop comes within
        # a beat (21 s) of the start, later under load, so the first prints may show a beat
        # still rising or a drop whose trough is not yet taken.
        held = [(at, f) for at, f in zip(printed_at, follow) if f[0] != latency]
        assert held, list(zip(printed_at, follow))
        assert all(abs(delay - target) < 0.05 for _, (target, delay, _) in held), held
    else:
        for target, delay, _ in follow:
            assert target == (latency or follow[0][0])
            assert abs(delay - target) < 0.05, follow
    assert np.max(np.abs(recorded)) > 0.05, "nothing played"
    # The sender's pitch as its own listeners hear it is what plays: ffmpeg makes 440 Hz of
    # real time; [osc~ 440] in a Pd whose clock runs 0.5% fast sounds 0.5% high on its sound
    # card (played sample for sample, unfollowed, it would give 440 Hz here).
    sounding = TONE * (rate / label if kind == "streamsend~" else 1)
    assert heard == pytest.approx(sounding, rel=0.0005), (heard, follow[-5:])
    if kind == "streamsend~":
        # The sender stayed connected all along.
        statuses = [t for t in source.texts() if t.startswith("status:")]
        assert statuses == ["status: 1"] and not source.errors(), source.texts()[-20:]
    if case in HELD and rate == label:
        # A beat's first rise may be slow enough to engage the loop for one slope span
        # (4 s), which undoes it: exactly 0 from then on.
        assert all(ppm == 0.0 for _, _, ppm in follow[3:]), follow
    elif rate == label:
        assert all(ppm == 0.0 for _, _, ppm in follow), follow
    else:
        expected = 1e6 * (rate / label - 1)
        assert follow[-1][2] == pytest.approx(expected, rel=0.1), follow[-5:]
