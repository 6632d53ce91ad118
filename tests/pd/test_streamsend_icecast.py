"""streamsend~ against a real Icecast2 2.4 with its stock configuration, heard by ffmpeg."""
import time

import pytest

from netharness import Icecast
from streamsend_support import Listener, PageTimes, sender_patch, tone_frequency

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def login(icecast, mount="live.ogg"):
    return (f"s passwd {icecast.password}", f"s connect 127.0.0.1 {mount} {icecast.port}")


def test_late_listener_hears_the_tone_and_disconnect_ends_cleanly(pd, icecast, tmp_path):
    p, _ = sender_patch((0, *login(icecast)), (11000, "s disconnect"), tone=660)
    p.quit_at(12500)
    wav = tmp_path / "heard.wav"
    # Joins long after the server's first burst: only the stream's own headers let it decode.
    listener = Listener(icecast.mount_url("live.ogg"), wav, delay=6)
    listener.start()
    r = pd(p, batch=False, timeout=40)
    listener.join(30)
    assert not r.timed_out
    texts = r.texts()
    assert "streamsend~: logged in to http://127.0.0.1:%d/live.ogg" % icecast.port in texts, "\n".join(texts)
    assert "streamsend~: ogg/vorbis encoder initialised" in texts
    assert listener.result.returncode == 0, listener.result.stderr
    frequency, seconds = tone_frequency(wav)
    assert seconds == pytest.approx(3, abs=0.1)
    assert frequency == pytest.approx(660, abs=2)
    assert r.printed_floats("status") == [1.0, 0.0]
    pages = r.printed_floats("pages")
    assert pages and pages == sorted(pages) and pages[-1] > 3
    assert texts[-2:] == ["streamsend~: connection closed", "status: 0"]
    assert icecast.password not in r.stderr
    assert not r.errors()


def test_listeners_get_half_a_second_every_half_second(pd, icecast):
    # Two pages are encoded at a time, to spare the encoder, but each goes out in its turn:
    # a listener given a second at once could not hold a buffer of half a second. A quiet
    # tone keeps the server's own pages at its half-second cut.
    p, _ = sender_patch((0, *login(icecast, "pace.ogg")), (16000, "s disconnect"), tone=440)
    p.quit_at(17000)
    times = PageTimes(icecast, "pace.ogg", seconds=13)
    times.start()
    r = pd(p, batch=False, timeout=40)
    times.join(20)
    assert not r.timed_out and not r.errors(), r.texts()[-20:]
    # Past the server's burst on joining: the live pages, in batches that came together.
    start = times.pages[0][0] + 1.5 if times.pages else 0
    batches = []
    for arrival, granule, _ in times.pages:
        if arrival < start or granule <= 0:
            continue
        if batches and arrival - batches[-1][0] < 0.05:
            batches[-1][1] = granule
        else:
            batches.append([arrival, granule])
    gaps = [b[0] - a[0] for a, b in zip(batches, batches[1:])]
    spans = [(b[1] - a[1]) / 44100 for a, b in zip(batches, batches[1:])]
    assert all(0.3 < g < 0.7 for g in gaps), gaps
    assert all(0.4 < s < 0.65 for s in spans), spans
    assert len(batches) >= 15, batches
    # Evenly: the audio's lead over the listener's clock stays within a tenth of a second.
    leads = [g / 44100 - a for a, g in batches]
    assert max(leads) - min(leads) < 0.1, leads


def test_wrong_password_is_refused_with_the_status_line(pd, icecast):
    p, _ = sender_patch((0, "s passwd wrongpass", f"s connect 127.0.0.1 live.ogg {icecast.port}"))
    p.quit_at(3000)
    r = pd(p, batch=False, timeout=20)
    refused = [e for e in r.errors() if e.startswith("streamsend~: login refused by the server: ")]
    assert refused and " 401 " in refused[0], "\n".join(r.texts())
    assert r.printed_floats("status") == [0.0]
    assert not any("logged in" in t for t in r.texts())
    assert "wrongpass" not in r.stderr


def test_busy_mount_is_refused_and_the_first_source_goes_on(pd, icecast):
    p, s = sender_patch((0, *login(icecast)))
    second = p.obj("streamsend~")
    p.receiver("s2", second)
    p.printer("status2", second, 0)
    p.at(2000, f"s2 passwd {icecast.password}", f"s2 connect 127.0.0.1 live.ogg {icecast.port}")
    p.at(4000, "s disconnect")
    p.quit_at(5000)
    r = pd(p, batch=False, timeout=20)
    refused = [e for e in r.errors() if e.startswith("streamsend~: login refused by the server: HTTP")]
    assert len(refused) == 1 and " 4" in refused[0], r.texts()
    assert r.printed_floats("status2") == [0.0]
    assert r.printed_floats("status") == [1.0, 0.0]


def test_settings_and_tags_while_streaming_chain_new_streams(pd, icecast, tmp_path):
    p, _ = sender_patch((0, *login(icecast)), (4000, "s vbr 44100 2 0.1"),
                        (7000, "s TITLE second_part"), (13000, "s disconnect"))
    p.quit_at(14000)
    wav = tmp_path / "heard.wav"
    listener = Listener(icecast.mount_url("live.ogg"), wav, delay=3, seconds=8)
    listener.start()
    r = pd(p, batch=False, timeout=40)
    listener.join(40)
    texts = r.texts()
    assert texts.count("streamsend~: ogg/vorbis encoder reinitialised") == 2, texts
    assert texts.count("streamsend~: logged in to http://127.0.0.1:%d/live.ogg" % icecast.port) == 1
    assert r.printed_floats("status") == [1.0, 0.0]
    assert listener.result.returncode == 0, listener.result.stderr
    frequency, seconds = tone_frequency(wav)
    assert frequency == pytest.approx(440, abs=2)
    # Across both new links: the listener is never cut off.
    assert seconds == pytest.approx(8, abs=0.2)


def test_server_killed_mid_stream_then_a_later_connect_works(pd):
    first = Icecast().start()
    port, password = first.port, first.password
    p, _ = sender_patch((0, f"s passwd {password}", f"s connect 127.0.0.1 live.ogg {port}"),
                        (10000, f"s connect 127.0.0.1 live.ogg {port}"), (13000, "s disconnect"))
    p.quit_at(14000)
    import threading
    second = {}

    def restart():
        time.sleep(3)
        first.stop()
        time.sleep(3)
        second["server"] = Icecast(password=password, port=port).start()

    t = threading.Thread(target=restart)
    t.start()
    try:
        r = pd(p, batch=False, timeout=40)
        t.join(20)
        texts = r.texts()
        assert "streamsend~: closing due to error..." in texts, texts
        assert texts.count("streamsend~: logged in to http://127.0.0.1:%d/live.ogg" % port) == 2
        assert r.printed_floats("status") == [1.0, 0.0, 1.0, 0.0]
    finally:
        t.join(20)
        first.stop()
        if "server" in second:
            second["server"].stop()
