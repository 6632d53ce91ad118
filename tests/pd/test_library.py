"""Loading the library: banner, classes, exported symbols."""
import re
import subprocess

import pytest

from pdharness import Patch, build_dir, run

BANNER = [
    "",
    "       vorbkit :: Ogg Vorbis library for pure-data",
    "       version: 0.22",
    None,  # the compile line, checked apart
    "       including: streamplay~0.2f, streamsend~0.2g, fileplay~0.2b, filerec~0.1c",
    "",
]


def vorbis_version():
    return subprocess.run(["pkg-config", "--modversion", "vorbis"], capture_output=True,
                          text=True, check=True).stdout.strip()


def banner_at(texts):
    start = texts.index(BANNER[1]) - 1
    return start, texts[start:start + len(BANNER)]


def test_banner_is_four_lines_after_every_class_setup(pd):
    p = Patch()
    p.quit_at(0)
    r = pd(p)
    assert r.returncode == 0 and not r.timed_out
    texts = r.texts()
    start, banner = banner_at(texts)
    for want, got in zip(BANNER, banner):
        if want is not None:
            assert got == want
    compiled = banner[3]
    m = re.fullmatch(r"       compiled: ([A-Z][a-z]{2}) ([ \d]\d) (\d{4}), using Ogg Vorbis library (\S+)",
                     compiled)
    assert m, compiled
    assert m.group(1) in "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    assert m.group(4) == vorbis_version()
    # Nothing a class setup prints may follow the banner, and nothing of ours precedes it.
    assert all(not t for t in texts[start + len(BANNER):])
    assert not r.errors()


def test_placeholder_and_every_class_can_be_created(pd):
    p = Patch()
    names = ["vorbkit", "fileplay~", "filerec~", "streamplay~", "streamsend~"]
    for n in names:
        p.obj(n)
    p.quit_at(0)
    r = pd(p)
    assert "couldn't create" not in r.stderr, r.stderr
    assert not r.errors()


def test_placeholder_takes_no_message(pd):
    p = Patch()
    v = p.obj("vorbkit")
    p.receiver("v", v)
    p.at(0, "v bang", "v 1", "v foo")
    p.quit_at(1)
    r = pd(p)
    # A box without inlet: Pd reports every message sent to it.
    errs = r.errors()
    assert len(errs) == 3 and all("no method" in e for e in errs), errs


def test_only_the_setup_entry_points_are_exported():
    lib = build_dir() / "vorbkit.pd_linux"
    out = run(["nm", "-D", "--defined-only", str(lib)]).stdout
    # ld repeats the section markers that libvorbis itself exports; they are not our symbols.
    markers = {"__bss_start", "_edata", "_end"}
    exported = sorted(line.split()[-1] for line in out.splitlines()
                      if line.split()[1] in ("T", "W", "D", "B", "V", "i", "u", "R")
                      and line.split()[-1] not in markers)
    assert exported == sorted(["vorbkit_setup", "streamplay_tilde_setup", "streamsend_tilde_setup",
                               "fileplay_tilde_setup", "filerec_tilde_setup"]), exported
