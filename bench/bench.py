"""vorbkit benchmarks: each object measured side by side with the tool doing the same work.

Run through bench/run.sh, which builds the Release library and the probe library first.
Every figure is the median of --rounds runs; within a round the object, its Pd baseline and
its reference run one after the other, so that both see the same machine load.
"""
import argparse
import contextlib
import os
import platform
import re
import shutil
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
# Other jobs run on cores 0-9: every measured process here runs on 10-14, the helpers
# (Icecast2, ffmpeg) on 10-13, and the single-core item on 14. VORBKIT_BENCH_CORES moves
# them all, as "FIRST-LAST" (the helpers on all but the last, the single-core item on it).
CORES = os.environ.get("VORBKIT_BENCH_CORES", "10-14")
SIDE_CORES = f"{CORES.split('-')[0]}-{int(CORES.split('-')[1]) - 1}"
ONE_CORE = CORES.split("-")[1]
# The end-to-end delay before the signal routines handed their work to workers; moving the
# work may add at most a quarter of a second to it (a shorter delay is no fault).
LATENCY_BEFORE_MS = 6327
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
    sys: float = 0.0      # the system part of cpu
    # With timed(threads=True): CPU seconds run by the process's threads, by thread name (the
    # objects name their workers after their class), from the kernel's schedstat (ns).
    threads: dict = field(default_factory=dict)

    def lines(self, needle):
        return [l for l in self.stderr.splitlines() if needle in l]


def thread_times(pid, seen):
    """Adds {tid: (name, ns run)} of pid's threads to `seen`, the latest reading of each."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for tid in tids:
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            ns = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        seen[tid] = (name, ns)


def timed(cmd, cwd, timeout=300, env=None, cores=CORES, threads=False):
    """Run cmd to its end; CPU time from the kernel's accounting of that very process.
    taskset pins it to `cores` and execs it, so the process waited for is cmd itself.
    `threads`: also each thread's run time, read every 50 ms (a thread that ends loses at
    most its last 50 ms)."""
    if cores:
        cmd = ["taskset", "-c", cores] + list(cmd)
    err_path = Path(cwd) / "stderr.txt"
    with open(err_path, "w") as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env,
                                start_new_session=True)
        deadline = start + timeout
        peak = 0
        seen, next_look = {}, start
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
            if threads and time.monotonic() >= next_look:
                thread_times(proc.pid, seen)
                next_look = time.monotonic() + 0.05
            if time.monotonic() > deadline:
                os.killpg(proc.pid, 9)
                pid, status, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.005)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    by_name = {}
    for name, ns in seen.values():
        by_name[name] = by_name.get(name, 0.0) + ns / 1e9
    return Run(usage.ru_utime + usage.ru_stime, wall, proc.returncode,
               err_path.read_text(errors="replace"), peak, usage.ru_stime, by_name)


@contextlib.contextmanager
def awake_cores(cores):
    """A busy loop at SCHED_IDLE on each of `cores` ("10-14"): a core that idles between a
    worker's bursts comes back slower on this virtual machine (libvorbis alone, paced in
    bursts of 100 ms, takes 1.2x the CPU time of the same work flat out to encode and 1.8x to
    decode, bench/paced_ref.cpp), which a Pd that keeps its cores busy, or a machine with
    another power policy, does not see. SCHED_IDLE yields to every normal thread at once, and
    its own time is not in the measured process."""
    first, _, last = cores.partition("-")
    spinners = [subprocess.Popen(["chrt", "-i", "0", "taskset", "-c", str(c), "sh", "-c",
                                  "while :; do :; done"], start_new_session=True)
                for c in range(int(first), int(last or first) + 1)]
    try:
        time.sleep(0.5)
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


class Pd:
    def __init__(self, build, workdir):
        self.build = Path(build)
        self.workdir = Path(workdir)

    def command(self, patch_path, batch=True):
        # Idle, Pd without audio sleeps this long between looks at the clock (by default a
        # quarter of its 25 ms audio buffer, which alone makes ticks up to 6 ms late).
        cmd = ["pd", "-nogui", "-nosound", "-stderr", "-noprefs", "-nomidi", "-sleepgrain", "1"]
        if batch:
            cmd.append("-batch")
        cmd += ["-path", str(self.build), "-path", str(self.build / "probes"),
                "-lib", "vorbkit", "-lib", "vkbench", "-open", str(patch_path)]
        return cmd

    def run(self, text, name, batch=True, timeout=300, cores=CORES, wrap=(), threads=False):
        path = self.workdir / name
        path.write_text(text if isinstance(text, str) else text.text())
        return timed(list(wrap) + self.command(path, batch), self.workdir, timeout,
                     cores=cores, threads=threads)


def with_subpatch(text, name, inner_lines):
    """Patch text in which the object box "pd NAME" holds inner_lines."""
    lines = text.splitlines()
    i = [k for k, l in enumerate(lines) if l.startswith("#X obj") and l.endswith(f"pd {name};")]
    assert len(i) == 1, name
    restore = lines[i[0]].replace("#X obj", "#X restore", 1)
    lines[i[0]] = "\n".join([f"#N canvas 0 0 450 300 {name} 0;"] + inner_lines + [restore])
    return "\n".join(lines) + "\n"


EMPTY_SUB = ["#X obj 10 10 inlet~;", "#X obj 10 60 outlet~;"]


def player_patches(ogg, quit_ms):
    """fileplay~ playing `ogg` from the start, and its baseline: the same Pd with DSP on and
    nothing else; both quit at `quit_ms`."""
    play = Patch()
    fp = play.obj("fileplay~")
    play.receiver("player", fp)
    play.at(0, "pd dsp 1", f"player open {ogg}", "player start")
    play.quit_at(quit_ms)
    empty = Patch()
    empty.at(0, "pd dsp 1")
    empty.quit_at(quit_ms)
    return play, empty


def recorder_patch(wav, out, stop_ms, quit_ms):
    """readsf~ 2 playing `wav` from 0 into a filerec~ that records to `out` until `stop_ms`;
    with `out` None the same patch without filerec~ (the baseline)."""
    p = Patch()
    rd = p.obj("readsf~ 2")
    p.receiver("reader", rd)
    if out is not None:
        rec = p.obj("filerec~")
        p.receiver("rec", rec)
        p.connect(rd, 0, rec, 0)
        p.connect(rd, 1, rec, 1)
        p.at(0, f"rec open {out}", "rec start")
        p.at(stop_ms, "rec stop")
    p.at(0, f"reader open {wav}", "pd dsp 1", "reader 1")
    p.quit_at(quit_ms)
    return p


def tone_pair_patch(first=False):
    """A streamsend~ fed readsf~'s music quietly plus a 1000 Hz tone that "gate 0.8" switches
    on, and a streamplay~ (receivers send, play, reader); vk_onset~ "in" and "out" see the tone
    at streamsend~'s inlets and at streamplay~'s outlet, and with `first` vk_onset~ "first"
    streamplay~'s first sound."""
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
    if first:
        on = p.obj("vk_onset~ first 0.001")
        p.receiver("onfirst", on)
        p.connect(sp, 0, on, 0)
    at_out = p.obj("vk_onset~ out 0.4")
    p.receiver("onout", at_out)
    p.connect(sp, 0, at_out, 0)
    return p


def onset_times(run):
    """{name: logical ms} of the vk_onset~ lines of a run."""
    got = {}
    for line in run.lines("vk_onset~ "):
        m = re.match(r"vk_onset~ (\w+): logical_ms=([-\d.]+)", line)
        if m:
            got[m.group(1)] = float(m.group(2))
    return got


