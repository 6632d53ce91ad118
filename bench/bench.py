"""vorbkit benchmarks: each object measured side by side with the tool doing the same work.

Run through bench/run.sh, which builds the Release library and the probe library first.
Every figure is the median of --rounds runs; within a round the object, its Pd baseline and
its reference run one after the other, so that both see the same machine load.
"""
import argparse
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests" / "pd"))
from pdharness import Patch  # noqa: E402
import netharness  # noqa: E402

RATE = 44100
BLOCK = 64
BLOCK_US = BLOCK / RATE * 1e6  # 1451.2 µs


# ---------------------------------------------------------------- audio made at run time

def write_wav16(path, frames):
    """frames: float array (n, 2) in -1..1, written as 16-bit stereo PCM."""
    pcm = np.clip(np.round(frames * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    return path


def music(seconds, seed=4):
    """Something like music: two voices of harmonic notes, a bass line and hi-hat noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    out = np.zeros((n, 2))
    scale = np.array([0, 2, 3, 5, 7, 8, 10])
    for voice, (octave, note_s, pan) in enumerate([(0, 0.25, 0.3), (1, 0.5, 0.7),
                                                     (-2, 1.0, 0.5)]):
        pos = 0
        while pos < n:
            length = min(int(note_s * RATE * rng.choice([1, 1, 2])), n - pos)
            t = np.arange(length) / RATE
            f = 220.0 * 2 ** (octave + rng.choice(scale) / 12.0)
            tone = sum(np.sin(2 * np.pi * f * k * t + rng.uniform(0, 6.3)) / k ** 1.3
                       for k in range(1, 8))
            env = np.minimum(1.0, t / 0.01) * np.exp(-t * 3.0)
            sig = 0.18 * tone * env
            out[pos:pos + length, 0] += sig * (1 - pan)
            out[pos:pos + length, 1] += sig * pan
            pos += length
    hat = rng.standard_normal((n, 2)) * 0.05
    beat = np.arange(n) % int(0.25 * RATE)
    out += hat * np.exp(-beat / (0.03 * RATE))[:, None]
    return np.clip(out, -0.95, 0.95)


def noise(seconds, seed=7):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (int(seconds * RATE), 2))


def ogg_seconds(path):
    """Length of an Ogg Vorbis file from the granule position of its last page."""
    data = Path(path).read_bytes()
    last = data.rfind(b"OggS")
    if last < 0:
        return 0.0
    granule = int.from_bytes(data[last + 6:last + 14], "little", signed=True)
    return max(granule, 0) / RATE


# ---------------------------------------------------------------- running things

@dataclass
class Run:
    cpu: float          # user + sys seconds of the process (and children it waited for)
    wall: float
    rc: int
    stderr: str
    maxrss_kb: int = 0

    def lines(self, needle):
        return [l for l in self.stderr.splitlines() if needle in l]


def timed(cmd, cwd, timeout=300, env=None):
    """Run cmd to its end; CPU time from the kernel's accounting of that very process."""
    err_path = Path(cwd) / "stderr.txt"
    with open(err_path, "w") as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env,
                                start_new_session=True)
        deadline = start + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.killpg(proc.pid, 9)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.005)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return Run(usage.ru_utime + usage.ru_stime, wall, proc.returncode,
               err_path.read_text(errors="replace"), usage.ru_maxrss)


class Pd:
    def __init__(self, build, workdir):
        self.build = Path(build)
        self.workdir = Path(workdir)

    def command(self, patch_path, batch=True):
        cmd = ["pd", "-nogui", "-nosound", "-stderr", "-noprefs", "-nomidi"]
        if batch:
            cmd.append("-batch")
        cmd += ["-path", str(self.build), "-path", str(self.build / "bench"),
                "-lib", "vorbkit", "-lib", "vkbench", "-open", str(patch_path)]
        return cmd

    def run(self, text, name, batch=True, timeout=300):
        path = self.workdir / name
        path.write_text(text if isinstance(text, str) else text.text())
        return timed(self.command(path, batch), self.workdir, timeout)


def with_subpatch(text, name, inner_lines):
    """Patch text in which the object box "pd NAME" holds inner_lines."""
    lines = text.splitlines()
    i = [k for k, l in enumerate(lines) if l.startswith("#X obj") and l.endswith(f"pd {name};")]
    assert len(i) == 1, name
    restore = lines[i[0]].replace("#X obj", "#X restore", 1)
    lines[i[0]] = "\n".join([f"#N canvas 0 0 450 300 {name} 0;"] + inner_lines + [restore])
    return "\n".join(lines) + "\n"


