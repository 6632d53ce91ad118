"""streamplay~ as listeners meet internet radio: https with a trusted and an untrusted
certificate, Icecast2's own playlists, IPv6, mount points with a slash (a real Icecast2 2.4.4
with a TLS and an IPv6 listen-socket); redirects, .pls playlists and content types from a
scripted server."""
import numpy as np
import pytest

from netharness import FfmpegSource, Icecast
from pdharness import Patch, read_wav_numpy
from streamplay_util import OK_REPLY, ScriptedServer, make_ogg

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def players(p, cases):
    """One [streamplay~] per case, addressed as sp0, sp1...; its status to [print statusN]."""
    objects = []
    for i, _ in enumerate(cases):
        sp = p.obj("streamplay~ 0 2 256")
        p.receiver(f"sp{i}", sp)
        p.printer(f"status{i}", sp, 2)
        objects.append(sp)
    return objects


def test_https_playlists_ipv6_and_slashed_mounts_against_icecast(pd, tmp_path):
    source = make_ogg(tmp_path / "tone.ogg", seconds=4)
    with Icecast(tls=True, ipv6=True) as ice, \
            FfmpegSource(ice, "live.ogg", source, settle=2.0, short_pages=True), \
            ScriptedServer(lambda server, conn: (server.read_request(conn), conn.sendall(
                b"HTTP/1.0 302 Found\r\nLocation: " + ice.tls_url("live.ogg").encode()
                + b"\r\n\r\n"))) as redirector:
        plain = ice.mount_url("live.ogg")
        cafile = f"cafile {ice.cafile}"
        # (messages, plays): every message goes to the case's own object.
        cases = [
            ([cafile, f"connecturl {ice.tls_url('live.ogg')}"], True),
            ([cafile, f"connecturl {ice.tls_url('live.ogg', 'localhost')}"], True),
            ([f"connecturl {ice.tls_url('live.ogg')}"], False),  # no cafile: untrusted
            ([cafile, f"connecturl https://[::1]:{ice.tls6_port}/live.ogg"], False),  # not in it
            ([cafile, f"connecturl {redirector.url('x')}"], True),  # http to https
            ([f"connecturl {plain}.m3u"], True),
            ([f"connecturl {plain}.xspf"], True),
            ([f"connecturl http://[::1]:{ice.ipv6_port}/live.ogg"], True),
            ([f"connect ::1 /live.ogg {ice.ipv6_port}"], True),
            ([f"connect 127.0.0.1 /live.ogg {ice.port}"], True),
        ]
        p = Patch()
        https = players(p, cases)[0]
        p.record([(https, 0)], tmp_path / "https.wav", 3000, 4000)
        p.at(0, "pd dsp 1", *[f"sp{i} {m}" for i, (ms, _) in enumerate(cases) for m in ms])
        p.quit_at(4500)
        r = pd(p, batch=False, timeout=40)
    texts, errors = r.texts(), r.errors()
    for i, (messages, plays) in enumerate(cases):
        assert r.printed_floats(f"status{i}")[:1] == ([1.0] if plays else [0.0]), (messages, texts)
    assert texts.count("streamplay~: decoder initialised") == sum(plays for _, plays in cases)
    assert errors.count(
        "streamplay~: certificate not trusted: self-signed certificate (send cafile)") == 1, errors
    assert errors.count("streamplay~: certificate not trusted: IP address mismatch (connect by "
                        "a name or address that the certificate carries)") == 1, errors
    assert f"streamplay~: connected to {ice.tls_url('live.ogg')}" in texts
    assert f"streamplay~: redirected to {ice.tls_url('live.ogg')}" in texts
    assert texts.count(f"streamplay~: playlist leads to {plain}") == 2, texts
    assert texts.count(f"streamplay~: connecting to http://[::1]:{ice.ipv6_port}/live.ogg") == 2
    assert f"streamplay~: connecting to {plain}" in texts  # the slash gone
    assert len(errors) == 2, errors
    # The https stream sounds.
    assert np.sqrt(np.mean(read_wav_numpy(tmp_path / "https.wav") ** 2)) > 0.05


