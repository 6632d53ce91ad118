"""streamplay~ creation arguments and messages, with no stream server involved."""
import socket

import pytest

from pdharness import Patch


@pytest.mark.threaded
def test_creation_arguments_set_outlets_and_buffer(pd):
    # (arguments, signal outlets, buffer line in k)
    cases = [("0 0 0", 2, 512), ("0 1", 1, 256), ("0 3", 2, 512), ("0 -1", 2, 512),
             ("0 2 100", 2, 256), ("0 2 300", 2, 300), ("0 2 20000", 2, 16384),
             ("0 2 -5", 2, 256), ("", 2, 512), ("1 1 0", 1, 256)]
    p = Patch()
    boxes = []
    for args, outlets, _ in cases:
        sp = p.obj(f"streamplay~ {args}".strip())
        # The float outlet comes right after the signal outlets.
        p.printer(f"o{len(boxes)}", sp, outlets)
        p.receiver(f"sp{len(boxes)}", sp)
        boxes.append(sp)
    p.at(0, *[f"sp{i} disconnect" for i in range(len(cases))])
    p.quit_at(300)
    # The workers answer in real time.
    r = pd(p, batch=False, timeout=20)
    texts = r.texts()
    assert "connection failed" not in r.stderr
    assert [t for t in texts if t.startswith("streamplay~: set buffer")] == \
        [f"streamplay~: set buffer to {k}k bytes" for _, _, k in cases]
    assert texts.count("streamplay~: ogg/vorbis streaming client version 0.2f") == len(cases)
    # disconnect while not connected still reports 0, on the float outlet.
    for i in range(len(cases)):
        assert r.printed_floats(f"o{i}") == [0.0], i


def test_recover_and_print(pd):
    p = Patch()
    sp = p.obj("streamplay~")
    p.receiver("sp", sp)
    p.at(0, "sp print", "sp recover 0.5", "sp recover -0.5", "sp recover 0", "sp recover -1",
         "sp recover -7", "sp recover 1", "sp recover 7", "sp print")
    p.quit_at(10)
    r = pd(p)
    texts = [t for t in r.texts() if t.startswith("streamplay~: ") and "mode" in t or
             t == "streamplay~: not connected"]
    d, s, c = '"disconnect" (0)', '"resume" (-1)', '"reconnect" (1)'
    assert texts == ["streamplay~: not connected", f"streamplay~: recover mode set to {s}"] + \
        [f"streamplay~: set recover mode to {m}" for m in (d, d, d, s, s, c, c)] + \
        ["streamplay~: not connected", f"streamplay~: recover mode set to {c}"]


def test_latency_and_drift(pd):
    p = Patch()
    sp = p.obj("streamplay~ 0 2 256")
    p.receiver("sp", sp)
    # The buffer of 256 x 1024 samples holds (262144 - 65536) / 2 / 44100 = 2.229 s.
    p.at(0, "sp latency 0.1", "sp latency -1", "sp print", "sp latency 0.2", "sp print",
         "sp latency 10", "sp drift 0", "sp print", "sp latency 0", "sp drift 1", "sp print")
    p.quit_at(10)
    r = pd(p)
    texts = [t for t in r.texts() if "latency" in t or "clock following" in t]
    assert texts == [
        "streamplay~: latency 0.1 s refused: at least 0.2 s (or 0 for the prebuffer's)",
        "streamplay~: latency -1 s refused: at least 0.2 s (or 0 for the prebuffer's)",
        "streamplay~: clock following on",
        "streamplay~: latency 0.2 s asked",
        "streamplay~: clock following on",
        "streamplay~: latency 10 s is more than the buffer holds: 2.229 s",
        "streamplay~: clock following off",
        "streamplay~: latency 2.22912 s asked",
        "streamplay~: clock following off",
        "streamplay~: clock following on",
        "streamplay~: clock following on",
    ], texts
    assert not r.errors()


@pytest.mark.network
@pytest.mark.threaded
def test_connecting_messages_and_refusals(pd):
    # A port held but not listened on: every connect to it is refused.
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    port = held.getsockname()[1]
    p = Patch()
    sp = p.obj("streamplay~")
    p.receiver("sp", sp)
    p.printer("status", sp, 2)
    # A URL with a line break in it, which would add a header line to the request.
    ctl = p.obj("r ctl")
    tosym = p.obj("list tosymbol")
    m = p.msg("connecturl \\$1")
    p.connect(ctl, 0, tosym, 0)
    p.connect(tosym, 0, m, 0)
    p.connect(m, 0, sp, 0)
    p.at(0, "sp 1", "sp connect", "pd dsp 1")
    p.at(50, "sp connect 127.0.0.1 live.ogg")
    p.at(300, f"sp connect 127.0.0.1 live.ogg {port}")
    p.at(550, "sp 1")
    p.at(800, "sp connect 127.0.0.1 " + "m" * 1100)
    p.at(850, "ctl " + " ".join(str(ord(c)) for c in "127.0.0.1/a\r\nX: y"))
    p.quit_at(1200)
    try:
        r = pd(p, batch=False, timeout=20)
    finally:
        held.close()
    texts = r.texts()
    assert texts.count(f"streamplay~: connecting to http://127.0.0.1:{port}/live.ogg") == 2
    assert "streamplay~: connecting to http://127.0.0.1:8000/live.ogg" in texts
    # A number before any address, and an empty connect, connect nowhere.
    assert "streamplay~: no address to connect to yet: use connect or connecturl first" in texts
    # (Port 8000 is nobody's in the tests, but it is not held: only count the held port's.)
    assert r.errors().count("streamplay~: connection failed!") >= 2
    assert "streamplay~: host name and mount point too long for the request" in texts
    assert "streamplay~: host name or mount point holds a control character" in texts
    assert r.printed_floats("status")[-2:] == [0.0, 0.0]
    assert texts.count("streamplay~: connecting to http://127.0.0.1:8000/live.ogg") == 1
