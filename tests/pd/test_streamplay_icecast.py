"""streamplay~ against a real Icecast2 fed by ffmpeg: connection, playback, print, disconnect."""
import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy
from streamplay_util import Feeder, decode_float, ice, make_noise_ogg  # noqa: F401

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def player(p, args="0 2 256"):
    sp = p.obj(f"streamplay~ {args}")
    p.receiver("sp", sp)
    p.printer("status", sp, 2)
    return sp


def matching_segments(recorded, source, segment=22050):
    """How many segments of `recorded` appear sample for sample (1e-4) somewhere in `source`."""
    looped = np.concatenate([source, source])
    found = 0
    for start in range(0, len(recorded) - segment + 1, segment):
        piece = recorded[start:start + segment, 0]
        if np.max(np.abs(piece)) < 1e-3:
            continue
        n = 1 << int(np.ceil(np.log2(len(looped) + segment)))
        corr = np.fft.irfft(np.fft.rfft(looped[:, 0], n) * np.conj(np.fft.rfft(piece, n)), n)
        at = int(np.argmax(corr[:len(looped) - segment]))
        diff = np.max(np.abs(looped[at:at + segment] - recorded[start:start + segment]))
        found += diff < 1e-4
    return found


def test_stream_plays_the_source_and_reports_its_status(pd, ice, tmp_path):
    source = make_noise_ogg(tmp_path / "noise.ogg")
    with Feeder(ice, "live.ogg", source):
        p = Patch()
        sp = player(p)
        p.record([(sp, 0), (sp, 1)], tmp_path / "out.wav", 4000, 7000)
        p.at(0, "pd dsp 1", f"sp connecturl {ice.mount_url('live.ogg')}")
        p.at(4000, "sp print", f"sp connect 127.0.0.1 live.ogg {ice.port}")
        p.at(7100, "sp disconnect")
        p.at(7300, "sp print")
        p.at(7500, "sp 1")
        p.at(11000, "sp 0")
        p.quit_at(11500)
        r = pd(p, batch=False, timeout=40)
    assert not r.timed_out
    texts = r.texts()
    url = f"http://127.0.0.1:{ice.port}/live.ogg"
    # The whole connection, in order, twice.
    expected = [
        f"streamplay~: connecting to {url}",
        "streamplay~: IceCast2 server detected",
        f"streamplay~: connected to {url}",
        "streamplay~: prebuffering...",
        "streamplay~: reading Ogg Vorbis header...",
        "streamplay~: bitstream is 2 channels @ 44100 Hz with 112kbps",
        "streamplay~: decoder initialised",
        "streamplay~: connected to " + url,
        "streamplay~: bitstream is 2 channels @ 44100 Hz with 112kbps nominal bitrate",
        "streamplay~: recover mode set to \"resume\" (-1)",
        "streamplay~: already connected",
        "streamplay~: decoder deinitialised",
        "streamplay~: decoder cleared",
        "streamplay~: connection closed",
        "streamplay~: not connected",
        "streamplay~: recover mode set to \"resume\" (-1)",
        f"streamplay~: connecting to {url}",
        "streamplay~: decoder initialised",
        "streamplay~: connection closed",
    ]
    bitrate = [t for t in texts if t.startswith("streamplay~: bitstream is") and "nominal" not in t]
    assert bitrate, texts
    kbps = bitrate[0].rsplit(" ", 1)[1]
    expected = [e.replace("112kbps", kbps) for e in expected]
    pos = 0
    for want in expected:
        assert want in texts[pos:], (want, texts[pos:])
        pos = texts.index(want, pos) + 1
    assert any(t.startswith("streamplay~: encoded by: ") for t in texts)
    assert not r.errors(), r.errors()
    assert r.printed_floats("status") == [1.0, 0.0, 1.0, 0.0]

    recorded = read_wav_numpy(tmp_path / "out.wav")
    assert len(recorded) > 80000
    assert np.max(np.abs(recorded)) > 0.05, "nothing played"
    decoded = decode_float(source)
    # Six half seconds; a loop of the source file may break one of them.
    assert matching_segments(recorded, decoded) >= 5


def test_connecturl_variants_reach_the_mount(pd, ice, tmp_path):
    source = make_noise_ogg(tmp_path / "noise.ogg", seconds=3)
    port = ice.port
    urls = [f"127.0.0.1:{port}/a.ogg", f"ftp://127.0.0.1:{port}abc/a.ogg",
            f"http://[127.0.0.1]:{port}/a.ogg", f"http://127.0.0.1:{port}",
            "http://127.0.0.1:/a.ogg"]
    with Feeder(ice, "a.ogg", source):
        p = Patch()
        for i, url in enumerate(urls):
            sp = p.obj("streamplay~ 0 2 256")
            p.receiver(f"sp{i}", sp)
            p.printer(f"status{i}", sp, 2)
        p.at(0, "pd dsp 1", *[f"sp{i} connecturl {url}" for i, url in enumerate(urls)])
        p.quit_at(5000)
        r = pd(p, batch=False, timeout=30)
    texts = r.texts()
    url = f"http://127.0.0.1:{port}/a.ogg"
    assert texts.count(f"streamplay~: connecting to {url}") == 3
    assert texts.count("streamplay~: decoder initialised") == 3
    for i in range(3):
        assert r.printed_floats(f"status{i}")[:1] == [1.0]
    # Without a slash the colon and number stay in the host name; an empty port is 8000.
    assert texts.count("streamplay~: bad host?") == 1
    assert "streamplay~: connecting to http://127.0.0.1:8000/a.ogg" in texts
    assert r.printed_floats("status3") == [0.0] and r.printed_floats("status4") == [0.0]
