"""Helpers of the clock-following tests: an ffmpeg source or a streamsend~ in a Pd whose clock
runs fast or slow, the pitch of a sine in a recording, and the figures that streamplay~'s
print shows."""
import re
import subprocess
from collections import namedtuple

import numpy as np

from netharness import stop_process, wait_for_mount
from soak_support import LivePd
from streamsend_support import sender_patch

TONE = 440.0
LATENCY = 0.5
PRINT_LINE = re.compile(r"streamplay~: clock following (?:on|off): target (-?[\d.]+) s, "
                        r"delay (-?[\d.]+) s, correction (-?[\d.]+) ppm, "
                        r"sender ([-+][\d.]+) ppm \+- ([\d.]+) ppm \((sure|not yet sure)\)")

Follow = namedtuple("Follow", "target delay correction offset uncertainty sure")


def follow_lines(texts):
    """What every print line of the clock following shows: the target and the delay held (s),
    the correction, the sender's offset found and its uncertainty (ppm), and whether the
    offset is sure (the loop trims)."""
    return [Follow(*(float(v) for v in m.groups()[:5]), m.group(6) == "sure")
            for m in map(PRINT_LINE.match, texts) if m]


class DriftingSource:
    """ffmpeg making a sine at `rate` frames per second of real time, labelled `label` Hz, in
    Ogg pages of about `page_us` microseconds of audio (None: ffmpeg's default, a second)."""

    def __init__(self, server, mount, rate, label=44100, page_us=None):
        pages = [] if page_us is None else ["-page_duration", str(page_us)]
        self.proc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-re", "-f", "lavfi",
             "-i", f"sine=frequency={TONE}:sample_rate={rate}",
             "-af", f"asetrate={label}", "-ac", "2", "-c:a", "libvorbis",
             "-content_type", "application/ogg", *pages, "-f", "ogg", server.source_url(mount)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        if not wait_for_mount(server, mount):
            self.stop()
            raise RuntimeError("the mount never went live: " + self.proc.stderr.read().decode())

    def stop(self):
        stop_process(self.proc, group=True)


class PdSender:
    """streamsend~ with default settings, [osc~ 440] (with white noise of level `noise` under
    it) into both inlets, in a Pd at 44100 Hz whose clock runs `scale` times as fast as real
    time (the clock shim): `scale` * 44100 frames per second of real time, labelled 44100 Hz.
    stop() ends it and keeps its console lines."""

    def __init__(self, server, mount, scale, workdir, noise=0.0):
        workdir.mkdir(exist_ok=True)
        self.workdir = workdir
        patch, _ = sender_patch((0, f"s passwd {server.password}",
                                 f"s connect 127.0.0.1 {mount} {server.port}"), tone=TONE,
                                noise=noise)
        patch.quit_at(600 * 1000)  # a backstop: stop() ends it long before
        self.pd = LivePd(patch, workdir, "sender.pd", clock_scale=scale)
        self.result = None
        if not wait_for_mount(server, mount):
            self.stop()
            raise RuntimeError("the mount never went live: " + "\n".join(self.texts()[-20:]))

    def stop(self):
        if self.result is None:
            if self.pd.proc.poll() is None:
                self.pd.proc.terminate()
            self.result = self.pd.finish(10)
            (self.workdir / "console.txt").write_text("\n".join(self.texts()) + "\n")

    def texts(self):
        return self.result.texts() if self.result else []

    def errors(self):
        return self.result.errors() if self.result else []


def pitch(signal, rate=44100):
    """The frequency of the one sine in `signal`: the peak of a long Hann-windowed spectrum,
    refined by a parabola through the log magnitudes around it."""
    n = len(signal)
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(n), 8 * n))
    k = int(np.argmax(spectrum))
    a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / (8 * n)


