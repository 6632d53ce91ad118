"""What filerec~ writes: sound files (ogginfo), logical streams, tags, bit rates, write failures."""
import os
import re
import select
import stat
import struct
import threading

import pytest

from pdharness import Patch, run
from filerec_check import SR, comments, decode, oggenc_file, recorder, streams
from test_filerec_messages import ours

# filerec~ encodes and writes on a worker of its own.
pytestmark = pytest.mark.threaded


def record(pd, timeline, quit_ms, left="osc~ 440", right="osc~ 660"):
    """Runs a recorder patch; `timeline` is [(ms, [message for f, ...]), ...]."""
    p, _, _ = recorder(left, right)
    first = True
    for ms, messages in timeline:
        p.at(ms, *(["pd dsp 1"] if first else []), *[f"f {m}" for m in messages])
        first = False
    p.quit_at(quit_ms)
    r = pd(p)
    assert r.returncode == 0 and not r.timed_out, r.stderr
    return r


def ogg_pages(path):
    """(granule position, end-of-stream flag) of every page in the file."""
    data, pos, pages = path.read_bytes(), 0, []
    while pos < len(data):
        assert data[pos:pos + 4] == b"OggS"
        flags, granule = data[pos + 5], struct.unpack("<q", data[pos + 6:pos + 14])[0]
        segments = data[pos + 26]
        body = sum(data[pos + 27:pos + 27 + segments])
        pages.append((granule, bool(flags & 4)))
        pos += 27 + segments + body
    return pages


def test_plain_recording(pd, tmp_path):
    name = tmp_path / "a.ogg"
    r = record(pd, [(0, [f"open {name}", "start"]), (3000, ["stop"])], 3100, right="noise~")
    [s] = streams(name)
    assert (s["type"], s["channels"], s["rate"]) == ("vorbis", 2, SR)
    assert abs(s["seconds"] - 3.0) < 1024 / SR
    assert decode(name, tmp_path / "a.wav").shape[1] == 2
    # The right outlet counts the data pages (header pages sit at granule position 0), and
    # the last page carries the end-of-stream mark.
    pages = ogg_pages(name)
    data = [p for p in pages if p[0] != 0]
    counts = r.printed_floats("pages")
    assert len(data) > 3 and counts == sorted(counts) and counts[-1] == len(data)
    assert [p[1] for p in pages] == [False] * (len(pages) - 1) + [True]
    assert r.printed_floats("state") == [1.0]


def test_quitting_pd_while_recording_keeps_the_whole_recording(pd, tmp_path):
    name = tmp_path / "a.ogg"
    record(pd, [(0, [f"open {name}", "start"])], 2000)
    [s] = streams(name)
    assert abs(s["seconds"] - 2.0) < 1024 / SR
    assert ogg_pages(name)[-1][1], "the last page must carry the end-of-stream mark"


def test_stop_then_start_writes_a_second_stream_with_its_own_serial(pd, tmp_path):
    name = tmp_path / "a.ogg"
    # Batch mode runs all of this within one second of wall time: the time-seeded serial
    # number alone would repeat.
    record(pd, [(0, [f"open {name}", "start"]), (300, ["stop"]), (400, ["start"]),
                (700, ["stop", "start"]), (900, ["stop"])], 1000)
    found = streams(name)
    assert [round(s["seconds"], 1) for s in found] == [0.3, 0.3, 0.2]
    serials = [s["serial"] for s in found]
    assert len(set(serials)) == 3, serials


def test_setting_and_tag_changes_while_recording_begin_new_streams_at_once(pd, tmp_path):
    name = tmp_path / "a.ogg"
    r = record(pd, [(0, [f"open {name}", "start"]), (300, ["ARTIST someone"]),
                    (600, ["vbr 44100 1 0.2"]), (900, ["TITLE t", "GENRE g"]),
                    (1200, ["stop"])], 1300)
    found = streams(name)
    assert len({s["serial"] for s in found}) == len(found) == 4
    assert [s["channels"] for s in found] == [2, 2, 1, 1]
    # Two changes in one go leave no empty stream between them.
    assert [round(s["seconds"], 1) for s in found] == [0.3, 0.3, 0.3, 0.3]
    assert {"TITLE=t", "GENRE=g"} <= set(found[3]["comments"])
    assert ours(r)[-5:] == ["filerec~: GENRE = g", "filerec~: ogg/vorbis encoder closed",
                            "filerec~: ogg/vorbis encoder (re)initialised",
                            "filerec~: recording stoped", "filerec~: ogg/vorbis encoder closed"]


