"""fileplay~ with files at other rates than Pd's, in batch mode: converted on its worker to
Pd's rate (the tone at its pitch, the file's length, no image), the position in the file's own
seconds, and `resample 0` for the file's frames as they are."""
import numpy as np
import pytest

from fileplay_media import print_positions
from pdharness import Patch, read_wav_numpy
from streamplay_util import make_ogg
from tone_check import check_tone

# The conversion runs on the objects' workers.
pytestmark = pytest.mark.threaded

SECONDS = 2
FILE_RATES = [(44100, 2), (48000, 2), (22050, 1), (8000, 2)]


def tone_file(folder, rate, channels):
    return make_ogg(folder / f"f{rate}.ogg", seconds=SECONDS, rate=rate, channels=channels,
                    codec="libvorbis -q:a 6")


def run_players(pd, folder, host_rate, files, messages=(), seconds=SECONDS + 0.6):
    """One fileplay~ for each file, all started at 0 and recorded from 0; returns
    ({name: recording}, result). The first player's positions print as "pos" with the
    logical time of each report as "when"."""
    p = Patch()
    first = ["pd dsp 1"]
    for i, (name, path) in enumerate(files.items()):
        f = p.obj("fileplay~")
        p.receiver(name, f)
        if i == 0:
            print_positions(p, f)
        p.record([(f, 0), (f, 1)], folder / f"{name}.wav", 0, int(seconds * 1000), rate=host_rate)
        first += [f"{name} open {path}", f"{name} start"]
    p.at(0, *messages, *first)
    p.quit_at(int(seconds * 1000) + 50)
    r = pd(p, batch=True, timeout=60, rate=host_rate)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    return {name: read_wav_numpy(folder / f"{name}.wav") for name in files}, r


@pytest.mark.parametrize("host_rate", [48000, 44100, 32000])
def test_files_at_any_rate_play_at_their_pitch_and_length(pd, tmp_path, host_rate):
    files = {f"p{rate}": tone_file(tmp_path, rate, channels) for rate, channels in FILE_RATES}
    rec, r = run_players(pd, tmp_path, host_rate, files)
    texts = r.texts()
    assert not r.errors(), texts
    for rate, channels in FILE_RATES:
        line = f"fileplay~: resampling from {rate} Hz to {host_rate} Hz"
        assert (line in texts) == (rate != host_rate), line
        a = rec[f"p{rate}"]
        check_tone(a[:, 0], host_rate, 330, SECONDS, rate, f"{rate} Hz")
        if channels == 2:
            check_tone(a[:, 1], host_rate, 440, SECONDS, rate, f"{rate} Hz, right")
        else:
            assert np.array_equal(a[:, 0], a[:, 1])
    # The position counts the file's seconds: each report stands at its logical time (within
    # a few blocks), up to the file's length.
    when = r.printed_floats("when")
    pos = r.printed_floats("pos")
    assert len(pos) >= 6 and len(when) == len(pos)
    t = np.array(when) / 1000.0
    for at, p in zip(t, pos):
        if at < SECONDS - 0.3:
            assert abs(p - at) < 0.06, (at, p)
    assert max(pos) <= SECONDS + 1e-3


def test_resample_0_plays_the_files_frames_as_they_are(pd, tmp_path):
    # A 48 kHz file on a 44.1 kHz Pd: its frames one for one, so lower and longer.
    files = {"p": tone_file(tmp_path, 48000, 2)}
    rec, r = run_players(pd, tmp_path, 44100, files, messages=["p resample 0"],
                         seconds=SECONDS * 48000 / 44100 + 0.6)
    assert not any("resampling" in t for t in r.texts())
    a = rec["p"]
    check_tone(a[:, 0], 44100, 330 * 44100 / 48000, SECONDS * 48000 / 44100, 48000,
               "unconverted")
    # Its position still counts the file's seconds.
    assert max(r.printed_floats("pos")) <= SECONDS + 1e-3


def test_chained_file_converts_each_section(pd, tmp_path):
    # Sections at 22050 Hz mono, 44100 Hz stereo and 8000 Hz stereo, one after the other:
    # each at its pitch, the whole file's length, on a 48 kHz Pd.
    parts = [tone_file(tmp_path, 22050, 1), tone_file(tmp_path, 44100, 2),
             tone_file(tmp_path, 8000, 2)]
    chain = tmp_path / "chain.ogg"
    chain.write_bytes(b"".join(p.read_bytes() for p in parts))
    rec, r = run_players(pd, tmp_path, 48000, {"c": chain}, seconds=3 * SECONDS + 0.5)
    x = rec["c"][:, 0]
    loud = np.flatnonzero(np.abs(x) > 0.02)
    first, last = int(loud[0]), int(loud[-1])
    assert abs(last - first + 1 - 3 * SECONDS * 48000) <= 64
    for i, rate in enumerate([22050, 44100, 8000]):
        part = x[first + i * SECONDS * 48000:first + (i + 1) * SECONDS * 48000]
        check_tone(part, 48000, 330, SECONDS, rate, f"section {i + 1}", block=96)
    texts = r.texts()
    assert "fileplay~: resampling from 22050 Hz to 48000 Hz" in texts
    assert "fileplay~: resampling from 8000 Hz to 48000 Hz" in texts