# ---------------------------------------------------------------- a scripted server


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    return make_ogg(tmp_path_factory.mktemp("ogg") / "s.ogg", seconds=4).read_bytes()


REDIRECTS = {b"/r1": b"301 Moved Permanently", b"/r2": b"302 Found", b"/r3": b"303 See Other",
             b"/r4": b"307 Temporary Redirect", b"/r5": b"308 Permanent Redirect"}
OGG_TYPES = [b"application/ogg", b"audio/ogg", b"audio/vorbis", b"application/x-ogg",
             b"video/ogg"]


def web_script(stream):
    """Redirects /r1 .. /r5 one to the next (the last to /live.ogg, absolute and relative in
    turn), /loop to itself; /station.pls and /plain.pls name /live.ogg, /huge.m3u names it
    too late; /t/TYPE serves the stream as TYPE."""
    def script(server, conn):
        request = server.read_request(conn)
        path = request.split(b" ")[1]
        base = f"http://127.0.0.1:{server.port}".encode()
        if path in REDIRECTS:
            n = int(path[2:])
            target = b"/live.ogg" if n == 5 else b"/r%d" % (n + 1)
            location = target if n % 2 else base + target
            conn.sendall(b"HTTP/1.1 " + REDIRECTS[path] + b"\r\nLocation: " + location +
                         b"\r\nContent-Length: 0\r\n\r\n")
            return
        if path == b"/loop":
            conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n")
            return
        if path == b"/huge.m3u":
            # The entry comes after the bound, and the server never closes.
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n" +
                         b"#" * 70000 + b"\n" + base + b"/live.ogg\n")
            while server.sleep(0.1):
                pass
            return
        if path in (b"/station.pls", b"/plain.pls"):
            kind = b"audio/x-scpls" if path == b"/station.pls" else b"text/plain"
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: " + kind + b"\r\n\r\n[playlist]\r\n"
                         b"NumberOfEntries=1\r\nFile1=" + base + b"/live.ogg\r\nTitle1=T\r\n")
            return
        kind = path[3:] if path.startswith(b"/t/") else b"application/x-ogg"
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: " + kind + b"\r\n\r\n" + stream)
        while server.sleep(0.1):
            pass
    return script


def test_redirects_pls_and_content_types_from_a_scripted_server(pd, stream):
    with ScriptedServer(web_script(stream), clients=40) as server:
        # (path, plays)
        cases = [("r1", True), ("loop", False), ("station.pls", True), ("plain.pls", True),
                 ("huge.m3u", False),
                 ("t/audio/mpeg", False), *[("t/" + t.decode(), True) for t in OGG_TYPES]]
        p = Patch()
        players(p, cases)
        p.at(0, "pd dsp 1", *[f"sp{i} connecturl {server.url(path)}"
                              for i, (path, _) in enumerate(cases)])
        p.quit_at(3000)
        r = pd(p, batch=False, timeout=30)
    texts, errors = r.texts(), r.errors()
    for i, (path, plays) in enumerate(cases):
        assert r.printed_floats(f"status{i}")[:1] == ([1.0] if plays else [0.0]), (path, texts)
    live = server.url("live.ogg")
    # r1 -> r2 -> ... -> r5 -> live.ogg: five redirects, each with its line.
    for n in range(2, 6):
        assert texts.count(f"streamplay~: redirected to {server.url(f'r{n}')}") == 1, texts
    loops = texts.count(f"streamplay~: redirected to {server.url('loop')}")
    assert loops == 5 and "streamplay~: too many redirects, quitting" in errors
    assert texts.count(f"streamplay~: redirected to {live}") == 1
    assert texts.count(f"streamplay~: playlist leads to {live}") == 2
    assert "streamplay~: not an Ogg stream: the server sends audio/mpeg" in errors
    assert "streamplay~: no http or https stream in the playlist" in errors
    assert texts.count("streamplay~: Ogg Vorbis stream found") >= len(OGG_TYPES)
    assert len(errors) == 3, errors
