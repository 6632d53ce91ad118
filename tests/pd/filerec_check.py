"""Patches around one [filerec~] and the independent checks of the files it writes."""
import re
from pathlib import Path

import numpy as np

from pdharness import Patch, read_wav_numpy, run

SR = 44100


def recorder(left=None, right=None):
    """A patch with [filerec~] behind [r f], its outlets printed as "state" and "pages".

    `left` and `right` are object texts fed into the inlets (e.g. "osc~ 440").
    Returns (patch, filerec index, {inlet: source index}).
    """
    p = Patch()
    f = p.obj("filerec~")
    p.receiver("f", f)
    p.printer("state", f, 0)
    p.printer("pages", f, 1)
    sources = {}
    for inlet, text in ((0, left), (1, right)):
        if text:
            sources[inlet] = p.obj(text)
            p.connect(sources[inlet], 0, f, inlet)
    return p, f, sources


def ogginfo(path):
    """ogginfo's output, after asserting that it found the file sound."""
    r = run(["ogginfo", str(path)])
    bad = [l for l in r.stdout.splitlines() + r.stderr.splitlines()
           if re.search(r"warning|error|buggy|hole|corrupt", l, re.I)]
    assert r.returncode == 0 and not bad, r.stdout + r.stderr
    return r.stdout


def streams(path):
    """The logical streams of a checked file: serial, channels, rate, bitrates, comments."""
    out = []
    for line in ogginfo(path).splitlines():
        m = re.match(r"New logical stream \(#\d+, serial: ([0-9a-f]+)\): type (\w+)", line)
        if m:
            out.append({"serial": m.group(1), "type": m.group(2), "comments": []})
            continue
        if not out:
            continue
        s = out[-1]
        for key, pattern in (("channels", r"Channels: (\d+)"), ("rate", r"Rate: (\d+)"),
                             ("nominal", r"Nominal bitrate: ([\d.]+) kb/s"),
                             ("upper", r"Upper bitrate: ([\d.]+) kb/s"),
                             ("lower", r"Lower bitrate: ([\d.]+) kb/s")):
            m = re.match(pattern, line)
            if m:
                s[key] = float(m.group(1))
        if line == "User comments section follows...":
            s["in_comments"] = True
        elif re.match(r"Vorbis stream \d+:", line):
            s["in_comments"] = False
        elif s.get("in_comments") and line.startswith("\t"):
            s["comments"].append(line[1:])
        m = re.match(r"\tPlayback length: (\d+)m:([\d.]+)s", line)
        if m:
            s["seconds"] = int(m.group(1)) * 60 + float(m.group(2))
    for s in out:
        s.pop("in_comments", None)
    return out


def comments(path):
    """vorbiscomment's view of the first stream, one entry per tag (newlines escaped)."""
    r = run(["vorbiscomment", "-l", "-e", str(path)])
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def decode(path, wav):
    """The file decoded by ffmpeg into 32-bit float frames, shape (frames, channels)."""
    r = run(["ffmpeg", "-v", "error", "-y", "-i", str(path), "-c:a", "pcm_f32le", str(wav)])
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr
    return read_wav_numpy(wav)


def peak_hz(samples, rate=SR):
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return np.argmax(spectrum) * rate / len(samples)


def oggenc_file(path, seconds=0.5, hz=330):
    """A small Ogg Vorbis file made by oggenc from a tone."""
    raw = Path(str(path) + ".raw")
    t = np.arange(int(SR * seconds)) / SR
    tone = (10000 * np.sin(2 * np.pi * hz * t)).astype("<i2")
    raw.write_bytes(np.repeat(tone, 2).tobytes())
    r = run(["oggenc", "-Q", "-r", "-B", "16", "-C", "2", "-R", str(SR), "-o", str(path),
             str(raw)])
    assert r.returncode == 0, r.stderr
    return Path(path)
