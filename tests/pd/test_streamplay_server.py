"""streamplay~ against a scripted server, for replies and faults a real Icecast2 never shows:
odd reply headers, garbage, truncated and chained streams, stalls under each recover mode,
a server that closes or resets mid-stream, or falls silent after its reply."""
import itertools
import resource
import socket
import struct

import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy, run
from streamplay_util import (OK_REPLY, ScriptedServer, best_offset, decode_float, make_noise_ogg,
                             make_ogg, resample_float)

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def player(p, args="0 2 256"):
    sp = p.obj(f"streamplay~ {args}")
    p.receiver("sp", sp)
    outlets = 1 if args.split()[1:2] == ["1"] else 2
    p.printer("status", sp, outlets)
    return sp


def play_from(pd, script, quit_ms, dsp=False, timeout=30):
    """A player connected at once to a scripted server running `script`; the Pd result."""
    with ScriptedServer(script) as server:
        p = Patch()
        player(p)
        p.at(0, *(["pd dsp 1"] if dsp else []), f"sp connecturl {server.url()}")
        p.quit_at(quit_ms)
        return pd(p, batch=False, timeout=timeout)


def rms_windows(path, window=11025):
    """RMS of each quarter second of each recorded channel: shape (windows, channels)."""
    a = read_wav_numpy(path)
    n = len(a) // window
    return np.sqrt(np.mean(a[:n * window].reshape(n, window, -1) ** 2, axis=1))


def serve_reply(reply, body=b"", then="hold"):
    """A script: read the request, send `reply` and `body`, then hold the line or close."""
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(reply + body)
        if then == "hold":
            while server.sleep(0.1):
                pass
    return script


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    """Four seconds of a stereo 44100 Hz stream."""
    return make_ogg(tmp_path_factory.mktemp("ogg") / "s.ogg", seconds=4).read_bytes()


REPLY_CASES = [
    # (name, reply, body?, expected line, plays)
    ("icy", b"ICY 200 OK\r\nicy-name: x\r\n\r\n", True,
     "streamplay~: unknown response from server", False),
    ("not-found", b"HTTP/1.0 404 File Not Found\r\n\r\n", False,
     "streamplay~: unknown response from server", False),
    ("http11", b"HTTP/1.1 200 OK\r\nContent-Type: application/ogg\r\n\r\n", True,
     "streamplay~: IceCast2 server detected", True),
    ("ice-name", OK_REPLY, True, "streamplay~: \"Test Radio\"", True),
    ("no-content-type", b"HTTP/1.0 200 OK\r\n\r\n", True, "streamplay~: IceCast2 server detected",
     True),
    ("long-line", b"HTTP/1.0 200 OK\r\nX-Long: " + b"a" * 5000 + b"\r\n\r\n", True,
     "streamplay~: IceCast2 server detected", True),
    ("closed-in-header", b"HTTP/1.0 200 OK\r\nX-A: b\r\n", None,
     "streamplay~: could not read from socket, quitting", False),
]


@pytest.mark.parametrize("name,reply,body,line,plays", REPLY_CASES, ids=[c[0] for c in REPLY_CASES])
def test_reply_checks(pd, stream, name, reply, body, line, plays):
    with ScriptedServer(serve_reply(reply, stream if body else b"",
                                    then="close" if body is None else "hold")) as server:
        p = Patch()
        player(p)
        p.at(0, "pd dsp 1", f"sp connecturl {server.url()}")
        p.quit_at(2000)
        r = pd(p, batch=False, timeout=30)
    texts = r.texts()
    assert line in texts, texts
    assert server.requests and server.requests[0].startswith(b"GET /live.ogg HTTP/1.0 \r\n")
    assert ("streamplay~: decoder initialised" in texts) == plays
    assert ("streamplay~: Ogg Vorbis stream found" in texts) == (b"/ogg" in reply or
                                                                 b"/x-ogg" in reply)
    status = r.printed_floats("status")
    assert status == ([1.0] if plays else [0.0]), status


def test_server_that_talks_first_is_refused(pd):
    def script(server, conn):
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        server.read_request(conn)
    r = play_from(pd, script, 1500)
    assert "streamplay~: can not read from socket" in r.errors()
    assert r.printed_floats("status") == [0.0]


