"""Churn: each object created, connected (or given a file), disconnected and deleted 200 times
in one Pd, with no growth in its threads, open descriptors or memory, read from /proc.

Icecast2 answers a new listener only when its source thread next wakes (up to about a
second), so the network objects churn in lanes: in each round every lane creates its object,
connects, waits, disconnects (or not) and deletes it, all lanes at once; /proc is read between
rounds, when no object exists."""
import time

import pytest

from churn_support import LivePd, check_growth, churn_patch, growth_report
from netharness import FfmpegSource
from pdharness import run
from streamplay_util import make_ogg

pytestmark = pytest.mark.churn

LANES = 10
ROUNDS = 20
CYCLES = LANES * ROUNDS
EVERY = 10  # /proc is read every ten cycles
WARM = 20  # the warm-up level: after 20 cycles


def lane_kind(lane, rnd, kinds):
    """Every round has each kind of ending in some lane; the lanes take turns."""
    return kinds[(lane + rnd) % len(kinds)]


def churn_rounds(pd, one_round):
    """Runs the rounds; one_round(rnd, busy) calls busy() once its objects are all there."""
    samples, deleted, busy = [], [], []
    for rnd in range(1, ROUNDS + 1):
        deleted += one_round(rnd, lambda: busy.append(pd.sample(rnd * LANES)))
        samples.append(pd.sample(rnd * LANES, warm_sample(samples)))
    return samples, deleted, busy


def warm_sample(samples):
    return next((s for s in samples if s.cycle == WARM), None)


def report(capsys, name, samples, deleted, busy):
    peak = max(busy, key=lambda s: s.threads)
    with capsys.disabled():
        print("\n" + growth_report(name, samples, WARM)
              + f"; busiest: {peak.threads} threads, {peak.fds} fds"
              + f"; deletion max {max(deleted):.1f} ms")


# Most cycles disconnect and then delete; one lane in ten deletes in the same message batch
# as the connect, one while the request waits for Icecast's reply, one while receiving.
STREAMPLAY_KINDS = ["at-connect", "connecting", "receiving"] + ["disconnect"] * 7


@pytest.mark.network
@pytest.mark.threaded
def test_streamplay_churn(icecast, tmp_path, capsys):
    source_file = make_ogg(tmp_path / "source.ogg", seconds=8)
    patch, port = churn_patch(LANES, [f"sp{n}" for n in range(LANES)])
    with FfmpegSource(icecast, "churn.ogg", source_file, short_pages=True, settle=1):
        pd = LivePd(patch, port, tmp_path, timeout=240)
        try:
            def one_round(rnd, busy):
                kinds = {n: lane_kind(n, rnd, STREAMPLAY_KINDS) for n in range(LANES)}
                mark = pd.mark()
                batch = []
                for n in range(LANES):
                    batch += [f"box{n} obj 10 10 r sp{n}", f"box{n} obj 10 40 streamplay~ 0 2 256",
                              f"box{n} obj 10 70 print st{n}", f"box{n} connect 0 0 1 0",
                              f"box{n} connect 1 2 2 0",
                              f"sp{n} connect 127.0.0.1 churn.ogg {icecast.port}"]
                    if kinds[n] == "at-connect":
                        batch.append(f"del{n} bang")
                pd.send(*batch)
                time.sleep(0.3)
                pd.send(*[f"del{n} bang" for n in kinds if kinds[n] == "connecting"])
                streaming = [n for n in kinds if kinds[n] in ("receiving", "disconnect")]
                for n in streaming:
                    pd.wait_line(f"st{n}: 1", mark)
                pd.wait_count("streamplay~: decoder initialised", len(streaming), mark)
                busy()
                for n in streaming:
                    pd.send(f"del{n} bang" if kinds[n] == "receiving" else f"sp{n} disconnect")
                for n in streaming:
                    if kinds[n] == "disconnect":
                        pd.wait_line(f"st{n}: 0", mark)
                        pd.send(f"del{n} bang")
                return [pd.deletion_ms(n, mark) for n in range(LANES)]

            samples, deleted, busy = churn_rounds(pd, one_round)
        finally:
            r = pd.finish()
    assert not r.timed_out and r.returncode == 0
    texts = r.texts()
    assert texts.count("... done.") == LANES * ROUNDS
    assert texts.count("streamplay~: decoder initialised") >= ROUNDS * 8
    assert not r.errors(), r.errors()[:20]
    assert max(deleted) < 500, deleted
    report(capsys, "streamplay~", samples, deleted, busy)
    check_growth(samples, WARM)


STREAMSEND_KINDS = ["at-connect", "streaming", "streaming"] + ["disconnect"] * 7


