"""filerec~'s console lines: print, every message, the tag matching, refusals and state errors."""
import os
import re

import pytest

from filerec_check import recorder

# filerec~ encodes and writes on a worker of its own.
pytestmark = pytest.mark.threaded

PRINT_DEFAULTS = [
    "filerec~: Ogg Vorbis encoder: 2 channels @ 44100 Hz, quality 0.40",
    "filerec~: Ogg Vorbis comments:",
    "          TITLE = ogg/vorbis stream",
    "          ARTIST = pure-data",
    "          PERFORMER = ",
    "          GENRE = experimental",
    "          LOCATION = https://puredata.info",
    "          COPYRIGHT = ",
    "          CONTACT = ",
    "          DESCRIPTION = ogg/vorbis stream recorded with pure-data using filerec~",
    "          DATE = ",
]


def ours(r):
    """Our console lines after the library banner, with error lines marked."""
    out = []
    for line in r.lines:
        if line.kind == "verbose" or line.text.startswith(("state:", "pages:")):
            continue
        out.append(("error: " if line.kind == "error" else "") + line.text)
    return out[out.index("filerec~: ogg/vorbis recorder version 0.1c"):]


def run_messages(pd, messages, rate=None):
    p, _, _ = recorder()
    p.at(0, *[f"f {m}" for m in messages])
    p.quit_at(10)
    r = pd(p, rate=rate)
    assert r.returncode == 0 and not r.timed_out, r.stderr
    return ours(r)[1:], r


def test_print_on_a_new_object(pd):
    lines, _ = run_messages(pd, ["print"])
    assert lines == PRINT_DEFAULTS
    lines, _ = run_messages(pd, ["print"], rate=48000)
    assert lines[0] == "filerec~: Ogg Vorbis encoder: 2 channels @ 48000 Hz, quality 0.40"


@pytest.mark.parametrize("messages, expected", [
    (["start"], ["filerec~: no file selected"]),
    (["stop"], ["filerec~: recording stoped"]),
    (["append", "truncate"], []),
    (["vorbis 44100.7 1 160 112.9 64", "print"],
     ["filerec~: 1 channels @ 44100 Hz, bitrates: max. 160 / nom. 112 / min. 64",
      "filerec~: Ogg Vorbis encoder: 1 channels @ 44100 Hz, bitrates: max. 160, nom. 112, min. 64"]),
    (["vbr 48000 1 0.55", "print"],
     ["filerec~: 1 channels @ 48000 Hz, quality 0.55",
      "filerec~: Ogg Vorbis encoder: 1 channels @ 48000 Hz, quality 0.55"]),
    # Managed settings keep the quality, and quality settings keep the bit rates.
    (["vorbis 44100 2 144 128 96", "vbr 44100 2 0.7", "print"],
     ["filerec~: 2 channels @ 44100 Hz, bitrates: max. 144 / nom. 128 / min. 96",
      "filerec~: 2 channels @ 44100 Hz, quality 0.70",
      "filerec~: Ogg Vorbis encoder: 2 channels @ 44100 Hz, quality 0.70"]),
], ids=["start-no-file", "stop-idle", "modes-no-file", "vorbis", "vbr", "modes-keep"])
def test_messages_without_a_file(pd, messages, expected):
    lines, r = run_messages(pd, messages)
    assert lines[:len(expected)] == expected
    if "print" not in messages:
        assert lines == expected


@pytest.mark.parametrize("message, line, printed", [
    ("MYARTIST someone", "filerec~: ARTIST = someone", "          ARTIST = someone"),
    ("TITLEGENRE noise", "filerec~: GENRE = noise", "          GENRE = noise"),
    ("TITLE a=b", "filerec~: TITLE = a b", "          TITLE = a b"),
    ("DATE 2003", "filerec~: DATE=2003", "          DATE = 2003"),
    ("PERFORMER me and more", "filerec~: PERFORMER = me", "          PERFORMER = me"),
    ("LOCATION here", "filerec~: LOCATION = here", "          LOCATION = here"),
    ("COPYRIGHT 1.5", "filerec~: COPYRIGHT = 1.5", "          COPYRIGHT = 1.5"),
    ("CONTACT x@y", "filerec~: CONTACT = x@y", "          CONTACT = x@y"),
    ("DESCRIPTION long", "filerec~: DESCRIPTION = long", "          DESCRIPTION = long"),
    ("title lower", "filerec~: no method for title", None),
    ("bang", "filerec~: no method for bang", None),
])
def test_catch_all_sets_the_first_matching_tag(pd, message, line, printed):
    lines, _ = run_messages(pd, [message, "print"])
    assert lines[0] == line
    shown = lines[3:]
    if printed is None:
        assert shown == PRINT_DEFAULTS[2:]
    else:
        key = printed.split("=")[0]
        assert printed in shown
        assert [l for l in shown if not l.startswith(key)] == \
               [l for l in PRINT_DEFAULTS[2:] if not l.startswith(key)]


