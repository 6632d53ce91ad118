"""streamsend~ over TLS to a real Icecast2 2.4.4 with a TLS listen-socket, heard by an ffmpeg
listener over https; connecturl, IPv6 and mount points with a slash; deletion during a TLS
handshake that the server never answers."""
import pytest

from netharness import Icecast, free_port
from streamsend_support import (Listener, ScriptedServer, sender_patch, tone_frequency)
from test_streamsend_login import deletion_ms, deletion_patch

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def test_tls_source_is_heard_by_a_late_https_listener(pd, tmp_path):
    with Icecast(tls=True) as ice:
        url = ice.tls_url("live.ogg")
        p, _ = sender_patch((0, f"s passwd {ice.password}", f"s cafile {ice.cafile}",
                             f"s connecturl {url}"), (9000, "s disconnect"), tone=660)
        p.quit_at(10000)
        wav = tmp_path / "heard.wav"
        # Joins long after the server's first burst: only the stream's own headers let it decode.
        listener = Listener(url, wav, delay=4, options=("-tls_verify", "0"))
        listener.start()
        r = pd(p, batch=False, timeout=40)
        listener.join(30)
    texts = r.texts()
    assert f"streamsend~: logged in to {url}" in texts, texts
    assert listener.result.returncode == 0, listener.result.stderr
    frequency, seconds = tone_frequency(wav)
    assert seconds == pytest.approx(3, abs=0.1)
    assert frequency == pytest.approx(660, abs=2)
    assert r.printed_floats("status") == [1.0, 0.0]
    assert texts[-2:] == ["streamsend~: connection closed", "status: 0"]
    assert not r.errors(), r.errors()


def test_untrusted_tls_ipv6_and_slashed_mounts(pd):
    with Icecast(tls=True, ipv6=True) as ice:
        # (message, mount that goes live, or None: refused)
        cases = [
            (f"connecturl {ice.tls_url('untrusted.ogg')}", None),
            (f"connect 127.0.0.1 /slash.ogg {ice.port}", "slash.ogg"),
            (f"connecturl http://[::1]:{ice.ipv6_port}//v6.ogg", "v6.ogg"),
            (f"connect ::1 v6bare.ogg {ice.ipv6_port}", "v6bare.ogg"),
        ]
        p, _ = sender_patch()
        for i, (message, _) in enumerate(cases):
            s = p.obj("streamsend~")
            p.receiver(f"s{i}", s)
            p.printer(f"status{i}", s, 0)
            p.at(0, f"s{i} passwd {ice.password}", f"s{i} {message}")
        p.quit_at(3000)
        r = pd(p, batch=False, timeout=30)
    texts, errors = r.texts(), r.errors()
    for i, (message, mount) in enumerate(cases):
        assert r.printed_floats(f"status{i}")[:1] == ([1.0] if mount else [0.0]), (message, texts)
    assert errors == ["streamsend~: certificate not trusted: self-signed certificate (send cafile)"]
    assert f"streamsend~: logged in to http://127.0.0.1:{ice.port}/slash.ogg" in texts
    assert f"streamsend~: logged in to http://[::1]:{ice.ipv6_port}/v6.ogg" in texts


def test_delete_during_a_tls_handshake_that_is_never_answered(pd):
    port = free_port()
    server = ScriptedServer(port, read=False, hold=2, limit=20)
    server.start()
    p = deletion_patch((100, f"s connecturl https://127.0.0.1:{port}/live.ogg"), delete_ms=1500)
    r = pd(p, batch=False, timeout=25)
    server.join(20)
    assert deletion_ms(r) < 500
    assert "streamsend~: logging in to IceCast2 server..." not in r.texts()
    assert server.closed_by_client
