"""fileplay~ given files it cannot play: the console says so, Pd goes on, and the same object
then plays a good file as it should."""
import subprocess

import numpy as np
import pytest

from fileplay_media import as_oggdec, block_start, first_sound, make_ogg, ours, play, reference

# The worker reads the file on a thread of its own, in batch mode too: also run under TSan.
pytestmark = pytest.mark.threaded

GOOD_AT_MS = 1000


def ffmpeg_ogg(path, codec):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1", "-c:a", codec, "-f", "ogg", str(path)],
                   check=True)


def missing(folder, good):
    return folder / "no%s%nsuch.ogg"  # a name that a format call would choke on


def directory(folder, good):
    (folder / "adir").mkdir()
    return folder / "adir"


def empty(folder, good):
    (folder / "empty.ogg").write_bytes(b"")
    return folder / "empty.ogg"


def text(folder, good):
    (folder / "notes.ogg").write_text("this is not an ogg file\n" * 200)
    return folder / "notes.ogg"


def cut_in_headers(folder, good):
    (folder / "stub.ogg").write_bytes(good.read_bytes()[:300])
    return folder / "stub.ogg"


def ogg_flac(folder, good):
    ffmpeg_ogg(folder / "flac.oga", "flac")
    return folder / "flac.oga"


def ogg_opus(folder, good):
    ffmpeg_ogg(folder / "opus.opus", "libopus")
    return folder / "opus.opus"


def cut_in_audio(folder, good):
    data = good.read_bytes()
    (folder / "half.ogg").write_bytes(data[:len(data) // 2])
    return folder / "half.ogg"


def holed(folder, good):
    data = good.read_bytes()
    (folder / "holed.ogg").write_bytes(data[:len(data) // 3] + data[len(data) // 3 + 2500:])
    return folder / "holed.ogg"


REFUSED = [missing, directory, empty, text, cut_in_headers, ogg_flac, ogg_opus]
DAMAGED = [cut_in_audio, holed]


def run_bad_then_good(pd, tmp_path, make_bad):
    good = make_ogg(tmp_path, "good", seconds=1.0)
    ref = reference(good, 2)
    bad = make_bad(tmp_path, good)
    # play() opens and starts the bad file at 0; the good one follows on the same object.
    r, rec = play(pd, tmp_path, bad, 2.3,
                  messages=[(GOOD_AT_MS, f"player open {good}"), (GOOD_AT_MS, "player start")])
    assert not r.errors()
    later = block_start(GOOD_AT_MS)
    start = later + first_sound(rec[later:])
    assert start - later <= 2 * 64
    assert np.array_equal(as_oggdec(rec[start:start + len(ref)]), ref)
    assert not rec[start + len(ref):].any()
    return r, rec[:later], bad


@pytest.mark.parametrize("make_bad", REFUSED, ids=[f.__name__ for f in REFUSED])
def test_file_that_cannot_be_opened_is_refused(pd, tmp_path, make_bad):
    r, before, bad = run_bad_then_good(pd, tmp_path, make_bad)
    lines = ours(r.texts())
    # A file that is not there is one line, with no "opened" before it.
    said = [f'fileplay~: error: could not open "{bad}": No such file or directory'] \
        if make_bad is missing else [
            f'fileplay~: file "{bad}" opened',
            f'fileplay~: error: could not open "{bad}" as an OggVorbis file',
            "fileplay~: file closed due to error"]
    i = lines.index(said[0])
    assert lines[i:i + len(said) + 1] == said + ["fileplay~: no file open (ignored)"]
    assert lines[i + len(said) + 1] == f'fileplay~: file "{tmp_path / "good.ogg"}" opened'
    assert not before.any()
    assert r.printed_floats("pos")[0] == 0


@pytest.mark.parametrize("make_bad", DAMAGED, ids=[f.__name__ for f in DAMAGED])
def test_damaged_file_plays_what_it_holds(pd, tmp_path, make_bad):
    r, before, bad = run_bad_then_good(pd, tmp_path, make_bad)
    lines = ours(r.texts())
    i = lines.index(f'fileplay~: file "{bad}" opened')
    assert lines[i + 1] == "fileplay~: input bitstream contained 1 logical bitstream section(s)"
    assert lines.index("fileplay~: START") < lines.index("fileplay~: end of file detected, stopping")
    # It played as oggdec decodes it, and came to its end before the good file was opened.
    ref = reference(bad, 2)
    start = first_sound(before)
    assert np.array_equal(as_oggdec(before[start:start + len(ref)]), ref)
    assert not before[start + len(ref):].any()