def fmt_list(values, style=".1f"):
    return ", ".join(format(v, style) for v in values)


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
    ok: object = True   # True, False, or None where the rounds cannot tell (verdict)
    note: str = ""
    kind: str = "x"     # how the ratio reads: "x" (times), "block" or "share" (percent)


@dataclass
class Bench:
    pd: Pd
    work: Path
    rounds: int
    stream_rounds: int = 3
    spike_seconds: float = 45.0
    pair_seconds: float = 25.0
    rows: list = field(default_factory=list)
    profile_lines: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    failed: list = field(default_factory=list)  # (item, reason) of items that could not run
    files: dict = field(default_factory=dict)

    def say(self, text):
        print(text, flush=True)

    def awake(self, fn):
        """Runs fn's measurements, objects and references alike, with every measured core
        kept out of idle (awake_cores), and marks the rows it adds as such."""
        first = len(self.rows)
        with awake_cores(CORES):
            fn()
        for row in self.rows[first:]:
            head, colon, rest = row.what.partition(":")
            row.what = f"{head}, cores kept awake{colon}{rest}"
            if row.note:
                row.note = f"cores kept awake: {row.note}"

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
        p, empty = player_patches(ogg, length_ms)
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
        self.rows.append(Row("2", "fileplay~ decodes 120 s stereo q4 in pd -batch, lockstep "
                             "(CPU s, Pd minus empty Pd)",
                             f"{net:.3f}", f"oggdec {refm:.3f}", ratio, "", True,
                             f"fileplay~ in batch mode: ratios of the rounds "
                             f"{fmt_list(ratios, '.2f')}; Pd {median(ours):.3f} - empty "
                             f"{median(base):.3f}"))

    # 2: instructions, which neither the machine's load nor its clock changes
    def instructions(self):
        """fileplay~ and filerec~ in pd -batch and the reference tool on the same 30 s of audio,
        counted by callgrind: the work the code does, apart from how fast the machine runs it
        at that moment (cache, clock, which core), which the CPU rows mix in."""
        if not shutil.which("valgrind"):
            raise SystemExit("valgrind is not installed")
        seconds = 30
        wav = write_wav16(self.work / "music30.wav", self.files.get("music", music(120))
                          [:44100 * seconds])
        ogg = self.work / "music30.ogg"
        subprocess.run(["oggenc", "-Q", "-q", "4", "-o", str(ogg), str(wav)], check=True)
        quit_ms = seconds * 1000 + 500

        def count(cmd, name):
            out = self.work / f"callgrind.{name}"
            run = timed(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd,
                        self.work, timeout=900)
            m = re.search(r"Collected\s*:\s*(\d+)", run.stderr) or \
                re.search(r"I\s+refs:\s*([\d,]+)", run.stderr)
            if run.rc != 0 or not m:
                raise SystemExit(f"callgrind of {name} failed:\n" + run.stderr[-2000:])
            out.unlink(missing_ok=True)
            return int(m.group(1).replace(",", "")), run

        def pd_count(patch, name):
            path = self.work / f"{name}.pd"
            path.write_text(patch.text())
            return count(self.pd.command(path, True), name)

        play, empty = player_patches(ogg, quit_ms)
        a, run = pd_count(play, "fileplay_instr")
        if not run.lines("fileplay~: end of file detected, stopping"):
            raise SystemExit("fileplay~ did not play the file to its end:\n" + run.stderr[-3000:])
        b, _ = pd_count(empty, "empty_instr")
        c, _ = count(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ogg)], "oggdec_instr")
        self.rows.append(Row("2", f"fileplay~ decodes {seconds} s stereo q4 in pd -batch "
                             "(instructions, Pd minus empty Pd; callgrind)",
                             f"{(a - b) / 1e6:.0f} M", f"oggdec {c / 1e6:.0f} M", (a - b) / c,
                             "", True, f"instructions: Pd {a / 1e6:.1f} M - empty Pd "
                             f"{b / 1e6:.1f} M; oggdec {c / 1e6:.1f} M"))

        out = self.work / "rec_instr.ogg"
        stop_ms = seconds * 1000
        a, _ = pd_count(recorder_patch(wav, out, stop_ms, quit_ms), "filerec_instr")
        got = ogg_seconds(out) if out.exists() else 0.0
        if got < seconds - 0.5:
            raise SystemExit(f"filerec~ recorded {got:.2f} s of {seconds} s")
        b, _ = pd_count(recorder_patch(wav, None, stop_ms, quit_ms), "readsf_instr")
        c, _ = count(["oggenc", "-Q", "-q", "4", "-o", str(self.work / "oggenc_instr.ogg"),
                      str(wav)], "oggenc_instr")
        # Per second of audio: the recording's length is set by the patch's clock.
        per = (a - b) / got
        ref = c / seconds
        self.rows.append(Row("2", f"filerec~ encodes {seconds} s stereo music at q0.4 in pd -batch "
                             "(instructions per second of audio, Pd minus Pd with readsf~ "
                             "alone; callgrind)",
                             f"{per / 1e6:.1f} M", f"oggenc -q 4 {ref / 1e6:.1f} M", per / ref,
                             "", True, f"instructions: Pd {a / 1e6:.1f} M - readsf~ alone "
                             f"{b / 1e6:.1f} M over {got:.2f} s recorded; oggenc "
                             f"{c / 1e6:.1f} M over {seconds} s"))

    # 2: what pacing alone costs the reference work
    def pacing(self):
        """libvorbis decoding and encoding the same 20 s of music flat out, as oggdec and oggenc
        do, and in bursts once every BURST ms of real time, as a real-time worker must: the
        part of the CPU rows' excess that no code of ours causes."""
        tool = self.pd.build / "probes" / "paced_ref"
        if not tool.exists():
            raise SystemExit(f"{tool} is not built")
        seconds = 20
        wav = write_wav16(self.work / "music20.wav", self.files.get("music", music(120))
                          [:44100 * seconds])
        ogg = self.work / "music20.ogg"
        subprocess.run(["oggenc", "-Q", "-q", "4", "-o", str(ogg), str(wav)], check=True)

        def cpu(args):
            run = subprocess.run(["taskset", "-c", CORES, str(tool)] + args, check=True,
                                 capture_output=True, text=True, timeout=seconds + 60)
            return float(run.stdout.split()[0])

        # fileplay~ decodes 2 s at a time, filerec~ and streamsend~ encode 1 s.
        bursts = {"decode": (100, 370, 2000), "encode": (100, 370, 1000, 2000)}
        for awake in (False, True):
            with awake_cores(CORES) if awake else contextlib.nullcontext():
                kept = ", cores kept awake" if awake else ""
                for mode, args in (("decode", [str(ogg)]), ("encode", [str(wav), "0.4"])):
                    flat = median([cpu([mode] + args + ["0"]) for _ in range(self.rounds)])
                    for burst in bursts[mode]:
                        paced = median([cpu([mode] + args + [str(burst)]) for _ in range(3)])
                        self.rows.append(Row(
                            "2", f"libvorbis {mode}s {seconds} s of the music in bursts of "
                            f"{burst} ms once every {burst} ms{kept} (CPU s, "
                            "bench/paced_ref.cpp)", f"{paced:.3f}", f"flat out {flat:.3f}",
                            paced / flat, "", True,
                            f"pacing{kept}: {mode} paced {burst} ms {paced:.3f} s against "
                            f"flat out {flat:.3f} s"))

    # 2: filerec~ against oggenc
    def filerec_cpu(self):
        wav = self.noise_wav()
        out = self.work / "rec.ogg"

        rec_patch = recorder_patch(wav, out, 60100, 60200)
        base_patch = recorder_patch(wav, None, 60100, 60200)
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
        self.rows.append(Row("2", "filerec~ encodes 60 s stereo noise q0.4 in pd -batch, "
                             "lockstep (CPU s, Pd minus Pd with readsf~ alone)", f"{net:.3f}",
                             f"oggenc -q 4 {refm:.3f}", ratio, "", True,
                             f"filerec~ in batch mode: ratios of the rounds "
                             f"{fmt_list(ratios, '.2f')}; Pd {median(ours):.3f} - base "
                             f"{median(base):.3f}"))
        # Noise gives long blocks only: 1024 new frames each.
        per_block = refm / (60 * RATE / 1024) * 1e6
        self.notes.append(f"2: libvorbis's own cost per Vorbis block on this noise, from the "
                          f"oggenc run: {per_block:.0f} us, {per_block / BLOCK_US * 100:.1f}% "
                          f"of a 64-sample block; filerec~ analyses on its worker, away "
                          f"from the signal routine (item 1).")

    # 2: fileplay~ and filerec~ in real time, where their workers run free of the signal routine
    def fileplay_patches(self, seconds, same_audio=True):
        """fileplay~ in real time and its baseline. With `same_audio` fileplay~ plays the very
        file oggdec decodes on the other side (the first `seconds` of the music) to its end,
        Pd quitting 300 ms after; otherwise the first `seconds` of item 2's 120 s file, with 1
        to 3 s more decoded ahead when Pd quits."""
        ms = int(seconds * 1000)
        if same_audio:
            _, excerpt_ogg = self.excerpt(seconds)
            return player_patches(excerpt_ogg, ms + 300)
        return player_patches(self.files["music_ogg"], ms + 50)

    def file_cpu_realtime(self, seconds=30):
        ms = int(seconds * 1000)
        _, excerpt_ogg = self.excerpt(seconds)
        noise_wav = self.work / f"noise{seconds}.wav"
        if not noise_wav.exists():
            write_wav16(noise_wav, noise(60)[:int(seconds * RATE)])
        rec_out = self.work / "rtrec.ogg"
        play, empty = self.fileplay_patches(seconds)

        cases = [("fileplay~", play, empty, ["oggdec", "-Q", "-R", "-o", "/dev/null",
                                              str(excerpt_ogg)], "oggdec", 1.10,
                  f"plays oggdec's {seconds} s file to its end"),
                 ("filerec~", recorder_patch(noise_wav, rec_out, ms + 100, ms + 300),
                  recorder_patch(noise_wav, None, ms + 100, ms + 300),
                  ["oggenc", "-Q", "-q", "4", "-o", str(self.work / "oggenc.ogg"),
                   str(noise_wav)], "oggenc -q 4", 1.05,
                  f"records {seconds} s of the noise at q0.4")]
        for name, patch, base_patch, ref_cmd, ref_name, limit, what in cases:
            ours, base, ref, ratios, workers, mains = [], [], [], [], [], []
            for r in range(self.stream_rounds):
                rec_out.unlink(missing_ok=True)
                a = self.pd.run(patch, "rtfile.pd", batch=False, timeout=seconds + 20,
                                threads=True)
                workers.append(a.threads.get(name, 0.0))
                if name == "filerec~" and ogg_seconds(rec_out) < seconds - 0.5:
                    raise SystemExit(f"filerec~ wrote {ogg_seconds(rec_out):.2f} s of {seconds}")
                b = self.pd.run(base_patch, "rtbase.pd", batch=False, timeout=seconds + 20,
                                threads=True)
                mains.append((pd_thread(a), pd_thread(b)))
                c = self.short_reference(ref_cmd, repeats=3)
                ours.append(a.cpu)
                base.append(b.cpu)
                ref.append(c.cpu)
                ratios.append((a.cpu - b.cpu) / c.cpu)
                self.say(f"  {name} in real time round {r + 1}: pd {a.cpu:.3f} s, baseline "
                         f"{b.cpu:.3f} s, {ref_name} {c.cpu:.3f} s")
            net = median(ours) - median(base)
            ratio = median(ratios)
            self.rows.append(Row("2", f"{name} {what}, real time (CPU s, Pd minus baseline)",
                                 f"{net:.3f}", f"{ref_name} {median(ref):.3f}", ratio,
                                 f"<= {limit:.2f}x", verdict(ratios, limit),
                                 f"{name} in real time: ratios of the rounds "
                                 f"{fmt_list(ratios, '.2f')}; Pd {median(ours):.3f} - baseline "
                                 f"{median(base):.3f}; {pd_thread_note(mains)}"))
            self.rows.append(worker_row("2", f"{name} {what}, real time", name, workers, ref,
                                        ref_name))

    # 1: the time of one signal-routine call, inside the real Pd, in real time
    def spikes(self, ice):
        """All four objects at work in one real-time Pd, each between its probe pair."""
        ogg = self.music_ogg()
        wav = self.files["music_wav"]
        out = self.work / "probe_rec.ogg"
        ms = int(self.spike_seconds * 1000)
        mount = "benchprobe.ogg"
        p = Patch(width=1600)
        # filerec~ and streamsend~ have a readsf~ each: with one for both, the other chain's
        # first probe could run between a probe and its object.
        for name, sub in (("filerec", "recsub"), ("streamsend", "sendsub")):
            rd = p.obj("readsf~ 2")
            p.receiver("reader", rd)
            s = p.obj(f"vk_stamp~ {name}")
            box = p.obj(f"pd {sub}")
            e = p.obj(f"vk_stamp2~ {name}")
            p.connect(rd, 0, s, 0)
            p.connect(s, 0, box, 0)
            p.connect(rd, 1, box, 1)
            p.connect(box, 0, e, 0)
        for name, sub in (("fileplay", "playsub"), ("streamplay", "spsub")):
            s = p.obj(f"vk_stamp~ {name}")
            box = p.obj(f"pd {sub}")
            e = p.obj(f"vk_stamp2~ {name}")
            p.connect(s, 0, box, 0)
            p.connect(box, 0, e, 0)
            if name == "streamplay":
                # The right channel, on the subpatch's second outlet~, proves the stream played;
                # Pd runs the first outlet's sink first, so the probe comes right after.
                heard = p.obj("vk_onset~ heard 0.001")
                p.receiver("heard", heard)
                p.connect(box, 1, heard, 0)
        for status in ("sendstatus", "playstatus"):
            p.printer(status, p.obj(f"r {status}"))
        self.probe_null(p)
        p.at(0, "pd dsp 1", f"reader open {wav}", "reader 1", f"rec open {out}", "rec start",
             f"player open {ogg}", "player start", "heard arm", f"send passwd {ice.password}",
             f"send connect 127.0.0.1 {mount} {ice.port}")
        p.at(1000, f"play connect 127.0.0.1 {mount} {ice.port}")
        p.at(ms, "vk_stamp_report report")
        p.at(ms + 10, "rec stop", "play disconnect", "send disconnect")
        p.quit_at(ms + 500)
        rec = ["#X obj 10 10 inlet~;", "#X obj 80 10 inlet~;", "#X obj 10 60 filerec~;",
               "#X obj 10 110 outlet~;", "#X obj 150 10 r rec;",
               "#X connect 0 0 2 0;", "#X connect 1 0 2 1;", "#X connect 4 0 2 0;"]
        send = ["#X obj 10 10 inlet~;", "#X obj 80 10 inlet~;", "#X obj 10 60 streamsend~ 2;",
                "#X obj 10 110 outlet~;", "#X obj 150 10 r send;",
                "#X obj 150 110 s sendstatus;", "#X connect 0 0 2 0;", "#X connect 1 0 2 1;",
                "#X connect 4 0 2 0;", "#X connect 2 0 5 0;"]
        # fileplay~ and streamplay~ have no signal inlet, and Pd leaves a signal into a control
        # inlet out of its order: the subpatch, fed by vk_stamp~, holds them.
        play = ["#X obj 10 10 inlet~;", "#X obj 10 60 fileplay~;", "#X obj 150 10 r player;",
                "#X obj 10 110 outlet~;", "#X connect 2 0 1 0;", "#X connect 1 0 3 0;"]
        splay = ["#X obj 10 10 inlet~;", "#X obj 10 60 streamplay~;", "#X obj 150 10 r play;",
                 "#X obj 10 110 outlet~;", "#X obj 100 110 outlet~;",
                 "#X obj 200 110 s playstatus;", "#X connect 2 0 1 0;", "#X connect 1 0 3 0;",
                 "#X connect 1 1 4 0;", "#X connect 1 2 5 0;"]
        text = p.text()
        for name, inner in (("nullsub", EMPTY_SUB), ("recsub", rec), ("sendsub", send),
                            ("playsub", play), ("spsub", splay)):
            text = with_subpatch(text, name, inner)

        objects = [("fileplay", "fileplay~ playing item 2's 120 s file"),
                   ("filerec", "filerec~ recording the 120 s music"),
                   ("streamsend", "streamsend~ 2 sending the music to Icecast2"),
                   ("streamplay", "streamplay~ playing that stream back"),
                   ("null", "probe pair around an empty subpatch (the machine's noise)")]
        stats = {name: [] for name, _ in objects}
        for r in range(self.stream_rounds):
            out.unlink(missing_ok=True)
            run = self.pd.run(text, "probe_all.pd", batch=False, timeout=ms / 1000 + 30)
            found = self.probe_reports(run)
            missing = [name for name, _ in objects if name not in found]
            if missing:
                raise SystemExit(f"no probe report of {', '.join(missing)}:\n"
                                 + run.stderr[-3000:])
            problems = []
            if not run.lines("sendstatus: 1"):
                problems.append("streamsend~ never connected")
            if not run.lines("playstatus: 1"):
                problems.append("streamplay~ never connected")
            heard = [l for l in run.lines("vk_onset~ heard") if "logical_ms=-" not in l]
            if not heard:
                problems.append("streamplay~ never played a sound")
            length = ogg_seconds(out) if out.exists() else 0.0
            if length < self.spike_seconds - 1:
                problems.append(f"filerec~ wrote {length:.1f} s")
            if run.lines("fileplay~: end of file"):
                problems.append("fileplay~ reached the end of its file")
            if problems:
                raise SystemExit("; ".join(problems) + ":\n" + run.stderr[-3000:])
            for name, _ in objects:
                stats[name].append(found[name])
            self.say(f"  round {r + 1}: " + "; ".join(
                f"{name} max {found[name]['max']:.1f} p99.9 {found[name]['p999']:.1f} us"
                for name, _ in objects) + f"; heard after {heard[0].split('=')[1].split()[0]} ms")
        for name, title in objects:
            st = stats[name]
            worst = max(s["max"] for s in st)
            p999 = max(s["p999"] for s in st)
            mean = median([s["mean"] for s in st])
            over5 = sum(s["over5"] for s in st)
            over2 = sum(s["over2"] for s in st)
            blocks = sum(s["blocks"] for s in st)
            target = name != "null"
            self.rows.append(Row("1", f"{title}: worst call (us)", f"{worst:.1f}",
                                 f"block {BLOCK_US:.0f}", worst / BLOCK_US,
                                 "<= 5%" if target else "",
                                 worst / BLOCK_US <= 0.05,
                                 f"{name}: worst of the runs {fmt_list(s['max'] for s in st)} us, at "
                                 f"block {fmt_list((s['worst_block'] for s in st), '.0f')}; "
                                 f"{over5:.0f} of {blocks:.0f} calls over 5%", kind="block"))
            self.rows.append(Row("1", f"{title}: 99.9th percentile (us)", f"{p999:.1f}",
                                 f"block {BLOCK_US:.0f}", p999 / BLOCK_US,
                                 "< 2%" if target else "", p999 / BLOCK_US < 0.02,
                                 f"{name}: p99.9 of the runs {fmt_list(s['p999'] for s in st)} us; "
                                 f"{over2:.0f} calls over 2%; mean {mean:.2f} us per call",
                                 kind="block"))

    # 2 and 4: streaming in real time through a private Icecast2 on 127.0.0.1
    def streaming(self, ice):
        self.music_ogg()
        self.stream_send(ice)
        self.stream_play(ice)
        self.stream_latency(ice)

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

    def stream_send(self, ice, seconds=15.0, counts=(1, 8)):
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
        for n in counts:
            ours, base, ref, ratios, sys_ours, sys_base, workers = [], [], [], [], [], [], []
            mains = []
            for r in range(self.stream_rounds):
                a = self.pd.run(patch(n), f"send{n}.pd", batch=False, timeout=ms / 1000 + 20,
                                threads=True)
                workers.append(a.threads.get("streamsend~", 0.0) / n)
                up = len(a.lines("status: 1"))
                if up != n:
                    raise SystemExit(f"{up} of {n} streamsend~ connected:\n" + a.stderr[-3000:])
                b = self.pd.run(patch(0), "send0.pd", batch=False, timeout=ms / 1000 + 20,
                                threads=True)
                mains.append((pd_thread(a), pd_thread(b)))
                c = self.short_reference(["oggenc", "-Q", "-q", "4", "-o",
                                          str(self.work / "ref.ogg"), str(excerpt_wav)])
                ours.append(a.cpu)
                base.append(b.cpu)
                sys_ours.append(a.sys)
                sys_base.append(b.sys)
                ref.append(c.cpu)
                ratios.append((a.cpu - b.cpu) / n / c.cpu)
                self.say(f"  streamsend~ x{n} round {r + 1}: pd {a.cpu:.3f} s, pd without "
                         f"senders {b.cpu:.3f} s, oggenc on the {seconds:.0f} s {c.cpu:.3f} s")
            per = (median(ours) - median(base)) / n
            refm = median(ref)
            ratio = median(ratios)
            self.rows.append(Row("2", f"streamsend~ x{n}: CPU s per stream, {seconds:.0f} s "
                                 f"streamed at q0.4 ({per / seconds * 100:.2f}% of a core)",
                                 f"{per:.3f}", f"oggenc -q 4 {refm:.3f}", ratio, "<= 1.05x",
                                 verdict(ratios, 1.05), f"streamsend~ x{n}: ratios of the rounds "
                                 f"{fmt_list(ratios, '.2f')}; Pd {median(ours):.3f} - base "
                                 f"{median(base):.3f}; of that, system time {median(sys_ours):.3f}"
                                 f" - {median(sys_base):.3f} (oggenc writes a file, streamsend~ "
                                 f"sends over TCP, whose loopback delivery the kernel charges "
                                 f"to the sender); {pd_thread_note(mains, n)}"))
            self.rows.append(worker_row("2", f"streamsend~ x{n}", "streamsend~", workers, ref,
                                        "oggenc -q 4"))

    def stream_source(self, ice, mount):
        """ffmpeg sends the 120 s file, looped, in real time: an independent source."""
        src = subprocess.Popen(["taskset", "-c", SIDE_CORES, "ffmpeg", "-hide_banner", "-loglevel", "error", "-stream_loop",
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

    def stream_play(self, ice, seconds=15.0, counts=(1, 8, 32), memory=True):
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

        # A stream receives the server's burst and the run's audio; oggdec decodes an excerpt of
        # about that length, and its CPU is scaled to what each stream received.
        ex = int(seconds + 5)
        _, excerpt_ogg = self.excerpt(ex)
        src = self.stream_source(ice, mount)
        try:
            rss_empty = []
            for n in counts:
                ours, base, audio, rss, firsts, ref, ratios = [], [], [], [], [], [], []
                workers, refs, mains = [], [], []
                for r in range(self.stream_rounds):
                    before = len(self.client_bytes(ice, mount))
                    a = self.pd.run(patch(n), f"play{n}.pd", batch=False, timeout=ms / 1000 + 20,
                                    threads=True)
                    workers.append(a.threads.get("streamplay~", 0.0) / n)
                    up = len(a.lines("status: 1"))
                    if up != n:
                        raise SystemExit(f"{up} of {n} streamplay~ connected:\n"
                                         + a.stderr[-3000:])
                    b = self.pd.run(patch(0), "play0.pd", batch=False, timeout=ms / 1000 + 20,
                                    threads=True)
                    mains.append((pd_thread(a), pd_thread(b)))
                    c = self.short_reference(["oggdec", "-Q", "-R", "-o", "/dev/null",
                                              str(excerpt_ogg)])
                    ref.append(c.cpu / ex)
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
                    refs.append(ref[-1] * audio[-1])
                    self.say(f"  streamplay~ x{n} round {r + 1}: pd {a.cpu:.3f} s, empty pd "
                             f"{b.cpu:.3f} s, {audio[-1]:.1f} s of audio received per stream, "
                             f"peak RSS {a.peak_rss_kb} kB (empty pd {b.peak_rss_kb} kB), "
                             f"first sound after {median(firsts[-n:]):.0f} ms; oggdec on {ex} s "
                             f"{c.cpu:.3f} s")
                per = (median(ours) - median(base)) / n
                received = median(audio)
                ref = median(ref) * received
                ratio = median(ratios)
                self.rows.append(Row("2", f"streamplay~ x{n}: CPU s per stream, {seconds:.0f} s "
                                     f"run, {received:.1f} s of audio received "
                                     f"({per / seconds * 100:.2f}% of a core)",
                                     f"{per:.3f}", f"oggdec {ref:.3f}", ratio, "<= 1.10x",
                                     verdict(ratios, 1.10),
                                     f"streamplay~ x{n}: ratios of the rounds "
                                     f"{fmt_list(ratios, '.2f')}; Pd {median(ours):.3f} - "
                                     f"empty {median(base):.3f}; {pd_thread_note(mains, n)}"))
                self.rows.append(worker_row("2", f"streamplay~ x{n}", "streamplay~", workers,
                                            refs, "oggdec"))
                if not memory:
                    continue
                self.rows.append(Row("4", f"streamplay~ x{n}: connect to first sound (ms; "
                                     f"worst {max(firsts):.0f})", f"{median(firsts):.0f}",
                                     f"prebuffer {PREBUFFER_MS:.0f} of audio", None))
                if n in (1, 32):
                    fifo_mb = n * 524288 * 4 / 1e6
                    grown = (median(rss) - median(rss_empty)) * 1024 / 1e6
                    self.rows.append(Row("4", f"Pd peak resident size, {n} streamplay~ "
                                         f"streaming (MB over an empty Pd of "
                                         f"{median(rss_empty) * 1024 / 1e6:.1f} MB)",
                                         f"+{grown:.1f}", f"FIFOs {fifo_mb:.1f}",
                                         fifo_mb / grown, kind="share"))
            if not memory:
                return
            # The same 32 objects never connected: their FIFOs are allocated but untouched.
            idle = Patch(width=1600)
            for i in range(32):
                idle.obj("streamplay~")
            idle.at(0, "pd dsp 1")
            idle.quit_at(2000)
            held = [self.pd.run(idle, "idle32.pd", batch=False, timeout=20).peak_rss_kb
                    for _ in range(self.stream_rounds)]
            grown = (median(held) - median(rss_empty)) * 1024 / 1e6
            self.rows.append(Row("4", "Pd peak resident size, 32 streamplay~ never connected "
                                 "(MB over the empty Pd)", f"+{grown:.1f}",
                                 f"FIFOs {32 * 524288 * 4 / 1e6:.1f} allocated", None))
        finally:
            src.terminate()
            src.wait()

    def stream_latency(self, ice):
        """A loud tone switched on at streamsend~'s inlets, seen at streamplay~'s outlet."""
        mount = "benchlatency.ogg"
        p = tone_pair_patch()
        p.at(0, f"reader open {self.files['music_wav']}", "pd dsp 1", "reader 1",
             f"send passwd {ice.password}", f"send connect 127.0.0.1 {mount} {ice.port}")
        p.at(1000, f"play connect 127.0.0.1 {mount} {ice.port}")
        p.at(10000, "onin arm", "onout arm", "gate 0.8")
        p.at(20000, "vk_stamp_report report", "play disconnect", "send disconnect")
        p.quit_at(20500)
        values = []
        for r in range(self.stream_rounds):
            a = self.pd.run(p, "latency.pd", batch=False, timeout=40)
            got = onset_times(a)
            if got.get("in", -1) >= 0 and got.get("out", -1) >= 0:
                values.append(got["out"] - got["in"])
                self.say(f"  latency round {r + 1}: {values[-1]:.0f} ms")
            else:
                self.say(f"  latency round {r + 1}: the tone did not reach the receiver\n"
                         + a.stderr[-2000:])
        if values:
            lat = median(values)
            self.rows.append(Row("2", "end-to-end delay, streamsend~ inlet to streamplay~ "
                                 "outlet (ms)", f"{lat:.0f}", f"prebuffer {PREBUFFER_MS:.0f}",
                                 PREBUFFER_MS / lat, f"<= {LATENCY_BEFORE_MS + 250} ms",
                                 lat <= LATENCY_BEFORE_MS + 250, kind="share",
                                 note=f"of {len(values)} runs: "
                                      f"{', '.join(f'{v:.0f}' for v in values)} ms"))

    # 3: streamsend~ + streamplay~ pairs in one Pd
    def pairs_patch(self, ice, n, ms, arm_ms=3000):
        """n pairs, each a streamsend~ to its own mount and a streamplay~ listening to it, fed
        the music by one readsf~; vk_late~ watches every DSP tick from arm_ms on."""
        p = Patch(width=1600)
        rd = p.obj("readsf~ 2")
        p.receiver("reader", rd)
        late = p.obj("vk_late~ tick")
        p.receiver("late", late)
        send_status = p.obj("print sendstatus")
        play_status = p.obj("print playstatus")
        sends, plays, ends = [], [], []
        for i in range(n):
            snd = p.obj("streamsend~ 2")
            p.connect(rd, 0, snd, 0)
            p.connect(rd, 1, snd, 1)
            p.receiver(f"s{i}", snd)
            p.connect(snd, 0, send_status, 0)
            sp = p.obj("streamplay~")
            p.receiver(f"p{i}", sp)
            p.connect(sp, 2, play_status, 0)
            on = p.obj(f"vk_onset~ h{i} 0.001")
            p.receiver("harm", on)
            p.connect(sp, 0, on, 0)
            mount = f"pair{n}_{i}.ogg"
            sends += [f"s{i} passwd {ice.password}", f"s{i} connect 127.0.0.1 {mount} {ice.port}"]
            plays.append(f"p{i} connect 127.0.0.1 {mount} {ice.port}")
            ends += [f"p{i} disconnect", f"s{i} disconnect"]
        p.at(0, f"reader open {self.files['music_wav']}", "pd dsp 1", "reader 1", "harm arm",
             *sends)
        if n:
            p.at(1500, *plays)
        p.at(arm_ms, "late arm")
        p.at(ms, "vk_stamp_report report")
        if n:
            p.at(ms + 10, *ends)
        p.quit_at(ms + 800)
        return p

    def pairs_check(self, run, n, with_lateness=True):
        """What went wrong in a pairs run, or an empty list; and the lateness report."""
        problems = []
        late = {}
        for line in run.lines("vk_late~ tick:"):
            late = {k: float(v) for k, v in (kv.split("=") for kv in line.split(":", 1)[1].split())}
        if not late.get("ticks"):
            problems.append("no lateness report (Pd did not reach the end)")
        up = len(run.lines("sendstatus: 1"))
        if up < n:
            problems.append(f"{up} of {n} streamsend~ connected")
        up = len(run.lines("playstatus: 1"))
        if up < n:
            problems.append(f"{up} of {n} streamplay~ connected")
        heard = sum(1 for l in run.lines("vk_onset~ h") if "logical_ms=-" not in l
                    and "none" not in l)
        if heard < n:
            problems.append(f"{heard} of {n} streamplay~ played a sound")
        dropped = run.lines("audio dropped")
        if dropped:
            problems.append(f"streamsend~ dropped audio ({len(dropped)} lines)")
        if late.get("ticks") and late["over5"] > 0 and with_lateness:
            problems.append(f"{late['over5']:.0f} of {late['ticks']:.0f} ticks more than 5 ms "
                            f"late (spread {late['spread']:.1f} ms)")
        return problems, late

    def pairs(self, ice):
        self.music_ogg()
        ms = int(self.pair_seconds * 1000)
        results = {}

        def attempt(n):
            run = self.pd.run(self.pairs_patch(ice, n, ms), f"pairs{n}.pd", batch=False,
                              timeout=ms / 1000 + 40, cores=ONE_CORE)
            problems, late = self.pairs_check(run, n)
            results[n] = (problems, late, run)
            spread = f"{late['spread']:.2f} ms" if late.get("ticks") else "-"
            self.say(f"  {n} pairs on core {ONE_CORE}: lateness spread {spread}, Pd CPU "
                     f"{run.cpu:.1f} s in {run.wall:.1f} s: "
                     + ("; ".join(problems) if problems else "ok"))
            return not problems

        passed, failed = 0, None
        for n in (16, 32, 48, 64, 96, 128, 160, 192, 256):
            if attempt(n):
                passed = n
            else:
                failed = n
                break
        # One step between the last pass and the first failure, to the nearest 8.
        if failed and failed - passed > 16:
            mid = (passed + failed) // 2 // 8 * 8
            if mid > passed and attempt(mid):
                passed = mid
            elif mid > passed:
                failed = mid
        base = self.pd.run(self.pairs_patch(ice, 0, ms), "pairs0.pd", batch=False,
                           timeout=ms / 1000 + 20, cores=ONE_CORE)
        _, base_late = self.pairs_check(base, 0)
        tried = ", ".join(f"{n} {'ok' if not results[n][0] else 'failed'}"
                          for n in sorted(results))
        why = "; ".join(results[failed][0]) if failed else "no count failed"
        self.rows.append(Row("3", f"streamsend~ + streamplay~ pairs in one Pd on one core "
                             f"(taskset -c {ONE_CORE}), no DSP tick more than 5 ms late",
                             f"{passed}", "-", None, ">= 64", passed >= 64,
                             f"tried {tried}; at {failed}: {why}. Pd with readsf~ alone: "
                             f"lateness spread {base_late.get('spread', float('nan')):.2f} ms"))
        # Lateness over the run at the largest count that passed.
        if passed:
            late = results[passed][1]
            self.notes.append(f"3: at {passed} pairs the latest tick was {late['spread']:.2f} ms "
                              f"behind the earliest, {late['ticks']:.0f} ticks watched from "
                              f"3 s to {self.pair_seconds:.0f} s; Pd used {results[passed][2].cpu:.1f} "
                              f"CPU s of core {ONE_CORE} in {results[passed][2].wall:.1f} s")
        self.pair_cpu(ice)

    def pair_cpu(self, ice, n=32):
        """CPU of the Pd process per pair and second, the process free on the measured cores."""
        ms = int(self.pair_seconds * 1000)
        seconds = ms / 1000
        ex_wav, ex_ogg = self.excerpt(int(seconds))
        ours, base, refs = [], [], []
        for r in range(2):
            a = self.pd.run(self.pairs_patch(ice, n, ms), f"paircpu{n}.pd", batch=False,
                            timeout=ms / 1000 + 40)
            problems, _ = self.pairs_check(a, n, with_lateness=False)
            if problems:
                raise SystemExit(f"{n} pairs on cores {CORES}: " + "; ".join(problems))
            b = self.pd.run(self.pairs_patch(ice, 0, ms), "paircpu0.pd", batch=False,
                            timeout=ms / 1000 + 20)
            enc = self.short_reference(["oggenc", "-Q", "-q", "4", "-o",
                                        str(self.work / "ref.ogg"), str(ex_wav)], repeats=3)
            dec = self.short_reference(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ex_ogg)],
                                       repeats=3)
            ours.append(a.cpu)
            base.append(b.cpu)
            refs.append((enc.cpu + dec.cpu) / seconds)
            self.say(f"  {n} pairs on cores {CORES} round {r + 1}: pd {a.cpu:.2f} s, pd with "
                     f"readsf~ alone {b.cpu:.2f} s, oggenc + oggdec on {seconds:.0f} s "
                     f"{enc.cpu + dec.cpu:.3f} s")
        per = (median(ours) - median(base)) / n / seconds
        ref = median(refs)
        self.rows.append(Row("3", f"one pair's share of the Pd process, {n} pairs on cores "
                             f"{CORES} (CPU s per pair per second, {seconds:.0f} s runs)",
                             f"{per:.4f}", f"oggenc + oggdec {ref:.4f}", per / ref,
                             note=f"Pd {median(ours):.2f} - readsf~ alone {median(base):.2f} "
                                  f"CPU s; {per * 100:.2f}% of a core per pair"))
        self.profile(ice, n)

    def profile(self, ice, n):
        """Where the Pd process of n pairs spends its CPU, by library and function (perf)."""
        if shutil.which("perf") is None:
            self.notes.append("3: no perf here: the profile was not taken")
            return
        data = self.work / "perf.data"
        ms = int(self.pair_seconds * 1000)
        run = self.pd.run(self.pairs_patch(ice, n, ms), f"profile{n}.pd", batch=False,
                          timeout=ms / 1000 + 40,
                          wrap=["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-o",
                                str(data), "--"])
        if not data.exists():
            self.notes.append(f"3: perf record did not work here: {run.stderr[-300:]}")
            return
        rep = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                              "--sort", "dso,sym", "--percent-limit", "0.3"],
                             capture_output=True, text=True, cwd=self.work)
        rows = []
        for line in rep.stdout.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)", line)
            if m:
                rows.append((float(m.group(1)), m.group(2), m.group(4).strip()))
        by_dso = {}
        rep = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                              "--sort", "dso"], capture_output=True, text=True, cwd=self.work)
        for line in rep.stdout.splitlines():
            m = re.match(r"\s*([\d.]+)%\s+(\S+)", line)
            if m:
                by_dso[m.group(2)] = float(m.group(1))
        codec = ("libvorbis", "libvorbisenc", "libogg", "libm")
        dsos = ", ".join(f"{d} {v:.1f}%" for d, v in
                         sorted(by_dso.items(), key=lambda kv: -kv[1])[:8])
        other = [r for r in rows if not r[1].startswith(codec)][:14]
        self.profile_lines = [f"perf record -e cpu-clock of Pd with {n} pairs on cores {CORES} "
                              f"for {ms / 1000:.0f} s; by library: {dsos}; the functions "
                              f"outside libvorbis, libogg and libm of 0.3% and more"]
        self.profile_lines += [f"{share:.1f}% {dso} {sym}" for share, dso, sym in other]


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


