"""streamsend~ as a Pd object: creation arguments, messages, tags, print, refusals."""
import numpy as np
import pytest

from netharness import free_port
from pdharness import Patch, read_wav_numpy, run
from streamsend_support import ScriptedServer, sender_patch

DEFAULT_PRINT = [
    "streamsend~: mountpoint at IceCast2: puredata.ogg",
    "streamsend~: Ogg Vorbis encoder: 2 channels @ 44100 Hz, quality 0.40",
    "streamsend~: Ogg Vorbis comments:",
    "          TITLE = ogg/vorbis stream",
    "          ARTIST = Pd and streamsend~ v0.2",
    "          PERFORMER = ",
    "          GENRE = experimental",
    "          LOCATION = https://puredata.info/",
    "          COPYRIGHT = ",
    "          CONTACT = ",
    "          DESCRIPTION = ogg/vorbis stream emitted from pure-data with streamsend~",
    "          DATE = ",
]


def one_object(args, *messages):
    p = Patch()
    s = p.obj(f"streamsend~ {args}".strip())
    p.receiver("s", s)
    if messages:
        p.at(0, *messages)
    p.quit_at(10)
    return p


def own_lines(r):
    return [t for t in r.texts() if t.startswith(("streamsend~", "          "))]


@pytest.mark.parametrize("args, inlets, buffer_k", [
    ("", 2, 512), ("1", 1, 256), ("0", 2, 512), ("3", 2, 512), ("-1", 2, 512), ("1.9", 1, 256),
    ("2 10", 2, 64), ("2 63.99", 2, 64), ("2 64", 2, 64), ("2 64.5", 2, 64),
    ("2 20000", 2, 16384), ("1 0", 1, 256),
])
def test_creation_arguments(pd, args, inlets, buffer_k):
    p = Patch()
    s = p.obj(f"streamsend~ {args}".strip())
    osc = p.obj("osc~ 1")
    # A connection to a second signal inlet only exists when that inlet does.
    p.connect(osc, 0, s, 1)
    p.quit_at(0)
    r = pd(p)
    assert own_lines(r) == ["streamsend~: ogg/vorbis streaming client version 0.2g",
                            f"streamsend~: set buffer to {buffer_k}k bytes",
                            f"streamsend~: encoding {inlets} channels @ 44100 Hz"]
    assert ("connection failed" in r.stderr or "can't connect" in r.stderr) == (inlets == 1)


def test_buffer_of_64_5_units_holds_66048_samples(pd):
    # 66048 / 1024 is 64.5: the buffer line truncates it.
    r = pd(one_object("2 64.5"))
    assert "streamsend~: set buffer to 64k bytes" in own_lines(r)


def test_print_on_a_new_object(pd):
    r = pd(one_object("", "s print"))
    assert own_lines(r)[3:] == DEFAULT_PRINT


def test_settings_messages_echo_and_print(pd):
    r = pd(one_object("", "s vbr 44100 2 0.6", "s vorbis 22050 1 144 128 96",
                      "s print"))
    lines = own_lines(r)[3:]
    assert lines[:2] == ["streamsend~: 2 channels @ 44100 Hz, quality 0.60",
                         "streamsend~: 1 channels @ 22050 Hz, bitrates: max. 144 / nom. 128 / min. 96"]
    assert lines[3] == ("streamsend~: Ogg Vorbis encoder: 1 channels @ 22050 Hz, bitrates: "
                        "max. 144, nom. 128, min. 96")


@pytest.mark.parametrize("message, echo, field", [
    ("SUBTITLE a_b=c", "streamsend~: TITLE=a b c", "          TITLE = a b c"),
    ("title x", "streamsend~: no method for title", "          TITLE = ogg/vorbis stream"),
    ("ARTISTGENRE both", "streamsend~: ARTIST=both", "          ARTIST = both"),
    ("GENRE 42", "streamsend~: GENRE=42", "          GENRE = 42"),
    ("DATE today", "streamsend~: DATE=today", "          DATE = today"),
    ("MYCONTACT me@here", "streamsend~: CONTACT=me@here", "          CONTACT = me@here"),
    ("COPYRIGHT %s%n", "streamsend~: COPYRIGHT=%s%n", "          COPYRIGHT = %s%n"),
])
def test_tag_messages(pd, message, echo, field):
    r = pd(one_object("", f"s {message}", "s print"))
    lines = own_lines(r)
    assert echo in lines
    assert field in lines


