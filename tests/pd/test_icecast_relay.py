"""A station that outgrows one server: streamsend~ feeds a master Icecast2, a relay Icecast2
pulls the stream from it, and streamplay~ plays it from the relay. The relay is configured both
ways that docs/USAGE.md shows, each fetching the stream when a listener asks for it: a <relay>
for the one mount point, and a <master-server> whose every mount point the relay takes over."""
import numpy as np
import pytest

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