def test_never_ending_header_is_refused(pd):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(b"HTTP/1.0 200 OK\r\n")
        while server.sleep(0.001):
            conn.sendall(b"X-More: yes\r\n" * 100)
    r = play_from(pd, script, 4000)
    assert "streamplay~: reply header too long, quitting" in r.errors()
    assert r.printed_floats("status") == [0.0]


def test_silent_server_is_a_receive_failure(pd):
    def script(server, conn):
        server.read_request(conn)
        while server.sleep(0.1):
            pass
    r = play_from(pd, script, 12000, timeout=40)
    assert "streamplay~: could not read from socket, quitting" in r.errors()
    assert r.printed_floats("status") == [0.0]


def silent_after(bodies):
    """A script: the n-th connection gets the 200 reply and bodies[n] (the last one for any
    later connection), then nothing more while the line stays open."""
    served = itertools.count()

    def script(server, conn):
        body = bodies[min(next(served), len(bodies) - 1)]
        server.read_request(conn)
        conn.sendall(OK_REPLY + body)
        while server.sleep(0.1):
            pass
    return script


SILENT_LINE = "streamplay~: no data from the server for 10 s"
SILENT_CASES = [
    # (name, recover mode, what each connection gets after the reply, quit at ms, silences
    # said, streams opened, the status's values, "dsp: error -1")
    # Nothing at all after the reply: no stream to blame.
    ("after-the-reply", -1, ["none"], 12500, 1, 0, [1.0, 0.0], False),
    # The stream stops before its end: the same line, then what came plays out.
    ("mid-stream", -1, ["cut"], 14000, 1, 1, [1.0, 0.0], True),
    # Recover 1 reconnects once what came has played; the reconnection meets a server silent
    # after its reply and tries again a second later, and that one plays.
    ("recover-1", 1, ["whole", "none", "whole"], 17000, 1, 2, [1.0, 0.0, 1.0, 0.0, 1.0], False),
]


@pytest.mark.parametrize("name,mode,bodies,quit_ms,silences,opened,status,reported",
                         SILENT_CASES, ids=[c[0] for c in SILENT_CASES])
def test_a_server_silent_after_its_reply_is_said_to_be(pd, tmp_path, name, mode, bodies,
                                                       quit_ms, silences, opened, status,
                                                       reported):
    whole = make_ogg(tmp_path / "s.ogg", seconds=2).read_bytes()
    body = {"none": b"", "whole": whole, "cut": split_at_page(whole, 0.5)[0]}
    with ScriptedServer(silent_after([body[b] for b in bodies])) as server:
        p = Patch()
        player(p)
        p.at(0, "pd dsp 1", f"sp recover {mode}", f"sp connecturl {server.url()}")
        p.quit_at(quit_ms)
        r = pd(p, batch=False, timeout=quit_ms / 1000 + 30)
    texts = r.texts()
    assert texts.count(SILENT_LINE) == silences, texts
    for old in ("streamplay~: receive error", "streamplay~: could not init decoder",
                "streamplay~: connection closed due to bitstream error"):
        assert old not in texts, (old, texts)
    # Recover 1 goes on reconnecting each time what came has played, until the quit.
    more = mode == 1
    assert texts.count("streamplay~: decoder initialised") - opened in ((0, 1, 2) if more else (0,))
    printed = r.printed_floats("status")
    assert (printed[:len(status)] if more else printed) == status, texts
    assert server.accepted - len(bodies) in ((0, 1, 2) if more else (0,)), server.accepted
    assert ("dsp: error -1" in r.errors()) == reported, r.errors()


def garbage():
    return bytes((i * 7919 + 13) % 251 for i in range(20000))


BROKEN_CASES = [
    ("garbage", lambda s: garbage(),
     "streamplay~: input does not appear to be an ogg bitstream (error "),
    ("truncated", lambda s: s[:1000],
     "streamplay~: end of stream before finding all Vorbis headers"),
    ("empty", lambda s: b"",
     "streamplay~: input does not appear to be an ogg bitstream (error 0)"),
    ("headers-only", lambda s: s[:s.find(b"OggS", 5000)],
     None),
]