def test_a_tag_right_after_start_keeps_the_audio_a_resampler_holds(pd, tmp_path):
    # At another rate than Pd's the first milliseconds sit in the resampler, not yet in the
    # encoder: the stream has audio and must end and chain, not be taken back with it.
    name = tmp_path / "a.ogg"
    record(pd, [(0, [f"open {name}", "vbr 48000 2 0.4", "start"]), (3, ["TITLE t"]),
                (300, ["stop"])], 400)
    found = streams(name)
    assert len(found) == 2, found
    assert found[0]["seconds"] > 0.001
    assert abs(sum(s["seconds"] for s in found) - 0.3) < 0.003


@pytest.mark.parametrize("mode, existing, links", [
    ("truncate", False, 1),  # a new file
    ("truncate", True, 1),   # an old one emptied: the header pages go at its start
    ("append", True, 2),     # after an old stream: ours follows it
])
def test_tags_and_settings_after_open_go_into_the_recording(pd, tmp_path, mode, existing,
                                                            links):
    name = tmp_path / "a.ogg"
    if existing:
        oggenc_file(name)
    p, f, _ = recorder("osc~ 440", "osc~ 660")
    # A symbol with a line feed in it, as [list tosymbol] makes one.
    tosymbol = p.obj("list tosymbol")
    genre = p.msg("GENRE \\$1")
    p.receiver("lf", tosymbol)
    p.connect(tosymbol, 0, genre, 0)
    p.connect(genre, 0, f, 0)
    p.at(0, "pd dsp 1", f"f {mode}", f"f open {name}", "f TITLE mine", "f ARTIST me",
         "lf list 97 10 98", "f vbr 44100 1 0.3", "f start")
    p.at(300, "f stop")
    p.quit_at(400)
    old = os.umask(0o022)
    try:
        r = pd(p)
    finally:
        os.umask(old)
    assert r.returncode == 0, r.stderr
    found = streams(name)
    assert len(found) == links
    ours_ = found[-1]
    assert (ours_["channels"], round(ours_["seconds"], 1)) == (1, 0.3)
    assert {"TITLE=mine", "ARTIST=me", "GENRE=a b"} <= set(ours_["comments"])
    if links == 1:
        # What the readers show is the first link's.
        got = comments(name)
        assert {"TITLE=mine", "ARTIST=me", "GENRE=a b"} <= set(got)
        assert not any("\\n" in c for c in got), got
        probe = run(["ffprobe", "-v", "error", "-show_entries", "stream_tags=title,artist",
                     "-of", "default=nw=1", str(name)])
        assert probe.stdout.split() == ["TAG:TITLE=mine", "TAG:ARTIST=me"], probe.stdout
    if not existing:
        # Created 0666 less the umask, as every recorder does: not executable.
        assert stat.S_IMODE(name.stat().st_mode) == 0o644


def test_append_keeps_the_content_and_adds_a_stream(pd, tmp_path):
    name = oggenc_file(tmp_path / "a.ogg")
    before = name.read_bytes()
    [original] = streams(name)
    record(pd, [(0, [f"open {name}", "start"]), (500, ["stop"])], 600)
    assert name.read_bytes()[:len(before)] == before
    found = streams(name)
    assert len(found) == 2 and found[0] == original
    assert found[1]["serial"] != original["serial"]
    assert abs(found[1]["seconds"] - 0.5) < 1024 / SR


def test_truncate_empties_the_file(pd, tmp_path):
    name = oggenc_file(tmp_path / "a.ogg", seconds=2)
    r = record(pd, [(0, ["truncate", f"open {name}", "start"]), (500, ["stop"])], 600)
    [s] = streams(name)
    assert abs(s["seconds"] - 0.5) < 1024 / SR
    assert "filerec~: mode set to truncate" not in " ".join(r.texts())