EMPTY_SUB = ["#X obj 10 10 inlet~;", "#X obj 10 60 outlet~;"]


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- the measurements

@dataclass
class Row:
    item: str
    what: str
    ours: str
    reference: str
    ratio: float
    target: str
    ok: bool
    note: str = ""


@dataclass
class Bench:
    pd: Pd
    work: Path
    rounds: int
    stream_rounds: int = 3
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    files: dict = field(default_factory=dict)

    def say(self, text):
        print(text, flush=True)

    # Audio shared by several items.
    def music_ogg(self):
        if "music_ogg" not in self.files:
            self.files["music"] = music(120)
            wav = write_wav16(self.work / "music120.wav", self.files["music"])
            ogg = self.work / "music120.ogg"
            subprocess.run(["oggenc", "-Q", "-q", "4", "-o", str(ogg), str(wav)], check=True)
            self.files["music_wav"], self.files["music_ogg"] = wav, ogg
        return self.files["music_ogg"]

    def noise_wav(self):
        if "noise_wav" not in self.files:
            self.files["noise_wav"] = write_wav16(self.work / "noise60.wav", noise(60))
        return self.files["noise_wav"]

    # 1: fileplay~ against oggdec
    def fileplay_cpu(self):
        ogg = self.music_ogg()
        length_ms = 121000
        p = Patch()
        fp = p.obj("fileplay~")
        p.receiver("player", fp)
        p.at(0, "pd dsp 1", f"player open {ogg}", "player start")
        p.quit_at(length_ms)
        empty = Patch()
        empty.at(0, "pd dsp 1")
        empty.quit_at(length_ms)
        ours, base, ref = [], [], []
        for r in range(self.rounds):
            a = self.pd.run(p, "fileplay_cpu.pd")
            if not a.lines("fileplay~: end of file detected, stopping"):
                raise SystemExit("fileplay~ did not play the file to its end:\n" + a.stderr[-3000:])
            b = self.pd.run(empty, "empty_cpu.pd")
            c = timed(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ogg)], self.work)
            ours.append(a.cpu)
            base.append(b.cpu)
            ref.append(c.cpu)
            self.say(f"  round {r + 1}: pd+fileplay~ {a.cpu:.3f} s, empty pd {b.cpu:.3f} s, "
                     f"oggdec {c.cpu:.3f} s")
        net = median(ours) - median(base)
        refm = median(ref)
        ratio = net / refm
        self.rows.append(Row("1", "fileplay~ decodes 120 s stereo q4 (CPU s, Pd minus empty Pd)",
                             f"{net:.3f}", f"oggdec {refm:.3f}", ratio, "<= 1.10x",
                             ratio <= 1.10, f"Pd {median(ours):.3f} - empty {median(base):.3f}"))

    # 2: filerec~ against oggenc
    def filerec_cpu(self):
        wav = self.noise_wav()
        out = self.work / "rec.ogg"

        def patch(with_rec):
            p = Patch()
            rd = p.obj("readsf~ 2")
            p.receiver("reader", rd)
            if with_rec:
                rec = p.obj("filerec~")
                p.receiver("rec", rec)
                p.connect(rd, 0, rec, 0)
                p.connect(rd, 1, rec, 1)
                p.at(0, f"rec open {out}", "rec start")
                p.at(60100, "rec stop")
            p.at(0, f"reader open {wav}", "pd dsp 1", "reader 1")
            p.quit_at(60200)
            return p

        rec_patch, base_patch = patch(True), patch(False)
        ours, base, ref = [], [], []
        lengths = []
        for r in range(self.rounds):
            out.unlink(missing_ok=True)
            a = self.pd.run(rec_patch, "filerec_cpu.pd")
            lengths.append(ogg_seconds(out) if out.exists() else 0.0)
            b = self.pd.run(base_patch, "readsf_cpu.pd")
            c = timed(["oggenc", "-Q", "-q", "4", "-o", str(self.work / "oggenc.ogg"), str(wav)],
                      self.work)
            ours.append(a.cpu)
            base.append(b.cpu)
            ref.append(c.cpu)
            self.say(f"  round {r + 1}: pd+readsf~+filerec~ {a.cpu:.3f} s, pd+readsf~ "
                     f"{b.cpu:.3f} s, oggenc {c.cpu:.3f} s (file {lengths[-1]:.2f} s long)")
        if min(lengths) < 59.9:
            raise SystemExit(f"filerec~ wrote only {min(lengths):.2f} s of 60 s")
        net = median(ours) - median(base)
        refm = median(ref)
        ratio = net / refm
        self.rows.append(Row("2", "filerec~ encodes 60 s stereo noise q0.4 (CPU s, Pd minus "
                             "Pd with readsf~ alone)", f"{net:.3f}", f"oggenc -q 4 {refm:.3f}",
                             ratio, "<= 1.05x", ratio <= 1.05,
                             f"Pd {median(ours):.3f} - base {median(base):.3f}"))

    # 3: the time of one signal-routine call, inside the real Pd
    def spikes(self):
        stats = {"fileplay": [], "filerec": [], "null": []}
        fp_patch = self.fileplay_probe_patch()
        fr_patch = self.filerec_probe_patch()
        for r in range(self.rounds):
            a = self.pd.run(fp_patch, "fileplay_probe.pd")
            self.collect(a, stats, "fileplay")
            out = self.work / "probe_rec.ogg"
            out.unlink(missing_ok=True)
            b = self.pd.run(fr_patch, "filerec_probe.pd")
            self.collect(b, stats, "filerec")
            self.say(f"  round {r + 1}: fileplay~ max {stats['fileplay'][-1]['max']:.1f} us "
                     f"p99.9 {stats['fileplay'][-1]['p999']:.1f} us; filerec~ max "
                     f"{stats['filerec'][-1]['max']:.1f} us p99.9 "
                     f"{stats['filerec'][-1]['p999']:.1f} us; probe alone max "
                     f"{stats['null'][-1]['max']:.2f} us")
        null_max = median([s["max"] for s in stats["null"]])
        for name, item in (("fileplay", "3a"), ("filerec", "3b")):
            worst = median([s["max"] for s in stats[name]])
            p999 = median([s["p999"] for s in stats[name]])
            mean = median([s["mean"] for s in stats[name]])
            blocks = [int(s["worst_block"]) for s in stats[name]]
            self.rows.append(Row(item, f"{name}~ signal routine, worst call (us)",
                                 f"{worst:.1f}", f"block {BLOCK_US:.0f}", worst / BLOCK_US,
                                 "< 15%", worst / BLOCK_US < 0.15,
                                 f"worst at block {blocks} of each run"))
            self.rows.append(Row(item, f"{name}~ signal routine, 99.9th percentile (us)",
                                 f"{p999:.1f}", f"block {BLOCK_US:.0f}", p999 / BLOCK_US,
                                 "", True, f"mean {mean:.2f} us"))
        self.notes.append(f"Probe alone (vk_stamp~ straight into vk_stamp2~ through an empty "
                          f"subpatch): worst {null_max:.2f} us.")

    # 4 and 5: streaming in real time through a private Icecast2 on 127.0.0.1
    def streaming(self):
        ice = netharness.Icecast(self.work, password="benchpass").start()
        try:
            self.stream_send(ice)
            self.stream_play(ice)
            self.stream_latency(ice)
        finally:
            ice.stop()

    def stream_send(self, ice, seconds=6.0):
        self.music_ogg()
        music_wav = self.files["music_wav"]
        # The reference encodes the same stretch of the same audio.
        excerpt = write_wav16(self.work / "music_excerpt.wav",
                              self.files["music"][:int(seconds * RATE)])
        ms = int(seconds * 1000)

        def patch(n):
            p = Patch(width=1600)
            rd = p.obj("readsf~ 2")
            p.receiver("reader", rd)
            msgs = []
            if n:
                status = p.obj("print status")
            for i in range(n):
                snd = p.obj("streamsend~ 2")
                p.connect(rd, 0, snd, 0)
                p.connect(rd, 1, snd, 1)
                p.receiver(f"send{i}", snd)
                p.connect(snd, 0, status, 0)
                msgs += [f"send{i} passwd {ice.password}",
                         f"send{i} connect 127.0.0.1 bench{n}_{i}.ogg {ice.port}"]
            p.at(0, f"reader open {music_wav}", "pd dsp 1", "reader 1", *msgs)
            if n:
                p.at(ms, *[f"send{i} disconnect" for i in range(n)])
            p.quit_at(ms + 500)
            return p

        for n in (1, 8, 32):
            ours, base, ref = [], [], []
            for r in range(self.stream_rounds):
                a = self.pd.run(patch(n), f"send{n}.pd", batch=False, timeout=ms / 1000 + 20)
                up = len([l for l in a.lines("status: 1")])
                if up != n:
                    raise SystemExit(f"{up} of {n} streamsend~ connected:\n" + a.stderr[-3000:])
                b = self.pd.run(patch(0), "send0.pd", batch=False, timeout=ms / 1000 + 20)
                c = timed(["oggenc", "-Q", "-q", "4", "-o", str(self.work / "excerpt.ogg"),
                           str(excerpt)], self.work)
                ours.append(a.cpu)
                base.append(b.cpu)
                ref.append(c.cpu)
                self.say(f"  streamsend~ x{n} round {r + 1}: pd {a.cpu:.3f} s, pd without "
                         f"senders {b.cpu:.3f} s, oggenc on {seconds:.0f} s {c.cpu:.3f} s")
            per = (median(ours) - median(base)) / n
            refm = median(ref)
            self.rows.append(Row("4", f"streamsend~ x{n}: CPU s per stream for {seconds:.0f} s "
                                 f"streamed ({per / seconds * 100:.1f}% of a core)",
                                 f"{per:.3f}", f"oggenc {refm:.3f}", per / refm, "", True))

    def stream_source(self, ice, mount):
        """ffmpeg sends the 120 s file, looped, in real time: an independent source."""
        src = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-stream_loop",
                                "-1", "-re", "-i", str(self.music_ogg()), "-c", "copy",
                                "-content_type", "application/ogg", "-f", "ogg",
                                ice.source_url(mount)], stdin=subprocess.DEVNULL,
                               start_new_session=True)
        if not netharness.wait_for_mount(ice, mount):
            src.kill()
            raise SystemExit("the ffmpeg source did not reach Icecast2")
        # Let the server's burst-on-connect queue (64 KB) fill, as on a running station.
        time.sleep(6)
        return src

    def client_bytes(self, ice, mount):
        """Bytes Icecast2 sent to each streamplay~ client of `mount` (from its access log)."""
        log = ice.workdir / "log" / "access.log"
        out = []
        for line in log.read_text(errors="replace").splitlines():
            m = re.search(r'"GET /' + re.escape(mount) + r' HTTP/1\.[01]" 200 (\d+) "[^"]*" '
                          r'"([^"]*)"', line)
            if m and "Python" not in m.group(2) and "curl" not in m.group(2):
                out.append(int(m.group(1)))
        return out

    def stream_play(self, ice, seconds=8.0):
        mount = "benchplay.ogg"
        src = self.stream_source(ice, mount)
        ogg = self.music_ogg()
        bytes_per_second = ogg.stat().st_size / 120.0
        ms = int(seconds * 1000)

        def patch(n):
            p = Patch(width=1600)
            msgs = []
            if n:
                status = p.obj("print status")
            for i in range(n):
                sp = p.obj("streamplay~")
                p.receiver(f"play{i}", sp)
                on = p.obj(f"vk_onset~ first{i} 0.001")
                p.receiver(f"first{i}", on)
                p.connect(sp, 0, on, 0)
                p.connect(sp, 2, status, 0)
                msgs += [f"first{i} arm", f"play{i} connect 127.0.0.1 {mount} {ice.port}"]
            p.at(0, "pd dsp 1", *msgs)
            if n:
                p.at(ms, *[f"play{i} disconnect" for i in range(n)])
                p.at(ms + 300, "vk_stamp_report report")
            p.quit_at(ms + 500)
            return p

        try:
            oggdec = median([timed(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ogg)],
                                   self.work).cpu for _ in range(self.stream_rounds)])
            per_audio_second = oggdec / 120.0
            firsts = []
            for n in (1, 8, 32):
                ours, base, audio, rss, rss0 = [], [], [], [], []
                for r in range(self.stream_rounds):
                    before = len(self.client_bytes(ice, mount))
                    a = self.pd.run(patch(n), f"play{n}.pd", batch=False, timeout=ms / 1000 + 20)
                    up = len(a.lines("status: 1"))
                    if up != n:
                        raise SystemExit(f"{up} of {n} streamplay~ connected:\n" + a.stderr[-3000:])
                    time.sleep(0.3)
                    sent = self.client_bytes(ice, mount)[before:]
                    b = self.pd.run(patch(0), "play0.pd", batch=False, timeout=ms / 1000 + 20)
                    for line in a.lines("vk_onset~ first"):
                        m = re.search(r"logical_ms=([-\d.]+)", line)
                        if m and float(m.group(1)) >= 0:
                            firsts.append((n, float(m.group(1))))
                    ours.append(a.cpu)
                    base.append(b.cpu)
                    audio.append(sum(sent) / bytes_per_second / n if sent else float("nan"))
                    rss.append(a.maxrss_kb)
                    rss0.append(b.maxrss_kb)
                    self.say(f"  streamplay~ x{n} round {r + 1}: pd {a.cpu:.3f} s, empty pd "
                             f"{b.cpu:.3f} s, {audio[-1]:.1f} s of audio per stream, "
                             f"peak RSS {a.maxrss_kb} kB (empty {b.maxrss_kb} kB)")
                per = (median(ours) - median(base)) / n
                decoded = median(audio)
                refcpu = per_audio_second * decoded
                self.rows.append(Row("4", f"streamplay~ x{n}: CPU s per stream, {seconds:.0f} s "
                                     f"run, {decoded:.1f} s of audio decoded "
                                     f"({per / seconds * 100:.1f}% of a core)",
                                     f"{per:.3f}", f"oggdec {refcpu:.3f}", per / refcpu, "",
                                     True))
                if n in (1, 32):
                    fifo_kb = n * 524288 * 4 / 1024
                    grown = median(rss) - median(rss0)
                    self.rows.append(Row("5", f"Pd resident size with {n} streamplay~ "
                                         f"streaming (kB, peak; empty Pd {median(rss0):.0f})",
                                         f"+{grown:.0f}", f"FIFOs {fifo_kb:.0f}",
                                         grown / fifo_kb, "", True))
            self.first_sound = firsts
            for n in (1, 8, 32):
                values = [v for k, v in firsts if k == n]
                if values:
                    self.rows.append(Row("4", f"connect to first sound, {n} streamplay~ "
                                         f"(ms, median; worst {max(values):.0f})",
                                         f"{median(values):.0f}",
                                         f"prebuffer {458752 / 2 / RATE * 1000:.0f}",
                                         median(values) / (458752 / 2 / RATE * 1000), "", True))
        finally:
            src.terminate()
            src.wait()

    def stream_latency(self, ice):
        """A loud tone switched on at streamsend~'s inlet, seen at streamplay~'s outlet."""
        self.music_ogg()
        music_wav = self.files["music_wav"]
        mount = "benchlatency.ogg"
        p = Patch(width=1600)
        rd = p.obj("readsf~ 2")
        p.receiver("reader", rd)
        quiet = p.obj("*~ 0.1")
        p.connect(rd, 0, quiet, 0)
        tone = p.obj("osc~ 1000")
        gate = p.obj("*~")
        level = p.obj("sig~ 0")
        p.receiver("gate", level)
        p.connect(tone, 0, gate, 0)
        p.connect(level, 0, gate, 1)
        mix = p.obj("+~")
        p.connect(quiet, 0, mix, 0)
        p.connect(gate, 0, mix, 1)
        snd = p.obj("streamsend~ 1")
        p.receiver("send", snd)
        p.connect(mix, 0, snd, 0)
        at_in = p.obj("vk_onset~ in 0.4")
        p.receiver("onin", at_in)
        p.connect(mix, 0, at_in, 0)
        sp = p.obj("streamplay~")
        p.receiver("play", sp)
        at_out = p.obj("vk_onset~ out 0.4")
        p.receiver("onout", at_out)
        p.connect(sp, 0, at_out, 0)
        p.at(0, f"reader open {music_wav}", "pd dsp 1", "reader 1", f"send passwd {ice.password}",
             f"send connect 127.0.0.1 {mount} {ice.port}")
        p.at(1000, f"play connect 127.0.0.1 {mount} {ice.port}")
        p.at(12000, "onin arm", "onout arm", "gate 0.8")
        p.at(22000, "vk_stamp_report report", "play disconnect", "send disconnect")
        p.quit_at(22500)
        values = []
        for r in range(self.stream_rounds):
            a = self.pd.run(p, "latency.pd", batch=False, timeout=40)
            got = {}
            for line in a.lines("vk_onset~ "):
                m = re.match(r"vk_onset~ (\w+): logical_ms=([-\d.]+)", line)
                if m:
                    got[m.group(1)] = float(m.group(2))
            if "in" in got and "out" in got:
                values.append(got["out"] - got["in"])
                self.say(f"  latency round {r + 1}: {values[-1]:.0f} ms")
            else:
                self.say(f"  latency round {r + 1}: no tone at the receiver\n" + a.stderr[-2000:])
        if values:
            prebuffer = 458752 / 2 / RATE * 1000
            lat = median(values)
            self.rows.append(Row("4", "end-to-end latency, streamsend~ inlet to streamplay~ "
                                 "outlet (ms)", f"{lat:.0f}", f"prebuffer {prebuffer:.0f}",
                                 lat / prebuffer, "", True,
                                 f"the receiver FIFO's prebuffer is {prebuffer / lat * 100:.0f}%"))

    def collect(self, run, stats, name):
        found = {}
        for line in run.lines("vk_stamp2~ "):
            m = re.match(r"vk_stamp2~ (\w+): (.*)", line)
            if m:
                found[m.group(1)] = {k: float(v) for k, v in
                                     (kv.split("=") for kv in m.group(2).split())}
        if name not in found or "null" not in found:
            raise SystemExit(f"no probe report from the {name}~ run:\n" + run.stderr[-3000:])
        stats[name].append(found[name])
        stats["null"].append(found["null"])

    def probe_null(self, p):
        """A pair with nothing but an empty subpatch between: the probe's own cost."""
        s = p.obj("vk_stamp~ null")
        sub = p.obj("pd nullsub")
        e = p.obj("vk_stamp2~ null")
        p.connect(s, 0, sub, 0)
        p.connect(sub, 0, e, 0)
        return sub

    def fileplay_probe_patch(self):
        ogg = self.music_ogg()
        p = Patch()
        s = p.obj("vk_stamp~ fileplay")
        fp = p.obj("fileplay~")
        e = p.obj("vk_stamp2~ fileplay")
        p.connect(s, 0, fp, 0)
        p.connect(fp, 0, e, 0)
        p.receiver("player", fp)
        self.probe_null(p)
        p.at(0, "pd dsp 1", f"player open {ogg}", "player start")
        p.at(121000, "vk_stamp_report report")
        p.quit_at(121001)
        return with_subpatch(p.text(), "nullsub", EMPTY_SUB)

    def filerec_probe_patch(self):
        wav = self.noise_wav()
        out = self.work / "probe_rec.ogg"
        p = Patch()
        rd = p.obj("readsf~ 2")
        p.receiver("reader", rd)
        s = p.obj("vk_stamp~ filerec")
        sub = p.obj("pd recsub")
        e = p.obj("vk_stamp2~ filerec")
        p.connect(rd, 0, s, 0)
        p.connect(s, 0, sub, 0)
        p.connect(rd, 1, sub, 1)
        p.connect(sub, 0, e, 0)
        self.probe_null(p)
        p.at(0, f"rec open {out}", "rec start", f"reader open {wav}", "pd dsp 1", "reader 1")
        p.at(60100, "rec stop", "vk_stamp_report report")
        p.quit_at(60101)
        # Inside: both inlets into filerec~, and an outlet~ that vk_stamp2~ waits for.
        inner = ["#X obj 10 10 inlet~;", "#X obj 80 10 inlet~;", "#X obj 10 60 filerec~;",
                 "#X obj 10 110 outlet~;", "#X obj 150 10 r rec;",
                 "#X connect 0 0 2 0;", "#X connect 1 0 2 1;", "#X connect 4 0 2 0;"]
        return with_subpatch(with_subpatch(p.text(), "nullsub", EMPTY_SUB), "recsub", inner)