@pytest.mark.parametrize("message, line", [
    ("vorbis 44100 3 144 128 96", "filerec~: 3 channels not supported: use 1 or 2"),
    ("vorbis 44100 0 144 128 96", "filerec~: 0 channels not supported: use 1 or 2"),
    ("vbr 44100 -1 0.5", "filerec~: -1 channels not supported: use 1 or 2"),
    ("vbr 0.5 2 0.5", "filerec~: sample rate 0 Hz not supported: use 1 Hz or more"),
    ("vorbis -44100 2 144 128 96", "filerec~: sample rate -44100 Hz not supported: use 1 Hz or more"),
    ("vbr 1e+30 2 0.5", None),  # held at int's range, then accepted
    ("TITLE", "filerec~: no value for TITLE: nothing changed"),
    ("MYARTIST", "filerec~: no value for ARTIST: nothing changed"),
])
def test_refusals_change_nothing(pd, tmp_path, message, line):
    # With a file open the encoder is ready: a refusal must not restart it either.
    lines, _ = run_messages(pd, [f"open {tmp_path}/x.ogg", message, "print"])
    after_open = lines[2:]
    if line is None:
        assert after_open[0] == "filerec~: 2 channels @ 2147483647 Hz, quality 0.50"
        return
    assert after_open[0] == line
    # DATE is the time of the open, in ctime's form without its line end.
    assert after_open[1:-1] == PRINT_DEFAULTS[:-1]
    assert re.fullmatch(r"          DATE = \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}",
                        after_open[-1])


def test_file_messages_and_state_errors(pd, tmp_path):
    name = f"{tmp_path}/a.ogg"
    lines, r = run_messages(pd, [f"open {name}", "append", "truncate", "start", "start",
                                 "ARTIST x", "stop", "stop"])
    assert lines == [
        f'filerec~: "{name} " opened',
        "filerec~: ogg/vorbis encoder (re)initialised",
        "filerec~: mode set to append: open a new file to make changes take effect",
        "filerec~: mode set to truncate: open a new file to make changes take effect",
        "filerec~: start recording",
        "filerec~: already recording",
        "filerec~: ARTIST = x",
        "filerec~: ogg/vorbis encoder closed",
        "filerec~: ogg/vorbis encoder (re)initialised",
        "filerec~: recording stoped",
        "filerec~: ogg/vorbis encoder closed",
        "filerec~: recording stoped",
    ]
    assert r.printed_floats("state") == [1.0]


def test_start_after_stop_begins_a_new_stream(pd, tmp_path):
    lines, _ = run_messages(pd, [f"open {tmp_path}/a.ogg", "start", "stop", "start"])
    assert lines[-4:] == ["filerec~: recording stoped", "filerec~: ogg/vorbis encoder closed",
                          "filerec~: ogg/vorbis encoder (re)initialised",
                          "filerec~: start recording"]


def test_rate_other_than_the_hosts_is_converted(pd, tmp_path):
    lines, _ = run_messages(pd, ["vbr 48000 2 0.4", f"open {tmp_path}/a.ogg"])
    assert lines[2:] == ["filerec~: resampling from 44100 Hz to 48000 Hz",
                         "filerec~: ogg/vorbis encoder (re)initialised"]


def test_failed_set_up_records_nothing_and_says_so_once(pd, tmp_path):
    name = tmp_path / "a.ogg"
    p, _, _ = recorder("osc~ 440", "noise~")
    p.at(0, "pd dsp 1", "f vorbis 44100 2 1 1 1", f"f open {name}", "f start")
    p.at(500, "f stop")
    p.quit_at(600)
    r = pd(p)
    assert ours(r)[1:] == [
        "filerec~: 2 channels @ 44100 Hz, bitrates: max. 1 / nom. 1 / min. 1",
        f'filerec~: "{name} " opened',
        "filerec~: ogg/vorbis mode initialisation failed: invalid parameters for quality",
        "filerec~: ogg/vorbis mode initialisation failed: invalid parameters for quality",
        "filerec~: start recording",
        "filerec~: encoder not set up: nothing is written to the file",
        "filerec~: recording stoped",
    ]
    assert name.stat().st_size == 0
    assert r.printed_floats("pages") == []


# At 10 MHz the ring takes 400 MB, which an address space cut to 300 MB (prlimit) cannot
# hold; a sanitizer's runtime alone reserves more than that.
@pytest.mark.skipif(bool(os.environ.get("VORBKIT_PRELOAD")),
                    reason="a sanitizer's runtime reserves more address space than the limit")
def test_a_ring_that_cannot_be_had_is_said_as_the_objects_error(pd, tmp_path):
    p, _, _ = recorder("osc~ 440")
    p.at(0, "pd dsp 1", f"f open {tmp_path}/a.ogg", "f start")
    p.at(10, "f stop")
    p.quit_at(20)
    r = pd(p, rate=10_000_000, wrap=["prlimit", "--as=300000000"])
    assert r.returncode == 0 and not r.timed_out, r.stderr
    # Once as it is made, once as the DSP is built.
    assert r.errors() == ["filerec~: out of memory!"] * 2
