"""fileplay~'s messages, console lines and position reports."""
import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy
from fileplay_media import (BLOCK, as_oggdec, block_start, first_sound, make_ogg, open_lines,
                            ours, play, player, reference)

# The worker reads the file on a thread of its own, in batch mode too: also run under TSan.
pytestmark = pytest.mark.threaded

RATE = 44100


def silent_runs(rec, shortest=BLOCK):
    """(start, end) of every stretch of at least `shortest` frames in which both outlets are 0."""
    quiet = np.abs(rec).sum(1) == 0
    runs, i = [], 0
    while i < len(quiet):
        if quiet[i]:
            j = i
            while j < len(quiet) and quiet[j]:
                j += 1
            if j - i >= shortest:
                runs.append((i, j))
            i = j
        else:
            i += 1
    return runs


def reports(r):
    """(logical ms, position) of each report of the position outlet."""
    return list(zip(r.printed_floats("when"), r.printed_floats("pos")))


@pytest.fixture
def song(tmp_path):
    ogg = make_ogg(tmp_path, "song", seconds=1.3, serial=4242)
    return ogg, reference(ogg, 2)


def test_open_prints_the_stream_information(pd, tmp_path, song):
    ogg, _ = song
    p = player(0.1)
    p.at(0, f"player open {ogg}")
    p.quit_at(50)
    texts = pd(p).texts()
    i = texts.index(f'fileplay~: file "{ogg}" opened')
    got = [t for t in texts[i + 1:] if not t.startswith("when:")]
    assert got == ["pos: 0"] + open_lines(ogg)
    assert got[6].startswith("\t\t44100Hz 2 channels bitrate ") and got[6].endswith("=4242")


def test_open_of_a_chained_file_prints_every_section(pd, tmp_path):
    oggs = [make_ogg(tmp_path, f"link{i}", channels=c, rate=rate, seconds=s, serial=100 + i,
                     seed=i)
            for i, (c, rate, s) in enumerate([(1, 22050, 1.2), (2, 44100, 2.4), (3, 32000, 1.1)])]
    chain = tmp_path / "chain.ogg"
    chain.write_bytes(b"".join(o.read_bytes() for o in oggs))
    p = player(0.1)
    p.at(0, f"player open {chain}")
    p.quit_at(50)
    texts = [t for t in pd(p).texts() if not t.startswith(("when:", "pos:"))]
    i = texts.index(f'fileplay~: file "{chain}" opened')
    want = open_lines(chain)
    assert texts[i + 1:] == want
    assert want[0].endswith("contained 3 logical bitstream section(s)")
    assert want[1] == "fileplay~: total bitstream playing time: 4 seconds"
    assert [t for t in want if "section" in t and t.startswith("\t")] == \
        [f"\tlogical bitstream section {k} information:" for k in (1, 2, 3)]


def test_position_reports_every_quarter_second_until_the_end(pd, tmp_path, song):
    ogg, ref = song
    r, rec = play(pd, tmp_path, ogg, 2.0)
    got = reports(r)
    # 0 at open, 0 again at once on start, then every 250 ms while the file sounds.
    start = first_sound(rec)
    end_ms = (start + len(ref)) * 1000 / RATE
    assert [w for w, _ in got] == [0, 0] + list(range(250, int(end_ms), 250))
    assert got[0][1] == 0 and got[1][1] == 0
    positions = [v for _, v in got]
    assert positions == sorted(positions)
    # Each report is the time of the frame to be heard next: what has played by then.
    for when, value in got[2:]:
        assert value == pytest.approx((block_start(when) - start) / RATE, abs=BLOCK / RATE)
    assert len(ref) / RATE - 0.25 - BLOCK / RATE < positions[-1] < len(ref) / RATE
    assert ours(r.texts())[-1] == "fileplay~: end of file detected, stopping"


