"""The help patches: each opens cleanly in Pd, from the build folder and from an installed
package, and the examples in them work when their boxes are clicked."""
import os
import re
import subprocess

import pytest

from helppatch import add_quit, click, find_box, find_kind
from netharness import Icecast
from pdharness import (PdResult, assert_sanitizer_clean, build_dir, parse_console,
                       pd_environment, run)

OBJECTS = ["fileplay~", "filerec~", "streamplay~", "streamsend~"]
BANNER = "       vorbkit :: Ogg Vorbis library for pure-data"


def help_text(name):
    return (build_dir() / f"help-{name}.pd").read_text()


def run_patch(path, cwd, batch=True, timeout=60, lib=True, env=None):
    """Pd on a saved patch; console lines as pdharness reads them."""
    cmd = ["pd", "-nogui", "-nosound", "-nomidi", "-stderr", "-noprefs"]
    if batch:
        cmd.append("-batch")
    if lib:
        cmd += ["-path", str(build_dir()), "-lib", "vorbkit"]
    cmd += ["-open", str(path)]
    proc = subprocess.run(cmd, cwd=cwd, env=env or pd_environment(), capture_output=True,
                          text=True, errors="replace", timeout=timeout)
    return checked(proc)


def checked(proc):
    """Return code, console text and lines of a finished Pd; sanitizer reports fail the test."""
    lines = parse_console(proc.stderr)
    if os.environ.get("VORBKIT_PRELOAD"):
        assert_sanitizer_clean(PdResult(proc.returncode, proc.stderr, lines))
    return proc.returncode, proc.stderr, lines


def assert_clean(rc, stderr, lines):
    assert rc == 0, stderr
    errors = [l.text for l in lines if l.kind == "error"]
    assert not errors, stderr
    # Pd reports a box it cannot make, or a wire it cannot draw, as plain lines.
    for bad in ("couldn't create", "connection failed", "bad arguments", "no such object"):
        assert bad not in stderr, stderr


@pytest.mark.parametrize("name", OBJECTS)
def test_help_patch_opens_without_an_error_line(tmp_path, name):
    patch = tmp_path / f"help-{name}.pd"
    patch.write_text(add_quit(help_text(name), 10))
    rc, stderr, lines = run_patch(patch, tmp_path)
    assert_clean(rc, stderr, lines)
    # The patch's own [declare -lib vorbkit] finds the library already loaded.
    assert stderr.count(BANNER) == 1


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """`cmake --install` into a fresh home's ~/.local/lib/pd/extra, where Pd looks."""
    home = tmp_path_factory.mktemp("home")
    prefix = home / ".local" / "lib" / "pd" / "extra"
    out = run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)])
    assert out.returncode == 0, out.stdout + out.stderr
    return home, prefix / "vorbkit"


def test_install_lays_out_a_pd_package_folder(installed):
    _, package = installed
    names = sorted(str(p.relative_to(package)) for p in package.rglob("*"))
    assert names == sorted(["vorbkit.pd_linux", "chimes.ogg", "vorbkit-meta.pd", "README.md",
                            "LICENSE", "docs",
                            "docs/USAGE.md", "docs/fillbar.png"] +
                           [f"help-{o}.pd" for o in OBJECTS])
    info = run(["ogginfo", str(package / "chimes.ogg")])
    assert info.returncode == 0 and "Channels: 2" in info.stdout, info.stdout


@pytest.mark.parametrize("name", OBJECTS)
def test_installed_help_patch_loads_the_library_by_its_declare(tmp_path, installed, name):
    home, package = installed
    patch = tmp_path / "opener.pd"
    # Opened from elsewhere, as Pd's help browser does: nothing on the command line names vorbkit.
    text = add_quit((package / f"help-{name}.pd").read_text(), 10)
    patch.write_text(text)
    env = dict(pd_environment(), HOME=str(home))
    rc, stderr, lines = run_patch(patch, tmp_path, lib=False, env=env)
    assert_clean(rc, stderr, lines)
    assert stderr.count(BANNER) == 1