@pytest.mark.parametrize("name,body,line", BROKEN_CASES, ids=[c[0] for c in BROKEN_CASES])
def test_broken_streams_close_the_connection(pd, stream, name, body, line):
    r = play_from(pd, serve_reply(OK_REPLY, body(stream), then="close"), 2000, dsp=True)
    texts = r.texts()
    if line is None:
        # Complete headers and hardly any audio: a stream that ends at once, not a broken
        # one; once the server has gone and that little has played, the connection ends.
        assert "streamplay~: decoder initialised" in texts and not r.errors(), texts
        assert r.printed_floats("status") == [1.0, 0.0]
        assert "streamplay~: connection closed" in texts
        return
    assert any(e.startswith(line) for e in r.errors()), texts
    tail = ["streamplay~: could not init decoder", "streamplay~: connection closed",
            "streamplay~: connection closed due to bitstream error"]
    at = texts.index(tail[0])
    assert texts[at:at + 3] == tail
    # Connected (1, perhaps too briefly to be seen), then closed.
    assert r.printed_floats("status")[-1:] == [0.0]


def test_opus_is_not_vorbis(pd, tmp_path):
    opus = tmp_path / "o.ogg"
    make_ogg(opus, seconds=1, rate=48000, codec="libopus -b:a 64k")
    r = play_from(pd, serve_reply(OK_REPLY, opus.read_bytes()), 1500)
    assert "streamplay~: this ogg bitstream does not contain Vorbis audio data" in r.errors()
    assert r.printed_floats("status") == [0.0]


def test_chained_stream_changes_layout_and_rate(pd, tmp_path):
    first = make_ogg(tmp_path / "a.ogg", seconds=4, comments=["TITLE=one"]).read_bytes()
    second = make_ogg(tmp_path / "b.ogg", seconds=3, rate=22050, channels=1,
                      comments=["TITLE=two", "ARTIST=me", "DATE=2026"]).read_bytes()
    with ScriptedServer(serve_reply(OK_REPLY, first + second, then="close")) as server:
        p = Patch()
        sp = player(p)
        p.record([(sp, 0), (sp, 1)], tmp_path / "out.wav", 0, 9000)
        p.at(0, "pd dsp 1", f"sp connecturl {server.url()}")
        p.quit_at(9200)
        r = pd(p, batch=False, timeout=40)
    texts = r.texts()
    order = ["streamplay~: bitstream is 2 channels @ 44100 Hz with 96kbps",
             "streamplay~: end of stream detected", "streamplay~: decoder deinitialised",
             "streamplay~: prebuffering...", "streamplay~: reading Ogg Vorbis header...",
             "         TITLE=two", "         ARTIST=me", "         DATE=2026",
             "streamplay~: bitstream is 1 channels @ 22050 Hz with 64kbps",
             "streamplay~: upsampling from 22050 Hz to 44100 Hz"]
    pos = 0
    for want in order:
        match = [i for i in range(pos, len(texts))
                 if texts[i] == want or (want.endswith("kbps") and
                                         texts[i].startswith(want.rsplit(" with", 1)[0]))]
        assert match, (want, texts[pos:])
        pos = match[0] + 1
    assert "streamplay~: connection closed" not in texts[:pos]
    assert not r.errors()
    a = read_wav_numpy(tmp_path / "out.wav")
    # Both links play in full (no samples lost at the boundary), the second as one channel on
    # both outlets at its own pitch.
    loud = np.abs(a[:, 0]) > 0.01
    assert loud.sum() > 6.5 * 44100, loud.sum() / 44100
    spectrum_at = lambda seg, f: abs(np.fft.rfft(seg * np.hanning(len(seg)))[int(f * len(seg) / 44100)])
    idx = np.flatnonzero(loud)
    late = a[idx[-1] - 44100:idx[-1] - 22050]
    assert np.allclose(late[:, 0], late[:, 1])
    assert spectrum_at(late[:, 0], 330) > 10 * spectrum_at(late[:, 0], 660)
    early = a[idx[0] + 22050:idx[0] + 44100]
    assert spectrum_at(early[:, 1], 440) > 10 * spectrum_at(early[:, 1], 330)


