"""Deleting streamplay~ in every state of its worker returns at once and leaves nothing behind;
the worker's console lines survive the deletion, in order."""
import re
import socket
import time

import pytest

from pdharness import Patch
from streamplay_util import OK_REPLY, ScriptedServer, deletable_player, make_ogg, subpatch

pytestmark = [pytest.mark.network, pytest.mark.threaded]


class Hung:
    """A listener whose accept queue is full, so that a connect to it never completes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        time.sleep(0.2)
        self.accepted = 0
        self.closed = 1  # nothing to close: the connection never opened

    def url(self):
        return f"http://127.0.0.1:{self.port}/live.ogg"

    def stop(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


def wait_closed(server, conn):
    """Hold the connection until the client closes it; count the close."""
    conn.settimeout(0.1)
    while server.sleep(0):
        try:
            if conn.recv(65536) == b"":
                server.closed += 1
                return
        except socket.timeout:
            continue
        except OSError:
            server.closed += 1
            return


def silent(server, conn):
    server.read_request(conn)
    wait_closed(server, conn)


def slow(data):
    def script(server, conn):
        server.read_request(conn)
        conn.sendall(OK_REPLY + data[:8000])
        # A trickle that never fills the FIFO.
        conn.settimeout(0.05)
        for start in range(8000, len(data), 500):
            try:
                conn.sendall(data[start:start + 500])
                if conn.recv(1) == b"":
                    server.closed += 1
                    return
            except socket.timeout:
                pass
            except OSError:
                server.closed += 1
                return
            if not server.sleep(0.1):
                return
        wait_closed(server, conn)
    return script


def fast(data):
    def script(server, conn):
        server.read_request(conn)
        conn.settimeout(0.2)
        try:
            conn.sendall(OK_REPLY + data)
        except socket.timeout:
            pass  # the FIFO is full and the socket buffers too
        wait_closed(server, conn)
    return script


@pytest.fixture(scope="module")
def long_stream(tmp_path_factory):
    return make_ogg(tmp_path_factory.mktemp("ogg") / "long.ogg", seconds=60).read_bytes()


STATES = ["idle", "connecting", "tls-handshake", "header", "prebuffering", "streaming",
          "full-fifo"]


@pytest.mark.parametrize("state", STATES)
def test_deleting_returns_at_once_in_every_state(pd, long_stream, state):
    server = None
    if state == "connecting":
        server = Hung()
    elif state == "header":
        server = ScriptedServer(silent)
    elif state == "tls-handshake":
        # Takes the TLS greeting and never answers it.
        server = ScriptedServer(wait_closed)
    elif state == "prebuffering":
        server = ScriptedServer(slow(long_stream))
    elif state in ("streaming", "full-fifo"):
        server = ScriptedServer(fast(long_stream))
    try:
        p = Patch()
        deletable_player(p)
        first = ["pd dsp 1"] if state != "full-fifo" else []
        if server is not None:
            url = server.url()
            if state == "tls-handshake":
                url = url.replace("http://", "https://")
            first.append(f"sp connecturl {url}")
        if first:
            p.at(0, *first)
        p.at(1500, "del bang")
        p.quit_at(2500)
        r = pd(p, batch=False, timeout=30)
        if server is not None:
            deadline = time.monotonic() + 2
            while server.closed < 1 and time.monotonic() < deadline:
                time.sleep(0.05)
    finally:
        if server is not None:
            server.stop()
    assert not r.timed_out and r.returncode == 0
    texts = r.texts()
    deleted = r.printed_floats("deleted")
    assert len(deleted) == 1 and deleted[0] < 500, (deleted, texts)
    # The deletion's own lines come first, then the probe's reading.
    assert texts[-1].startswith("deleted:") and texts[-2] == "... done.", texts
    assert "stopping streamplay thread..." in texts
    if server is not None:
        assert server.closed == 1, texts  # the socket went with the object
    expected = {
        "idle": None,
        "connecting": "streamplay~: connecting to",
        "tls-handshake": "streamplay~: connecting to https://",
        "header": "streamplay~: connecting to",
        "prebuffering": "streamplay~: decoder initialised",
        "streaming": "streamplay~: decoder initialised",
        "full-fifo": "streamplay~: decoder initialised",
    }[state]
    if expected:
        assert any(t.startswith(expected) for t in texts), texts
    status = r.printed_floats("status")
    if state in ("prebuffering", "streaming", "full-fifo"):
        assert status == [1.0]
    assert not r.errors(), r.errors()


COMMENTS = 300


def comment_server(files):
    def script(server, conn):
        request = server.read_request(conn)
        n = int(re.search(rb"GET /o(\d)", request).group(1))
        conn.sendall(OK_REPLY + files[n])
        wait_closed(server, conn)
    return script


def test_console_lines_survive_deletion_in_order(pd, tmp_path):
    objects = 5
    files = [make_ogg(tmp_path / f"c{n}.ogg", seconds=1,
                      comments=[f"C{i:03d}=o{n}-{i:03d}" for i in range(COMMENTS)]).read_bytes()
             for n in range(objects)]
    server = ScriptedServer(comment_server(files), clients=objects)
    try:
        p = Patch()
        for n in range(objects):
            # Each object is deleted a few milliseconds after it reports the connection,
            # while its worker is posting the stream's comments.
            p._add(subpatch(f"sub{n}", [f"r sp{n}", "streamplay~ 0 2 256", "sel 1",
                                        f"s del{n}"],
                            [(0, 0, 1, 0), (1, 2, 2, 0), (2, 0, 3, 0)]))
            r_ = p.obj(f"r del{n}")
            d = p.obj(f"delay {[0, 0, 1, 2, 5][n]}")
            m = p.msg(f"\\; pd-sub{n} clear")
            p.connect(r_, 0, d, 0)
            p.connect(d, 0, m, 0)
        p.at(0, *[f"sp{n} connecturl {server.url(f'o{n}')}" for n in range(objects)])
        p.quit_at(3000)
        r = pd(p, batch=False, timeout=30)
    finally:
        server.stop()
    texts = r.texts()
    assert texts.count("... done.") == objects, texts
    pattern = re.compile(r"^         C(\d{3})=o(\d)-(\d{3})$", re.IGNORECASE)
    seen = {n: [] for n in range(objects)}
    for t in texts:
        m = pattern.match(t)
        if m:
            assert m.group(1) == m.group(3)
            seen[int(m.group(2))].append(int(m.group(1)))
    for n in range(objects):
        assert seen[n] == list(range(COMMENTS)), (n, seen[n][:10], len(seen[n]))
    # Every object's own lines keep their order around the comments.
    header = texts.index("streamplay~: reading Ogg Vorbis header...")
    assert texts.index("streamplay~: prebuffering...") < header
    assert texts[header + 1].startswith("         ")
