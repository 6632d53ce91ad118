"""streamsend~ test helpers: sender patches, an ffmpeg listener, scripted source servers."""
import socket
import subprocess
import threading
import time

from pdharness import Patch, deletion_timer, read_wav_numpy  # noqa: F401 (deletion_timer: for the tests)


def sender_patch(*messages_at, channels=2, tone=440, args="", source=None, noise=0.0):
    """[osc~ tone] (or the object `source`) into every inlet of [streamsend~ args], addressed
    as "s", with white noise of level `noise` under it; [print status] and [print pages] on
    its outlets. messages_at: (ms, message, ...) tuples."""
    p = Patch()
    osc = p.obj(source or f"osc~ {tone}")
    s = p.obj(f"streamsend~ {args}".strip())
    for inlet in range(channels):
        p.connect(osc, 0, s, inlet)
    if noise:
        # Costs as many bits as music does: libogg then ends pages on their size.
        hiss, level = p.obj("noise~"), p.obj(f"*~ {noise}")
        p.connect(hiss, 0, level, 0)
        for inlet in range(channels):
            p.connect(level, 0, s, inlet)
    p.receiver("s", s)
    p.printer("status", s, 0)
    p.printer("pages", s, 1)
    p.at(0, "pd dsp 1")
    for ms, *messages in messages_at:
        p.at(ms, *messages)
    return p, s


def lateness_probe(p, start_ms, report_ms):
    """From `start_ms` on, every 10 ms: how far Pd's logical time has fallen behind real time;
    the most of it, in ms, to [print lateness] at `report_ms`. A signal routine that waits
    holds up the whole DSP tick and shows here."""
    start = p.obj("t b b")
    p.receiver("lateness_start", start)
    real, logical = p.obj("realtime"), p.obj("timer")
    p.connect(start, 1, real, 0)
    p.connect(start, 1, logical, 0)
    metro = p.obj("metro 10")
    p.connect(start, 0, metro, 0)
    look = p.obj("t b b")
    p.connect(metro, 0, look, 0)
    p.connect(look, 1, logical, 1)
    p.connect(look, 0, real, 1)
    behind = p.obj("-")
    p.connect(logical, 0, behind, 1)
    p.connect(real, 0, behind, 0)
    most = p.obj("max")
    p.connect(behind, 0, most, 0)
    p.connect(most, 0, most, 1)
    kept = p.obj("f")
    p.connect(most, 0, kept, 1)
    p.receiver("lateness_report", kept)
    p.printer("lateness", kept)
    p.at(start_ms, "lateness_start bang")
    p.at(report_ms, "lateness_report bang")


class Listener(threading.Thread):
    """ffmpeg joins `url` after `delay` seconds and decodes `seconds` of it to a WAV file."""

    def __init__(self, url, wav, delay, seconds=3, options=()):
        super().__init__(daemon=True)
        self.url, self.wav, self.delay, self.seconds = url, wav, delay, seconds
        self.options = list(options)  # input options, e.g. ("-tls_verify", "0")
        self.result = None

    def run(self):
        time.sleep(self.delay)
        self.result = subprocess.run(
            ["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-rw_timeout", "5000000",
             *self.options, "-i", self.url, "-t", str(self.seconds), "-f", "wav", str(self.wav)],
            capture_output=True, text=True, errors="replace", timeout=60)


