"""streamplay~ resampling and channel mapping, with Pd at other rates: each object of a run
gets its own scripted server and its own recording."""
import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy
from streamplay_util import (OK_REPLY, ScriptedServer, best_offset, decode_float, make_noise_ogg,
                             make_ogg, resample_float)
from tone_check import check_tone, sounding

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def sends(data):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + data)
    return script


def run_players(pd, tmp_path, host_rate, cases, seconds=3.5, record_from_ms=1000):
    """cases: {name: (ogg path, outlets, recover mode)}; returns ({name: recording}, result)."""
    servers = {name: ScriptedServer(sends(path.read_bytes())) for name, (path, _, _) in
               cases.items()}
    try:
        p = Patch()
        first = ["pd dsp 1"]
        for name, (path, outlets, recover) in cases.items():
            sp = p.obj(f"streamplay~ 0 {outlets} 256")
            p.receiver(name, sp)
            p.printer(f"status-{name}", sp, outlets)
            p.record([(sp, m) for m in range(outlets)], tmp_path / f"{name}.wav", record_from_ms,
                     int(seconds * 1000), rate=host_rate)
            first += [f"{name} recover {recover}", f"{name} connecturl {servers[name].url()}"]
        p.at(0, *first)
        p.quit_at(int(seconds * 1000) + 200)
        r = pd(p, batch=False, timeout=40, rate=host_rate)
    finally:
        for s in servers.values():
            s.stop()
    return {name: read_wav_numpy(tmp_path / f"{name}.wav") for name in cases}, r


