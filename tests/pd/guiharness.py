"""Pd with its real Tk GUI on a private X server (Xvfb), for tests that look at the canvas.

Xvfb picks a free display itself (-displayfd). A Tcl GUI plugin (probe-plugin.tcl, loaded by
pd-gui from a folder on Pd's search path) writes every canvas item whose tags end in one of the
given suffixes to a log file whenever the set changes, with the canvas window's screen place, so
that a test can both read the items and find them in a screenshot.
"""
import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from netharness import stop_process
from pdharness import build_dir, pd_environment

PROBE_PLUGIN = r"""
# Test probe: log canvas items tagged *%(suffixes)s whenever they change.
namespace eval ::vkprobe {
    variable last "-"
    variable log $::env(VK_PROBE_LOG)
    variable suffixes {%(suffixes)s}
}
proc ::vkprobe::poll {} {
    variable last
    variable log
    variable suffixes
    set out {}
    foreach w [lsort [winfo children .]] {
        if {![string match .x* $w] || ![winfo exists $w.c]} continue
        set c $w.c
        if {![winfo ismapped $c]} continue
        set place "[winfo rootx $c] [winfo rooty $c] [expr {int([$c canvasx 0])}] [expr {int([$c canvasy 0])}]"
        foreach item [$c find all] {
            foreach tag [$c gettags $item] {
                foreach s $suffixes {
                    if {[string match *$s $tag]} {
                        set coords {}
                        foreach v [$c coords $item] { lappend coords [expr {int(round($v))}] }
                        set fill ""
                        catch {set fill [$c itemcget $item -fill]}
                        lappend out "$c $place $s [$c type $item] $fill $coords"
                    }
                }
            }
        }
    }
    set text [join $out "\n"]
    if {$text ne $last} {
        set last $text
        set f [open $log a]
        puts $f "@ [clock milliseconds]"
        if {$text ne ""} { puts $f $text }
        close $f
    }
    after 20 ::vkprobe::poll
}
after 20 ::vkprobe::poll
"""


class Xvfb:
    """A private X server; DISPLAY for the processes started under it."""

    def __init__(self, size="1024x768x24"):
        self.size = size
        self.proc = None
        self.display = None

    def start(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp",
             "-noreset"], pass_fds=(w,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip().isdigit():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        return self

    def stop(self):
        stop_process(self.proc)

    def screenshot(self, path=None, crop=None):
        """The whole screen as an RGB array (rows, columns, 3); also written to `path` (PNG),
        cut to crop = (x, y, width, height) when given."""
        env = dict(os.environ, DISPLAY=self.display)
        ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=env,
                             capture_output=True, timeout=30, check=True).stdout
        image = read_ppm(ppm)
        if path is not None:
            cmd = ["import", "-window", "root"]
            if crop:
                x, y, w, h = crop
                cmd += ["-crop", f"{w}x{h}+{x}+{y}"]
            subprocess.run(cmd + [f"png:{path}"], env=env, capture_output=True, timeout=30,
                           check=True)
        return image

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def read_ppm(data):
    """A binary PPM (P6, 8 bits) as an array of shape (rows, columns, 3)."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and int(fields[3]) == 255, fields
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data[pos + 1:pos + 1 + width * height * 3], dtype=np.uint8)
    return pixels.reshape(height, width, 3)


@dataclass
class Item:
    canvas: str
    root_x: int    # screen place of the canvas window
    root_y: int
    scroll_x: int  # canvas coordinate at the window's left/top edge
    scroll_y: int
    suffix: str
    kind: str
    fill: str
    coords: tuple

    def screen_box(self):
        x1, y1, x2, y2 = self.coords
        dx, dy = self.root_x - self.scroll_x, self.root_y - self.scroll_y
        return x1 + dx, y1 + dy, x2 + dx, y2 + dy


def read_probe(path):
    """The probe log as a list of (milliseconds, [Item, ...]) snapshots."""
    snaps = []
    if not Path(path).exists():
        return snaps
    for line in Path(path).read_text().splitlines():
        if line.startswith("@ "):
            snaps.append((int(line[2:]), []))
        elif line.strip() and snaps:
            f = line.split()
            # canvas rootx rooty scrollx scrolly suffix type fill x1 y1 x2 y2 (fill may be empty)
            if len(f) == 11:
                f.insert(7, "")
            snaps[-1][1].append(Item(f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4]), f[5],
                                     f[6], f[7], tuple(int(v) for v in f[8:12])))
    return snaps


class GuiPd:
    """Pd with its GUI on `xvfb`'s display, a probe plugin on its path, the patch opened."""

    def __init__(self, xvfb, workdir, patch_text, suffixes=("PBAR", "STATUS"), name="gui.pd",
                 extra_args=()):
        self.workdir = Path(workdir)
        self.plugin_dir = self.workdir / "plugins"
        self.plugin_dir.mkdir(parents=True, exist_ok=True)
        (self.plugin_dir / "vkprobe-plugin.tcl").write_text(
            PROBE_PLUGIN % {"suffixes": " ".join(suffixes)})
        self.log = self.workdir / "probe.log"
        self.patch = self.workdir / name
        self.patch.write_text(patch_text)
        self.stderr_path = self.workdir / "pd-stderr.txt"
        env = pd_environment()
        env.update(DISPLAY=xvfb.display, VK_PROBE_LOG=str(self.log))
        cmd = ["pd", "-noprefs", "-nosound", "-nomidi", "-stderr", "-path", str(build_dir()),
               "-path", str(self.plugin_dir), "-lib", "vorbkit", *extra_args,
               "-open", str(self.patch)]
        self._err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(cmd, cwd=self.workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._err,
                                     start_new_session=True)

    def snapshots(self):
        return read_probe(self.log)

    def wait_for(self, predicate, timeout, since=0):
        """The first probe snapshot (from number `since` on) whose items satisfy
        predicate(items), or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for _, items in self.snapshots()[since:]:
                if predicate(items):
                    return items
            if self.proc.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        # The GUI and Pd share a process group; end both.
        stop_process(self.proc, group=True)
        self._err.close()
