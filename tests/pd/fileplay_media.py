"""Test media for fileplay~: Ogg Vorbis files made by oggenc, their reference decodes by oggdec,
the facts libvorbisfile reports about them read straight from the Ogg pages, and a small
player patch."""
import struct
import subprocess
import wave
from pathlib import Path

import numpy as np

from pdharness import Patch, read_wav_numpy

BLOCK = 64


def tones(channels, rate, seconds, seed=0):
    """Frames x channels: a tone of its own per channel (300, 500, 700... Hz) over noise, loud
    from the first sample on so that the first sounding block can be found."""
    n = int(round(rate * seconds))
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    cols = [0.35 * np.sin(2 * np.pi * (300 + 200 * c) * t + 1.0) + 0.05 * rng.standard_normal(n)
            for c in range(channels)]
    return np.clip(np.stack(cols, 1), -1, 1)


def write_wav16(path, frames, rate):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.round(frames * 32767).astype("<i2").tobytes())


def make_ogg(folder, name, channels=2, rate=44100, seconds=1.3, serial=None, seed=0):
    """An Ogg Vorbis file made by oggenc from a WAV of tones(); channels beyond 2 are given in
    WAV order, which oggenc turns into the Vorbis order (front left and right first and third
    for 3, 5, 6... channels)."""
    folder = Path(folder)
    wav = folder / f"{name}.wav"
    ogg = folder / f"{name}.ogg"
    write_wav16(wav, tones(channels, rate, seconds, seed), rate)
    cmd = ["oggenc", "-Q", "-q", "3", "-o", str(ogg), str(wav)]
    if serial is not None:
        cmd[1:1] = ["-s", str(serial)]
    subprocess.run(cmd, check=True)
    return ogg


def reference(ogg, channels):
    """oggdec's 16-bit decode, in the Vorbis channel order: frames x channels of integers."""
    raw = Path(str(ogg) + ".raw")
    subprocess.run(["oggdec", "-Q", "-R", "-o", str(raw), str(ogg)], check=True)
    return np.fromfile(raw, "<i2").reshape(-1, channels).astype(np.int64)


def as_oggdec(samples):
    """Float samples as oggdec turns them into 16-bit (libvorbisfile: round to nearest, ties to
    even, then clip), so that equal integers mean the same decode."""
    return np.clip(np.rint(np.asarray(samples, np.float64) * 32768), -32768, 32767).astype(np.int64)


def block_start(ms, rate=44100, block=BLOCK):
    """The first frame of the block in which a message sent at logical time `ms` takes effect:
    Pd runs the clocks due before a block's end ahead of computing it, so the block may begin
    a little before `ms`."""
    return int(ms * rate / 1000) // block * block


def first_sound(rec):
    """Index of the first frame of a recording in which either outlet is non-zero."""
    loud = np.flatnonzero(np.abs(rec).sum(1) > 0)
    assert len(loud), "the recording is silent"
    return int(loud[0])


def ogg_pages(path):
    """The pages of an Ogg file: dicts with offset, size, serial, granule and the number of
    packets completed on the page."""
    data = Path(path).read_bytes()
    pages, pos = [], 0
    while pos + 27 <= len(data):
        assert data[pos:pos + 4] == b"OggS", f"no page at {pos}"
        granule, serial = struct.unpack("<qI", data[pos + 6:pos + 18])
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        size = 27 + nseg + sum(lacing)
        pages.append({"offset": pos, "size": size, "serial": serial, "granule": granule,
                      "bos": bool(data[pos + 5] & 2), "ends": sum(1 for v in lacing if v < 255)})
        pos += size
    return pages


def ogginfo_streams(path):
    """(vendor, channels, rate) per logical stream, as ogginfo reports them."""
    out = subprocess.run(["ogginfo", str(path)], capture_output=True, text=True).stdout
    streams = []
    for line in out.splitlines():
        if line.startswith("Vendor: "):
            streams.append([line[len("Vendor: "):], None, None])
        elif line.startswith("Channels: "):
            streams[-1][1] = int(line.split()[1])
        elif line.startswith("Rate: "):
            streams[-1][2] = int(line.split()[1])
    return [tuple(s) for s in streams]