def playing(a):
    """From the block in which playback started (the recording starts on a block)."""
    loud = np.flatnonzero(np.any(np.abs(a) > 1e-6, axis=1))
    return a[loud[0] // 64 * 64:] if len(loud) else a[:0]


def assert_fits(recorded, reference, tolerance=1e-4):
    """`recorded` is a stretch of `reference`, sample for sample (to `tolerance`)."""
    at = best_offset(recorded[:, 0], reference[:, 0])
    diff = np.max(np.abs(reference[at:at + len(recorded)] - recorded))
    assert diff < tolerance, (at, diff)


def test_rates_and_mappings_on_a_44100_host(pd, tmp_path):
    cases = {
        "up2": (make_noise_ogg(tmp_path / "n22.ogg", seconds=6, rate=22050), 2, -1),
        "mono": (make_noise_ogg(tmp_path / "m.ogg", seconds=6, channels=1), 2, -1),
        "mean": (make_noise_ogg(tmp_path / "s.ogg", seconds=6), 1, -1),
        "six": (make_ogg(tmp_path / "six.ogg", seconds=3, channels=6), 2, 0),
    }
    rec, r = run_players(pd, tmp_path, 44100, cases)
    texts = r.texts()
    assert "streamplay~: upsampling from 22050 Hz to 44100 Hz" in texts
    assert "streamplay~: bitstream is 6 channels @ 44100 Hz with" in " ".join(texts)

    # A whole ratio goes through the resampler too (repeated frames would leave images): the
    # frames are the stream's, converted as soxr converts them in ffmpeg.
    up = playing(rec["up2"])
    assert len(up) > 44100
    assert_fits(up, resample_float(decode_float(cases["up2"][0]), 22050, 44100), 2e-3)

    mono = playing(rec["mono"])
    assert len(mono) > 44100 and np.array_equal(mono[:, 0], mono[:, 1])
    assert_fits(mono[:, :1], decode_float(cases["mono"][0], channels=1))

    mean = playing(rec["mean"])
    stereo = decode_float(cases["mean"][0])
    assert len(mean) > 44100
    assert_fits(mean, stereo.mean(axis=1, keepdims=True))

    # Six channels cannot be shown on two outlets: silence, and the FIFO is never drained
    # (recover mode disconnect would otherwise end the connection).
    assert not np.any(rec["six"])
    assert r.printed_floats("status-six") == [1.0]
    for name in ("up2", "mono", "mean"):
        assert r.printed_floats(f"status-{name}") == [1.0]


def test_downsampling_by_three_on_a_16000_host(pd, tmp_path):
    cases = {"down3": (make_noise_ogg(tmp_path / "n48.ogg", seconds=6, rate=48000), 2, -1)}
    rec, r = run_players(pd, tmp_path, 16000, cases)
    assert "streamplay~: downsampling from 48000 Hz to 16000 Hz" in r.texts()
    down = playing(rec["down3"])
    assert len(down) > 16000
    # Filtered, not every third frame (which would fold everything above 8 kHz down).
    assert_fits(down, resample_float(decode_float(cases["down3"][0]), 48000, 16000), 2e-3)


TONE_SECONDS = 2
# The streams of the table: (rate, channels); the tone is 330 Hz on the left channel.
TABLE_STREAMS = [(44100, 2), (48000, 2), (22050, 1), (8000, 2)]


def ratio_line(stream_rate, host_rate):
    if stream_rate == host_rate:
        return None
    if host_rate % stream_rate == 0:
        return f"streamplay~: upsampling from {stream_rate} Hz to {host_rate} Hz"
    if stream_rate % host_rate == 0:
        return f"streamplay~: downsampling from {stream_rate} Hz to {host_rate} Hz"
    return f"streamplay~: resampling from {stream_rate} Hz to {host_rate} Hz"


@pytest.mark.parametrize("host_rate", [48000, 44100, 32000])
def test_any_stream_rate_plays_at_its_pitch_and_length(pd, tmp_path, host_rate):
    """Every stream rate of the table on a Pd at `host_rate`: a tone at its own pitch, its
    whole length, and no image of the conversion. On the 48 kHz Pd also a chained stream
    whose second link comes at another rate and channel count."""
    cases = {}
    for rate, channels in TABLE_STREAMS:
        path = make_ogg(tmp_path / f"t{rate}.ogg", seconds=TONE_SECONDS, rate=rate,
                        channels=channels, codec="libvorbis -q:a 6")
        cases[f"s{rate}"] = (path, 2, -1)
    if host_rate == 48000:
        a = make_ogg(tmp_path / "c1.ogg", seconds=TONE_SECONDS, rate=44100,
                     codec="libvorbis -q:a 6")
        b = make_ogg(tmp_path / "c2.ogg", seconds=TONE_SECONDS, rate=22050, channels=1,
                     codec="libvorbis -q:a 6")
        chain = tmp_path / "chain.ogg"
        chain.write_bytes(a.read_bytes() + b.read_bytes())
        cases["chain"] = (chain, 2, -1)
    rec, r = run_players(pd, tmp_path, host_rate, cases, seconds=TONE_SECONDS * 2 + 1.5,
                         record_from_ms=0)
    texts = r.texts()
    assert not r.errors(), texts
    for rate, _ in TABLE_STREAMS:
        line = ratio_line(rate, host_rate)
        if line:
            assert line in texts
        check_tone(rec[f"s{rate}"][:, 0], host_rate, 330, TONE_SECONDS, rate, f"{rate} Hz")
    assert not any("not supported" in t for t in texts)
    if host_rate == 48000:
        # The two links one after the other, all of both: the length of both, each at its
        # pitch, and nothing else, also around the join.
        x = rec["chain"][:, 0]
        first, last = sounding(x)
        assert abs(last - first + 1 - 2 * TONE_SECONDS * host_rate) <= 64
        join = first + TONE_SECONDS * host_rate
        check_tone(x[first:join], host_rate, 330, TONE_SECONDS, 44100, "chain, first link")
        check_tone(x[join:last + 1], host_rate, 330, TONE_SECONDS, 22050, "chain, second link")
        assert "streamplay~: resampling from 44100 Hz to 48000 Hz" in texts
        assert "streamplay~: resampling from 22050 Hz to 48000 Hz" in texts
