"""fileplay~ plays a file exactly as an independent decode (oggdec) gives it, to its last sample."""
import os
import subprocess

import numpy as np
import pytest

from fileplay_media import (as_oggdec, first_sound, make_ogg, ours, play, reference)

# The worker reads the file on a thread of its own, in batch mode too: also run under TSan.
pytestmark = pytest.mark.threaded

END_LINE = "fileplay~: end of file detected, stopping"

# name, channels, the reference channels on the left and right outlet (Vorbis order), and the
# tones there: every source channel has a tone of its own, front left 300 Hz, front right 500 Hz.
LAYOUTS = [
    ("stereo", 2, (0, 1), (300, 500)),
    ("mono", 1, (0, 0), (300, 300)),
    ("six", 6, (0, 2), (300, 500)),
    # Beyond 8 channels the order is the application's own: the first two play.
    ("many", 255, (0, 1), (300, 500)),
]


def tone_of(signal, rate):
    spectrum = np.abs(np.fft.rfft(signal))
    return np.argmax(spectrum) * rate / len(signal)


def assert_plays_as(rec, start, expected):
    """From `start` on, the recording is `expected` (frames x 2, oggdec integers) sample for
    sample, and silent after it."""
    got = as_oggdec(rec[start:start + len(expected)])
    assert len(got) == len(expected), "the recording ends before the file does"
    for side in (0, 1):
        bad = np.flatnonzero(got[:, side] != expected[:, side])
        assert not len(bad), f"outlet {side + 1} differs first at frame {bad[0]} of {len(expected)}"
    assert not rec[start + len(expected):].any(), "sound after the file's last sample"


@pytest.mark.parametrize("block", [None, 1024, 16384], ids=["block64", "block1024", "block16384"])
@pytest.mark.parametrize("name,channels,pair,freqs", LAYOUTS, ids=[l[0] for l in LAYOUTS])
def test_plays_every_sample_of_the_file(pd, tmp_path, name, channels, pair, freqs, block):
    ogg = make_ogg(tmp_path, name, channels=channels, seconds=1.3)
    ref = reference(ogg, channels)
    r, rec = play(pd, tmp_path, ogg, 2.0, block=block)
    start = first_sound(rec)
    # In batch mode the signal routine waits for the worker's first frames: the file sounds
    # from the first block on.
    assert start == 0
    assert_plays_as(rec, start, ref[:, list(pair)])
    for side in (0, 1):
        assert abs(tone_of(rec[start:start + len(ref), side], 44100) - freqs[side]) < 2
    assert ours(r.texts()).count(END_LINE) == 1
    assert not r.errors()


def test_a_longer_block_while_playing_still_plays_every_sample(pd, tmp_path):
    # The ring was made at open for blocks of 64 frames; blocks of 131072 need a larger one,
    # which the worker is handed with a run that goes on from the frame being heard.
    ogg = make_ogg(tmp_path, "long", seconds=3.0)
    ref = reference(ogg, 2)
    r, rec = play(pd, tmp_path, ogg, 4.0, block=64,
                  messages=[(1000, "blk set 131072"), (1000, "pd dsp 1")])
    heard = as_oggdec(rec[np.abs(rec).sum(1) > 0])
    assert len(heard) == len(ref)
    assert np.array_equal(heard, ref)
    assert ours(r.texts()).count(END_LINE) == 1


def test_chained_file_of_three_layouts_plays_whole(pd, tmp_path):
    # Mono at 22050 Hz, stereo at 44100 Hz, six channels at 48000 Hz: one file, three sections,
    # each played with its own channel layout, unconverted (`resample 0`): frame for frame.
    parts = [(1, 22050, (0, 0), 11), (2, 44100, (0, 1), 22), (6, 48000, (0, 2), 33)]
    oggs, expected = [], []
    for i, (channels, rate, pair, serial) in enumerate(parts):
        ogg = make_ogg(tmp_path, f"part{i}", channels=channels, rate=rate, seconds=0.7,
                       serial=serial, seed=i)
        oggs.append(ogg)
        expected.append(reference(ogg, channels)[:, list(pair)])
    chain = tmp_path / "chain.ogg"
    with open(chain, "wb") as out:
        for ogg in oggs:
            out.write(ogg.read_bytes())
    r, rec = play(pd, tmp_path, chain, 2.6, messages=[(0, "player resample 0")])
    start = first_sound(rec)
    assert start == 0
    assert_plays_as(rec, start, np.concatenate(expected))
    assert not any("resampling" in t for t in r.texts())
    assert ours(r.texts()).count(END_LINE) == 1


def test_file_with_a_hole_plays_on_past_it(pd, tmp_path):
    ogg = make_ogg(tmp_path, "whole", seconds=3.0)
    whole = reference(ogg, 2)
    data = ogg.read_bytes()
    holed = tmp_path / "holed.ogg"
    holed.write_bytes(data[:len(data) // 2] + data[len(data) // 2 + 3000:])
    ref = reference(holed, 2)
    r, rec = play(pd, tmp_path, holed, 3.5)
    assert_plays_as(rec, first_sound(rec), ref)
    # The stretch after the hole is the file's own decode, up to its very end.
    assert len(ref) < len(whole)
    assert np.array_equal(ref[-20000:], whole[-20000:])
    assert ours(r.texts())[-1] == END_LINE
    assert not r.errors()


def test_stream_that_cannot_seek_plays_and_prints_what_it_knows(pd, tmp_path):
    ogg = make_ogg(tmp_path, "piped", seconds=1.0, serial=77)
    ref = reference(ogg, 2)
    fifo = tmp_path / "pipe.ogg"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f"cat {ogg} > {fifo}"])
    try:
        r, rec = play(pd, tmp_path, fifo, 1.5)
    finally:
        writer.kill()
        writer.wait()
    lines = ours(r.texts())
    i = lines.index(f'fileplay~: file "{fifo}" opened')
    assert lines[i + 1:i + 5] == [
        f'fileplay~: file "{fifo}" was not seekable',
        "fileplay~: first logical bitstream information:",
        "\tlogical bitstream section 1 information:",
        lines[i + 4],
    ]
    assert lines[i + 4].startswith("\t\t44100Hz 2 channels bitrate ")
    assert lines[i + 4].endswith("kbps serial number=77")
    assert "fileplay~: could not rewind file to beginning" in lines
    assert_plays_as(rec, first_sound(rec), ref)