def test_fileplay_help_plays_the_file_next_to_it(tmp_path):
    text = help_text("fileplay~")
    # Run from the build folder, like a help patch opened there; Pd's working folder elsewhere.
    text = click(text, find_box(text, "\\; pd dsp 1", "msg"), 0)
    text = click(text, find_box(text, "open chimes.ogg", "msg"), 10)
    text = click(text, find_box(text, "start", "msg"), 20)
    text = add_quit(text, 4500)
    patch = build_dir() / f"test-help-fileplay-{os.getpid()}.pd"
    patch.write_text(text)
    try:
        rc, stderr, lines = run_patch(patch, tmp_path)
    finally:
        patch.unlink()
    assert_clean(rc, stderr, lines)
    texts = [l.text for l in lines]
    # Found beside the patch, not in Pd's start folder.
    assert 'fileplay~: file "chimes.ogg" opened' in texts
    assert "fileplay~: total bitstream playing time: 4 seconds" in texts
    assert "fileplay~: START" in texts


def test_filerec_help_records_a_file_that_fileplay_plays_back(tmp_path):
    target = tmp_path / "recorded.ogg"
    text = help_text("filerec~").replace("/tmp/help-filerec.ogg", str(target))
    text = click(text, find_box(text, "\\; pd dsp 1", "msg"), 0)
    text = click(text, find_box(text, f"open {target}", "msg"), 10)
    text = click(text, find_box(text, "start", "msg"), 20)
    text = click(text, find_box(text, "stop", "msg"), 2020)
    text = click(text, find_box(text, f"open {target} \\, start", "msg"), 2100)
    text = add_quit(text, 3200)
    patch = tmp_path / "help-filerec~.pd"
    patch.write_text(text)
    rc, stderr, lines = run_patch(patch, tmp_path)
    assert_clean(rc, stderr, lines)
    texts = [l.text for l in lines]
    assert "filerec~: start recording" in texts and "filerec~: recording stoped" in texts
    info = run(["ogginfo", str(target)])
    assert info.returncode == 0, info.stdout
    m = re.search(r"Playback length: 0m:([\d.]+)s", info.stdout)
    assert m and 1.9 <= float(m.group(1)) <= 2.1, info.stdout
    assert "fileplay~: START" in texts


@pytest.mark.network
@pytest.mark.threaded
def test_stream_help_patches_send_and_receive_through_a_local_server(tmp_path):
    with Icecast(password="helppass") as server:
        port = str(server.port)
        send = help_text("streamsend~").replace("8000", port).replace("letmein", "helppass")
        send = click(send, find_box(send, "\\; pd dsp 1", "msg"), 0)
        send = click(send, find_box(send, "passwd helppass", "msg"), 0)
        send = click(send, find_box(send, "reconnect 1", "msg"), 0)
        send = click(send, find_kind(send, "tgl")[0], 0)
        send = click(send, find_box(send, f"connect 127.0.0.1 vorbkit.ogg {port}", "msg"), 10)
        play = help_text("streamplay~").replace("8000", port)
        play = click(play, find_box(play, f"connect 127.0.0.1 vorbkit.ogg {port}", "msg"), 1500)
        play = click(play, find_box(play, "disconnect", "msg"), 9000)
        send = click(send, find_box(send, "disconnect", "msg"), 9500)
        send = add_quit(send, 10500)
        (tmp_path / "help-streamsend~.pd").write_text(send)
        (tmp_path / "help-streamplay~.pd").write_text(play)
        cmd = ["pd", "-nogui", "-nosound", "-nomidi", "-stderr", "-noprefs", "-path",
               str(build_dir()), "-lib", "vorbkit", "-open", str(tmp_path / "help-streamsend~.pd"),
               "-open", str(tmp_path / "help-streamplay~.pd")]
        proc = subprocess.run(cmd, cwd=tmp_path, env=pd_environment(), capture_output=True,
                              text=True, errors="replace", timeout=40)
    _, _, lines = checked(proc)
    texts = [l.text for l in lines]
    assert not [l.text for l in lines if l.kind == "error"], proc.stderr
    assert "streamsend-status: 1" in texts, proc.stderr
    assert "streamsend~: reconnect on" in texts, proc.stderr
    assert "streamplay-status: 1" in texts, proc.stderr
    assert "streamplay~: decoder initialised" in texts, proc.stderr
    # Both end with a 0 on their status outlets after their disconnect.
    assert texts.index("streamplay-status: 0", texts.index("streamplay-status: 1")) > 0
    assert "streamsend-status: 0" in texts[texts.index("streamsend-status: 1"):], proc.stderr
