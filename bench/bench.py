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
# streamplay~ starts to play when its default FIFO (524288 samples) is full but for 65536.
PREBUFFER_MS = (524288 - 65536) / 2 / RATE * 1000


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
    peak_rss_kb: int = 0  # VmHWM of the process's own image, last seen before it ended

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
        peak = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            # ru_maxrss would count the parent's size at fork; VmHWM starts afresh at exec.
            try:
                status_text = Path(f"/proc/{proc.pid}/status").read_text()
                m = re.search(r"VmHWM:\s+(\d+) kB", status_text)
                if m:
                    peak = max(peak, int(m.group(1)))
            except OSError:
                pass
            if time.monotonic() > deadline:
                os.killpg(proc.pid, 9)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.005)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return Run(usage.ru_utime + usage.ru_stime, wall, proc.returncode,
               err_path.read_text(errors="replace"), peak)


class Pd:
    def __init__(self, build, workdir):
        self.build = Path(build)
        self.workdir = Path(workdir)

    def command(self, patch_path, batch=True):
        cmd = ["pd", "-nogui", "-nosound", "-stderr", "-noprefs", "-nomidi"]
        if batch:
            cmd.append("-batch")
        cmd += ["-path", str(self.build), "-path", str(self.build / "probes"),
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
    ratio: object       # a float, or None where no ratio applies
    target: str = ""
    ok: bool = True
    note: str = ""
    kind: str = "x"     # how the ratio reads: "x" (times), "block" or "share" (percent)


@dataclass
class Bench:
    pd: Pd
    work: Path
    rounds: int
    stream_rounds: int = 3
    rows: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    failed: list = field(default_factory=list)  # (item, reason) of items that could not run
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
        ours, base, ref, ratios = [], [], [], []
        for r in range(self.rounds):
            a = self.pd.run(p, "fileplay_cpu.pd")
            if not a.lines("fileplay~: end of file detected, stopping"):
                raise SystemExit("fileplay~ did not play the file to its end:\n" + a.stderr[-3000:])
            b = self.pd.run(empty, "empty_cpu.pd")
            c = timed(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ogg)], self.work)
            ours.append(a.cpu)
            base.append(b.cpu)
            ref.append(c.cpu)
            ratios.append((a.cpu - b.cpu) / c.cpu)
            self.say(f"  round {r + 1}: pd+fileplay~ {a.cpu:.3f} s, empty pd {b.cpu:.3f} s, "
                     f"oggdec {c.cpu:.3f} s")
        net = median(ours) - median(base)
        refm = median(ref)
        ratio = median(ratios)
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
        ours, base, ref, ratios = [], [], [], []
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
            ratios.append((a.cpu - b.cpu) / c.cpu)
            self.say(f"  round {r + 1}: pd+readsf~+filerec~ {a.cpu:.3f} s, pd+readsf~ "
                     f"{b.cpu:.3f} s, oggenc {c.cpu:.3f} s (file {lengths[-1]:.2f} s long)")
        if min(lengths) < 59.9:
            raise SystemExit(f"filerec~ wrote only {min(lengths):.2f} s of 60 s")
        net = median(ours) - median(base)
        refm = median(ref)
        ratio = median(ratios)
        self.rows.append(Row("2", "filerec~ encodes 60 s stereo noise q0.4 (CPU s, Pd minus "
                             "Pd with readsf~ alone)", f"{net:.3f}", f"oggenc -q 4 {refm:.3f}",
                             ratio, "<= 1.05x", ratio <= 1.05,
                             f"Pd {median(ours):.3f} - base {median(base):.3f}"))
        # Noise gives long blocks only: 1024 new frames each.
        per_block = refm / (60 * RATE / 1024) * 1e6
        self.notes.append(f"2: libvorbis's own cost per Vorbis block on this noise, from the "
                          f"oggenc run: {per_block:.0f} us, {per_block / BLOCK_US * 100:.1f}% "
                          f"of a 64-sample block; filerec~ analyses on its worker, away "
                          f"from the signal routine (item 3b).")

    # 3: the time of one signal-routine call, inside the real Pd
    def spikes(self):
        self.music_ogg()
        cases = [("fileplay", "3a", "fileplay~ playing the file of item 1",
                  self.fileplay_probe_patch()),
                 ("filerec", "3b", "filerec~ recording the noise of item 2",
                  self.filerec_probe_patch(self.noise_wav(), 60)),
                 ("filerec", "3c", "filerec~ recording 60 s of the music of item 1",
                  self.filerec_probe_patch(self.files["music_wav"], 60))]
        null_max = []
        for probe, item, title, patch in cases:
            stats = []
            for r in range(self.rounds):
                (self.work / "probe_rec.ogg").unlink(missing_ok=True)
                # In batch mode filerec~'s signal routine waits for its worker, by design.
                live = probe == "filerec"
                run = self.pd.run(patch, f"probe_{item}.pd", batch=not live,
                                  timeout=200 if live else 300)
                found = self.probe_reports(run)
                if probe not in found or "null" not in found:
                    raise SystemExit(f"no probe report from the {probe}~ run:\n"
                                     + run.stderr[-3000:])
                stats.append(found[probe])
                null_max.append(found["null"]["max"])
                st = stats[-1]
                self.say(f"  {item} round {r + 1}: max {st['max']:.1f} us (block "
                         f"{st['worst_block']:.0f}), p99.9 {st['p999']:.1f} us, mean "
                         f"{st['mean']:.2f} us, {st['over15']:.0f} of {st['blocks']:.0f} blocks "
                         f"over 15%; probe alone max {found['null']['max']:.1f} us")
            worst = median([st["max"] for st in stats])
            p999 = median([st["p999"] for st in stats])
            mean = median([st["mean"] for st in stats])
            over = median([st["over15"] / st["blocks"] for st in stats])
            blocks = [int(st["worst_block"]) for st in stats]
            self.rows.append(Row(item, f"{title}: worst call (us)", f"{worst:.1f}",
                                 f"block {BLOCK_US:.0f}", worst / BLOCK_US, "< 15%",
                                 worst / BLOCK_US < 0.15,
                                 f"worst at block {', '.join(map(str, blocks))} of the runs; "
                                 f"{over * 100:.2f}% of the blocks over 15%", kind="block"))
            self.rows.append(Row(item, f"{title}: 99.9th percentile (us)", f"{p999:.1f}",
                                 f"block {BLOCK_US:.0f}", p999 / BLOCK_US, "", True,
                                 f"mean {mean:.2f} us per call", kind="block"))
        self.notes.append(f"Probe alone (vk_stamp~ into vk_stamp2~ through an empty "
                          f"subpatch), worst over all runs: {max(null_max):.1f} us; median "
                          f"of the runs' worst: {median(null_max):.1f} us.")

    # 4 and 5: streaming in real time through a private Icecast2 on 127.0.0.1
    def streaming(self):
        self.music_ogg()
        ice = netharness.Icecast(password="benchpass").start()
        try:
            self.stream_send(ice)
            self.stream_play(ice)
            self.stream_latency(ice)
        finally:
            ice.stop()

    def excerpt(self, seconds):
        """The first `seconds` of the music, as WAV and as oggenc -q 4 file."""
        key = f"excerpt{seconds:g}"
        if key not in self.files:
            wav = write_wav16(self.work / f"{key}.wav", self.files["music"][:int(seconds * RATE)])
            ogg = self.work / f"{key}.ogg"
            subprocess.run(["oggenc", "-Q", "-q", "4", "-o", str(ogg), str(wav)], check=True)
            self.files[key] = (wav, ogg)
        return self.files[key]

    def short_reference(self, cmd, repeats=5):
        """A reference run of a few tens of ms: the median of several, for a steadier figure."""
        runs = sorted((timed(cmd, self.work) for _ in range(repeats)), key=lambda r: r.cpu)
        return runs[len(runs) // 2]

    def stream_send(self, ice, seconds=6.0):
        music_wav = self.files["music_wav"]
        ms = int(seconds * 1000)

        def patch(n):
            p = Patch(width=1600)
            rd = p.obj("readsf~ 2")
            p.receiver("reader", rd)
            msgs = []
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

        # The reference encodes the same stretch of the same audio, encoder set-up included.
        excerpt_wav, _ = self.excerpt(seconds)
        for n in (1, 8, 32):
            ours, base, ref, ratios = [], [], [], []
            for r in range(self.stream_rounds):
                a = self.pd.run(patch(n), f"send{n}.pd", batch=False, timeout=ms / 1000 + 20)
                up = len(a.lines("status: 1"))
                if up != n:
                    raise SystemExit(f"{up} of {n} streamsend~ connected:\n" + a.stderr[-3000:])
                b = self.pd.run(patch(0), "send0.pd", batch=False, timeout=ms / 1000 + 20)
                c = self.short_reference(["oggenc", "-Q", "-q", "4", "-o",
                                          str(self.work / "ref.ogg"), str(excerpt_wav)])
                ours.append(a.cpu)
                base.append(b.cpu)
                ref.append(c.cpu)
                ratios.append((a.cpu - b.cpu) / n / c.cpu)
                self.say(f"  streamsend~ x{n} round {r + 1}: pd {a.cpu:.3f} s, pd without "
                         f"senders {b.cpu:.3f} s, oggenc on the {seconds:.0f} s {c.cpu:.3f} s")
            per = (median(ours) - median(base)) / n
            refm = median(ref)
            self.rows.append(Row("4", f"streamsend~ x{n}: CPU s per stream, {seconds:.0f} s "
                                 f"streamed ({per / seconds * 100:.2f}% of a core)",
                                 f"{per:.3f}", f"oggenc {refm:.3f}", median(ratios)))

    def stream_source(self, ice, mount):
        """ffmpeg sends the 120 s file, looped, in real time: an independent source."""
        src = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-stream_loop",
                                "-1", "-re", "-i", str(self.files["music_ogg"]), "-c", "copy",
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
            if m and "Python" not in m.group(2):
                out.append(int(m.group(1)))
        return out

    def stream_play(self, ice, seconds=8.0):
        mount = "benchplay.ogg"
        ogg = self.files["music_ogg"]
        bytes_per_second = ogg.stat().st_size / 120.0
        ms = int(seconds * 1000)

        def patch(n):
            p = Patch(width=1600)
            msgs = []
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

        # A stream receives about 12 s of audio in a run; oggdec decodes 12 s of the same.
        _, excerpt_ogg = self.excerpt(12)
        src = self.stream_source(ice, mount)
        try:
            rss_empty = []
            for n in (1, 8, 32):
                ours, base, audio, rss, firsts, ref, ratios = [], [], [], [], [], [], []
                for r in range(self.stream_rounds):
                    before = len(self.client_bytes(ice, mount))
                    a = self.pd.run(patch(n), f"play{n}.pd", batch=False, timeout=ms / 1000 + 20)
                    up = len(a.lines("status: 1"))
                    if up != n:
                        raise SystemExit(f"{up} of {n} streamplay~ connected:\n"
                                         + a.stderr[-3000:])
                    b = self.pd.run(patch(0), "play0.pd", batch=False, timeout=ms / 1000 + 20)
                    c = self.short_reference(["oggdec", "-Q", "-R", "-o", "/dev/null",
                                              str(excerpt_ogg)])
                    ref.append(c.cpu / 12.0)
                    sent = self.client_bytes(ice, mount)[before:]
                    for line in a.lines("vk_onset~ first"):
                        m = re.search(r"logical_ms=([-\d.]+)", line)
                        if m and float(m.group(1)) >= 0:
                            firsts.append(float(m.group(1)))
                    ours.append(a.cpu)
                    base.append(b.cpu)
                    audio.append(sum(sent) / bytes_per_second / n if len(sent) == n
                                 else float("nan"))
                    rss.append(a.peak_rss_kb)
                    rss_empty.append(b.peak_rss_kb)
                    ratios.append((a.cpu - b.cpu) / n / (ref[-1] * audio[-1]))
                    self.say(f"  streamplay~ x{n} round {r + 1}: pd {a.cpu:.3f} s, empty pd "
                             f"{b.cpu:.3f} s, {audio[-1]:.1f} s of audio received per stream, "
                             f"peak RSS {a.peak_rss_kb} kB (empty pd {b.peak_rss_kb} kB), "
                             f"first sound after {median(firsts[-n:]):.0f} ms; oggdec on 12 s "
                             f"{c.cpu:.3f} s")
                per = (median(ours) - median(base)) / n
                received = median(audio)
                ref = median(ref) * received
                self.rows.append(Row("4", f"streamplay~ x{n}: CPU s per stream, {seconds:.0f} s "
                                     f"run, {received:.1f} s of audio received "
                                     f"({per / seconds * 100:.2f}% of a core)",
                                     f"{per:.3f}", f"oggdec {ref:.3f}", median(ratios)))
                self.rows.append(Row("4", f"streamplay~ x{n}: connect to first sound (ms; "
                                     f"worst {max(firsts):.0f})", f"{median(firsts):.0f}",
                                     f"prebuffer {PREBUFFER_MS:.0f} of audio", None))
                if n in (1, 32):
                    fifo_mb = n * 524288 * 4 / 1e6
                    grown = (median(rss) - median(rss_empty)) * 1024 / 1e6
                    self.rows.append(Row("5", f"Pd peak resident size, {n} streamplay~ "
                                         f"streaming (MB over an empty Pd of "
                                         f"{median(rss_empty) * 1024 / 1e6:.1f} MB)",
                                         f"+{grown:.1f}", f"FIFOs {fifo_mb:.1f}",
                                         fifo_mb / grown, kind="share"))
            # The same 32 objects never connected: their FIFOs are allocated but untouched.
            idle = Patch(width=1600)
            for i in range(32):
                idle.obj("streamplay~")
            idle.at(0, "pd dsp 1")
            idle.quit_at(2000)
            held = [self.pd.run(idle, "idle32.pd", batch=False, timeout=20).peak_rss_kb
                    for _ in range(self.stream_rounds)]
            grown = (median(held) - median(rss_empty)) * 1024 / 1e6
            self.rows.append(Row("5", "Pd peak resident size, 32 streamplay~ never connected "
                                 "(MB over the empty Pd)", f"+{grown:.1f}",
                                 f"FIFOs {32 * 524288 * 4 / 1e6:.1f} allocated", None))
        finally:
            src.terminate()
            src.wait()

    def stream_latency(self, ice):
        """A loud tone switched on at streamsend~'s inlets, seen at streamplay~'s outlet."""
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
        snd = p.obj("streamsend~ 2")
        p.receiver("send", snd)
        p.connect(mix, 0, snd, 0)
        p.connect(mix, 0, snd, 1)
        at_in = p.obj("vk_onset~ in 0.4")
        p.receiver("onin", at_in)
        p.connect(mix, 0, at_in, 0)
        sp = p.obj("streamplay~")
        p.receiver("play", sp)
        at_out = p.obj("vk_onset~ out 0.4")
        p.receiver("onout", at_out)
        p.connect(sp, 0, at_out, 0)
        p.at(0, f"reader open {self.files['music_wav']}", "pd dsp 1", "reader 1",
             f"send passwd {ice.password}", f"send connect 127.0.0.1 {mount} {ice.port}")
        p.at(1000, f"play connect 127.0.0.1 {mount} {ice.port}")
        p.at(10000, "onin arm", "onout arm", "gate 0.8")
        p.at(20000, "vk_stamp_report report", "play disconnect", "send disconnect")
        p.quit_at(20500)
        values = []
        for r in range(self.stream_rounds):
            a = self.pd.run(p, "latency.pd", batch=False, timeout=40)
            got = {}
            for line in a.lines("vk_onset~ "):
                m = re.match(r"vk_onset~ (\w+): logical_ms=([-\d.]+)", line)
                if m:
                    got[m.group(1)] = float(m.group(2))
            if got.get("in", -1) >= 0 and got.get("out", -1) >= 0:
                values.append(got["out"] - got["in"])
                self.say(f"  latency round {r + 1}: {values[-1]:.0f} ms")
            else:
                self.say(f"  latency round {r + 1}: the tone did not reach the receiver\n"
                         + a.stderr[-2000:])
        if values:
            lat = median(values)
            self.rows.append(Row("4", "end-to-end latency, streamsend~ inlet to streamplay~ "
                                 "outlet (ms)", f"{lat:.0f}", f"prebuffer {PREBUFFER_MS:.0f}",
                                 PREBUFFER_MS / lat, kind="share",
                                 note=f"of {len(values)} runs: "
                                      f"{', '.join(f'{v:.0f}' for v in values)} ms"))

    def probe_reports(self, run):
        found = {}
        for line in run.lines("vk_stamp2~ "):
            m = re.match(r"vk_stamp2~ (\w+): (.*)", line)
            if m:
                found[m.group(1)] = {k: float(v) for k, v in
                                     (kv.split("=") for kv in m.group(2).split())}
        return found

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
        sub = p.obj("pd playsub")
        e = p.obj("vk_stamp2~ fileplay")
        p.connect(s, 0, sub, 0)
        p.connect(sub, 0, e, 0)
        self.probe_null(p)
        p.at(0, "pd dsp 1", f"player open {ogg}", "player start")
        p.at(121000, "vk_stamp_report report")
        p.quit_at(121001)
        # fileplay~ has no signal inlet, and Pd leaves a signal into a control inlet out of its
        # order: the subpatch, fed by vk_stamp~, holds it. Inside: an inlet~, the player, its
        # receiver, and an outlet~ with the left channel.
        inner = ["#X obj 10 10 inlet~;", "#X obj 10 60 fileplay~;", "#X obj 150 10 r player;",
                 "#X obj 10 110 outlet~;", "#X connect 2 0 1 0;", "#X connect 1 0 3 0;"]
        return with_subpatch(with_subpatch(p.text(), "nullsub", EMPTY_SUB), "playsub", inner)

    def filerec_probe_patch(self, wav, seconds):
        out = self.work / "probe_rec.ogg"
        ms = int(seconds * 1000)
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
        p.at(ms + 100, "rec stop", "vk_stamp_report report")
        p.quit_at(ms + 101)
        # Inside: both inlets into filerec~, and an outlet~ that vk_stamp2~ waits for.
        inner = ["#X obj 10 10 inlet~;", "#X obj 80 10 inlet~;", "#X obj 10 60 filerec~;",
                 "#X obj 10 110 outlet~;", "#X obj 150 10 r rec;",
                 "#X connect 0 0 2 0;", "#X connect 1 0 2 1;", "#X connect 4 0 2 0;"]
        return with_subpatch(with_subpatch(p.text(), "nullsub", EMPTY_SUB), "recsub", inner)


# ---------------------------------------------------------------- report

def table(rows):
    head = ["#", "measure", "vorbkit", "reference", "ratio", "target", "verdict"]
    body = []
    for r in rows:
        if r.ratio is None:
            ratio = "-"
        elif r.kind == "x":
            ratio = f"{r.ratio:.2f}x"
        else:
            ratio = f"{r.ratio * 100:.1f}%"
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
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--stream-rounds", type=int, default=3)
    ap.add_argument("--only", default="1,2,3,4", help="items to run, e.g. 1,3")
    ap.add_argument("--write", default=str(TOP / "BENCHMARKS.md"),
                    help="where to write the results ('' to skip)")
    ap.add_argument("--command", default="bench/run.sh", type=str.strip)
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
                try:
                    fn()
                except SystemExit as failure:
                    # One item that cannot run leaves the others' figures standing.
                    reason = str(failure).splitlines()[0] if str(failure) else "failed"
                    print(f"item {key} not measured: {failure}", flush=True)
                    b.failed.append((key, reason))
    out = table(b.rows)
    notes = [f"{r.item}: {r.note}" for r in b.rows if r.note] + b.notes
    print()
    print(out)
    print()
    for n in notes:
        print(n)
    b.notes = notes
    if args.write:
        write_markdown(Path(args.write), args, mach, out, b, items)


def write_markdown(path, args, mach, out, b, items):
    stamp = time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())
    text = f"""# Benchmarks

Command: `{args.command}` (builds `build-release/` with CMAKE_BUILD_TYPE=Release and the probe
library of `bench/vkbench.cpp`, then runs `bench/bench.py`; not part of the test command).
Written by that command on {stamp}; the figures are the ones it printed.

Machine: {mach}.
Other jobs may share the machine; each round runs the object, its baseline and its reference
one after the other, so that they see the same load.

Every figure is the median of {args.rounds} rounds (streaming: {args.stream_rounds}). CPU is user +
system time of the process as the kernel accounts it (`wait4`), worker threads included. The
CPU of an object is its Pd run minus a baseline Pd run of the same logical length without it;
the ratio sets that against the reference tool doing the same audio, round by round (the
runs of a round see the same load), and is the median of the rounds' ratios. Spikes are
shares of one 64-sample block at 44.1 kHz ({BLOCK_US:.0f} us).

{out}

"""
    for n in b.notes:
        text += f"- {n}\n"
    text += METHOD
    missing = [what for key, what in NOT_RUN if key not in items]
    missing += [f"item {key}: {reason}" for key, reason in b.failed]
    if missing:
        text += "\nNot measured in this run:\n" + "".join(f"- {m}\n" for m in missing)
    path.write_text(text)
    print(f"written: {path}")