def assert_plays_all_of(pd, tmp_path, data, reference, ms, tolerance=1e-4):
    """A server sends `data` and closes: the player plays `reference` ((frames, 2) samples)
    sample for sample, from its first frame to its last part block."""
    with ScriptedServer(serve_reply(OK_REPLY, data, then="close")) as server:
        p = Patch()
        sp = player(p)
        p.record([(sp, 0), (sp, 1)], tmp_path / "out.wav", 0, ms)
        p.at(0, "pd dsp 1", f"sp connecturl {server.url()}")
        p.quit_at(ms + 200)
        result = pd(p, batch=False, timeout=30)
    assert not result.errors(), result.texts()
    a = read_wav_numpy(tmp_path / "out.wav")
    loud = np.flatnonzero(np.any(np.abs(a) > 1e-6, axis=1))
    played = a[loud[0] // 64 * 64:loud[-1] + 1]
    at = best_offset(played[:, 0], reference[:, 0])
    assert at < 64
    assert len(reference) - at - len(played) < 64
    assert np.max(np.abs(played - reference[at:at + len(played)])) < tolerance
    return result


# (second link's rate, channels): one of the first link's layout, one at a whole fraction of
# its rate and one at an odd ratio (both resampled to Pd's), each on both outlets. The ring
# holds what the outlets play, so either follows at once, with all of its frames.
JOIN_CASES = [(44100, 2), (22050, 1), (48000, 2)]


@pytest.mark.parametrize("rate,channels", JOIN_CASES,
                         ids=["same-layout", "other-layout", "other-rate"])
def test_chained_links_follow_each_other_sample_for_sample(pd, tmp_path, rate, channels):
    first = make_noise_ogg(tmp_path / "a.ogg", seconds=2.5)
    second = make_noise_ogg(tmp_path / "b.ogg", seconds=2, rate=rate, channels=channels, seed=11)
    later = resample_float(decode_float(second, channels=channels), rate, 44100)
    if channels == 1:
        later = np.repeat(later, 2, axis=1)
    reference = np.concatenate([decode_float(first), later])
    # The same filter in another program: sample for sample to its rounding.
    assert_plays_all_of(pd, tmp_path, first.read_bytes() + second.read_bytes(), reference, 6500,
                        1e-4 if rate == 44100 else 2e-3)


def stall_script(first, rest, stall):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + first)
        if server.sleep(stall):
            conn.sendall(rest)
        while server.sleep(0.1):
            pass
    return script


def split_at_page(data, fraction):
    """Cut an Ogg file at the page start nearest `fraction` of its length."""
    at = data.find(b"OggS", int(len(data) * fraction))
    return data[:at], data[at:]


@pytest.mark.parametrize("mode", [-1, 0, 1])
def test_stall_drains_the_fifo_under_each_recover_mode(pd, tmp_path, mode):
    data = make_ogg(tmp_path / "s.ogg", seconds=10).read_bytes()
    first, rest = split_at_page(data, 0.4)  # four seconds, then a stall
    with ScriptedServer(stall_script(first, rest, 6.5)) as server:
        p = Patch()
        sp = player(p)
        p.record([(sp, 0)], tmp_path / "out.wav", 0, 10000)
        p.at(0, "pd dsp 1", f"sp recover {mode}", f"sp connecturl {server.url()}")
        p.quit_at(10200)
        r = pd(p, batch=False, timeout=40)
    texts = r.texts()
    rms = rms_windows(tmp_path / "out.wav")[:, 0]
    playing = rms > 0.05
    status = r.printed_floats("status")
    assert playing[:12].sum() >= 12, rms  # the first three seconds play
    if mode != 1:
        assert not playing[18:26].any(), rms  # 4.5 s to 6.5 s: the FIFO has run dry
    if mode == -1:
        # Back to sound without a new connection or a message.
        assert playing[30:].sum() >= 8, rms
        assert status == [1.0] and server.accepted == 1
        assert texts.count("streamplay~: connection closed") == 0
    elif mode == 0:
        assert status == [1.0, 0.0] and server.accepted == 1
        assert not playing[28:].any(), rms
        assert "streamplay~: connection closed" in texts
    else:
        # The new connection plays its own first four seconds at once.
        assert status[:3] == [1.0, 0.0, 1.0] and server.accepted >= 2
        assert playing[18:26].sum() >= 6, rms
        assert texts.count("streamplay~: decoder initialised") >= 2