@pytest.mark.network
@pytest.mark.threaded
def test_streamsend_churn(icecast, tmp_path, capsys):
    patch, port = churn_patch(LANES, [f"ss{n}" for n in range(LANES)])
    pd = LivePd(patch, port, tmp_path, timeout=240)
    logged_in = []
    try:
        def one_round(rnd, busy):
            kinds = {n: lane_kind(n, rnd, STREAMSEND_KINDS) for n in range(LANES)}
            mark = pd.mark()
            batch = []
            for n in range(LANES):
                # Each lane takes turns between two mounts, so that Icecast2 has a round to
                # see the last source on a mount go.
                mount = f"churn{n}_{rnd % 2}.ogg"
                url = f"http://127.0.0.1:{icecast.port}/{mount}"
                batch += [f"box{n} obj 10 10 r ss{n}", f"box{n} obj 10 40 osc~ {300 + 20 * n}",
                          f"box{n} obj 10 70 streamsend~ 2", f"box{n} obj 10 100 print st{n}",
                          f"box{n} connect 0 0 2 0", f"box{n} connect 1 0 2 0",
                          f"box{n} connect 1 0 2 1", f"box{n} connect 2 0 3 0",
                          f"ss{n} passwd {icecast.password}",
                          f"ss{n} connect 127.0.0.1 {mount} {icecast.port}"]
                if kinds[n] == "at-connect":
                    batch.append(f"del{n} bang")
                else:
                    logged_in.append(f"streamsend~: logged in to {url}")
            pd.send(*batch)
            streaming = [n for n in kinds if kinds[n] != "at-connect"]
            for n in streaming:
                pd.wait_line(f"st{n}: 1", mark)
            pd.wait_count("streamsend~: ogg/vorbis encoder initialised", len(streaming), mark)
            busy()
            time.sleep(0.3)  # a few pages each
            for n in streaming:
                pd.send(f"del{n} bang" if kinds[n] == "streaming" else f"ss{n} disconnect")
            for n in streaming:
                if kinds[n] == "disconnect":
                    pd.wait_line(f"st{n}: 0", mark)
                    pd.send(f"del{n} bang")
            return [pd.deletion_ms(n, mark) for n in range(LANES)]

        samples, deleted, busy = churn_rounds(pd, one_round)
    finally:
        r = pd.finish()
    assert not r.timed_out and r.returncode == 0
    texts = r.texts()
    assert texts.count("... done.") == LANES * ROUNDS
    missing = [t for t in logged_in if t not in texts]
    assert not missing, missing
    assert not r.errors(), r.errors()[:20]
    assert max(deleted) < 500, deleted
    report(capsys, "streamsend~", samples, deleted, busy)
    check_growth(samples, WARM)


# fileplay~ reads on a worker of its own: also run under TSan.
@pytest.mark.threaded
def test_file_churn(tmp_path, capsys):
    sources = [make_ogg(tmp_path / "stereo.ogg", seconds=3),
               make_ogg(tmp_path / "mono.ogg", seconds=2, channels=1)]
    records = [tmp_path / f"rec{i:03d}.ogg" for i in range(1, CYCLES + 1)]
    patch, port = churn_patch(1, ["fp", "fr"])
    pd = LivePd(patch, port, tmp_path, timeout=240)
    samples = []
    try:
        for i in range(1, CYCLES + 1):
            if i % EVERY == 1:
                # What the player plays is what the recorder records.
                pd.send("box0 obj 10 10 r fp", "box0 obj 10 40 fileplay~", "box0 obj 10 70 r fr",
                        "box0 obj 10 100 filerec~", "box0 obj 10 130 print fr",
                        "box0 connect 0 0 1 0", "box0 connect 1 0 3 0", "box0 connect 1 1 3 1",
                        "box0 connect 2 0 3 0", "box0 connect 3 0 4 0")
            pd.send(f"fp open {sources[i % 2]}", "fp start", f"fr open {records[i - 1]}",
                    "fr start")
            pd.sync(i)
            time.sleep(0.03)
            if i % EVERY == 0:
                # The last cycle of ten deletes both while they play and record.
                mark = pd.mark()
                pd.send("del0 bang")
                pd.deletion_ms(0, mark)
                samples.append(pd.sample(i, warm_sample(samples)))
            else:
                pd.send("fp stop", "fr stop")
                pd.sync(i)
    finally:
        r = pd.finish()
    assert not r.timed_out and r.returncode == 0
    texts = r.texts()
    for i, rec in enumerate(records, 1):
        assert texts.count(f'filerec~: "{rec} " opened') == 1, rec
    assert sum(texts.count(f'fileplay~: file "{s}" opened') for s in sources) == CYCLES
    assert r.printed_floats("fr").count(1.0) == CYCLES
    # Every open but the first after a deletion closes the file before.
    assert r.errors() == ["filerec~: file closed"] * (CYCLES - CYCLES // EVERY), r.errors()[:20]
    bad = []
    for rec in records:
        check = run(["ogginfo", str(rec)])
        if check.returncode != 0 or "WARNING" in check.stdout or "ERROR" in check.stdout:
            bad.append((rec.name, check.stdout[-500:]))
    assert not bad, bad[:3]
    with capsys.disabled():
        print("\n" + growth_report("fileplay~ + filerec~", samples, WARM))
    check_growth(samples, WARM)
