"""A private Icecast2 that also runs when the tests run as root, and ffmpeg as its source.

Icecast2 refuses to run as root and drops to nobody, who must reach its folder; pytest's
tmp_path lies below a folder that only root may enter, so the server's folder is made apart.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

from netharness import Icecast, wait_for_mount


@contextlib.contextmanager
def private_icecast(password="testpass", port=None):
    top = Path(tempfile.mkdtemp(prefix="vk-icecast-"))
    os.chmod(top, 0o755)
    server = Icecast(top, password=password, port=port)
    try:
        server.start()
        yield server
    finally:
        server.stop()
        shutil.rmtree(top, ignore_errors=True)


class FfmpegSource:
    """ffmpeg sending `path` (looped) to a mount as an Icecast2 source, at `rate` x real time."""

    def __init__(self, server, mount, path, rate=1.0):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-readrate", str(rate), "-stream_loop", "-1",
             "-i", str(path), "-c", "copy", "-content_type", "application/ogg", "-f", "ogg",
             server.source_url(mount)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        if not wait_for_mount(server, mount):
            self.stop()
            raise RuntimeError("the mount never went live: " + server.error_log()[-2000:])

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