def test_open_without_recording_gives_a_sound_file(pd, tmp_path):
    a, b = tmp_path / "a.ogg", tmp_path / "b.ogg"
    record(pd, [(0, [f"open {a}", f"open {b}"]), (10, ["stop"])], 100)
    for name in a, b:
        [s] = streams(name)
        assert s["seconds"] < 0.001


TAGS = ["TITLE=ogg/vorbis stream", "ARTIST=pure-data", "GENRE=experimental",
        "DESCRIPTION=ogg/vorbis stream recorded with pure-data using filerec~",
        "LOCATION=https://puredata.info", "PERFORMER=", "COPYRIGHT=", "CONTACT=", None,
        "ENCODER=filerec~ v0.1b for pure-data"]
CTIME = r"DATE=\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}"


def check_tags(path, changed=None):
    got = comments(path)
    want = [dict([changed]).get(t.split("=")[0], t) if t else t for t in TAGS] if changed \
        else TAGS
    assert len(got) == 10
    for g, w in zip(got, want):
        if w is None:
            assert re.fullmatch(CTIME, g), g
        else:
            assert g == w


def test_comment_header_holds_the_ten_tags_in_order(pd, tmp_path):
    name = tmp_path / "a.ogg"
    # A DATE set before the open is replaced by the time of the open.
    record(pd, [(0, ["DATE 2003", f"open {name}", "start"]), (200, ["stop"])], 300)
    check_tags(name)


@pytest.mark.parametrize("message, tag", [
    ("MYARTIST someone", ("ARTIST", "ARTIST=someone")),
    ("TITLEGENRE noise", ("GENRE", "GENRE=noise")),
    ("TITLE a=b", ("TITLE", "TITLE=a b")),
    ("COPYRIGHT 2003", ("COPYRIGHT", "COPYRIGHT=2003")),
    ("title lower", None),
])
def test_catch_all_tags_reach_the_next_stream(pd, tmp_path, message, tag):
    name = tmp_path / "a.ogg"
    r = record(pd, [(0, [message, f"open {name}", "start"]), (200, ["stop"])], 300)
    check_tags(name, tag)
    if tag is None:
        assert "filerec~: no method for title" in r.texts()


def test_tag_set_while_ready_goes_into_a_new_stream_at_once(pd, tmp_path):
    name = tmp_path / "a.ogg"
    record(pd, [(0, [f"open {name}", "start"]), (200, ["DATE 2003"]), (400, ["stop"])], 500)
    first, second = streams(name)
    assert [c for c in first["comments"] if c.startswith("DATE=")] != ["DATE=2003"]
    assert [c for c in second["comments"] if c.startswith("DATE=")] == ["DATE=2003"]


def test_start_in_answer_to_the_open(pd, tmp_path):
    # A patch that starts recording as soon as the file-state outlet says 1.
    name = tmp_path / "a.ogg"
    p, f, src = recorder("osc~ 440", "osc~ 660")
    sel = p.obj("sel 1")
    start = p.msg("start")
    p.connect(f, 0, sel, 0)
    p.connect(sel, 0, start, 0)
    p.connect(start, 0, f, 0)
    p.at(0, "pd dsp 1", f"f open {name}")
    p.at(300, "f stop")
    p.quit_at(400)
    r = pd(p)
    assert ours(r)[1:] == [f'filerec~: "{name} " opened',
                           "filerec~: ogg/vorbis encoder (re)initialised",
                           "filerec~: start recording", "filerec~: recording stoped",
                           "filerec~: ogg/vorbis encoder closed"]
    [s] = streams(name)
    assert abs(s["seconds"] - 0.3) < 1024 / SR


def test_managed_mode_asks_for_the_default_bit_rates(pd, tmp_path):
    name = tmp_path / "a.ogg"
    record(pd, [(0, ["vorbis 44100 2 144 128 96", f"open {name}", "start"]), (500, ["stop"])],
           600, right="noise~")
    [s] = streams(name)
    # ogginfo shows kilobits of 1000 bits: 147456, 131072 and 98304 bit/s.
    assert (s["upper"], s["nominal"], s["lower"]) == (147.456, 131.072, 98.304)


def test_unwritable_path(pd, tmp_path):
    name = tmp_path / "no" / "such" / "a.ogg"
    r = record(pd, [(0, [f"open {name}", "start"])], 100)
    assert ours(r)[1:] == [f'error: filerec~: can not open "{name}"', "filerec~: no file selected"]
    assert r.printed_floats("state") == []