def test_stop_then_resume_continues_without_a_gap(pd, tmp_path, song):
    ogg, ref = song
    r, rec = play(pd, tmp_path, ogg, 2.0, messages=[(400, "player stop"), (700, "player resume")])
    start = first_sound(rec)
    runs = silent_runs(rec[start:])
    assert len(runs) == 2  # the pause, and the silence after the end
    (a, b), _ = runs
    assert b - a == pytest.approx(0.3 * RATE, abs=BLOCK)
    joined = np.concatenate([rec[start:start + a], rec[start + b:]])
    assert np.array_equal(as_oggdec(joined[:len(ref)]), ref)
    assert not joined[len(ref):].any()
    lines = ours(r.texts())
    assert lines[lines.index("fileplay~: START") + 1:] == [
        "fileplay~: STOP", "fileplay~: RESUME", "fileplay~: end of file detected, stopping"]
    whens = [w for w, _ in reports(r)]
    assert not [w for w in whens if 400 < w < 700]
    assert 700 in whens  # resume reports at once


def test_seek_while_playing_moves_there_at_once(pd, tmp_path):
    ogg = make_ogg(tmp_path, "long", seconds=2.5)
    ref = reference(ogg, 2)
    r, rec = play(pd, tmp_path, ogg, 2.5, messages=[(300, "player seek 1.5")])
    start = first_sound(rec)
    got = as_oggdec(rec[start:])
    # The file's start up to the block of the seek, then the file from 1.5 s on: nothing of
    # the old position after the seek, and in batch mode no silence between.
    cut = block_start(300) - start
    assert np.array_equal(got[:cut], ref[:cut])
    rest = ref[int(1.5 * RATE):]
    assert np.array_equal(got[cut:cut + len(rest)], rest)
    assert not got[cut + len(rest):].any()
    assert "fileplay~: playing position set to 1.5 seconds" in r.texts()
    later = [(w, v) for w, v in reports(r) if w > 300]
    assert later
    for when, value in later:
        heard = 1.5 + (block_start(when) - block_start(300)) / RATE
        assert value == pytest.approx(heard, abs=BLOCK / RATE)


def test_seek_while_stopped_then_resume_plays_from_there(pd, tmp_path, song):
    ogg, ref = song
    p = player(1.5)
    wav = tmp_path / "rec.wav"
    p.at(0, "pd dsp 1", f"player open {ogg}", "player seek 0.5", "player resume")
    p.at(1510, f"save write -bytes 4 {wav} recl recr", "pd quit")
    r = pd(p)
    rec = read_wav_numpy(wav)
    start = first_sound(rec)
    rest = ref[int(0.5 * RATE):]
    assert np.array_equal(as_oggdec(rec[start:start + len(rest)]), rest)
    assert not rec[start + len(rest):].any()
    assert ours(r.texts())[-3:] == ["fileplay~: playing position set to 0.5 seconds",
                                    "fileplay~: RESUME",
                                    "fileplay~: end of file detected, stopping"]


def test_start_twice_rewinds_and_reports_zero_at_once(pd, tmp_path, song):
    ogg, ref = song
    r, rec = play(pd, tmp_path, ogg, 2.5, messages=[(500, "player start")])
    start = first_sound(rec)
    # Up to the block of the second start the file's beginning, then the file again from its
    # start, with no silence between in batch mode.
    cut = block_start(500) - start
    assert not silent_runs(rec[start:start + cut + len(ref)])
    assert np.array_equal(as_oggdec(rec[start:start + cut]), ref[:cut])
    assert np.array_equal(as_oggdec(rec[start + cut:start + cut + len(ref)]), ref)
    assert (500, 0) in reports(r)
    assert ours(r.texts()).count("fileplay~: START") == 2


def test_the_end_stops_playback_and_resume_after_it_is_silent(pd, tmp_path, song):
    ogg, ref = song
    r, rec = play(pd, tmp_path, ogg, 3.0, messages=[(2000, "player resume")])
    start = first_sound(rec)
    assert not rec[start + len(ref):].any()
    lines = ours(r.texts())
    assert lines.count("fileplay~: end of file detected, stopping") == 1
    assert lines[-1] == "fileplay~: RESUME"
    # After the end nothing more is reported but the one report that resume makes at once.
    whens = [w for w, _ in reports(r)]
    end_ms = (start + len(ref)) * 1000 / RATE
    assert [w for w in whens if w > end_ms] == [2000]


