"""filerec~ and streamsend~ at other rates than Pd's: the audio is converted on the worker, so
the file or stream is labelled with its rate and plays at the right pitch and length (ffprobe
and ffmpeg as the checkers, ffmpeg through a real Icecast2 as the stream's listener)."""
import json
import subprocess
import threading
import time

import numpy as np
import pytest

from netharness import free_port
from pdharness import Patch, run
from streamsend_support import ScriptedServer
from tone_check import check_tone

# The conversion runs on the objects' workers.
pytestmark = pytest.mark.threaded

SECONDS = 2


def gated_tones(p, hz_left=330, hz_right=440):
    """Two tones under one gate, [vline~] (exact to the sample), addressed as "gate"; returns
    the two signal sources."""
    gate = p.obj("vline~")
    p.receiver("gate", gate)
    out = []
    for hz in (hz_left, hz_right):
        osc = p.obj(f"osc~ {hz}")
        mul = p.obj("*~ 0.5")
        times = p.obj("*~")
        p.connect(osc, 0, mul, 0)
        p.connect(mul, 0, times, 0)
        p.connect(gate, 0, times, 1)
        out.append(times)
    return out


def probe_rate(path):
    r = run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)])
    assert r.returncode == 0, r.stderr
    return int(json.loads(r.stdout)["streams"][0]["sample_rate"])


def decode(path):
    """ffmpeg's decode at the file's own rate: (frames, channels)."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return np.frombuffer(r.stdout, dtype="<f4").reshape(-1, 2).astype(np.float64)


# (message, the file's rate): quality and managed modes, up and down, a whole ratio among them.
FILE_CASES = [("vbr 48000 2 0.4", 48000), ("vorbis 48000 2 144 128 96", 48000),
              ("vbr 32000 2 0.4", 32000), ("vbr 22050 2 0.4", 22050)]


@pytest.mark.parametrize("message,rate", FILE_CASES, ids=[c[0].split()[0] + str(c[1])
                                                          for c in FILE_CASES])
def test_filerec_records_at_its_own_rate(pd, tmp_path, message, rate):
    path = tmp_path / "rec.ogg"
    p = Patch()
    f = p.obj("filerec~")
    p.receiver("f", f)
    for inlet, src in enumerate(gated_tones(p)):
        p.connect(src, 0, f, inlet)
    p.at(0, "pd dsp 1", f"f {message}", f"f open {path}", "f start",
         f"gate 1, 0 0 {SECONDS * 1000}")
    p.at(SECONDS * 1000 + 300, "f stop")
    p.quit_at(SECONDS * 1000 + 400)
    r = pd(p, rate=44100)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-2000:]
    texts = r.texts()
    assert f"filerec~: resampling from 44100 Hz to {rate} Hz" in texts
    assert not any("not supported" in t for t in texts)
    assert probe_rate(path) == rate
    a = decode(path)
    check_tone(a[:, 0], rate, 330, SECONDS, 44100, "left")
    check_tone(a[:, 1], rate, 440, SECONDS, 44100, "right")


def sender(p, message, port, mount, gate_at_ms, hz=(330, 440), password=None):
    s = p.obj("streamsend~")
    p.receiver("s", s)
    for inlet, src in enumerate(gated_tones(p, *hz)):
        p.connect(src, 0, s, inlet)
    login = [f"s passwd {password}"] if password else ["s passwd x"]
    p.at(0, "pd dsp 1", f"s {message}", *login, f"s connect 127.0.0.1 {mount} {port}")
    p.at(gate_at_ms, f"gate 1, 0 0 {SECONDS * 1000}")
    return s


@pytest.mark.network
def test_streamsend_sends_at_its_own_rate_to_a_listener(pd, icecast, tmp_path):
    """vbr 48000 on a 44.1 kHz Pd, heard by ffmpeg through Icecast2 from the stream's start."""
    p = Patch()
    sender(p, "vbr 48000 2 0.4", icecast.port, "live.ogg", 1500, password=icecast.password)
    p.at(SECONDS * 1000 + 2500, "s disconnect")
    p.quit_at(SECONDS * 1000 + 3000)
    heard = tmp_path / "heard.ogg"
    listener = {}

    def listen():
        # Joins a second in: the server's burst holds the stream from its first page.
        time.sleep(1.0)
        listener["proc"] = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-rw_timeout", "5000000", "-i",
             icecast.mount_url("live.ogg"), "-c", "copy", "-f", "ogg", str(heard)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    t = threading.Thread(target=listen, daemon=True)
    t.start()
    r = pd(p, batch=False, timeout=40, rate=44100)
    t.join(5)
    proc = listener["proc"]
    try:
        proc.wait(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    texts = r.texts()
    assert "streamsend~: resampling from 44100 to 48000 Hz" in texts
    assert not any("not supported" in t for t in texts)
    assert probe_rate(heard) == 48000
    a = decode(heard)
    check_tone(a[:, 0], 48000, 330, SECONDS, 44100, "left")
    check_tone(a[:, 1], 48000, 440, SECONDS, 44100, "right")


@pytest.mark.network
def test_streamsend_divides_the_rate_through_the_filter(pd, tmp_path):
    """vbr 11025 on a 44.1 kHz Pd (a quarter): a 7 kHz tone above the stream's band is filtered
    out, where keeping every fourth frame would fold it down to 4025 Hz."""
    port = free_port()
    server = ScriptedServer(port)
    server.start()
    p = Patch()
    sender(p, "vbr 11025 2 0.4", port, "live.ogg", 300, hz=(330, 7000))
    p.at(SECONDS * 1000 + 800, "s disconnect")
    p.quit_at(SECONDS * 1000 + 1300)
    r = pd(p, batch=False, timeout=30, rate=44100)
    server.join(15)
    assert "streamsend~: downsampling from 44100 to 11025 Hz" in r.texts()
    ogg = tmp_path / "sent.ogg"
    ogg.write_bytes(server.ogg())
    assert probe_rate(ogg) == 11025
    a = decode(ogg)
    check_tone(a[:, 0], 11025, 330, SECONDS, 44100, "left")
    # The right inlet's 7 kHz is gone: what is left of it, against the left tone's level.
    right = a[:, 1]
    left_level = np.abs(np.fft.rfft(a[:, 0])).max()
    spectrum = np.abs(np.fft.rfft(right * np.hanning(len(right))))
    alias = int(round(4025 * len(right) / 11025))
    assert 20 * np.log10(spectrum[alias - 20:alias + 21].max() / left_level + 1e-30) < -60