# ---------------------------------------------------------------- report

def pd_thread(run):
    """CPU seconds of Pd's own thread (the scheduler, the signal routines, the clocks that
    empty the mailbox) in a run taken with threads=True."""
    return run.threads.get("pd", 0.0)


def pd_thread_note(pairs, n=1):
    """Pd's own thread with the objects and without, round by round: where the whole-process
    difference comes from besides the workers."""
    diffs = [(a - b) / n for a, b in pairs]
    return (f"Pd's own thread {median([a for a, _ in pairs]):.3f} - "
            f"{median([b for _, b in pairs]):.3f}, per stream {median(diffs):.3f} "
            f"(rounds {fmt_list(diffs, '.3f')})")


def worker_row(item, what, name, per_stream, refs, ref_name):
    """The objects' worker threads alone (schedstat), per stream, against the reference: no
    baseline is subtracted, so the idle Pd's noise stays out; the signal routines and the
    main thread's share (item 1's mean call, the mailbox clocks) are not in it."""
    ratios = [w / r for w, r in zip(per_stream, refs) if r > 0]
    return Row(item, f"{what}: {name}'s worker threads alone (CPU s per stream, schedstat)",
               f"{median(per_stream):.3f}", f"{ref_name} {median(refs):.3f}",
               median(ratios) if ratios else None, "", True,
               f"{name} workers: ratios of the rounds {fmt_list(ratios, '.2f')}")


