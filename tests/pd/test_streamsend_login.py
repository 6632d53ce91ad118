"""streamsend~ against scripted servers: the login byte for byte, the Ogg it sends, a server
that stops reading for a while, and deleting the object promptly whatever the server does."""
import hashlib
import re
import time

import pytest

from netharness import free_port
from pdharness import Patch, build_dir, run
from streamsend_support import (ScriptedServer, deletion_timer, lateness_probe, sender_patch,
                                stalled_listener)

pytestmark = [pytest.mark.network, pytest.mark.threaded]

DESCRIPTION = b"ogg/vorbis streamed from pure-data with streamsend~"


def login_bytes(mount, password, bitrate=128):
    import base64
    auth = base64.b64encode(b"source:" + password).decode().encode()
    return (b"SOURCE /" + mount + b" ICE/1.0\nice-password: " + password +
            b"\r\nice-name: ogg/vorbis stream\r\nice-url: https://puredata.info/"
            b"\r\nice-genre: experimental\r\nice-public: yes\r\nice-bitrate: %d"
            b"\r\nice-description: " % bitrate + DESCRIPTION +
            b"\r\nAuthorization: Basic " + auth + b"\r\nContent-Type: application/ogg\r\n\r\n")


def ogg_pages(data):
    """(header type, serial, granule position) of each Ogg page in `data`."""
    pages, pos = [], 0
    while pos + 27 <= len(data):
        assert data[pos:pos + 4] == b"OggS", f"no page at {pos}"
        segments = data[pos + 26]
        table = data[pos + 27:pos + 27 + segments]
        pages.append((data[pos + 5], int.from_bytes(data[pos + 14:pos + 18], "little"),
                      int.from_bytes(data[pos + 6:pos + 14], "little", signed=True)))
        pos += 27 + segments + sum(table)
    return pages


def audio_pages(data):
    """The Ogg pages in `data` that hold audio: all but the headers' (granule position 0)."""
    return sum(1 for _, _, granule in ogg_pages(data) if granule != 0)


def capture(pd, tmp_path, *messages_at, quit_ms, **server_kw):
    port = free_port()
    server = ScriptedServer(port, **server_kw)
    server.start()
    p, _ = sender_patch(*[(ms, *(m.replace("PORT", str(port)) for m in msgs))
                          for ms, *msgs in messages_at])
    p.quit_at(quit_ms)
    r = pd(p, batch=False, timeout=30)
    server.join(15)
    return r, server


@pytest.mark.parametrize("mount, sent_mount, settings, bitrate", [
    ("live.ogg", b"live.ogg", [], 128),
    # A number where the mount point goes leaves it empty: the path is a slash alone.
    ("0", b"", [], 128),
    # Quality mode still announces the nominal rate of the last managed set-up.
    ("live.ogg", b"live.ogg", ["s vorbis 44100 2 200 160 100", "s vbr 44100 2 0.5"], 160),
])
def test_login_is_sent_byte_for_byte(pd, tmp_path, mount, sent_mount, settings, bitrate):
    r, server = capture(pd, tmp_path, (0, *settings, "s passwd sekrit",
                                       f"s connect 127.0.0.1 {mount} PORT"),
                        (2500, "s disconnect"), quit_ms=3500)
    assert server.header() == login_bytes(sent_mount, b"sekrit", bitrate)
    assert r.printed_floats("status") == [1.0, 0.0]
    assert "sekrit" not in r.stderr


def test_default_password_is_used_and_never_shown(pd, tmp_path):
    r, server = capture(pd, tmp_path, (0, "s connect 127.0.0.1 live.ogg PORT"),
                        (1500, "s disconnect"), quit_ms=2500)
    cache = (build_dir() / "CMakeCache.txt").read_text()
    default = re.search(r"^VORBKIT_DEFAULT_PASSWORD:STRING=(.*)$", cache, re.M).group(1)
    sent = re.search(rb"\nice-password: ([^\r]*)\r\n", server.header()).group(1)
    # Compared as digests, so that a failure does not show the password either.
    assert hashlib.sha256(sent).hexdigest() == hashlib.sha256(default.encode()).hexdigest()
    assert default not in r.stderr