# ---------------------------------------------------------------- report

def table(rows):
    head = ["#", "measure", "vorbkit", "reference", "ratio", "target", ""]
    body = []
    for r in rows:
        ratio = f"{r.ratio * 100:.1f}%" if r.item.startswith("3") else f"{r.ratio:.2f}x"
        verdict = "" if not r.target else ("ok" if r.ok else "MISSED")
        body.append([r.item, r.what, r.ours, r.reference, ratio, r.target, verdict])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    fmt = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    return "\n".join([fmt(head), sep] + [fmt(b) for b in body])


def machine():
    model = ""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    load = Path("/proc/loadavg").read_text().split()[:3]
    version = subprocess.run(["pd", "-version"], capture_output=True, text=True)
    pd_version = (version.stdout + version.stderr).strip()
    vorbis = subprocess.run(["pkg-config", "--modversion", "vorbis"], capture_output=True,
                            text=True).stdout.strip()
    return (f"{os.cpu_count()} cores ({model}), {platform.system()} {platform.release()}, "
            f"load average at start {' '.join(load)}; {pd_version.split(' (')[0] if pd_version else 'pd'}; "
            f"libvorbis {vorbis}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--stream-rounds", type=int, default=3)
    ap.add_argument("--only", default="1,2,3,4", help="items to run, e.g. 1,3")
    ap.add_argument("--write", default=str(TOP / "BENCHMARKS.md"),
                    help="where to write the results ('' to skip)")
    ap.add_argument("--command", default="bench/run.sh")
    args = ap.parse_args()
    items = set(args.only.split(","))
    mach = machine()
    print(f"machine: {mach}")
    with tempfile.TemporaryDirectory(prefix="vkbench-") as tmp:
        work = Path(tmp)
        os.chmod(work, 0o777)
        b = Bench(Pd(args.build, work), work, args.rounds, args.stream_rounds)
        steps = [("1", "fileplay~ CPU against oggdec", b.fileplay_cpu),
                 ("2", "filerec~ CPU against oggenc", b.filerec_cpu),
                 ("3", "signal-routine spikes", b.spikes),
                 ("4", "streaming through Icecast2 (and 5: memory)", b.streaming)]
        for key, title, fn in steps:
            if key in items:
                print(f"== {key}: {title}", flush=True)
                fn()
    out = table(b.rows)
    print()
    print(out)
    for n in b.notes:
        print(n)
    if args.write:
        write_markdown(Path(args.write), args, mach, out, b)