NOT_RUN = [("1", "1: fileplay~ against oggdec"), ("2", "2: filerec~ against oggenc"),
           ("3", "3: signal-routine spikes"),
           ("4", "4 and 5: streaming through Icecast2, and resident size")]

METHOD = """
How each figure is taken:
- 1: a 120 s stereo 44.1 kHz file (generated tones, bass and hi-hat noise, `oggenc -q 4`,
  about 124 kbit/s) played by `fileplay~` in `pd -batch` to its end (121 s of logical time);
  baseline: Pd with DSP on and an empty patch for 121 s; reference: `oggdec -R -o /dev/null`
  on the same file.
- 2: 60 s of uniform stereo noise (16-bit WAV, peak 0.5) read by `readsf~` into `filerec~`
  (default quality 0.4) in `pd -batch`; baseline: the same patch without `filerec~`;
  reference: `oggenc -q 4` on the same WAV, writing a file.
- 3: the probes of `bench/vkbench.cpp`: `[vk_stamp~ NAME]` before the object and
  `[vk_stamp2~ NAME]` after it (Pd runs signal routines along the connections, so the three
  run back to back; `filerec~`, which has no signal outlet, sits in a subpatch whose
  `outlet~` feeds the second probe) take a CLOCK_MONOTONIC stamp in every block: of a
  `pd -batch` run with item 1's file played through, and of real-time runs with item 2's noise
  and 60 s of item 1's music recorded (in batch mode filerec~'s signal routine waits for its
  worker, so that no audio is lost). The probe pair around an empty subpatch, in the same runs, shows the probe's own
  cost and what the machine adds (interrupts, other jobs).
- 4: real time (`pd` without `-batch`), a private Icecast2 2.4 on 127.0.0.1 with the stock
  settings of `tests/pd/netharness.py` (burst on connect 64 KB). streamsend~: N objects fed the
  music by one `readsf~ 2`, each to its own mount, for 6 s; baseline: the same patch without
  them; reference: `oggenc -q 4` on the same 6 s (median of 5 runs in each round). streamplay~: N objects on one mount that
  ffmpeg feeds in real time with item 1's file (looped, `-c copy`), for 8 s; baseline: Pd with
  an empty patch; reference: `oggdec` on a 12 s excerpt (median of 5 runs in each round), scaled to the audio each stream
  received (Icecast2's access log: bytes sent / the file's bytes per second; bytes still in
  the socket buffer count as received, so the ratio leans against streamplay~). Connect to
  first sound: `[vk_onset~]` on the left outlet, armed with the `connect`, logical time to the
  first sample above 0.001. Latency: one Pd streams quiet music through `streamsend~ 2` to
  Icecast2 and plays it back with `streamplay~`; after 10 s a 1 kHz tone at 0.8 is switched
  on; the time from its onset at streamsend~'s inlets to its onset at streamplay~'s outlet.
  The prebuffer is what streamplay~ holds before it plays: 458752 samples, 5201 ms of stereo.
- 5: peak resident size (VmHWM) of those streamplay~ runs against the empty Pd's; the FIFOs are
  524288 floats (2.1 MB) per object. Also 32 objects that never connect, for 2 s in real
  time: the FIFO memory is allocated at creation but becomes resident only as it fills.

filerec~ (3b, 3c) encodes and writes on a worker of its own: its signal routine only copies
both inlets into a ring, so libvorbis's time per block (the note on item 2) no longer lands in
a signal-routine call.
"""


if __name__ == "__main__":
    main()
