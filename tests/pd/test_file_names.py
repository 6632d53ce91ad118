"""Relative file names, as Pd's own sound-file objects take them: fileplay~ looks beside the
patch, then along Pd's search path, then in the folder Pd was started from; filerec~ writes
beside the patch. Pd starts in one folder, the patch lies in another."""
import pytest

from fileplay_media import make_ogg
from filerec_check import streams
from pdharness import Patch

# Both objects read or write on workers of their own.
pytestmark = pytest.mark.threaded

# Where each copy of "x.ogg" lies; its length in seconds tells which one was opened.
PLACES = {"patch": 1, "path": 2, "start": 3}


def layout(tmp_path, places):
    folders = {"patch": tmp_path / "patch", "path": tmp_path / "lib", "start": tmp_path}
    for folder in folders.values():
        folder.mkdir(exist_ok=True)
    for place in places:
        make_ogg(folders[place], "x", seconds=PLACES[place] + 0.3)
    return folders


def run_open(pd, folders, name):
    p = Patch()
    p.receiver("player", p.obj("fileplay~"))
    p.at(0, f"player open {name}")
    p.quit_at(10)
    # Pd starts in tmp_path (the start folder); the patch lies in patch/.
    r = pd(p, name="patch/test.pd", extra_args=["-path", str(folders["path"])])
    assert r.returncode == 0, r.stderr
    return [t for t in r.texts() if t.startswith("fileplay~:")][1:]


@pytest.mark.parametrize("places, found", [
    (["patch", "path", "start"], "patch"),
    (["path", "start"], "path"),
    (["start"], "start"),
])
def test_fileplay_looks_beside_the_patch_then_on_the_path_then_in_the_start_folder(
        pd, tmp_path, places, found):
    folders = layout(tmp_path, places)
    lines = run_open(pd, folders, "x.ogg")
    assert lines[0] == 'fileplay~: file "x.ogg" opened'
    assert f"fileplay~: total bitstream playing time: {PLACES[found]} seconds" in lines


def test_fileplay_missing_file_says_where_it_looked_in_one_line(pd, tmp_path):
    folders = layout(tmp_path, [])
    assert run_open(pd, folders, "sub/x.ogg") == [
        'fileplay~: error: could not find "sub/x.ogg" beside the patch '
        f"({folders['patch']}), on Pd's search path or in the folder Pd was started from "
        f"({tmp_path})"]
    absolute = tmp_path / "none.ogg"
    assert run_open(pd, folders, absolute) == [
        f'fileplay~: error: could not open "{absolute}": No such file or directory']


def test_filerec_writes_a_relative_name_beside_the_patch(pd, tmp_path):
    (tmp_path / "patch").mkdir()
    p = Patch()
    f = p.obj("filerec~")
    p.receiver("rec", f)
    p.connect(p.obj("osc~ 440"), 0, f, 0)
    p.at(0, "pd dsp 1", "rec open take.ogg", "rec start")
    p.at(200, "rec stop")
    p.quit_at(300)
    r = pd(p, name="patch/test.pd")
    assert r.returncode == 0, r.stderr
    assert 'filerec~: "take.ogg " opened' in r.texts()
    assert not (tmp_path / "take.ogg").exists()
    [s] = streams(tmp_path / "patch" / "take.ogg")
    assert round(s["seconds"], 1) == 0.2