def test_tag_message_box_keeps_its_text(pd):
    p = Patch()
    s = p.obj("streamsend~")
    m = p.msg("TITLE my_title=x")
    p.connect(m, 0, s, 0)
    shown = p.obj("print box")
    p.connect(m, 0, shown, 0)
    p.receiver("m", m)
    p.at(0, "m bang")
    p.quit_at(1)
    r = pd(p)
    assert "streamsend~: TITLE=my title x" in r.texts()
    assert r.printed("box") == [["TITLE", "my_title=x"]]


@pytest.mark.parametrize("messages, line", [
    (["s TITLE"], "streamsend~: TITLE needs a value"),
    (["s 1"], "streamsend~: no server to connect to yet (send connect first)"),
    (["s disconnect"], "streamsend~: not connected"),
    (["s 0"], "streamsend~: not connected"),
    (["s vbr 44100 0 0.4"], None),
    (["s vorbis 0 2 144 128 96"], None),
])
def test_refusals_change_nothing(pd, messages, line):
    r = pd(one_object("", *messages, "s print"))
    lines = own_lines(r)[3:]
    if line:
        assert lines[0] == line
    else:
        assert lines[0].startswith("streamsend~: refused ")
    assert lines[1:] == DEFAULT_PRINT


def test_connect_without_host_posts_nothing(pd):
    r = pd(one_object("", "s connect", "s connect 5"))
    assert own_lines(r)[3:] == []


@pytest.mark.network
@pytest.mark.threaded
def test_bad_host_and_refused_port_report_status_0(pd):
    port = free_port()
    p, _ = sender_patch((0, "s connect nosuchhost.invalid"),
                        (1000, f"s connect 127.0.0.1 live.ogg {port}"))
    p.quit_at(2000)
    r = pd(p, batch=False, timeout=20)
    assert "streamsend~: bad host?" in r.texts()
    assert "streamsend~: connection failed!" in r.errors()
    assert r.printed_floats("status") == [0.0, 0.0]


@pytest.mark.network
@pytest.mark.threaded
@pytest.mark.parametrize("rate, message, line", [
    (44100, "s vbr 44100 2 0.4", None),
    (44100, "s vbr 22050 2 0.4", "streamsend~: downsampling from 44100 to 22050 Hz"),
    (44100, "s vbr 11025 2 0.4", "streamsend~: downsampling from 44100 to 11025 Hz"),
    (48000, "s vbr 16000 2 0.4", "streamsend~: downsampling from 48000 to 16000 Hz"),
    (48000, "s vbr 44100 2 0.4", "streamsend~: resampling from 48000 to 44100 Hz"),
])
def test_downsampling_lines_and_stream_rate(pd, tmp_path, rate, message, line):
    port = free_port()
    server = ScriptedServer(port)
    server.start()
    p, _ = sender_patch((0, message, "s passwd x", f"s connect 127.0.0.1 live.ogg {port}"),
                        (2500, "s disconnect"), tone=220)
    p.quit_at(3500)
    r = pd(p, batch=False, timeout=20, rate=rate)
    server.join(15)
    texts = r.texts()
    if line:
        assert line in texts
    assert not any("sampling from" in t for t in texts if t != line)
    ogg = tmp_path / "sent.ogg"
    ogg.write_bytes(server.ogg())
    wav = tmp_path / "sent.wav"
    assert run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-i", str(ogg),
                "-f", "wav", "-c:a", "pcm_f32le", str(wav)]).returncode == 0
    want_rate = int(message.split()[2])
    data = read_wav_numpy(wav)[:, 0]
    assert len(data) > want_rate  # more than a second of audio
    # The tone keeps its pitch at every rate: the worker converts Pd's rate to the stream's.
    spectrum = np.abs(np.fft.rfft(data * np.hanning(len(data))))
    pitch = np.argmax(spectrum) * want_rate / len(data)
    assert pitch == pytest.approx(220, rel=0.02)
