"""fileplay~ given the crafted files that the fuzz target found crashing libvorbis (kept as its
regression inputs): Pd goes on, and the same object then plays a good file."""
from pathlib import Path

import numpy as np
import pytest

from fileplay_media import first_sound, make_ogg, play

# The worker reads the file on a thread of its own, in batch mode too: also run under TSan.
pytestmark = pytest.mark.threaded

GOOD_AT_MS = 800
CRAFTED = sorted((Path(__file__).resolve().parents[2] / "fuzz" / "regressions"
                  / "fileplay_open_fuzz").iterdir())


@pytest.mark.parametrize("crafted", CRAFTED, ids=[c.name for c in CRAFTED])
def test_crafted_file_then_a_good_one(pd, tmp_path, monkeypatch, crafted):
    # libvorbisfile 1.3.7 loses memory on its error paths (a failed open, a read that fails
    # while it walks a chain); without frame pointers in the libraries a report's stack ends
    # in libvorbisfile or libvorbis. What libogg and our code allocate stays checked.
    rules = tmp_path / "lsan.supp"
    rules.write_text("leak:libvorbisfile.so\nleak:libvorbis.so\n")
    monkeypatch.setenv("LSAN_OPTIONS", f"suppressions={rules}:print_suppressions=0")
    good = make_ogg(tmp_path, "good", seconds=0.8)
    bad = tmp_path / "crafted.ogg"
    bad.write_bytes(crafted.read_bytes())
    r, rec = play(pd, tmp_path, bad, 1.8,
                  messages=[(GOOD_AT_MS, f"player open {good}"), (GOOD_AT_MS, "player start")])
    texts = r.texts()
    assert f'fileplay~: file "{bad}" opened' in texts
    # Each crafted file is closed once, at open or (from the worker) at its first broken read,
    # and says so before the good file opens.
    i = texts.index(f'fileplay~: file "{good}" opened')
    assert texts[:i].count("fileplay~: file closed due to error") == 1
    assert "fileplay~: file closed due to error" not in texts[i:]
    later = int(GOOD_AT_MS * 44100 / 1000)
    assert first_sound(rec[later:]) <= 2 * 64
    assert np.sqrt(np.mean(rec[later:later + 22050] ** 2)) > 0.01