def test_open_while_recording_finishes_the_old_file(pd, tmp_path):
    a, b = tmp_path / "a.ogg", tmp_path / "b.ogg"
    r = record(pd, [(0, [f"open {a}", "start"]), (3000, [f"open {b}"]), (3100, ["start"]),
                    (6000, ["stop"])], 6100, right="noise~")
    assert ours(r)[4:] == [
        "filerec~: ogg/vorbis encoder closed",
        "error: filerec~: file closed",
        f'filerec~: "{b} " opened',
        "filerec~: ogg/vorbis encoder (re)initialised",
        "filerec~: start recording",
        "filerec~: recording stoped",
        "filerec~: ogg/vorbis encoder closed",
    ]
    assert r.printed_floats("state") == [1.0, 0.0, 1.0]
    [sa], [sb] = streams(a), streams(b)
    assert abs(sa["seconds"] - 3.0) < 1024 / SR and abs(sb["seconds"] - 2.9) < 1024 / SR
    # The page count goes on from one file to the next.
    counts = r.printed_floats("pages")
    data_pages = [g for name in (a, b) for g, _ in ogg_pages(name) if g != 0]
    assert counts == sorted(counts) and counts[-1] == len(data_pages)


def test_deleting_the_object_finishes_the_file(pd, tmp_path):
    name = tmp_path / "a.ogg"
    p = Patch()
    # Pd's quit frees no object: the recorder lives in a canvas of its own that is cleared.
    p.at(0, "pd menunew holder .", "pd-holder obj 10 10 filerec~", "pd-holder obj 10 40 r f",
         "pd-holder obj 10 70 osc~ 440", "pd-holder connect 1 0 0 0",
         "pd-holder connect 2 0 0 0", "pd-holder connect 2 0 0 1", "pd dsp 1",
         f"f open {name}", "f start")
    p.at(400, "pd-holder clear")
    p.quit_at(500)
    r = pd(p)
    assert r.returncode == 0
    assert ours(r)[-1] == "filerec~: ogg/vorbis encoder closed"
    [s] = streams(name)
    assert abs(s["seconds"] - 0.4) < 1024 / SR


def test_header_write_failure(pd, tmp_path):
    good = tmp_path / "good.ogg"
    r = record(pd, [(0, ["open /dev/full", "start"]), (100, [f"open {good}", "start"]),
                    (400, ["stop"])], 500)
    assert ours(r)[1:7] == [
        'filerec~: "/dev/full " opened',
        "error: filerec~: could not write ogg header to file (-1)",
        "filerec~: file closed due to an error",
        "filerec~: no file selected",
        f'filerec~: "{good} " opened',
        "filerec~: ogg/vorbis encoder (re)initialised",
    ]
    assert r.printed_floats("state") == [1.0, 0.0, 1.0]
    [s] = streams(good)
    assert abs(s["seconds"] - 0.3) < 1024 / SR


def test_data_write_failure_closes_the_file(pd, tmp_path):
    # A pipe whose reader goes away once the header pages are in: the next write fails (Pd
    # ignores SIGPIPE), also one that waits in a full pipe.
    fifo = tmp_path / "pipe"
    good = tmp_path / "good.ogg"
    os.mkfifo(fifo)
    holder = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

    def leave():
        select.select([holder], [], [], 30)
        os.close(holder)

    reader = threading.Thread(target=leave)
    reader.start()
    try:
        r = record(pd, [(0, [f"open {fifo}", "start"]), (5000, [f"open {good}", "start"]),
                        (5300, ["stop"])], 5400, right="noise~")
    finally:
        reader.join()
    lines = ours(r)
    failed = [i for i, l in enumerate(lines) if l.startswith("error: filerec~: could not write")]
    assert len(failed) == 1, lines
    assert re.fullmatch(r"error: filerec~: could not write ogg (header|body) to file \(-1\)",
                        lines[failed[0]])
    assert lines[failed[0] + 1] == "filerec~: file closed due to an error"
    assert r.printed_floats("state") == [1.0, 0.0, 1.0]
    [s] = streams(good)
    assert abs(s["seconds"] - 0.3) < 1024 / SR
