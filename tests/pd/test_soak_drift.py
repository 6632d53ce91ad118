"""The clock following's soak: two ffmpeg sources through a real Icecast2, one whose clock runs
about 100 ppm fast and one about 100 ppm slow (sines made at 44104 Hz and 44096 Hz, labelled
44100 Hz: 90.7 ppm), each played by a streamplay~ with `latency 1` in one Pd, in real time
for VORBKIT_SOAK_SECONDS (default 600; scripts/longrun.sh runs it with the other soak).

What is checked, and reported: the delay that print shows every 10 s stays within 50 ms of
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


def test_a_hundred_ppm_either_way_held_at_the_target(pd, icecast, tmp_path):
    sources = {}
    try:
        for name, rate in SOURCES.items():
            sources[name] = DriftingSource(icecast, f"{name}.ogg", rate)
        p = Patch()
        first = ["pd dsp 1"]
        for name in SOURCES:
            sp = p.obj("streamplay~ 0 2")
            p.receiver(name, sp)
            p.printer(f"status-{name}", sp, 2)
            p.record([(sp, 0)], tmp_path / f"{name}.wav", (SOAK - 21) * 1000, (SOAK - 1) * 1000)
            first += [f"{name} recover 0", f"{name} latency {TARGET}",
                      f"{name} connecturl {icecast.mount_url(name + '.ogg')}"]
        p.at(0, *first)
        for ms in range(10000, SOAK * 1000, 10000):
            # One object at a time, so that each one's lines stay together.
            p.at(ms, "slow print")
            p.at(ms + 5000, "fast print")
        p.quit_at(SOAK * 1000 + 500)
        r = pd(p, batch=False, timeout=SOAK + 120)
    finally:
        for source in sources.values():
            source.stop()
    assert not r.timed_out
    assert not r.errors(), r.errors()
    # Each object's print lines, in turn: slow first, every 10 s.
    lines = follow_lines(r.texts())
    figures = {"slow": lines[0::2], "fast": lines[1::2]}
    for name, rate in SOURCES.items():
        assert r.printed_floats(f"status-{name}") == [1.0], (name, r.texts()[-40:])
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
