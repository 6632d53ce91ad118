"""streamsend~ with reconnect 1: a server killed and started again, refusals that pass and one
that does not, and the pause between tries cut short by a message or by deleting the object."""
import re
import time

import pytest

from netfault import LivePd, kill_server, restart_server
from netharness import Icecast, free_port
from pdharness import Patch, deletion_timer
from streamsend_support import (Listener, ScriptedServer, lateness_probe, sender_patch,
                                tone_frequency)

pytestmark = [pytest.mark.network, pytest.mark.threaded]

OFF_AIR = "streamsend~: audio dropped while off the air since connecting: "


def tries(texts):
    """The try numbers of the "reconnecting in N s (try K)" lines, with their pauses."""
    found = []
    for t in texts:
        m = re.fullmatch(r"streamsend~: reconnecting in (\d+) s \(try (\d+)\)", t)
        if m:
            found.append((int(m.group(2)), int(m.group(1))))
    return found


def test_a_killed_server_started_again_gets_the_stream_back(icecast, tmp_path):
    port = icecast.port
    p, _ = sender_patch((0, "s reconnect 1", f"s passwd {icecast.password}",
                         f"s connect 127.0.0.1 live.ogg {port}"), tone=660)
    p.receiver("mark", p.obj("print mark"))
    p.at(3000, "mark kill")
    p.at(17000, "s print", "s disconnect")
    lateness_probe(p, 500, 17500)
    p.quit_at(18000)
    pd = LivePd(p, tmp_path / "pd")
    listener = None
    try:
        killed = pd.wait_line("mark: kill", 30)
        kill_server(icecast)
        # Down for the first two tries (1 s and 3 s after the loss, which shows within a
        # second), up for the third (7 s after it).
        pd.wait_until(killed + 5)
        restart_server(icecast)
        restarted = pd.now()
        listener = Listener(icecast.mount_url("live.ogg"), tmp_path / "heard.wav", delay=5,
                            seconds=2)
        listener.start()
        r = pd.finish(40)
    finally:
        pd.kill()
    if listener:
        listener.join(30)
    texts = r.texts()
    assert not r.timed_out, texts
    assert "streamsend~: closing due to error..." in texts, texts
    assert [n for n, _ in tries(texts)] == [1, 2, 3], texts
    assert tries(texts)[:3] == [(1, 1), (2, 2), (3, 4)]
    back = [t for t in texts if t.startswith("streamsend~: back on the air after 3 tries, ")]
    assert len(back) == 1, texts
    frames = int(back[0].split(", ")[1].split()[0])
    # Off the air from the loss to the third try: about 7 s of audio, dropped and counted.
    assert 4 * 44100 < frames < 10 * 44100, back
    assert texts.count(f"streamsend~: logged in to http://127.0.0.1:{port}/live.ogg") == 2
    # 0 once at the loss, whatever the number of failed tries; 1 when back.
    assert r.printed_floats("status") == [1.0, 0.0, 1.0, 0.0]
    assert any(t.startswith(OFF_AIR) for t in texts), texts
    # Losing the server, the tries and the way back never hold up Pd's DSP.
    lateness = r.printed_floats("lateness")
    assert lateness and lateness[0] < 300, lateness
    assert listener.result.returncode == 0, listener.result.stderr
    frequency, seconds = tone_frequency(tmp_path / "heard.wav")
    assert frequency == pytest.approx(660, abs=2) and seconds == pytest.approx(2, abs=0.1)
    lost = pd.times("streamsend~: closing due to error...")[0]
    print(f"\n[reconnect] after the kill: loss seen +{lost - killed:.2f} s, restart "
          f"+{restarted - killed:.2f} s, back on the air "
          f"+{pd.times('status: 1')[-1] - killed:.2f} s; Pd's DSP at most {lateness[0]:.0f} ms "
          "late")


