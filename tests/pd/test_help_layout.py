"""The help patches (and the package's meta patch) as Pd's real GUI draws them (Tk under Xvfb, Pd's own fonts): no box or
comment lies over another, on the main canvas nor in the subpatches, so every message box can
be seen whole and clicked."""
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from guiharness import Xvfb
from netharness import stop_process
from pdharness import build_dir, pd_environment

pytestmark = [
    pytest.mark.gui,
    pytest.mark.skipif(not shutil.which("Xvfb"), reason="needs Xvfb"),
]

OBJECTS = ["fileplay~", "filerec~", "streamplay~", "streamsend~"]

# Writes, every 200 ms, each canvas window's title and every item on it: its type, tags,
# bounding box and, for a text, what it shows.
DUMP_PLUGIN = r"""
proc ::vklayout {} {
    set out {}
    foreach w [lsort [winfo children .]] {
        if {![string match .x* $w] || ![winfo exists $w.c] || ![winfo ismapped $w.c]} continue
        set c $w.c
        lappend out "W|$c|[wm title $w]"
        foreach item [$c find all] {
            set text ""
            if {[$c type $item] eq "text"} { set text [string map {"\n" " " "|" " "} [$c itemcget $item -text]] }
            lappend out "I|$c|[$c type $item]|[$c gettags $item]|[$c bbox $item]|$text"
        }
    }
    set f [open $::env(VK_LAYOUT).part w]
    puts $f [join $out "\n"]
    close $f
    file rename -force $::env(VK_LAYOUT).part $::env(VK_LAYOUT)
    after 200 ::vklayout
}
after 200 ::vklayout
"""


def box_key(tags):
    """The box an item belongs to: Pd tags a box's text, border, inlets and outlets with one
    name (".x…t…", with R, iN or oN after it), an IEM GUI's parts with "0x…" and a suffix."""
    if "cord" in tags:
        return None
    first = tags[0]
    m = re.fullmatch(r"(\.x[0-9a-f]+\.t[0-9a-f]+)(R|i\d+|o\d+)?", first)
    if m:
        return m.group(1)
    m = re.fullmatch(r"(0x[0-9a-f]+)[A-Z]+\d*", first)
    return m.group(1) if m else first


def read_layout(path):
    """{window title and canvas: {box: [x1, y1, x2, y2, its text]}} from the dump."""
    canvases, boxes = {}, {}
    for line in Path(path).read_text().splitlines():
        f = line.split("|")
        if f[0] == "W":
            canvases[f[1]] = f[2]
            boxes[f[1]] = {}
            continue
        key = box_key(f[3].split())
        # An empty text (an IEM GUI's missing label) draws nothing, however large its box.
        if key is None or not f[4].strip() or (f[2] == "text" and not f[5].strip()):
            continue
        x1, y1, x2, y2 = (int(v) for v in f[4].split())
        box = boxes[f[1]].setdefault(key, [x1, y1, x2, y2, ""])
        box[:4] = min(box[0], x1), min(box[1], y1), max(box[2], x2), max(box[3], y2)
        box[4] += f[5][:40]
    # Subpatches of different patches may have one title.
    return {f"{canvases[c]} {c}": b for c, b in boxes.items()}


def overlaps(boxes):
    """Pairs of boxes whose areas share more than their edge."""
    found = []
    items = sorted(boxes.values())
    for i, a in enumerate(items):
        for b in items[i + 1:]:
            if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]:
                found.append((tuple(a), tuple(b)))
    return found


def open_subpatches(text):
    """The patch with every subpatch window shown when it loads."""
    return re.sub(r"^(#N canvas -?\d+ -?\d+ \d+ \d+ \S+) 0;", r"\1 1;", text, flags=re.M)


def test_no_box_or_comment_overlaps_another(tmp_path):
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (plugins / "vklayout-plugin.tcl").write_text(DUMP_PLUGIN)
    dump = tmp_path / "layout.txt"
    cmd = ["pd", "-noprefs", "-nosound", "-nomidi", "-stderr", "-path", str(build_dir()),
           "-path", str(plugins), "-lib", "vorbkit"]
    windows = 0
    for name in [f"help-{o}.pd" for o in OBJECTS] + ["vorbkit-meta.pd"]:
        text = (build_dir() / name).read_text()
        windows += len(re.findall(r"^#N canvas", text, flags=re.M))
        (tmp_path / name).write_text(open_subpatches(text))
        cmd += ["-open", str(tmp_path / name)]
    with Xvfb(size="1600x1200x24") as xvfb:
        env = dict(pd_environment(), DISPLAY=xvfb.display, VK_LAYOUT=str(dump))
        proc = subprocess.Popen(cmd, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            layout, last, deadline = {}, None, time.monotonic() + 30
            # Until every window is drawn and two dumps in a row agree.
            while time.monotonic() < deadline:
                time.sleep(0.3)
                if not dump.exists():
                    continue
                now = dump.read_text()
                if now == last and now.count("W|") == windows:
                    layout = read_layout(dump)
                    break
                last = now
        finally:
            stop_process(proc, group=True)
    assert len(layout) == windows, f"{len(layout)} of {windows} windows drawn"
    bad = [f"{title}: {a} over {b}" for title, boxes in layout.items()
           for a, b in overlaps(boxes)]
    assert not bad, "\n".join(bad)
