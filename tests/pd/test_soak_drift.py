"""The clock following's soaks. Two ffmpeg sources through a real Icecast2, one whose clock runs
about 100 ppm fast and one about 100 ppm slow (sines made at 44104 Hz and 44096 Hz, labelled
44100 Hz: 90.7 ppm), each played by a streamplay~ with `latency 1` in one Pd, in real time
for VORBKIT_SOAK_SECONDS (default 600; scripts/longrun.sh runs it with the other soak); and
four senders 0.3% off in both page shapes for VORBKIT_DRIFT_SOAK_SECONDS (default an hour,
its own step of scripts/longrun.sh).

What the first checks, and reports: the delay that print shows every 10 s stays within 50 ms of
the target once the first 30 s have passed, and how far it drifts from the first minute to
the last; no underrun (recover mode disconnect); in a soak of 400 s or more, the offset is
sure by then, the correction of the last minute is the sender's offset within 30 ppm, and
the last 20 s play the sender's pitch within 0.02%.
"""
import os

import numpy as np
import pytest

from drift_support import TONE, DriftingSource, follow_lines, pitch
from pdharness import Patch, read_wav_numpy
from test_soak import report

SOAK = int(os.environ.get("VORBKIT_SOAK_SECONDS", "600"))
TARGET = 1.0
SOURCES = {"fast": 44104, "slow": 44096}
# At 100 ppm the offset is sure after two to four minutes. A shorter soak checks the delay only.
LOCKED_S = 400

pytestmark = [pytest.mark.soak, pytest.mark.network, pytest.mark.threaded,
              pytest.mark.timeout(SOAK + 300)]


def play_senders(pd, icecast, tmp_path, senders, seconds, recorded_s):
    """ffmpeg senders (name: frames a second of real time, label, page duration or None)
    through the server, each played by a streamplay~ with `latency 1` in one Pd for `seconds`
    in real time, its last `recorded_s` recorded to NAME.wav; each prints every 10 s, one
    object at a time so that each one's lines stay together. Returns each object's print
    figures."""
    sources = {}
    try:
        for name, (rate, label, page_us) in senders.items():
            sources[name] = DriftingSource(icecast, f"{name}.ogg", rate, label, page_us)
        p = Patch()
        first = ["pd dsp 1"]
        for name in senders:
            sp = p.obj("streamplay~ 0 2")
            p.receiver(name, sp)
            p.printer(f"status-{name}", sp, 2)
            p.record([(sp, 0)], tmp_path / f"{name}.wav", (seconds - recorded_s - 1) * 1000,
                     (seconds - 1) * 1000)
            first += [f"{name} recover 0", f"{name} latency {TARGET}",
                      f"{name} connecturl {icecast.mount_url(name + '.ogg')}"]
        p.at(0, *first)
        for ms in range(10000, seconds * 1000, 10000):
            for k, name in enumerate(senders):
                p.at(ms + 500 * k, f"{name} print")
        p.quit_at(seconds * 1000 + 500)
        r = pd(p, batch=False, timeout=seconds + 120)
    finally:
        for source in sources.values():
            source.stop()
    assert not r.timed_out
    assert not r.errors(), r.errors()
    lines = follow_lines(r.texts())
    for name in senders:
        assert r.printed_floats(f"status-{name}") == [1.0], (name, r.texts()[-40:])
    return {name: lines[k::len(senders)] for k, name in enumerate(senders)}