def open_lines(path):
    """The stream information lines that open prints for a seekable file, derived from the
    pages and ogginfo the way libvorbisfile defines its numbers."""
    pages = ogg_pages(path)
    links = []
    for p in pages:
        if p["bos"]:
            links.append({"offset": p["offset"], "serial": p["serial"], "packets": 0,
                          "data": None, "granule": 0})
        link = links[-1]
        link["packets"] += p["ends"]
        if link["data"] is None and link["packets"] >= 3:
            link["data"] = p["offset"] + p["size"]  # audio starts after the third header
        link["granule"] = max(link["granule"], p["granule"])
    info = ogginfo_streams(path)
    assert len(info) == len(links)
    # libvorbisfile ends each section where the next begins, and the last one where the
    # file's last page begins.
    ends = [l["offset"] for l in links[1:]] + [pages[-1]["offset"]]
    seconds = [l["granule"] / info[i][2] for i, l in enumerate(links)]
    lines = [f"fileplay~: input bitstream contained {len(links)} logical bitstream section(s)",
             f"fileplay~: total bitstream playing time: {int(sum(seconds))} seconds",
             f"fileplay~: encoded by: {info[0][0]}", ""]
    for i, l in enumerate(links):
        kbps = int(np.rint((ends[i] - l["data"]) * 8 / seconds[i])) // 1000
        lines += [f"\tlogical bitstream section {i + 1} information:",
                  f"\t\t{info[i][2]}Hz {info[i][1]} channels bitrate {kbps}kbps "
                  f"serial number={l['serial']}",
                  f"\t\theader length: {l['data'] - l['offset']} bytes",
                  f"\t\tcompressed length: {ends[i] - l['offset']} bytes",
                  f"\t\tplay time: {int(seconds[i])} seconds", ""]
    return lines


def print_positions(p, player):
    """`player`'s position reports print as "pos", each with its logical time as "when"."""
    t = p.obj("t b f")
    p.connect(player, 2, t, 0)
    p.printer("pos", t, 1)
    timer = p.obj("timer")
    p.connect(p.obj("loadbang"), 0, timer, 0)
    p.connect(t, 0, timer, 1)
    p.printer("when", timer)


def player(seconds, block=None):
    """A patch with one fileplay~ addressed as "player", its position printed as "pos" (and the
    logical time of each report as "when"), and both outlets recorded from time 0 for `seconds`
    into two tables, which "save write -bytes 4 <path> recl recr" writes to a float WAV file.

    [soundfiler] writes on the main thread, so the file is whole when Pd quits; [writesf~]'s
    own thread may not have written anything yet by then in batch mode. With `block`, the
    player and the recorders sit in a subpatch with [block~ block], which "blk set N" changes
    at the next DSP build."""
    p = Patch()
    size = int(round(seconds * 44100))
    p.obj(f"table recl {size}")
    p.obj(f"table recr {size}")
    p.receiver("save", p.obj("soundfiler"))
    if block is None:
        f = p.obj("fileplay~")
        p.receiver("player", f)
        print_positions(p, f)
        for side, name in enumerate(("recl", "recr")):
            w = p.obj(f"tabwrite~ {name}")
            p.connect(f, side, w, 0)
            p.connect(p.obj("loadbang"), 0, w, 0)
        return p
    p._add("\n".join([
        "#N canvas 0 50 400 300 sub 0;",
        "#X obj 10 10 fileplay~;",
        "#X obj 10 40 r player;",
        "#X obj 10 70 print pos;",
        "#X obj 10 100 tabwrite~ recl;",
        "#X obj 100 100 tabwrite~ recr;",
        "#X obj 10 130 loadbang;",
        f"#X obj 10 160 block~ {block};",
        "#X obj 10 190 r blk;",
        "#X connect 1 0 0 0;",
        "#X connect 0 2 2 0;",
        "#X connect 0 0 3 0;",
        "#X connect 0 1 4 0;",
        "#X connect 5 0 3 0;",
        "#X connect 5 0 4 0;",
        "#X connect 7 0 6 0;",
        "#X restore 10 300 pd sub;",
    ]))
    return p


def play(pd, folder, ogg, seconds, block=None, messages=(), batch=True):
    """Open and start `ogg` at time 0 and record both outlets for `seconds`; returns (result,
    recording as frames x 2 floats). Extra (ms, message) pairs go to the patch as well. With
    `batch` False Pd runs in real time, where the worker is not waited for."""
    wav = Path(folder) / "rec.wav"
    p = player(seconds, block)
    ms = int(seconds * 1000)
    p.at(0, "pd dsp 1", f"player open {ogg}", "player start")
    for when, text in messages:
        p.at(when, text)
    p.at(ms + 10, f"save write -bytes 4 {wav} recl recr", "pd quit")
    r = pd(p, batch=batch)
    assert r.returncode == 0 and not r.timed_out, r.stderr[-3000:]
    return r, read_wav_numpy(wav)


def ours(texts):
    """The object's own console lines (the library banner and printouts left out)."""
    return [t for t in texts if t.startswith("fileplay~:") or t.startswith("\t")]