def test_stream_passes_ogginfo_with_the_ten_tags_and_ends_on_disconnect(pd, tmp_path):
    before = time.time()
    r, server = capture(pd, tmp_path, (0, "s passwd x", "s connect 127.0.0.1 live.ogg PORT"),
                        (3000, "s disconnect"), quit_ms=4000)
    ogg = tmp_path / "sent.ogg"
    ogg.write_bytes(server.ogg())
    assert server.closed_by_client
    info = run(["ogginfo", str(ogg)])
    assert info.returncode == 0 and "WARNING" not in info.stdout, info.stdout
    pages = ogg_pages(server.ogg())
    assert pages[0][0] & 2 and pages[-1][0] & 4, "begins with BOS and ends with EOS"
    comments = run(["vorbiscomment", "-l", "-e", str(ogg)]).stdout.splitlines()
    assert comments[:8] == [
        "TITLE=ogg/vorbis stream", "ARTIST=Pd and streamsend~ v0.2", "GENRE=experimental",
        "DESCRIPTION=ogg/vorbis stream emitted from pure-data with streamsend~",
        "LOCATION=https://puredata.info/", "PERFORMER=", "COPYRIGHT=", "CONTACT="]
    assert comments[9:] == ["ENCODER=streamsend~ v0.2 for pure-data"]
    date = comments[8]
    assert date.startswith("DATE=") and "\\" not in date, date
    stamp = time.mktime(time.strptime(date[5:], "%a %b %d %H:%M:%S %Y"))
    assert before - 2 <= stamp <= time.time() + 2
    assert r.texts()[-2:] == ["streamsend~: connection closed", "status: 0"]
    # The count's last value takes in the pages sent as the stream ended.
    assert r.printed_floats("pages")[-1] == audio_pages(server.ogg())


def test_reinitialisation_chains_a_stream_with_a_new_serial(pd, tmp_path):
    r, server = capture(pd, tmp_path, (0, "s passwd x", "s connect 127.0.0.1 live.ogg PORT"),
                        (1500, "s ARTIST me", "s vbr 44100 2 0.6"), (3000, "s disconnect"),
                        quit_ms=4000)
    pages = ogg_pages(server.ogg())
    serials = []
    for kind, serial, _ in pages:
        if kind & 2:
            serials.append(serial)
    # Both messages came in one logical instant: one or two restarts, each a new serial.
    assert len(serials) >= 2 and len(set(serials)) == len(serials)
    assert sum(1 for kind, _, _ in pages if kind & 4) == len(serials), "every link ends with EOS"
    ogg = tmp_path / "sent.ogg"
    ogg.write_bytes(server.ogg())
    info = run(["ogginfo", str(ogg)])
    assert info.returncode == 0, info.stdout
    assert "streamsend~: ogg/vorbis encoder reinitialised" in r.texts()
    assert r.printed_floats("pages")[-1] == audio_pages(server.ogg())


def test_a_server_answer_other_than_2xx_is_a_refused_login(pd, tmp_path):
    r, server = capture(pd, tmp_path, (0, "s passwd x", "s connect 127.0.0.1 live.ogg PORT"),
                        quit_ms=2000, reply=b"HTTP/1.0 403 Forbidden %s%n\r\n\r\n")
    assert "streamsend~: login refused by the server: HTTP/1.0 403 Forbidden %s%n" in r.errors()
    assert r.printed_floats("status") == [0.0]


DROPPED = "streamsend~: audio dropped for want of room since connecting: "


def test_a_server_that_stops_reading_makes_it_drop_once_per_stall_and_go_on(pd, tmp_path):
    # Noise at the highest quality fills the kernel's buffers soon after a stall, and a
    # buffer of 0.74 s of stereo soon after that: each stall drops audio for a while.
    port = free_port()
    server = ScriptedServer(port, stalls=[(2, 3), (8, 3)], limit=25)
    server.start()
    p, _ = sender_patch((0, "s vbr 44100 2 1", "s passwd x", f"s connect 127.0.0.1 live.ogg {port}"),
                        (12500, "s print"), (13000, "s disconnect"), args="2 64",
                        source="noise~")
    lateness_probe(p, 500, 13500)
    p.quit_at(14000)
    r = pd(p, batch=False, timeout=30)
    server.join(20)
    texts = r.texts()
    assert texts.count("streamsend~: no room in the buffer, audio dropped") == 2, texts
    assert r.printed_floats("status") == [1.0, 0.0], "the connection outlives both stalls"
    counts = [t for t in texts if t.startswith(DROPPED)]
    assert len(counts) == 1, texts
    frames = int(counts[0][len(DROPPED):].split()[0])
    assert 0 < frames <= 2 * 3 * 44100, "at most the stalls' audio is dropped"
    # The signal routine never waits for room: Pd's DSP keeps to real time throughout.
    lateness = r.printed_floats("lateness")
    assert lateness and lateness[0] < 300, lateness
    assert sum(n for t, n in server.arrivals if t > 11.5) > 20000, "the stream goes on"
    ogg = tmp_path / "sent.ogg"
    ogg.write_bytes(server.ogg())
    info = run(["ogginfo", str(ogg)])
    assert info.returncode == 0, info.stdout
    assert ogg_pages(server.ogg())[-1][0] & 4, "the stream ends with its end-of-stream page"


def deletion_patch(*messages_at, delete_ms):
    p = Patch()
    p.obj("pd sub")
    p.at(0, "pd dsp 1", "pd-sub obj 10 10 streamsend~", "pd-sub obj 10 60 r s",
         "pd-sub obj 10 110 noise~", "pd-sub connect 1 0 0 0", "pd-sub connect 2 0 0 0",
         "pd-sub connect 2 0 0 1")
    for ms, *messages in messages_at:
        p.at(ms, *messages)
    deletion_timer(p)
    p.at(delete_ms, "timer bang")
    p.quit_at(delete_ms + 700)
    return p


