"""Helpers of the streamplay~ tests: Ogg files made at test time, an ffmpeg source for a real
Icecast2, a scripted stream server for what a real server cannot be made to do, and patches
that put streamplay~ in a subpatch so that a test can delete it."""
import socket
import subprocess
import threading
from pathlib import Path

from netharness import free_port
from pdharness import deletion_timer, run, subpatch

OK_REPLY = (b"HTTP/1.0 200 OK\r\nContent-Type: application/x-ogg\r\n"
            b"ice-name: Test Radio\r\n\r\n")


def make_ogg(path, seconds=4.0, rate=44100, channels=2, comments=(), codec="libvorbis -q:a 2"):
    """An Ogg Vorbis file of `channels` sines (one frequency per channel) at `rate`."""
    inputs = []
    for c in range(channels):
        inputs += ["-f", "lavfi", "-i", f"sine=frequency={330 + 110 * c}:sample_rate={rate}"
                                        f":duration={seconds}"]
    cmd = ["ffmpeg", "-v", "error", "-y"] + inputs
    if channels > 1:
        cmd += ["-filter_complex", f"amerge=inputs={channels}"]
    for text in comments:
        key, value = text.split("=", 1)
        cmd += ["-metadata", f"{key}={value}"]
    cmd += ["-c:a"] + codec.split() + [str(path)]
    r = run(cmd)
    assert r.returncode == 0, r.stderr
    return Path(path)


def make_noise_ogg(path, seconds=6.0, rate=44100, channels=2, seed=7):
    """Noise, another on each channel: no two stretches alike, so that a recording can be
    aligned with the source."""
    cmd = ["ffmpeg", "-v", "error", "-y"]
    for c in range(channels):
        cmd += ["-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate={rate}:duration={seconds}"
                                     f":amplitude=0.3:seed={seed + c}"]
    if channels > 1:
        cmd += ["-filter_complex", f"amerge=inputs={channels}"]
    r = run(cmd + ["-c:a", "libvorbis", "-q:a", "3", str(path)])
    assert r.returncode == 0, r.stderr
    return Path(path)


def best_offset(recorded, reference):
    """The offset in `reference` (1-D) where `recorded` (1-D) fits best, by correlation."""
    import numpy as np
    n = 1 << int(np.ceil(np.log2(len(reference) + len(recorded))))
    corr = np.fft.irfft(np.fft.rfft(reference, n) * np.conj(np.fft.rfft(recorded, n)), n)
    return int(np.argmax(corr[:max(1, len(reference) - len(recorded) + 1)]))


def decode_float(path, channels=2):  # noqa: D401
    """libvorbis's own decode of `path` through ffmpeg, as a (frames, channels) array."""
    import numpy as np
    r = subprocess.run(["ffmpeg", "-v", "error", "-c:a", "libvorbis", "-i", str(path),
                        "-f", "f32le", "-"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return np.frombuffer(r.stdout, dtype="<f4").reshape(-1, channels).astype(np.float64)


def resample_float(samples, rate, to_rate):
    """`samples` ((frames, channels) at `rate`) converted to `to_rate` by ffmpeg's soxr at the
    precision of the library's (20 bits): an independent run of the same filter design."""
    import numpy as np
    if rate == to_rate:
        return samples
    channels = samples.shape[1]
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", "f32le", "-ar", str(rate), "-ac",
                        str(channels), "-i", "-", "-af",
                        f"aresample={to_rate}:resampler=soxr:precision=20", "-f", "f32le", "-"],
                       input=samples.astype("<f4").tobytes(), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return np.frombuffer(r.stdout, dtype="<f4").reshape(-1, channels).astype(np.float64)


class ScriptedServer:
    """A one-shot TCP server on 127.0.0.1: each accepted client runs `script(conn)`.

    The script gets the connected socket (request not yet read). `requests` collects what
    clients sent before the script read it with read_request().
    """

    def __init__(self, script, clients=4):
        self.script = script
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.requests = []
        self.accepted = 0
        self.closed = 0  # connections that the client closed, for scripts that count them
        self.stopping = threading.Event()
        self.errors = []
        self.threads = []
        self.clients = clients
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            t = threading.Thread(target=self._client, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _client(self, conn):
        try:
            self.script(self, conn)
        except OSError:
            pass
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(repr(e))
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def read_request(self, conn, timeout=5):
        conn.settimeout(timeout)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        self.requests.append(data)
        return data

    def sleep(self, seconds):
        """Sleep, but give up when the test is over."""
        return not self.stopping.wait(seconds)

    def url(self, mount="live.ogg"):
        return f"http://127.0.0.1:{self.port}/{mount}"

    def stop(self):
        self.stopping.set()
        self.sock.close()
        for t in self.threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def send_slowly(server, conn, data, bytes_per_second, chunk=4096):
    """Send `data` at about `bytes_per_second` (so that a stream plays in real time)."""
    conn.settimeout(5)
    for start in range(0, len(data), chunk):
        conn.sendall(data[start:start + chunk])
        if not server.sleep(chunk / bytes_per_second):
            return False
    return True


def deletable_player(patch, args="0 2 256", name="sub"):
    """[pd sub] holding [r sp] -> [streamplay~ args] -> [print status], and a probe that
    deletes it: send "del bang" to clear the subpatch; the printed "deleted" value is the
    wall-clock milliseconds that the deletion took."""
    text = subpatch(name, [f"r sp", f"streamplay~ {args}", "print status"],
                    [(0, 0, 1, 0), (1, 2 if args.split()[1:2] != ["1"] else 1, 2, 0)])
    patch._add(text)
    deletion_timer(patch, name, receiver="del", printed="deleted")
