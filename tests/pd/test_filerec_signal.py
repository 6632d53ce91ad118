"""What reaches filerec~'s inlets is what an independent decoder gets back from the file."""
import numpy as np
import pytest

from filerec_check import SR, decode, peak_hz, recorder, streams
from pdharness import Patch, read_wav_numpy

# filerec~ encodes and writes on a worker of its own.
pytestmark = pytest.mark.threaded

CHUNK = 1024


def record_both(pd, tmp_path, left, right, settings=(), start=100, stop=1100, block=None):
    """Records [filerec~] and, through [writesf~], its inlets over the same span.

    Returns (decoded file, inlet recording) as (frames, channels) arrays.
    """
    name, inlets = tmp_path / "a.ogg", tmp_path / "inlets.wav"
    if block:
        # A canvas of its own with another block length: the recorder gets blocks of `block`.
        p, src = recorder_in_block(tmp_path, left, right, block), None
    else:
        p, _, src = recorder(left, right)
        p.record([(src[0], 0), (src[1], 0)], inlets, start, stop)
    p.at(0, "pd dsp 1", *[f"f {m}" for m in settings], f"f open {name}")
    p.at(start, "f start")
    p.at(stop, "f stop")
    p.quit_at(stop + 100)
    r = pd(p)
    assert r.returncode == 0 and not r.timed_out, r.stderr
    streams(name)  # a sound file
    got = decode(name, tmp_path / "a.wav")
    return got, (read_wav_numpy(inlets) if src is not None else None)


def recorder_in_block(tmp_path, left, right, block):
    (tmp_path / "blockrec.pd").write_text(
        "#N canvas 0 50 400 300 12;\n"
        f"#X obj 10 10 {left};\n#X obj 100 10 {right};\n#X obj 10 60 filerec~;\n"
        f"#X obj 200 10 r f;\n#X obj 200 60 block~ {block};\n"
        "#X connect 0 0 2 0;\n#X connect 1 0 2 1;\n#X connect 3 0 2 0;\n")
    p = Patch()
    p.obj("blockrec")
    return p


def aligned_snr_db(decoded, reference):
    n = min(len(decoded), len(reference))
    d, ref = decoded[:n], reference[:n]
    noise = np.sum((d - ref) ** 2)
    return 10 * np.log10(np.sum(ref ** 2) / max(noise, 1e-20))


def test_stereo_tones_come_back_in_place(pd, tmp_path):
    got, inlets = record_both(pd, tmp_path, "osc~ 440", "osc~ 1000", ["vbr 44100 2 0.6"])
    assert abs(len(got) - len(inlets)) < CHUNK
    for ch, hz in ((0, 440), (1, 1000)):
        assert abs(peak_hz(got[:, ch]) - hz) < 3
        # Sample for sample, the decoded signal is the inlet's own (a lossy copy of it).
        assert aligned_snr_db(got[:, ch], inlets[:, ch]) > 20


def test_mono_records_the_left_inlet_alone(pd, tmp_path):
    got, inlets = record_both(pd, tmp_path, "osc~ 440", "noise~", ["vbr 44100 1 0.4"])
    assert got.shape[1] == 1
    assert abs(len(got) - len(inlets)) < CHUNK
    assert aligned_snr_db(got[:, 0], inlets[:, 0]) > 20
    spectrum = np.abs(np.fft.rfft(got[:, 0]))
    # The noise of the right inlet would fill the upper band; the tone's band holds all.
    band = spectrum[int(5000 * len(got) / SR):]
    assert band.max() < 0.01 * spectrum.max()


@pytest.mark.parametrize("left, right, want", [
    ("sig~ 1.5", "sig~ -2", (1.0, -1.0)),
    ("sig~ 0.5", "sig~ -0.25", (0.5, -0.25)),
])
def test_samples_are_clipped_into_range(pd, tmp_path, left, right, want):
    got, _ = record_both(pd, tmp_path, left, right, ["vbr 44100 2 0.8"])
    middle = got[len(got) // 4: 3 * len(got) // 4]
    for ch in (0, 1):
        assert abs(np.mean(middle[:, ch]) - want[ch]) < 0.02


@pytest.mark.parametrize("block, channels", [(2048, 2), (4096, 1), (32, 2)])
def test_blocks_of_any_length(pd, tmp_path, block, channels):
    got, _ = record_both(pd, tmp_path, "osc~ 440", "osc~ 1000", [f"vbr 44100 {channels} 0.4"],
                         start=200, stop=1200, block=block)
    assert got.shape[1] == channels
    assert abs(len(got) - SR) < max(block, CHUNK)
    assert abs(peak_hz(got[:, 0]) - 440) < 3


def test_an_upsampled_canvas_gets_a_ring_for_its_rate(pd, tmp_path):
    # Twice Pd's rate inside: the ring made for Pd's rate gives way to one twice as large.
    got, _ = record_both(pd, tmp_path, "osc~ 440", "osc~ 1000", ["vbr 44100 2 0.4"],
                         start=200, stop=1200, block="64 1 2")
    assert abs(len(got) - 2 * SR) < CHUNK
    # Encoded with the label's rate, the tone plays an octave lower.
    assert abs(peak_hz(got[:, 0]) - 220) < 3


def test_in_real_time_a_recording_longer_than_the_buffer_is_kept_whole(pd, tmp_path):
    # Nothing wakes the worker from the signal routine in real time: it must look by itself
    # from `start` on, also when it had gone to sleep after `open`. Several recorders, started
    # in the tick of their `open` and later, make a missed wake-up likely to show.
    p = Patch()
    src = p.obj("osc~ 440")
    names, started = [], []
    for i in range(4):
        f = p.obj("filerec~")
        p.receiver(f"f{i}", f)
        p.connect(src, 0, f, 0)
        names.append(tmp_path / f"r{i}.ogg")
        opened = 0 if i < 2 else 300
        started.append(opened if i % 2 == 0 else 600)
        p.at(opened, f"f{i} open {names[i]}")
        p.at(started[i], f"f{i} start")
        p.at(6600, f"f{i} stop")
    p.at(0, "pd dsp 1")
    p.quit_at(6900)
    r = pd(p, batch=False, timeout=30)
    assert r.returncode == 0 and not r.timed_out, r.stderr
    assert not [t for t in r.texts() if "dropped" in t], r.texts()
    for i, name in enumerate(names):
        seconds = streams(name)[0]["seconds"]
        assert abs(seconds - (6.6 - started[i] / 1000)) < 0.1, (i, seconds)
