"""streamplay~ resampling and channel mapping, with Pd at other rates: each object of a run
gets its own scripted server and its own recording."""
import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy
from streamplay_util import (OK_REPLY, ScriptedServer, best_offset, decode_float, make_noise_ogg,
                             make_ogg)

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def sends(data):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + data)
    return script


def run_players(pd, tmp_path, host_rate, cases, seconds=3.5):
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
            p.record([(sp, m) for m in range(outlets)], tmp_path / f"{name}.wav", 1000,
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
    """`recorded` is a stretch of `reference`, sample for sample."""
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

    up = playing(rec["up2"])
    assert len(up) > 44100
    # Each stream frame twice, both channels together, and the frames are the stream's own.
    assert np.array_equal(up[0::2][:len(up) // 2], up[1::2][:len(up) // 2])
    assert_fits(up[0::2], decode_float(cases["up2"][0]))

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
    decoded = decode_float(cases["down3"][0])
    # Every third frame, starting with the stream's first.
    assert_fits(down, decoded[0::3])


def test_odd_ratios_on_a_48000_host(pd, tmp_path):
    cases = {
        "unsupported": (make_ogg(tmp_path / "a.ogg", seconds=3), 2, 0),
        "up3": (make_noise_ogg(tmp_path / "n16.ogg", seconds=14, rate=16000, channels=1), 1, -1),
    }
    rec, r = run_players(pd, tmp_path, 48000, cases)
    texts = r.texts()
    assert "streamplay~: upsampling from 44100 Hz to 48000 Hz not supported !" in texts
    assert "streamplay~: upsampling from 16000 Hz to 48000 Hz" in texts
    # Not garbage: silence, and nothing taken from the FIFO.
    assert not np.any(rec["unsupported"])
    assert r.printed_floats("status-unsupported") == [1.0]

    a = rec["up3"][:, 0]
    played = a[np.flatnonzero(np.abs(a) > 1e-6)[0] // 64 * 64:]
    assert len(played) > 100 * 64

    # The worker up-samples: each stream frame three times over, also where 3 does not divide
    # the block length (64), and the frames are the stream's own, in order.
    def groups(phase):
        n = (len(played) - phase) // 3
        return played[phase:phase + 3 * n].reshape(n, 3)
    aligned = [p for p in range(3) if np.all(groups(p) == groups(p)[:, :1])]
    assert len(aligned) == 1, aligned
    assert_fits(groups(aligned[0])[:, :1], decode_float(cases["up3"][0], channels=1))