class PageTimes(threading.Thread):
    """A listener that joins `mount` once it is live and keeps, for each Ogg page the server
    sends it, when it came (time.monotonic()), its granule position and its size in bytes;
    reads for `seconds`."""

    def __init__(self, icecast, mount, seconds):
        super().__init__(daemon=True)
        self.icecast, self.mount, self.seconds = icecast, mount, seconds
        self.pages = []  # (arrival, granule, bytes)

    def run(self):
        from netharness import wait_for_mount
        if not wait_for_mount(self.icecast, self.mount):
            return
        with socket.create_connection(("127.0.0.1", self.icecast.port), timeout=5) as c:
            c.sendall(f"GET /{self.mount} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
            data, body = b"", False
            end = time.monotonic() + self.seconds
            while time.monotonic() < end:
                c.settimeout(max(0.1, end - time.monotonic()))
                try:
                    got = c.recv(65536)
                except socket.timeout:
                    break
                if not got:
                    break
                now = time.monotonic()
                data += got
                if not body:
                    head, sep, rest = data.partition(b"\r\n\r\n")
                    if not sep:
                        continue
                    data, body = rest, True
                while len(data) >= 27 and data.startswith(b"OggS"):
                    segments = data[26]
                    if len(data) < 27 + segments:
                        break
                    size = 27 + segments + sum(data[27:27 + segments])
                    if len(data) < size:
                        break
                    self.pages.append((now, int.from_bytes(data[6:14], "little", signed=True),
                                       size))
                    data = data[size:]


def tone_frequency(wav):
    """The strongest frequency of the first channel of a WAV file, and its length in seconds."""
    import numpy as np
    data = read_wav_numpy(wav)
    x = data[:, 0]
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * 44100 / len(x), len(x) / 44100


class ScriptedServer(threading.Thread):
    """One-connection TCP server on 127.0.0.1 that records what a source sends.

    reply: bytes sent once the login header has arrived (None: answer nothing).
    read: False to accept and read nothing for `hold` seconds (a server that stopped
    reading), then drain until the client closes.
    stalls: (start, seconds) pairs, counted from the accept, during which it stops reading
    for a while. `arrivals` keeps (seconds since the accept, bytes) of every read.
    Stops after `limit` seconds or when the client closes.
    """

    def __init__(self, port, reply=b"HTTP/1.0 200 OK\r\n\r\n", read=True, limit=30, hold=0,
                 stalls=()):
        super().__init__(daemon=True)
        self.port, self.reply, self.read, self.limit = port, reply, read, limit
        self.hold, self.stalls = hold, stalls
        self.data = bytearray()
        self.arrivals = []
        self.closed_by_client = False
        self.accepted = threading.Event()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if not read:
            # A small receive buffer, so that the client's sends wait soon.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        elif stalls:
            # Small enough that the client's sends wait soon after a stall; with a smaller one
            # the window after the stall stays so small that the sender trickles on its
            # persist timer (about 10 kB/s, seen on Linux 6.18), slower than the stream.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1)

    def run(self):
        deadline = time.monotonic() + self.limit
        self.listener.settimeout(self.limit)
        try:
            conn, _ = self.listener.accept()
        except OSError:
            self.listener.close()
            return
        accepted = time.monotonic()
        self.accepted.set()
        with conn, self.listener:
            conn.settimeout(0.2)
            replied = False
            if not self.read:
                time.sleep(self.hold)
                self._wait_for_close(conn, deadline)
                return
            while time.monotonic() < deadline:
                since = time.monotonic() - accepted
                for start, seconds in self.stalls:
                    if start <= since < start + seconds:
                        time.sleep(start + seconds - since)
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    self.closed_by_client = True
                    break
                self.data += chunk
                self.arrivals.append((time.monotonic() - accepted, len(chunk)))
                if not replied and self.reply is not None and b"\r\n\r\n" in self.data:
                    conn.sendall(self.reply)
                    replied = True

    def _wait_for_close(self, conn, deadline):
        # Only now drain: the client's close shows as the end of what it had queued.
        while time.monotonic() < deadline:
            try:
                chunk = conn.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                self.closed_by_client = True
                return
            if not chunk:
                self.closed_by_client = True
                return

    def header(self):
        end = self.data.find(b"\r\n\r\n")
        return bytes(self.data[:end + 4]) if end >= 0 else bytes(self.data)

    def ogg(self):
        end = self.data.find(b"\r\n\r\n")
        return bytes(self.data[end + 4:]) if end >= 0 else b""


def stalled_listener(port, fill=4):
    """A listening socket whose accept queue is full: a connect to it never completes."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    fillers = []
    for _ in range(fill):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.2)
    return listener, fillers