def test_a_hundred_ppm_either_way_held_at_the_target(pd, icecast, tmp_path):
    senders = {name: (rate, 44100, None) for name, rate in SOURCES.items()}
    figures = play_senders(pd, icecast, tmp_path, senders, SOAK, 20)
    for name, rate in SOURCES.items():
        follow = figures[name]
        assert len(follow) >= SOAK // 10 - 2, (name, len(follow))
        delays = np.array([f.delay for f in follow])
        targets = np.array([f.target for f in follow])
        settled = delays[3:]
        per_minute = 6
        drift = np.median(settled[-per_minute:]) - np.median(settled[:per_minute])
        offset = 1e6 * (rate / 44100 - 1)
        heard = pitch(read_wav_numpy(tmp_path / f"{name}.wav")[:, 0])
        found = np.median([f.correction for f in follow[-per_minute:]])
        report(f"clock following, {offset:+.1f} ppm", seconds=SOAK,
               delay_first_minute=f"{np.median(settled[:per_minute]):.3f}s",
               delay_last_minute=f"{np.median(settled[-per_minute:]):.3f}s",
               delay_drift=f"{drift * 1000:+.1f}ms",
               delay_min=f"{settled.min():.3f}s", delay_max=f"{settled.max():.3f}s",
               correction_last_minute=f"{found:+.1f}ppm",
               pitch=f"{heard:.3f}Hz")
        assert np.all(np.abs(settled - targets[3:]) < 0.05), (name, follow)
        if SOAK < LOCKED_S:
            continue
        assert follow[-1].sure, (name, follow[-per_minute:])
        assert found == pytest.approx(offset, abs=30), (name, follow[-per_minute:])
        assert heard == pytest.approx(TONE, rel=0.0002), (name, heard)


HOUR = int(os.environ.get("VORBKIT_DRIFT_SOAK_SECONDS", "3600"))
# Senders 0.3% off in both page shapes: ffmpeg's default one-second pages at 44.1 kHz (re-paged
# by the server into half-second pages, sent in pairs), and a page per Vorbis packet at
# 48 kHz, resampled into the 44.1 kHz Pd. (frames a second of real time, label, page duration)
HOUR_SOURCES = {"fast": (44232, 44100, None), "slow": (43968, 44100, None),
                "fast48": (48144, 48000, 20000), "slow48": (47856, 48000, 20000)}


@pytest.mark.timeout(HOUR + 300)
def test_point_three_percent_in_both_page_shapes_for_an_hour(pd, icecast, tmp_path):
    """Each sender's offset is sure within two minutes; from then on, for the rest of the run,
    the delay stays within 50 ms of where it is held, the correction never goes against the
    offset nor beyond it by more than 0.1%; at the end the offset found and the last minute's
    correction are the sender's offset within 30 ppm, and the last 30 s play the sender's
    pitch within 0.02%; no underrun."""
    figures = play_senders(pd, icecast, tmp_path, HOUR_SOURCES, HOUR, 30)
    for name, (rate, label, _) in HOUR_SOURCES.items():
        follow = figures[name]
        assert len(follow) >= HOUR // 10 - 3, (name, len(follow))
        offset = 1e6 * (rate / label - 1)
        sure = next(i for i, f in enumerate(follow) if f.sure)
        held = follow[sure:]
        worst = max(abs(f.delay - f.target) for f in held)
        heard = pitch(read_wav_numpy(tmp_path / f"{name}.wav")[:, 0])
        report(f"clock following, {offset:+.0f} ppm, {name}", seconds=HOUR,
               sure_after=f"{10 * (sure + 1)}s", target=f"{held[0].target:.3f}s",
               delay_worst=f"{worst * 1000:.1f}ms",
               correction_last_minute=f"{np.median([f.correction for f in held[-6:]]):+.1f}ppm",
               offset_found=f"{held[-1].offset:+.1f}ppm", pitch=f"{heard:.4f}Hz")
        assert 10 * (sure + 1) <= 120, (name, follow[:14])
        assert all(f.sure for f in held), name
        assert worst < 0.05, (name, worst)
        assert all(f.correction * offset >= 0 and abs(f.correction - offset) <= 1000
                   for f in held), name
        assert held[-1].offset == pytest.approx(offset, abs=30), (name, held[-6:])
        last_minute = np.median([f.correction for f in held[-6:]])
        assert last_minute == pytest.approx(offset, abs=30), (name, held[-6:])
        assert heard == pytest.approx(TONE, rel=0.0002), (name, heard)