def verdict(ratios, limit):
    """A real-time CPU row's verdict from its rounds' ratios: True (ok) when their median is
    within `limit`; False (MISSED) when it is not and three rounds in four are over it too;
    None (noise) otherwise: the rounds disagree by more than the margin, as one stream on
    a Pd whose own thread varies by a few ms of CPU a second from run to run does."""
    if not ratios:
        return False
    if median(ratios) <= limit:
        return True
    return None if sorted(ratios)[len(ratios) // 4] <= limit else False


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
        word = ("" if not r.target else "noise" if r.ok is None
                else "ok" if r.ok else "MISSED")
        body.append([r.item, r.what, r.ours, r.reference, ratio, r.target, word])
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


def start_icecast():
    """The bench's own Icecast2 on 127.0.0.1, its limits raised for the pairs of item 3."""
    os.environ.setdefault("VORBKIT_PORT_SLOT", "7")
    stock = "<clients>100</clients><sources>40</sources>"
    assert stock in netharness.ICECAST_CONFIG
    netharness.ICECAST_CONFIG = netharness.ICECAST_CONFIG.replace(
        stock, "<clients>1200</clients><sources>600</sources>")
    ice = netharness.Icecast(password="benchpass").start()
    subprocess.run(["taskset", "-a", "-p", "-c", SIDE_CORES, str(ice.proc.pid)],
                   stdout=subprocess.DEVNULL, check=False)
    return ice


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=7, help="rounds of the file items (batch)")
    ap.add_argument("--stream-rounds", type=int, default=3,
                    help="rounds of the real-time items")
    ap.add_argument("--spike-seconds", type=float, default=45.0)
    ap.add_argument("--pair-seconds", type=float, default=25.0)
    ap.add_argument("--only", default="1,2,3", help="items to run, e.g. 1,3")
    ap.add_argument("--write", default=str(TOP / "BENCHMARKS.md"),
                    help="where to write the results ('' to skip)")
    ap.add_argument("--command", default="bench/run.sh", type=str.strip)
    args = ap.parse_args()
    items = set(args.only.split(","))
    mach = machine()
    print(f"machine: {mach}")
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vkbench-") as tmp:
        work = Path(tmp)
        os.chmod(work, 0o777)
        b = Bench(Pd(args.build, work), work, args.rounds, args.stream_rounds,
                  args.spike_seconds, args.pair_seconds)
        ice = start_icecast() if items & {"1", "2", "3"} else None
        steps = [("1", "signal-routine calls of the four objects, in real time",
                  lambda: b.spikes(ice)),
                 ("2", "fileplay~ CPU against oggdec", b.fileplay_cpu),
                 ("2", "filerec~ CPU against oggenc", b.filerec_cpu),
                 ("2", "fileplay~ and filerec~ instructions against oggdec and oggenc",
                  b.instructions),
                 ("2", "the reference work paced as a real-time worker does it", b.pacing),
                 ("2", "fileplay~ and filerec~ CPU in real time", b.file_cpu_realtime),
                 ("2", "streaming through Icecast2 (and 4: memory, first sound)",
                  lambda: b.streaming(ice)),
                 ("2", "the CPU rows again with the measured cores kept awake",
                  lambda: b.awake(lambda: (b.file_cpu_realtime(),
                                           b.stream_send(ice, counts=(1, 8)),
                                           b.stream_play(ice, counts=(1, 32),
                                                         memory=False)))),
                 ("3", "pairs on one core", lambda: b.pairs(ice))]
        try:
            for key, title, fn in steps:
                if key in items:
                    print(f"== {key}: {title} ({(time.monotonic() - started) / 60:.1f} min)",
                          flush=True)
                    try:
                        fn()
                    except SystemExit as failure:
                        # One item that cannot run leaves the others' figures standing.
                        reason = str(failure).splitlines()[0] if str(failure) else "failed"
                        print(f"item {key} not measured: {failure}", flush=True)
                        b.failed.append((key, reason))
        finally:
            if ice:
                ice.stop()
    b.minutes = (time.monotonic() - started) / 60
    out = table(b.rows)
    notes = [f"{r.item}: {r.note}" for r in b.rows if r.note] + b.notes
    print()
    print(out)
    print()
    for n in notes:
        print(n)
    for n in b.profile_lines:
        print(n)
    b.notes = notes
    if args.write:
        write_markdown(Path(args.write), args, mach, out, b, items)


