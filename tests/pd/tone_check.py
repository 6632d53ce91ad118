"""Pitch, length and spectral purity of a recorded tone, for the tests of rate conversion."""
import numpy as np


def blackman_harris(n):
    """The 4-term window: side lobes below -92 dB, so that -60 dB stands out clearly."""
    t = 2 * np.pi * np.arange(n) / (n - 1)
    return 0.35875 - 0.48829 * np.cos(t) + 0.14128 * np.cos(2 * t) - 0.01168 * np.cos(3 * t)


def sounding(x, threshold=0.02):
    """Frames [first, last] of a 1-D signal louder than `threshold`."""
    loud = np.flatnonzero(np.abs(x) > threshold)
    assert len(loud), "nothing played"
    return int(loud[0]), int(loud[-1])


def tone_edges(x, period):
    """Frames [first, last] where a gated tone of `period` frames stands at half its power or
    more: its power averaged over one period, centred, ramps across a hard gate over one
    period and is at half in its middle, which is where the gate is. A codec's pre-echo before
    and after the gate stays far below half, where a plain threshold would count it."""
    p = max(1, int(round(period)))
    power = np.convolve(x * x, np.ones(p) / p, mode="same")
    first, last = sounding(x)
    level = np.median(power[first:last + 1])
    above = np.flatnonzero(power > level / 2)
    return int(above[0]), int(above[-1])


def image_frequencies(hz, source_rate, rate):
    """Where a conversion from `source_rate` to `rate` that repeats, drops or interpolates
    frames leaves images of a tone at `hz`: k * source_rate +- hz, folded into [0, rate / 2]."""
    found = []
    for k in range(1, rate // source_rate + 3):
        for f in (k * source_rate - hz, k * source_rate + hz):
            f = f % rate
            f = rate - f if f > rate / 2 else f
            if abs(f - hz) > 30 and f > 30:
                found.append(f)
    return found


def tone_analysis(x, rate, hz, source_rate):
    """(measured frequency, strongest image in dB relative to the tone) of the 1-D stretch
    `x`, which holds a tone near `hz` throughout, converted from `source_rate`. The images are
    looked for where they fall, and for an up-conversion also anywhere above the source's
    band (a codec's own faint partials near the tone are no conversion's doing)."""
    n = len(x)
    magnitude = np.abs(np.fft.rfft(x * blackman_harris(n)))
    bin_hz = rate / n
    k = int(round(hz / bin_hz))
    k = k - 8 + int(np.argmax(magnitude[k - 8:k + 9]))
    # The peak between bins, from the parabola through the log magnitudes around it.
    a, b, c = np.log(magnitude[k - 1:k + 2] + 1e-30)
    frequency = (k + 0.5 * (a - c) / (a - 2 * b + c)) * bin_hz
    worst = 0.0
    for f in image_frequencies(hz, source_rate, rate):
        j = int(round(f / bin_hz))
        worst = max(worst, magnitude[max(0, j - 4):j + 5].max())
    if source_rate < rate:
        lo = int((source_rate / 2 + 200) / bin_hz)
        worst = max(worst, magnitude[lo:int((rate / 2 - 20) / bin_hz)].max())
    return frequency, 20 * np.log10(worst / magnitude[k] + 1e-30)


def check_tone(x, rate, hz, seconds, source_rate, source="", block=64):
    """A tone of `hz` lasting `seconds`, converted from `source_rate` and played at `rate`:
    the pitch within 0.1%, the length within one block, no image above -60 dB relative to the
    tone."""
    first, last = tone_edges(x, rate / hz)
    length = last - first + 1
    assert abs(length - seconds * rate) <= block, (source, length, seconds * rate)
    middle = x[first + rate // 4:last - rate // 4]
    frequency, image_db = tone_analysis(middle, rate, hz, source_rate)
    assert abs(frequency - hz) <= hz * 1e-3, (source, frequency)
    assert image_db < -60, (source, image_db)
    return frequency, image_db
