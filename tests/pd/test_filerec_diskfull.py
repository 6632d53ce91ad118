"""filerec~ on a disk that fills: the file keeps whole pages and finished streams only, and
the object records again afterwards.

A small tmpfs is mounted in the test's folder (root only; skipped elsewhere). Part of it is
taken by a pad file before Pd starts, or by [file copy] of a big file at a moment of the
patch; Pd's [file delete] frees the room again later in the same run.
"""
import contextlib
import os
import re
import struct
import subprocess

import pytest

from filerec_check import SR, oggenc_file, recorder, streams
from pdharness import read_wav, run
from test_filerec_messages import ours

pytestmark = [pytest.mark.fault, pytest.mark.threaded]

DISK_BYTES = 256 * 1024
PAGE = 4096  # tmpfs hands out room in pages of this size
FAILED = re.compile(r"filerec~: could not write ogg (header|body) to file \(-1\)")


@contextlib.contextmanager
def small_disk(folder):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_BYTES}", "tmpfs", str(folder)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    try:
        yield folder
    finally:
        if subprocess.run(["umount", str(folder)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def leave_free(folder, pages):
    """A pad file that takes all the room but `pages` pages."""
    pad = folder / "pad"
    pad.write_bytes(b"\0" * (free_bytes(folder) - pages * PAGE))
    assert free_bytes(folder) == pages * PAGE


def ogg_pages(data):
    """(offset, serial, granule position, end-of-stream, header page) of every page; asserts
    that the data is whole pages and nothing else."""
    pos, pages = 0, []
    while pos < len(data):
        assert data[pos:pos + 4] == b"OggS", f"no page at {pos}"
        flags, granule, serial = data[pos + 5], *struct.unpack("<qI", data[pos + 6:pos + 18])
        segments = data[pos + 26]
        end = pos + 27 + segments + sum(data[pos + 27:pos + 27 + segments])
        assert end <= len(data), f"the page at {pos} is cut short"
        pages.append((pos, serial, granule, bool(flags & 4), granule == 0))
        pos = end
    return pages


# name: how the disk fills under the recording.
#   setup: messages before `open`; left: what the left inlet records (default a tone, the
#   right one records noise); earlier: an existing Ogg file in append mode; pages: room
#   left before Pd starts; events: [(ms, messages)] after the `open` and `start` at 0;
#   after: when the object is tried again; stop: a `stop` comes first then (a drain after
#   the failure); kept: what of the new recording survives ("audio": whole pages of it,
#   "stream": a first stream, finished, "nothing").
LONG = "x" * 900
CASES = {
    "stereo, fills while recording": dict(
        setup=[], earlier=False, pages=10, events=[], after=6000, stop=True, kept="audio"),
    "mono, fills while recording": dict(
        setup=["vbr 44100 1 0.4"], left="noise~", earlier=False, pages=6, events=[], after=6000,
        stop=True, kept="audio"),
    "append onto a file, fills while recording": dict(
        setup=["append"], earlier=True, pages=6, events=[], after=6000, stop=True, kept="audio"),
    "fills during the header pages at open": dict(
        setup=[], earlier=False, pages=1, events=[], after=300, stop=True, kept="nothing"),
    "append onto a file, fills during the header pages at open": dict(
        setup=["append"], earlier=True, pages=0, events=[], after=300, stop=True,
        kept="nothing"),
    # The first stream is finished by `stop`; then the disk fills, and `start` begins a second.
    "fills during the header pages at start": dict(
        setup=[], earlier=False, pages=16, events=[(300, ["f stop"]), (400, ["fill"]),
                                                   (500, ["f start"])],
        after=800, stop=True, kept="stream"),
    # Long tags leave a few hundred bytes after the header pages; the audio of 0.2 s, all of
    # it still in the encoder, is written by the drain at the next `open`, which fails.
    "fills during the drain at the next open": dict(
        setup=[f"{tag} {LONG}" for tag in ("DESCRIPTION", "COPYRIGHT", "CONTACT")],
        earlier=False, pages=2, events=[], after=200, stop=False, kept="nothing"),
}


@pytest.mark.parametrize("case", CASES.values(), ids=list(CASES))
def test_full_disk_keeps_complete_pages_and_records_again(pd, tmp_path, case):
    with small_disk(tmp_path / "disk") as disk:
        run_case(pd, tmp_path, disk, case)


def run_case(pd, tmp_path, disk, case):
    name, elsewhere, kept = disk / "a.ogg", tmp_path / "c.ogg", tmp_path / "kept.ogg"
    earlier = oggenc_file(name).read_bytes() if case["earlier"] else b""
    big = tmp_path / "big"
    big.write_bytes(b"\1" * DISK_BYTES)
    leave_free(disk, case["pages"])

    p, _, _ = recorder(case.get("left", "osc~ 440"), "noise~")
    p.receiver("copy", p.obj("file copy -q"))
    p.receiver("delete", p.obj("file delete -q"))
    sizer = p.obj("file size")
    p.receiver("size", sizer)
    p.printer("size", sizer)
    p.at(0, "pd dsp 1", *[f"f {m}" for m in case["setup"]], f"f open {name}", "f start")
    for ms, messages in case["events"]:
        p.at(ms, *[f"copy list {big} {disk}/fill" if m == "fill" else m for m in messages])
    t = case["after"]
    # What the failure left, then a file elsewhere, then the same file again once there is room.
    p.at(t, *(["f stop"] if case["stop"] else []), f"f open {elsewhere}", "f start",
         f"size symbol {name}", f"copy list {name} {kept}")
    p.at(t + 300, "f stop", f"delete symbol {disk}/pad", f"delete symbol {disk}/fill",
         "f append", f"f open {name}", "f start")
    p.at(t + 600, "f stop")
    p.quit_at(t + 700)
    r = pd(p, timeout=120)
    assert r.returncode == 0 and not r.timed_out, r.stderr
    lines = ours(r)

    # One error line for the failure, however much was encoded after it, and the file closed
    # (the other is the `open` that closes the file elsewhere).
    errors = [l for l in r.errors() if not FAILED.fullmatch(l)]
    assert errors == ["filerec~: file closed"], lines
    failed = [i for i, l in enumerate(lines) if FAILED.fullmatch(l.removeprefix("error: "))]
    assert len(failed) == 1, lines
    closing = lines.index("filerec~: file closed due to an error")
    assert failed[0] < closing <= failed[0] + 2, lines
    if case["kept"] == "audio":
        # The drain at `stop` after the failure writes nothing and reports nothing.
        assert lines[closing + 1:closing + 3] == ["filerec~: recording stoped",
                                                  "filerec~: ogg/vorbis encoder closed"], lines
    # Closed by the failure, then the file elsewhere, then (closing that) the same file again.
    assert r.printed_floats("state") == [1.0, 0.0, 1.0, 0.0, 1.0]

    data = kept.read_bytes()
    assert r.printed_floats("size") == [float(len(data))]
    assert data[:len(earlier)] == earlier, "the earlier content must stay as it was"
    new = data[len(earlier):]
    pages = ogg_pages(new)
    if case["kept"] == "nothing":
        assert new == b""
    else:
        # Whole pages only, the last one marked as the end of its stream.
        assert pages[-1][3] and not any(pg[3] for pg in pages[:-1])
        granule = pages[-1][2]
        found = streams(kept)  # ogginfo without a warning
        assert len(found) == (2 if earlier else 1)
        assert abs(found[-1]["seconds"] - granule / SR) < 0.001
        # oggdec gives back exactly the frames up to the last page's granule position.
        alone, wav = tmp_path / "new.ogg", tmp_path / "new.wav"
        alone.write_bytes(new)
        assert run(["oggdec", "-Q", "-o", str(wav), str(alone)]).returncode == 0
        assert len(read_wav(wav)[0]) == granule
        if case["kept"] == "audio":
            # The right outlet counted exactly the audio pages that stayed in the file.
            at_open = next(i for i, l in enumerate(r.lines)
                           if l.text == f'filerec~: "{elsewhere} " opened')
            before = [float(l.text.split()[1]) for l in r.lines[:at_open]
                      if l.text.startswith("pages: ")]
            assert before and before[-1] == sum(1 for pg in pages if not pg[4]), before
        else:
            assert abs(granule / SR - 0.3) < 1024 / SR

    # The object works again: elsewhere, and on the same disk once there is room, where the new
    # stream follows what was kept.
    [s] = streams(elsewhere)
    assert abs(s["seconds"] - 0.3) < 1024 / SR
    final = name.read_bytes()
    assert final[:len(data)] == data
    found = streams(name)
    assert len(found) == (1 if earlier else 0) + (case["kept"] != "nothing") + 1
    assert abs(found[-1]["seconds"] - 0.3) < 1024 / SR

