"""streamsend~ in one Pd, a real Icecast2 2.4, streamplay~ in another Pd: the round trip."""
import threading

import numpy as np
import pytest

from pdharness import Patch, read_wav_numpy, run_pd
from streamsend_support import sender_patch

pytestmark = [pytest.mark.network, pytest.mark.threaded]


def receiver_patch(port, wav, connect_ms, start_ms, stop_ms):
    p = Patch()
    sp = p.obj("streamplay~ 0 2 256")
    p.receiver("r", sp)
    p.printer("rstatus", sp, 2)
    p.at(0, "pd dsp 1")
    p.at(connect_ms, f"r connect 127.0.0.1 live.ogg {port}")
    p.record([(sp, 0), (sp, 1)], wav, start_ms, stop_ms)
    p.quit_at(stop_ms + 300)
    return p


def windows(signal, seconds=0.5, rate=44100):
    size = int(seconds * rate)
    return [signal[i:i + size] for i in range(0, len(signal) - size + 1, size)]


def peak_frequency(x, rate=44100):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * rate / len(x)


def longest_silence(x, threshold=1e-3):
    quiet = np.abs(x) < threshold
    longest = run = 0
    for q in quiet:
        run = run + 1 if q else 0
        longest = max(longest, run)
    return longest


def realtime(patch, folder):
    folder.mkdir()
    return run_pd(patch, folder, batch=False, timeout=45)


def test_sent_tone_is_heard_through_the_server_across_new_streams(icecast, tmp_path):
    send, _ = sender_patch((0, f"s passwd {icecast.password}",
                            f"s connect 127.0.0.1 live.ogg {icecast.port}"),
                           (9000, "s vbr 44100 2 0.1"), (12000, "s TITLE second_part"),
                           (18000, "s disconnect"), tone=440)
    send.quit_at(18500)
    wav = tmp_path / "heard.wav"
    results = {}
    sender = threading.Thread(target=lambda: results.setdefault(
        "send", realtime(send, tmp_path / "send")))
    sender.start()
    received = realtime(receiver_patch(icecast.port, wav, 1500, 6000, 17000),
                        tmp_path / "receive")
    sender.join(60)
    sent = results["send"]
    assert not sent.timed_out and not received.timed_out
    assert sent.texts().count("streamsend~: ogg/vorbis encoder reinitialised") == 2, sent.texts()
    texts = received.texts()
    assert "streamplay~: decoder initialised" in texts, texts
    # Each new link is read on the same connection, and playback never stops.
    assert texts.count("streamplay~: end of stream detected") >= 2, texts
    assert received.printed_floats("rstatus") == [1.0]
    assert not any(t.startswith("dsp: error") for t in texts)
    audio = read_wav_numpy(wav)
    assert len(audio) == pytest.approx(11 * 44100, abs=64)
    for left in windows(audio[:, 0]):
        assert peak_frequency(left) == pytest.approx(440, abs=4)
    # The encoder restarts drop a few milliseconds at the source at most; nothing goes silent.
    assert longest_silence(audio[:, 0]) < 0.02 * 44100
    assert np.allclose(audio[:, 0], audio[:, 1], atol=1e-3)