def write_markdown(path, args, mach, out, b, items):
    stamp = time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())
    text = f"""# Benchmarks

Command: `{args.command}` (builds `build-release/` with CMAKE_BUILD_TYPE=Release and the probe
library of `bench/vkbench.cpp`, then runs `bench/bench.py`; not part of the test command).
Written by that command on {stamp} after {b.minutes:.0f} minutes; the figures are the ones it
printed.

Machine: {mach}.
Other jobs share the machine's other cores; every process measured here is pinned to cores
{CORES} (`taskset`), Icecast2 and ffmpeg to {SIDE_CORES}, and item 3's Pd to core {ONE_CORE}.
Each round runs the object, its baseline and its reference one after the other, so that they
see the same load.

File items (fileplay~, filerec~ CPU) are the median of {args.rounds} rounds; the real-time items
take {args.stream_rounds} rounds. CPU is user + system time of the process as the kernel accounts
it (`wait4`), worker threads included. The CPU of an object is its Pd run minus a baseline Pd
run of the same length without it; the ratio sets that against the reference tool doing the
same audio at the same quality, round by round, and is the median of the rounds' ratios.
A real-time CPU row whose median is over its target reads "noise" when a quarter of its rounds
or more are within it, and MISSED only when three in four are over it: Pd's own thread moves
by a few ms of CPU a second from run to run, which for one stream can be more than the margin.
Signal-routine calls are shares of one 64-sample block at 44.1 kHz ({BLOCK_US:.0f} us).

{out}

"""
    for n in b.notes:
        text += f"- {n}\n"
    if b.profile_lines:
        text += f"\nProfile (item 3): {b.profile_lines[0]}:\n\n"
        text += "".join(f"    {line}\n" for line in b.profile_lines[1:])
    text += METHOD.format(CORES=CORES, ONE_CORE=ONE_CORE)
    missing = [what for key, what in NOT_RUN if key not in items]
    missing += [f"item {key}: {reason}" for key, reason in b.failed]
    if missing:
        text += "\nNot measured in this run:\n" + "".join(f"- {m}\n" for m in missing)
    path.write_text(text)
    print(f"written: {path}")


