"""streamplay~'s fill bar in Pd's real Tk GUI, on a private X server.

Pd runs with its GUI under Xvfb, opens a patch with [streamplay~ 1 1] and connects it to a
private Icecast2 fed by ffmpeg in real time. A GUI plugin lists the bar's canvas items as they
change; a screenshot shows the bar's pixels. Set VORBKIT_FILLBAR_PNG to a path to keep the
screenshot of the filled bar (docs/fillbar.png is made that way).
"""
import os
import shutil
import socket
import time

import numpy as np
import pytest

from guiharness import GuiPd, Xvfb
from netharness import FfmpegSource, Icecast
from netharness import free_port
from pdharness import run

pytestmark = [
    pytest.mark.gui, pytest.mark.network, pytest.mark.threaded,
    pytest.mark.skipif(not (shutil.which("Xvfb") and shutil.which("import")),
                       reason="needs Xvfb and ImageMagick's import"),
]

BOX_X, BOX_Y = 100, 100
RGB = {"lightblue": (173, 216, 230), "lightgreen": (144, 238, 144), "red": (255, 0, 0)}


def patch(port):
    return "\n".join([
        "#N canvas 520 60 380 220 12;",
        f"#X obj {BOX_X} {BOX_Y} streamplay~ 1 1;",
        "#X obj 10 40 r vkctl;",
        f"#X obj 10 160 netreceive {port};",
        "#X obj 10 190 s vkctl;",
        "#X connect 1 0 0 0;",
        "#X connect 2 0 3 0;",
    ]) + "\n"


def send(port, message, timeout=10):
    """One FUDI message to the patch's [netreceive], retried until Pd listens."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(message.encode() + b";\n")
                time.sleep(0.1)
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def items_of(items, suffix):
    return [i for i in items if i.suffix == suffix]


def fill_with(colour, min_width=0):
    def ok(items):
        return any(i.fill == colour and i.coords[2] - i.coords[0] >= min_width
                   for i in items_of(items, "STATUS"))
    return ok


@pytest.fixture
def stream_file(tmp_path):
    """Twenty seconds of mono noise at 22050 Hz: a steady bit rate, so the FIFO fills evenly."""
    path = tmp_path / "noise.ogg"
    out = run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
               "anoisesrc=color=pink:amplitude=0.3:sample_rate=22050:duration=20",
               "-ac", "1", "-c:a", "libvorbis", "-q:a", "4", str(path)])
    assert out.returncode == 0, out.stderr
    return path


def test_fill_bar_appears_red_then_green_and_is_erased_at_disconnect(tmp_path, stream_file):
    control = free_port()
    with Icecast() as server, Xvfb() as screen:
        pd = GuiPd(screen, tmp_path, patch(control))
        try:
            # Before any connection the object draws nothing.
            assert pd.wait_for(lambda it: True, 15) is not None, \
                "the GUI probe never ran: " + pd.stderr()
            time.sleep(0.5)
            assert all(not items for _, items in pd.snapshots()), pd.snapshots()
            with FfmpegSource(server, "fill.ogg", stream_file):
                send(control, f"connect 127.0.0.1 fill.ogg {server.port}")

                # The frame: 68 x 10 pixels just above the box, drawn once.
                items = pd.wait_for(lambda it: items_of(it, "PBAR"), 15)
                assert items, pd.stderr()
                frame = items_of(items, "PBAR")
                assert len(frame) == 1
                assert frame[0].kind == "rectangle" and frame[0].fill == "lightblue"
                assert frame[0].coords == (BOX_X, BOX_Y - 11, BOX_X + 68, BOX_Y - 1)

                # Red while under an eighth of the FIFO (at most 8 of 68 pixels), then green.
                assert pd.wait_for(fill_with("red"), 10), pd.snapshots()[-3:]
                reds = [i for _, it in pd.snapshots() for i in items_of(it, "STATUS")
                        if i.fill == "red"]
                assert all(i.coords[2] - i.coords[0] <= 8 for i in reds), reds
                assert pd.wait_for(fill_with("lightgreen"), 10), pd.stderr()

                # Nearly full: the fill lies on the frame, over the same place.
                items = pd.wait_for(fill_with("lightgreen", 45), 25)
                assert items, pd.snapshots()[-3:]
                fill = items_of(items, "STATUS")[0]
                assert fill.coords[0] == BOX_X and fill.coords[1] == BOX_Y - 11
                assert fill.coords[3] == BOX_Y - 1
                # The fill goes on growing: the screenshot lies between the snapshot above and
                # the probe's last one a few of its samples later (it logs changes only).
                image = screen.screenshot()
                time.sleep(0.2)
                after = items_of(pd.snapshots()[-1][1], "STATUS")
                assert after and after[0].fill == "lightgreen", pd.snapshots()[-3:]
                check_pixels(image, frame[0], fill, after[0])
                keep = os.environ.get("VORBKIT_FILLBAR_PNG")
                x1, y1, _, _ = frame[0].screen_box()
                crop = (x1 - 12, y1 - 12, 200, 56)
                screen.screenshot(keep or tmp_path / "fillbar.png", crop=crop)

                seen = len(pd.snapshots())
                send(control, "disconnect")
                gone = pd.wait_for(lambda it: not it, 5, since=seen)
                assert gone is not None and not pd.snapshots()[-1][1], pd.snapshots()[-3:]
            log = pd.stderr()
            assert "streamplay~: connection closed" in log, log
        finally:
            pd.stop()


def check_pixels(image, frame, fill, later):
    """The screenshot shows light green over the fill's place and light blue beyond it; the
    fill's end lies between where it was before the screenshot and `later`, after it."""
    fx1, fy1, fx2, fy2 = fill.screen_box()
    later_x2 = later.screen_box()[2]
    _, _, bx2, _ = frame.screen_box()
    mid = (fy1 + fy2) // 2
    inside = image[mid, fx1 + 2:min(fx2, later_x2) - 1]
    assert np.all(inside == RGB["lightgreen"]), inside[:4]
    end = max(fx2, later_x2)
    if bx2 - end > 3:
        beyond = image[mid, end + 1:bx2 - 1]
        assert np.all(beyond == RGB["lightblue"]), beyond[:4]