NOT_MEASURED = """\
- 4: streaming through a real Icecast2 (CPU per stream with 1, 8 and 32 objects, connect to
  first sound, end-to-end latency): not measured yet.
- 5: resident size of Pd with 1 and 32 streamplay~ objects: not measured yet.
"""


def write_markdown(path, args, mach, out, b):
    cmd = args.command
    text = f"""# Benchmarks

Command: `{cmd}` (builds `build-release/` with CMAKE_BUILD_TYPE=Release, then runs
`bench/bench.py`; not part of the test command). Run on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.

Machine: {mach}.

Every figure is the median of {args.rounds} runs; each round runs the object, its Pd baseline and
its reference one after the other. CPU is user + system time of the process, from the
kernel's accounting (`wait4`). Ratios: CPU of the object (Pd run minus its baseline Pd run of
the same logical length) over the reference tool's CPU on the same audio; spikes as a share of
one 64-sample block at 44.1 kHz ({BLOCK_US:.0f} us).

{out}

"""
    for n in b.notes:
        text += n + "\n"
    text += """
How each figure is taken:
- 1: a 120 s stereo 44.1 kHz file (generated tones, bass and hi-hat noise, `oggenc -q 4`) played
  by `fileplay~` in `pd -batch` to its end (121 s of logical time); baseline: Pd with DSP on and
  an empty patch for 121 s; reference: `oggdec -R -o /dev/null` on the same file.
- 2: 60 s of uniform stereo noise (16-bit WAV, peak 0.5) read by `readsf~` into `filerec~`
  (default quality 0.4) in `pd -batch`; baseline: the same patch without `filerec~`; reference:
  `oggenc -q 4` on the same WAV, writing a file.
- 3: probes of `bench/vkbench.cpp` (`[vk_stamp~ NAME]` before the object, `[vk_stamp2~ NAME]`
  after it; Pd runs the three signal routines back to back) take a CLOCK_MONOTONIC stamp per
  block, inside the real Pd in batch mode, for every block of the run of item 1
  (`fileplay~`) and of item 2 (`filerec~`, inside a subpatch so that a probe can follow it).

Not measured yet:
""" + NOT_MEASURED
    path.write_text(text)
    print(f"written: {path}")


if __name__ == "__main__":
    main()