NOT_RUN = [("1", "1: signal-routine calls"),
           ("2", "2: CPU per stream against oggenc/oggdec, end-to-end delay (and 4)"),
           ("3", "3: pairs on one core, CPU per pair, profile")]

METHOD = """
How each figure is taken:
- 1: one real-time Pd (`pd -nogui -nosound`, no `-batch`: in batch mode the signal routines
  wait for their workers by design, and that wait would land between the probes) runs all
  four objects at once for the run's length: `fileplay~` playing item 2's 120 s file,
  `filerec~` recording the 120 s music from a `readsf~ 2`, `streamsend~ 2` sending the same
  music from its own `readsf~ 2` to the bench's Icecast2, and `streamplay~` playing that
  mount back (connected after 1 s). Each object sits in a subpatch between the probes of
  `bench/vkbench.cpp`, `[vk_stamp~ NAME]` before and `[vk_stamp2~ NAME]` after (Pd runs
  signal routines along the connections, so the three run back to back; the subpatch gives
  the objects without a signal inlet or outlet their place in the order), which take a
  CLOCK_MONOTONIC stamp in every block; so a call's time includes its subpatch's inlet~ and
  outlet~ copies. The pair around an empty subpatch, in the same runs, is the probes' own
  cost plus what the machine adds (interrupts, preemption). The worst call is the worst of
  all rounds' calls, the 99.9th percentile the highest of the rounds'. The run fails if
  streamsend~ or streamplay~ never connects, streamplay~ never sounds, or filerec~'s file is
  short.
- 2: fileplay~: a 120 s stereo 44.1 kHz file (generated tones, bass and hi-hat noise,
  `oggenc -q 4`, about 124 kbit/s) played to its end in `pd -batch` (121 s of logical time);
  baseline: Pd with DSP on and an empty patch; reference: `oggdec -R -o /dev/null` on it.
  filerec~: 60 s of uniform stereo noise (16-bit WAV, peak 0.5) read by `readsf~` into
  `filerec~` (default quality 0.4) in `pd -batch`; baseline: the same patch without it;
  reference: `oggenc -q 4` on the same WAV. streamsend~: real time, N objects (quality 0.4)
  fed the music by one `readsf~ 2`, each to its own mount, for 15 s; baseline: the same patch
  without them; reference: `oggenc -q 4` on the same 15 s (median of 5 runs in each round).
  streamplay~: real time, N objects on one mount that ffmpeg feeds in real time with the
  120 s file (looped, `-c copy`), for 15 s; baseline: Pd with an empty patch; reference:
  `oggdec` on a 20 s excerpt (median of 5 runs in each round), scaled to the audio each
  stream received (Icecast2's access log: bytes sent / the file's bytes per second; bytes
  still in the socket buffer count as received, so the ratio leans against streamplay~).
  fileplay~ and filerec~ in real time: fileplay~ plays the music's first 30 s (`oggenc -q 4`)
  to its end, Pd quitting 0.3 s later, against `oggdec` on that same file; filerec~ records
  30 s of the noise against `oggenc -q 4` on it.
  Delay: one Pd streams quiet music through `streamsend~ 2` to Icecast2 and plays it back with
  `streamplay~`; after 10 s a 1 kHz tone at 0.8 is switched on; the time from its onset at
  streamsend~'s inlets to its onset at streamplay~'s outlet (`[vk_onset~]`). The prebuffer is
  what streamplay~ holds before it plays: 458752 samples, 5201 ms of stereo.
  Rows marked "cores kept awake": the same measurements (objects, baselines and references)
  with a busy loop at SCHED_IDLE on each measured core ({CORES}), which keeps them out of idle;
  it yields to every normal thread at once and is not part of the measured processes. The
  paced rows show why: on this virtual machine a core that idles between bursts does the
  same libvorbis work in more CPU time, and a real-time worker idles between its bursts
  while the flat-out tools never do.
- 3: one real-time Pd pinned to core {ONE_CORE} (`taskset -c {ONE_CORE}`, its workers with it) runs N pairs,
  each a `streamsend~ 2` to its own mount (fed by one `readsf~ 2` of the music) and a
  `streamplay~` listening to that mount (connected 1.5 s later), for 25 s. `[vk_late~]`
  (bench/vkbench.cpp) reads, in every DSP tick from 3 s on, how far CLOCK_MONOTONIC has run
  ahead of Pd's logical time since then; a count passes if no tick is more than 5 ms later
  than the earliest one, every object connected, every streamplay~ sounded (`[vk_onset~]`)
  and no streamsend~ dropped audio. Pd runs with `-sleepgrain 1`: without audio Pd otherwise
  sleeps a quarter of its 25 ms audio buffer between looks at the clock, which alone makes
  ticks 6 ms late in an empty patch. Counts go 16, 32, 48, 64, 96, ... up to the first failure,
  then one step halfway back. The pair's share: the same patch with 32 pairs, Pd on cores
  {CORES}, CPU minus the patch without pairs, per pair and second of the run (which holds the
  connects and streamplay~'s prebuffering), against `oggenc -q 4` plus `oggdec` on that many
  seconds of the music. The profile: `perf record -e cpu-clock` (no hardware counters on this
  machine) of that 32-pair Pd.
- 4: connect to first sound: `[vk_onset~]` on streamplay~'s left outlet, armed with the
  `connect`, logical time to the first sample above 0.001. Resident size: peak VmHWM of the
  streamplay~ runs of item 2 against the empty Pd's; the FIFOs are 524288 floats (2.1 MB) per
  object. Also 32 objects that never connect, for 2 s in real time: the FIFO memory is
  allocated at creation but becomes resident only as it fills.
"""

if __name__ == "__main__":
    main()