def test_a_busy_mount_is_tried_again_and_a_wrong_password_is_not(pd, icecast):
    # The first source holds live.ogg for 2.5 s: the second one's tries meet "Mountpoint in
    # use" until then. The third has the wrong password.
    p, _ = sender_patch((0, f"s passwd {icecast.password}",
                         f"s connect 127.0.0.1 live.ogg {icecast.port}"))
    second, third = p.obj("streamsend~"), p.obj("streamsend~")
    p.receiver("s2", second)
    p.printer("status2", second, 0)
    p.receiver("s3", third)
    p.printer("status3", third, 0)
    p.at(500, "s2 reconnect 1", f"s2 passwd {icecast.password}",
         f"s2 connect 127.0.0.1 live.ogg {icecast.port}",
         "s3 reconnect 1", "s3 passwd wrongpass", f"s3 connect 127.0.0.1 other.ogg {icecast.port}")
    p.at(2500, "s disconnect")
    p.at(6500, "s2 disconnect")
    p.quit_at(7000)
    r = pd(p, batch=False, timeout=30)
    texts = r.texts()
    refused = [e for e in r.errors() if e.startswith("streamsend~: login refused by the server: ")]
    assert sum(" 403 " in e for e in refused) >= 2, texts
    assert sum(" 401 " in e for e in refused) == 1, texts
    assert "streamsend~: not reconnecting: the server refused the password" in texts
    # Tries at about 1.5 and 3.5 s: the second gets the mount, left at 2.5 s.
    assert [n for n, _ in tries(texts)] == [1, 2], texts
    assert "streamsend~: back on the air after 2 tries, " in "\n".join(texts)
    assert r.printed_floats("status2") == [0.0, 1.0, 0.0]
    assert r.printed_floats("status3") == [0.0]
    assert "wrongpass" not in r.stderr


def waiting_patch(*messages_at, quit_ms):
    """[streamsend~] in [pd sub], reconnect 1, connected to a port where nothing listens, so
    that its tries fail at once: the pauses begin at about 0, 1 and 3 s."""
    p = Patch()
    p.obj("pd sub")
    port = free_port()
    p.at(0, "pd dsp 1", "pd-sub obj 10 10 streamsend~", "pd-sub obj 10 60 r s",
         "pd-sub obj 10 110 osc~ 440", "pd-sub obj 10 160 print status",
         "pd-sub connect 1 0 0 0", "pd-sub connect 2 0 0 0", "pd-sub connect 2 0 0 1",
         "pd-sub connect 0 0 3 0",
         "s reconnect 1", f"s connect 127.0.0.1 live.ogg {port}")
    for ms, *messages in messages_at:
        p.at(ms, *messages)
    deletion_timer(p)
    p.quit_at(quit_ms)
    return p


# Each message comes 2 s in, during the pause of 2 s before try 2 that began at about 1 s;
# Pd quits 0.7 s later, well before that pause would have run out.
@pytest.mark.parametrize("message, after", [
    ("timer bang", "deleted"),
    ("s disconnect", "stopped"),
    ("s reconnect 0", "stopped"),
    ("s TITLE news", "tried"),
    ("s passwd other", "tried"),
    ("s connect 127.0.0.1 live.ogg SERVER", "logged in"),
])
def test_a_message_or_a_deletion_ends_the_pause_at_once(pd, message, after):
    server = None
    if "SERVER" in message:
        port = free_port()
        server = ScriptedServer(port, limit=10)
        server.start()
        message = message.replace("SERVER", str(port))
    p = waiting_patch((1900, "s print"), (2000, message), quit_ms=2700)
    r = pd(p, batch=False, timeout=20)
    if server:
        server.join(15)
    texts = r.texts()
    printed = next(i for i, t in enumerate(texts) if t.startswith(OFF_AIR))
    before, later = texts[:printed], texts[printed + 1:]
    assert tries(before) == [(1, 1), (2, 2)], texts
    assert "streamsend~: off the air, reconnecting (try 2)" in before
    # The print came about 1.9 s into the run, off the air since its first failure.
    dropped = int(texts[printed][len(OFF_AIR):].split()[0])
    assert 1.0 * 44100 < dropped < 2.0 * 44100, texts
    if after == "deleted":
        assert r.printed_floats("deltime")[0] < 500, texts
        assert "... done." in later and not tries(later)
    elif after == "stopped":
        assert "streamsend~: reconnection stopped" in later and not tries(later), texts
    elif after == "tried":
        # The try came at once and failed: the pause before try 3 began.
        assert tries(later) == [(3, 4)], texts
    else:
        assert f"streamsend~: logged in to http://127.0.0.1:{port}/live.ogg" in later, texts
        assert "streamsend~: back on the air after" not in "\n".join(texts)
    # Off the air the status stays 0: one 0 for all the failed tries.
    status = r.printed_floats("status")
    assert status[:2] in ([0.0], [0.0, 1.0]), (status, texts)