def test_server_closing_mid_stream_plays_out_then_recovers(pd, tmp_path):
    data = make_ogg(tmp_path / "s.ogg", seconds=2).read_bytes()
    with ScriptedServer(serve_reply(OK_REPLY, data, then="close")) as server:
        p = Patch()
        sp = player(p)
        p.record([(sp, 0)], tmp_path / "out.wav", 0, 4000)
        p.at(0, "pd dsp 1", "sp recover 0", f"sp connecturl {server.url()}")
        p.quit_at(4200)
        r = pd(p, batch=False, timeout=30)
    rms = rms_windows(tmp_path / "out.wav")[:, 0]
    # Two seconds are less than the prebuffer: they play all the same once the server is gone.
    assert (rms > 0.05).sum() >= 7, rms
    assert r.printed_floats("status") == [1.0, 0.0]
    assert "streamplay~: connection closed" in r.texts()


def test_reset_mid_stream_reports_the_receive_error(pd, tmp_path):
    data = make_ogg(tmp_path / "s.ogg", seconds=6).read_bytes()

    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + data[:len(data) // 2])
        server.sleep(0.5)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    r = play_from(pd, script, 6000, dsp=True)
    texts = r.texts()
    assert "streamplay~: receive error" in texts
    assert "dsp: error -1" in r.errors()
    assert texts.index("streamplay~: receive error") < texts.index("dsp: error -1")
    assert r.printed_floats("status") == [1.0, 0.0]


def test_connecting_before_audio_starts_keeps_the_fifo_fed(pd, tmp_path):
    # The worker counts its wake-ups in blocks of 2 samples until audio processing starts;
    # the first wake-up after it has to come in time all the same.
    data = make_ogg(tmp_path / "s.ogg", seconds=12).read_bytes()
    with ScriptedServer(serve_reply(OK_REPLY, data)) as server:
        p = Patch()
        sp = player(p)
        p.record([(sp, 0)], tmp_path / "out.wav", 1500, 7500)
        p.at(0, "sp recover 0", f"sp connecturl {server.url()}")
        p.at(1000, "pd dsp 1")
        p.quit_at(7700)
        r = pd(p, batch=False, timeout=30)
    rms = rms_windows(tmp_path / "out.wav")[:, 0]
    assert np.all(rms[1:] > 0.05), rms
    assert r.printed_floats("status") == [1.0]


def test_large_pages_are_played_whole_and_in_order(pd, tmp_path):
    # Pages of 255 packets hold more samples than the FIFO has room for: what does not fit
    # waits in the decoder, and nothing is overwritten. The server then closes: the stream
    # plays to its very end, the samples before the last page included.
    source = tmp_path / "big.ogg"
    r = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             "anoisesrc=color=pink:sample_rate=44100:duration=8:amplitude=0.3:seed=3",
             "-f", "lavfi", "-i", "anoisesrc=color=pink:sample_rate=44100:duration=8:seed=4",
             "-filter_complex", "amerge=inputs=2", "-c:a", "libvorbis", "-q:a", "-1",
             "-page_duration", "60000000", str(source)])
    assert r.returncode == 0, r.stderr
    assert_plays_all_of(pd, tmp_path, source.read_bytes(), decode_float(source), 9500)


def test_no_busy_reading_after_the_server_has_gone(pd, tmp_path):
    data = make_ogg(tmp_path / "s.ogg", seconds=2).read_bytes()
    with ScriptedServer(serve_reply(OK_REPLY, data, then="close")) as server:
        p = Patch()
        player(p)
        p.at(0, "pd dsp 1", f"sp connecturl {server.url()}")
        p.quit_at(6000)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        r = pd(p, batch=False, timeout=30)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # Resume mode: no refill can come from a server that has gone, so once what it sent has
    # played the connection ends; until then the worker sleeps instead of polling the socket.
    assert r.printed_floats("status") == [1.0, 0.0]
    assert "streamplay~: connection closed" in r.texts()
    assert cpu < 0.5 * r.seconds, cpu


def test_reset_while_reading_headers(pd, stream):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + stream[:200])
        server.sleep(0.3)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    r = play_from(pd, script, 1500)
    texts = r.texts()
    at = texts.index("streamplay~: receive error")
    assert texts[at + 1:at + 4] == ["streamplay~: could not init decoder",
                                    "streamplay~: connection closed",
                                    "streamplay~: connection closed due to bitstream error"]
    assert r.printed_floats("status") == [1.0, 0.0]
