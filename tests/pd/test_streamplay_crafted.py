"""streamplay~ fed the crafted streams that the fuzz target found crashing Pd (kept as its
regression inputs, reply header included): the object refuses them and then plays a good
stream from the next connection."""
from pathlib import Path

import pytest

from pdharness import Patch
from streamplay_util import OK_REPLY, ScriptedServer, make_ogg

pytestmark = [pytest.mark.network, pytest.mark.threaded]

CRAFTED = sorted((Path(__file__).resolve().parents[2] / "fuzz" / "regressions"
                  / "streamplay_reply_fuzz").iterdir())


@pytest.mark.parametrize("crafted", CRAFTED, ids=[c.name for c in CRAFTED])
def test_crafted_stream_then_a_good_one(pd, tmp_path, crafted):
    good = make_ogg(tmp_path / "good.ogg", seconds=3).read_bytes()
    replies = [crafted.read_bytes(), OK_REPLY + good]

    def script(server, conn):
        server.read_request(conn)
        conn.sendall(replies[min(server.accepted, 2) - 1])
        if server.accepted > 1:
            while server.sleep(0.1):
                pass

    with ScriptedServer(script) as server:
        p = Patch()
        sp = p.obj("streamplay~ 0 2 256")
        p.receiver("sp", sp)
        p.printer("status", sp, 2)
        p.at(0, "pd dsp 1", f"sp connecturl {server.url()}")
        p.at(1500, f"sp connecturl {server.url()}")
        p.quit_at(3500)
        r = pd(p, batch=False, timeout=30)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    texts = r.texts()
    assert "streamplay~: corrupt secondary header, exiting" in r.errors(), texts
    assert texts.count("streamplay~: connection closed due to bitstream error") == 1
    assert "streamplay~: decoder initialised" in texts
    assert r.printed_floats("status")[-1:] == [1.0]
