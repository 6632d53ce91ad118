"""The clock shim makes a Pd run fast or slow: with VORBKIT_CLOCK_SCALE=1.005 its DSP computes
1.005 times as many blocks per real second, and its logical time goes as fast, so a sender
in it acts as one whose sound card runs 0.5% fast.

Pd posts its block count every 200 ms of its logical time; this test stamps each line with
the real time it arrives and fits the rates. A line held up by a busy machine comes late,
never early: the rates are taken between the least late lines of each half of the run, 12 s
long (over 6 s, two loaded cores put the logical rate 0.12% off)."""
import numpy as np
import pytest

from pdharness import Patch
from soak_support import LivePd

pytestmark = pytest.mark.network

BLOCK = 64
RATE = 44100


def counting_patch(seconds):
    """Every 200 ms of logical time: "count LOGICAL_MS BLOCKS"."""
    p = Patch()
    blocks = p.obj("f")
    more = p.obj("+ 1")
    p.connect(blocks, 0, more, 0)
    p.connect(more, 0, blocks, 1)
    p.connect(p.obj("bang~"), 0, blocks, 0)
    metro = p.obj("metro 200")
    p.receiver("go", metro)
    look = p.obj("t b b")
    p.connect(metro, 0, look, 0)
    logical = p.obj("timer")
    p.receiver("go", logical)
    p.connect(look, 1, logical, 1)
    shown = p.obj("f")
    p.connect(blocks, 0, shown, 1)
    p.connect(look, 0, shown, 0)
    pack = p.obj("pack f f")
    p.connect(logical, 0, pack, 0)
    p.connect(shown, 0, pack, 1)
    p.printer("count", pack)
    # Wait for the first blocks: Pd's start-up is done by then.
    p.at(0, "pd dsp 1")
    p.at(500, "go bang")
    p.quit_at(500 + seconds * 1000)
    return p


def stamped_counts(tmp_path, scale, seconds=12):
    """[(real seconds, logical ms, blocks)] of a Pd run with the given scale (None: no shim)."""
    pd = LivePd(counting_patch(seconds), tmp_path, "count.pd", clock_scale=scale)
    result = pd.finish(seconds + 20)
    rows = [(t, *map(float, rest.split()[:2])) for t, rest in pd.times_of("count:")]
    assert len(rows) >= 5 * seconds - 2, "\n".join(result.texts()[-20:])
    return np.array(rows)


def robust_slope(x, y):
    """How fast y goes against the real time x of prints that may come late, never early:
    the slope between the least late print of each half of the run (latest first guess of
    the rate: the median of the slopes between each point and the one half the run later)."""
    half = len(x) // 2
    guess = float(np.median((y[half:2 * half] - y[:half]) / (x[half:2 * half] - x[:half])))
    late = x - y / guess
    a = int(np.argmin(late[:half]))
    b = half + int(np.argmin(late[half:]))
    return float((y[b] - y[a]) / (x[b] - x[a]))


@pytest.mark.parametrize("scale", [1.005, 0.995, None], ids=["fast", "slow", "unscaled"])
def test_the_shim_scales_the_rate_of_ticks_and_logical_time(tmp_path, scale):
    rows = stamped_counts(tmp_path, scale)
    real, logical, blocks = rows[:, 0], rows[:, 1], rows[:, 2]
    expected = scale or 1.0
    # Samples computed per real second, and logical milliseconds per real millisecond.
    assert robust_slope(real, blocks * BLOCK) / RATE == pytest.approx(expected, abs=0.001)
    assert robust_slope(real, logical) / 1000 == pytest.approx(expected, abs=0.001)
    # In logical time a DSP tick is still a block of 64 samples.
    assert robust_slope(logical, blocks) * 1000 * BLOCK / RATE == pytest.approx(1, abs=0.001)
