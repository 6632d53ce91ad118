"""The fill bar of streamplay~: the Tk commands Pd actually sends to its GUI, captured by a
small stand-in GUI that Pd connects to with -guiport."""
import re
import socket
import subprocess
import time

import pytest

from pdharness import Patch, pd_command, pd_environment
from streamplay_util import OK_REPLY, ScriptedServer, make_ogg

pytestmark = [pytest.mark.network, pytest.mark.threaded]

# Font metrics as Pd's own GUI reports them (size, width, height; normal then zoomed).
FONT_METRICS = (b"8 5 11 10 6 13 12 7 16 16 10 19 24 14 29 36 22 44 "
                b"16 10 19 20 12 24 24 14 29 32 19 38 48 29 58 72 44 88")


def run_with_gui(patch, workdir, seconds, timeout=30):
    """Run Pd in real time against a stand-in GUI; returns the Tk command lines it sent."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    path = workdir / "gui.pd"
    path.write_text(patch.text())
    cmd = [a for a in pd_command(path.resolve()) if a not in ("-nogui", "-batch")]
    cmd[1:1] = ["-guiport", str(port)]
    proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=pd_environment(), start_new_session=True)
    data = b""
    try:
        conn, _ = listener.accept()
        conn.settimeout(0.05)
        started = mapped = False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            except socket.timeout:
                pass
            if not started and b"pdtk_pd_startup" in data:
                # What Pd waits for before it opens the patch.
                conn.sendall(b"pd init " + str(workdir).encode() + b" 0 " + FONT_METRICS + b";\n")
                started = True
            m = re.search(rb"pdtk_canvas_new (\.x[0-9a-f]+) ", data)
            if m and not mapped:
                # The window has appeared: Pd draws into it from now on.
                conn.sendall(m.group(1) + b" map 1;\n")
                mapped = True
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        listener.close()
    stderr = proc.stderr.read().decode(errors="replace")
    return data.decode(errors="replace").split("\n"), stderr


def handles(lines):
    """The canvas handle as Pd names its window, and the hexadecimal handle in our tags."""
    canvas = next(re.search(r"pdtk_canvas_new \.x([0-9a-f]+) ", l).group(1)
                  for l in lines if "pdtk_canvas_new" in l)
    tags = {m.group(1) for l in lines for m in re.finditer(r"\b([0-9a-f]+)(?:PBAR|STATUS)\b", l)}
    assert len(tags) <= 1, tags
    box = tags.pop() if tags else None
    # The whole handle: a 32-bit print of a 64-bit pointer would name nothing.
    assert box is None or len(box) > 8, (box, canvas)
    return canvas, box


def stream_script(data, rate=None):
    def script(server, conn):
        server.read_request(conn)
        if rate is None:
            conn.sendall(OK_REPLY + data)
        else:
            conn.sendall(OK_REPLY + data[:6000])
            for start in range(6000, len(data), rate // 10):
                conn.sendall(data[start:start + rate // 10])
                if not server.sleep(0.1):
                    return
        while server.sleep(0.1):
            pass
    return script


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    return make_ogg(tmp_path_factory.mktemp("ogg") / "s.ogg", seconds=8).read_bytes()


def player_patch(url, show=1, extra=()):
    p = Patch()
    sp = p.obj(f"streamplay~ {show} 2 256", x=100, y=50)
    p.receiver("sp", sp)
    p.at(0, "pd dsp 1", f"sp connecturl {url}")
    for ms, message in extra:
        p.at(ms, message)
    return p


def test_bar_is_drawn_filled_and_erased(tmp_path, data):
    with ScriptedServer(stream_script(data)) as server:
        p = player_patch(server.url(), extra=[(2000, "sp disconnect")])
        p.quit_at(2500)
        lines, stderr = run_with_gui(p, tmp_path, 3)
    canvas, box = handles(lines)
    c = f".x{canvas}.c"
    ours = [l.strip() for l in lines if f"{box}PBAR" in l or f"{box}STATUS" in l]
    assert ours, stderr
    assert ours[0] == f"{c} create rectangle 100 39 168 49 -fill lightblue -tags {box}PBAR"
    fills = [re.fullmatch(rf"{re.escape(c)} create rectangle 100 39 (\d+) 49 -fill (red|lightgreen)"
                          rf" -tags {box}STATUS", l) for l in ours if "create" in l][1:]
    assert fills and all(fills), ours
    # Each fill replaces the one before.
    creates = [i for i, l in enumerate(ours) if "create" in l and "STATUS" in l]
    assert all(ours[i - 1] == f"{c} delete rectangle {box}STATUS" for i in creates)
    widths = [int(m.group(1)) - 100 for m in fills]
    for m, w in zip(fills, widths):
        assert w <= 8 if m.group(2) == "red" else w >= 8, (m.group(0), w)
    assert "red" in [m.group(2) for m in fills]
    assert max(widths) >= 51  # filled until playback started
    assert ours[-2:] == [f"{c} delete rectangle {box}PBAR", f"{c} delete rectangle {box}STATUS"]


def test_no_bar_without_show_status(tmp_path, data):
    with ScriptedServer(stream_script(data)) as server:
        p = player_patch(server.url(), show=0, extra=[(1500, "sp disconnect")])
        p.quit_at(2000)
        lines, stderr = run_with_gui(p, tmp_path, 3)
    assert not [l for l in lines if "PBAR" in l or "STATUS" in l]
    assert "streamplay~: decoder initialised" in stderr


def test_erase_is_sent_while_the_window_is_closed(tmp_path, data):
    with ScriptedServer(stream_script(data, rate=12000)) as server:
        p = player_patch(server.url(), extra=[(1500, "pd-gui.pd vis 0"), (2500, "sp disconnect")])
        p.quit_at(3000)
        lines, stderr = run_with_gui(p, tmp_path, 4)
    canvas, box = handles(lines)
    c = f".x{canvas}.c"
    closed = next(i for i, l in enumerate(lines) if l.startswith(f"destroy .x{canvas}"))
    before = [l.strip() for l in lines[:closed] if f"{box}STATUS" in l and "create" in l]
    after = [l.strip() for l in lines[closed:] if box in l]
    assert before, stderr  # the bar was being drawn while the window was open
    assert after == [f"{c} delete rectangle {box}PBAR", f"{c} delete rectangle {box}STATUS"]