def deletion_ms(r):
    times = r.printed_floats("deltime")
    assert len(times) == 1, r.texts()
    texts = r.texts()
    start = texts.index("stopping streamsend thread...")
    assert "... done." in texts[start:]
    return times[0]


def test_delete_while_the_connect_never_completes(pd):
    port = free_port()
    listener, fillers = stalled_listener(port)
    try:
        p = deletion_patch((100, f"s connect 127.0.0.1 live.ogg {port}"), delete_ms=1500)
        r = pd(p, batch=False, timeout=20)
    finally:
        for s in fillers:
            s.close()
        listener.close()
    assert deletion_ms(r) < 500
    assert "streamsend~: logging in to IceCast2 server..." not in r.texts()


@pytest.mark.parametrize("delete_ms", [1500, 4500])
def test_delete_while_logged_in_to_a_server_that_reads_nothing(pd, delete_ms):
    port = free_port()
    server = ScriptedServer(port, read=False, hold=delete_ms / 1000 + 3, limit=20)
    server.start()
    p = deletion_patch((100, "s passwd x", f"s connect 127.0.0.1 live.ogg {port}"),
                       delete_ms=delete_ms)
    r = pd(p, batch=False, timeout=25)
    server.join(20)
    assert deletion_ms(r) < 500
    assert server.closed_by_client


def test_delete_while_streaming_ends_the_stream_first(pd):
    port = free_port()
    server = ScriptedServer(port)
    server.start()
    p = deletion_patch((100, "s passwd x", f"s connect 127.0.0.1 live.ogg {port}"),
                       delete_ms=2500)
    r = pd(p, batch=False, timeout=20)
    server.join(15)
    assert deletion_ms(r) < 500
    texts = r.texts()
    start = texts.index("stopping streamsend thread...")
    assert texts[start:start + 4] == ["stopping streamsend thread...", "signalling...",
                                      "streamsend~: connection closed", "... done."]
    assert server.closed_by_client
    assert ogg_pages(server.ogg())[-1][0] & 4, "the end-of-stream page went out"


def test_a_second_connect_during_the_attempt_goes_to_the_newer_server(pd):
    stalled = free_port()
    listener, fillers = stalled_listener(stalled)
    port = free_port()
    server = ScriptedServer(port)
    server.start()
    try:
        p, _ = sender_patch((0, "s passwd x", f"s connect 127.0.0.1 live.ogg {stalled}"),
                            (800, f"s connect 127.0.0.1 other.ogg {port}"),
                            (2500, "s disconnect"))
        p.quit_at(3500)
        r = pd(p, batch=False, timeout=20)
        server.join(15)
    finally:
        for s in fillers:
            s.close()
        listener.close()
    assert f"streamsend~: logged in to http://127.0.0.1:{port}/other.ogg" in r.texts()
    assert server.header().startswith(b"SOURCE /other.ogg ICE/1.0\n")
    # The outlet sends the status current when its clock runs: the superseded attempt's
    # arming may show a 0 before, or a second 1.
    status = r.printed_floats("status")
    assert status[-2:] == [1.0, 0.0] and set(status) == {0.0, 1.0}


def test_settings_the_encoder_refuses_end_the_connection(pd, tmp_path):
    r, server = capture(pd, tmp_path, (0, "s vorbis 44100 2 1 1 1", "s passwd x",
                                       "s connect 127.0.0.1 live.ogg PORT"), quit_ms=2500)
    texts = r.texts()
    start = texts.index("streamsend~: ogg/vorbis mode initialisation failed: "
                        "invalid parameters for quality")
    assert texts[start + 1:start + 4] == [
        "streamsend~: could not init encoder", "streamsend~: connection closed",
        "streamsend~: connection closed due to initialisation error"]
    assert r.printed_floats("status") == [0.0]
    assert server.closed_by_client and server.ogg() == b""


def test_more_channels_than_the_buffer_holds_a_pass_of_is_refused(pd, tmp_path):
    p_args = "2 64"  # 65536 samples: one pass of 17 channels x 4096 does not fit
    port = free_port()
    server = ScriptedServer(port)
    server.start()
    p, _ = sender_patch((0, "s vbr 44100 17 0.4", "s passwd x",
                         f"s connect 127.0.0.1 live.ogg {port}"), args=p_args)
    p.quit_at(2500)
    r = pd(p, batch=False, timeout=20)
    server.join(15)
    texts = r.texts()
    assert "streamsend~: the buffer is too small for 17 channels" in texts
    assert "streamsend~: connection closed due to initialisation error" in texts
    assert r.printed_floats("status") == [0.0]