@pytest.mark.parametrize("creation", ["fileplay~", "fileplay~ 5"])
def test_without_a_file_start_and_resume_are_ignored(pd, creation):
    p = Patch()
    f = p.obj(creation)
    p.receiver("player", f)
    p.printer("pos", f, 2)
    p.at(0, "pd dsp 1", "player start", "player resume", "player 1", "player seek 3",
         "player seek", "player stop", "player 0")
    p.quit_at(600)
    r = pd(p)
    assert ours(r.texts()) == ["fileplay~: ogg/vorbis file reader version 0.2b"] + \
        ["fileplay~: no file open (ignored)"] * 3
    assert r.printed("pos") == []
    assert not r.errors()


def test_seek_messages_and_stop_while_stopped(pd, tmp_path, song):
    ogg, _ = song
    p = player(0.1)
    p.at(0, f"player open {ogg}", "player stop", "player seek", "player seek 99",
         "player seek 0.25", "player 0")
    p.quit_at(50)
    lines = ours(pd(p).texts())
    i = lines.index("\t\tplay time: 1 seconds")
    assert lines[i + 1:] == ["fileplay~: playing position set to 0 seconds",
                             "fileplay~: could not set playing position to 99 seconds",
                             "fileplay~: playing position set to 0.25 seconds"]


def test_open_while_playing_stops_and_starts_fresh(pd, tmp_path, song):
    ogg, ref = song
    other = make_ogg(tmp_path, "other", channels=1, seconds=0.8, serial=99, seed=5)
    other_ref = reference(other, 1)
    r, rec = play(pd, tmp_path, ogg, 2.5,
                  messages=[(500, f"player open {other}"), (1000, "player start")])
    lines = ours(r.texts())
    i = lines.index("fileplay~: previous file closed")
    assert lines[i + 1] == f'fileplay~: file "{other}" opened'
    assert lines[i + 2] == "fileplay~: input bitstream contained 1 logical bitstream section(s)"
    # The new file reports 0 at open and nothing until it is started.
    got = reports(r)
    assert (500, 0) in got
    assert not [w for w, _ in got if 500 < w < 1000]
    assert (1000, 0) in got
    # The first file stops at once; the second plays whole from its start.
    start = first_sound(rec)
    runs = silent_runs(rec[start:])
    (a, b) = runs[0]
    assert a == pytest.approx(0.5 * RATE - start, abs=BLOCK)
    assert np.array_equal(as_oggdec(rec[start:start + a]), ref[:a])
    mono = as_oggdec(rec[start + b:start + b + len(other_ref)])
    assert np.array_equal(mono[:, 0], other_ref[:, 0])
    assert np.array_equal(mono[:, 1], other_ref[:, 0])


def test_a_patch_answering_the_position_outlet(pd, tmp_path, song):
    ogg, _ = song
    p = Patch()
    # "a" seeks as soon as open reports 0: the file must already be open by then.
    a = p.obj("fileplay~")
    p.receiver("a", a)
    sel = p.obj("sel 0")
    seek = p.msg("seek 0.25")
    p.connect(a, 2, sel, 0)
    p.connect(sel, 0, seek, 0)
    p.connect(seek, 0, a, 0)
    # "b" stops itself from its first report past 0.5 s: that report must be its last.
    b = p.obj("fileplay~")
    p.receiver("b", b)
    moses = p.obj("moses 0.5")
    stop = p.msg("stop")
    p.connect(b, 2, moses, 0)
    p.connect(moses, 1, stop, 0)
    p.connect(stop, 0, b, 0)
    p.printer("b", b, 2)
    p.at(0, "pd dsp 1", f"a open {ogg}", f"b open {ogg}", "b start")
    p.quit_at(2000)
    r = pd(p)
    lines = ours(r.texts())
    i = lines.index(f'fileplay~: file "{ogg}" opened')
    assert lines[i + 1] == "fileplay~: playing position set to 0.25 seconds"
    assert lines[i + 2].startswith("fileplay~: input bitstream contained 1")
    reported = r.printed_floats("b")
    assert reported[-1] >= 0.5 and all(v < 0.5 for v in reported[:-1])
    assert lines.count("fileplay~: STOP") == 1
    assert "fileplay~: end of file detected, stopping" not in lines
