"""A station that outgrows one server: streamsend~ feeds a master Icecast2, a relay Icecast2
pulls the stream from it, and streamplay~ plays it from the relay. The relay is configured both
ways that docs/USAGE.md shows, each fetching the stream when a listener asks for it: a <relay>
for the one mount point, and a <master-server> whose every mount point the relay takes over."""
import os

import numpy as np
import pytest

from netfault import LivePd, kill_server, restart_server
from netharness import Icecast
from pdharness import read_wav_numpy
from streamsend_support import sender_patch, tone_frequency

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def relay_config(kind, master):
    if kind == "relay":
        return (f"<relay><server>127.0.0.1</server><port>{master.port}</port>"
                "<mount>/live.ogg</mount><local-mount>/live.ogg</local-mount>"
                "<on-demand>1</on-demand></relay>")
    # The relay asks the master for its list of mount points every second (the stock
    # interval is 120 s), as the user "relay" with the master's relay password.
    return (f"<master-server>127.0.0.1</master-server>"
            f"<master-server-port>{master.port}</master-server-port>"
            f"<master-update-interval>1</master-update-interval>"
            f"<master-password>{master.password}</master-password>"
            "<relays-on-demand>1</relays-on-demand>")


@pytest.mark.parametrize("kind", ["relay", "master-server"])
def test_streamplay_plays_from_a_relay_what_streamsend_sends_to_the_master(pd, icecast,
                                                                           tmp_path, kind):
    master = icecast
    with Icecast(password=master.password, extra=relay_config(kind, master)) as relay:
        p, _ = sender_patch((0, f"s passwd {master.password}",
                             f"s connect 127.0.0.1 live.ogg {master.port}"), tone=660)
        sp = p.obj("streamplay~ 0 2 256")
        p.receiver("sp", sp)
        p.printer("playstatus", sp, 2)
        p.at(3000, f"sp connecturl {relay.mount_url('live.ogg')}")
        wav = tmp_path / "heard.wav"
        p.record([(sp, 0)], wav, 9000, 11000)
        p.at(11100, "sp disconnect", "s disconnect")
        p.quit_at(11600)
        r = pd(p, batch=False, timeout=40)
        relay_log = relay.error_log()
    texts = r.texts()
    assert not r.timed_out, texts
    assert f"streamplay~: connected to {relay.mount_url('live.ogg')}" in texts, texts
    assert "streamplay~: decoder initialised" in texts, texts
    assert r.printed_floats("playstatus")[:1] == [1.0]
    assert r.printed_floats("status") == [1.0, 0.0]
    assert 'Starting relayed source at mountpoint "/live.ogg"' in relay_log, relay_log[-3000:]
    recorded = read_wav_numpy(wav)[:, 0]
    assert np.max(np.abs(recorded)) > 0.1, "nothing played"
    frequency, _ = tone_frequency(wav)
    assert frequency == pytest.approx(660, abs=2)
    assert not r.errors(), r.errors()


# What it adds to test_streamsend_reconnect.py is Icecast's side, not our threads': the
# sanitizer builds leave it out.
@pytest.mark.skipif(bool(os.environ.get("VORBKIT_PRELOAD")), reason="plain build only")
def test_the_chain_comes_back_by_itself_after_the_master_is_killed(icecast, tmp_path):
    # streamsend~ at reconnect 1 on the master, streamplay~ at recover 1 on a relay of the
    # master-server form: once the master is back, the sender logs in again, the relay finds
    # the mount point in the master's next list, and the player's next try gets the stream.
    # Nobody sends a message meanwhile. (A <relay> of its own does not come back: Icecast
    # 2.4.4 drops its mount point after a fetch that fails, until its configuration is read
    # again; docs/USAGE.md says so.)
    master = icecast
    with Icecast(password=master.password, extra=relay_config("master-server", master)) as relay:
        p, _ = sender_patch((0, "s reconnect 1", f"s passwd {master.password}",
                             f"s connect 127.0.0.1 live.ogg {master.port}"), tone=660)
        sp = p.obj("streamplay~ 0 2 256")
        p.receiver("sp", sp)
        p.printer("playstatus", sp, 2)
        p.receiver("mark", p.obj("print mark"))
        p.at(1000, "sp recover 1", f"sp connecturl {relay.mount_url('live.ogg')}")
        p.at(6000, "mark kill")
        wav = tmp_path / "heard.wav"
        p.record([(sp, 0)], wav, 25000, 27000)
        p.quit_at(27100)
        pd = LivePd(p, tmp_path / "pd")
        try:
            killed = pd.wait_line("mark: kill", 30)
            kill_server(master)
            pd.wait_until(killed + 5)
            restart_server(master)
            r = pd.finish(60)
        finally:
            pd.kill()
    texts = r.texts()
    assert not r.timed_out, texts
    assert any(t.startswith("streamsend~: back on the air after ") for t in texts), texts
    assert r.printed_floats("status") == [1.0, 0.0, 1.0]
    play = r.printed_floats("playstatus")
    assert play[:1] == [1.0] and play[-1] == 1.0 and 0.0 in play, (play, texts)
    recorded = read_wav_numpy(wav)[:, 0]
    assert np.max(np.abs(recorded)) > 0.1, ("nothing played after the master came back", texts)
    frequency, _ = tone_frequency(wav)
    assert frequency == pytest.approx(660, abs=2)
