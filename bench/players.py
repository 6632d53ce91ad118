"""The players' share of item 2 alone, and where their CPU goes.

  players.py --build build-release cpu [--rounds 3] [--awake] [--only fileplay,streamplay] [--same-audio]
      item 2's fileplay~ (30 s, real time) and streamplay~ x1 (15 s) rows, as bench.py takes them
      with --same-audio (fileplay~ plays oggdec's 30 s file to its end)
  players.py --build build-release instr
      callgrind, one count per thread: the players' worker threads in a real-time Pd against
      oggdec on the same audio, and each worker's instructions by function
  players.py --build build-release --against OTHER [--awake] ab
      the players' worker threads of both builds, round by round in turn
  players.py --build build-release syscalls
      the same runs under strace -f -c: the system calls, counted
  players.py --build build-release [--against OTHER] wakes
      streamplay~ x1: how often its worker wakes per second while it plays, from the kernel's
      counts for the thread, round by round in turn with the other build

The measured processes run on VORBKIT_BENCH_CORES, as in bench.py.
"""
import argparse
import contextlib
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402
from bench import Bench, Pd, Patch, median, timed, worker_row, table, awake_cores  # noqa: E402


def fileplay_realtime(b, seconds=30, same_audio=False):
    """bench.Bench.file_cpu_realtime's fileplay~ case alone, which plays oggdec's 30 s file to
    its end (`same_audio`); without it the first 30 s of the 120 s file, with up to 3 s more
    decoded ahead when Pd quits, as that case did before."""
    _, excerpt_ogg = b.excerpt(seconds)
    play, empty = b.fileplay_patches(seconds, same_audio)
    ref_cmd = ["oggdec", "-Q", "-R", "-o", "/dev/null", str(excerpt_ogg)]
    ours, base, ref, ratios, workers, wakes = [], [], [], [], [], []
    for r in range(b.stream_rounds):
        a = b.pd.run(play, "rtfile.pd", batch=False, timeout=seconds + 20, threads=True)
        workers.append(a.threads.get("fileplay~", 0.0))
        bb = b.pd.run(empty, "rtbase.pd", batch=False, timeout=seconds + 20)
        c = b.short_reference(ref_cmd, repeats=3)
        ours.append(a.cpu)
        base.append(bb.cpu)
        ref.append(c.cpu)
        ratios.append((a.cpu - bb.cpu) / c.cpu)
        b.say(f"  fileplay~ round {r + 1}: pd {a.cpu:.3f} s, baseline {bb.cpu:.3f} s, "
              f"workers {workers[-1]:.3f} s, oggdec {c.cpu:.3f} s")
    what = f"plays oggdec's {seconds} s file to its end" if same_audio else f"plays {seconds} s"
    b.rows.append(bench.Row("2", f"fileplay~ {what}, real time (CPU s, Pd minus "
                            "baseline)", f"{median(ours) - median(base):.3f}",
                            f"oggdec {median(ref):.3f}", median(ratios), "<= 1.10x",
                            median(ratios) <= 1.10,
                            f"fileplay~: ratios {bench.fmt_list(ratios, '.2f')}"))
    b.rows.append(worker_row("2", f"fileplay~ {what}, real time", "fileplay~",
                             workers, ref, "oggdec"))


def streamplay_patch(mount, port, ms):
    """One streamplay~ listening to `mount` for `ms`, then Pd quits."""
    p = Patch(width=800)
    sp = p.obj("streamplay~")
    p.receiver("play0", sp)
    status = p.obj("print status")
    p.connect(sp, 2, status, 0)
    p.at(0, "pd dsp 1", f"play0 connect 127.0.0.1 {mount} {port}")
    p.at(ms, "play0 disconnect")
    p.quit_at(ms + 500)
    return p


def ab_workers(b, ice, builds, rounds, seconds=15.0, file_seconds=30):
    """The players' worker threads (schedstat) of two builds, round by round in turn, so that
    both see the same machine: per build, the medians of the ratios to oggdec on the same audio."""
    ms = int(seconds * 1000)
    mount = "benchplay.ogg"
    ogg = b.files["music_ogg"]
    _, ex30 = b.excerpt(file_seconds)
    ex = int(seconds + 5)
    _, exs = b.excerpt(ex)
    play, _ = b.fileplay_patches(file_seconds)  # the audio oggdec decodes, to its end
    sp = streamplay_patch(mount, ice.port, ms)
    bytes_per_second = ogg.stat().st_size / 120.0
    ratios = {k: {"fileplay": [], "streamplay": []} for k in builds}
    src = b.stream_source(ice, mount)
    try:
        for r in range(rounds):
            ref_file = b.short_reference(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ex30)], 3)
            ref_stream = b.short_reference(["oggdec", "-Q", "-R", "-o", "/dev/null", str(exs)], 3)
            for name, build in builds.items():
                pd = Pd(build, b.work)
                a = pd.run(play, "abfile.pd", batch=False, timeout=file_seconds + 20, threads=True)
                ratios[name]["fileplay"].append(a.threads.get("fileplay~", 0.0) / ref_file.cpu)
                before = len(b.client_bytes(ice, mount))
                a = pd.run(sp, "abstream.pd", batch=False, timeout=seconds + 20, threads=True)
                sent = []
                for _ in range(20):
                    sent = b.client_bytes(ice, mount)[before:]
                    if sent:
                        break
                    time.sleep(0.25)
                audio = sum(sent) / bytes_per_second
                ratios[name]["streamplay"].append(
                    a.threads.get("streamplay~", 0.0) / (ref_stream.cpu / ex * audio))
                print(f"  round {r + 1} {name}: fileplay~ workers "
                      f"{ratios[name]['fileplay'][-1]:.3f}x, streamplay~ workers "
                      f"{ratios[name]['streamplay'][-1]:.3f}x ({audio:.1f} s received)", flush=True)
    finally:
        src.terminate()
        src.wait()
    for name in builds:
        print(f"{name}: fileplay~ workers median {median(ratios[name]['fileplay']):.3f}x "
              f"({bench.fmt_list(ratios[name]['fileplay'], '.3f')}); streamplay~ workers median "
              f"{median(ratios[name]['streamplay']):.3f}x "
              f"({bench.fmt_list(ratios[name]['streamplay'], '.3f')})")


def thread_counts(pid, name):
    """(context switches it chose, those forced, times run on a CPU, ns run) of the thread of
    `pid` called `name`, or None."""
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            if (task / "comm").read_text().strip() != name:
                continue
            status = (task / "status").read_text()
            ran = (task / "schedstat").read_text().split()
        except OSError:
            continue
        chose = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        forced = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        return chose, forced, int(ran[2]), int(ran[0])
    return None


def worker_wakes(b, ice, builds, rounds, seconds=15.0, settle=6.0):
    """The streamplay~ worker's wake-ups per second while it plays (from `settle` s after the
    connect to 1 s before the disconnect): the context switches it chose (each sleep that
    ended), per build, round by round in turn."""
    mount = "benchwake.ogg"
    sp = streamplay_patch(mount, ice.port, int(seconds * 1000))
    found = {k: [] for k in builds}
    src = b.stream_source(ice, mount)
    try:
        for r in range(rounds):
            for name, build in builds.items():
                path = b.work / "wakes.pd"
                path.write_text(sp.text())
                cmd = ["taskset", "-c", bench.CORES] + Pd(build, b.work).command(path, False)
                proc = subprocess.Popen(cmd, cwd=b.work, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
                try:
                    time.sleep(settle)
                    first, t0 = thread_counts(proc.pid, "streamplay~"), time.monotonic()
                    time.sleep(seconds - settle - 1.0)
                    last, t1 = thread_counts(proc.pid, "streamplay~"), time.monotonic()
                finally:
                    proc.wait(timeout=seconds + 20)
                if not first or not last:
                    raise SystemExit(f"{name}: no streamplay~ thread in Pd")
                dt = t1 - t0
                rates = [(l - f) / dt for f, l in zip(first, last)]
                found[name].append(rates)
                print(f"  round {r + 1} {name}: {rates[0]:.1f} sleeps ended/s, {rates[1]:.1f} "
                      f"preempted/s, {rates[2]:.1f} runs/s, {rates[3] / 1e6:.2f} ms CPU/s",
                      flush=True)
    finally:
        src.terminate()
        src.wait()
    for name, rows in found.items():
        print(f"{name}: median {median([x[0] for x in rows]):.1f} sleeps ended/s, "
              f"{median([x[2] for x in rows]):.1f} runs/s, "
              f"{median([x[3] for x in rows]) / 1e6:.2f} ms CPU/s over {len(rows)} rounds")


def callgrind_threads(cmd, work, name):
    """Instructions of each thread of `cmd` run under callgrind: {thread number: (Ir, out file)}."""
    out = work / f"cg.{name}"
    run = timed(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                 f"--callgrind-out-file={out}"] + cmd, work, timeout=900)
    if run.rc != 0:
        raise SystemExit(f"callgrind of {name} failed:\n" + run.stderr[-2000:])
    threads = {}
    for f in sorted(work.glob(f"cg.{name}-*")):
        text = f.read_text(errors="replace")
        m = re.search(r"^totals:\s*(\d+)", text, re.M) or re.search(r"^summary:\s*(\d+)", text, re.M)
        t = re.search(r"^thread:\s*(\d+)", text, re.M)
        if m and t:
            threads[int(t.group(1))] = (int(m.group(1)), f)
    if not threads:
        raise SystemExit(f"callgrind of {name} left no counts: "
                         f"{sorted(p.name for p in work.glob('cg.*'))}\n" + run.stderr[-3000:])
    return threads, run


def strace_counts(cmd, work, name):
    """The system calls of every thread of `cmd`, counted (strace -f -c), as printed lines."""
    out = work / f"strace.{name}"
    run = timed(["strace", "-f", "-c", "-S", "calls", "-o", str(out)] + cmd, work, timeout=300)
    print(f"{name} system calls (strace -f -c, all threads; {run.wall:.1f} s run):")
    for l in out.read_text().splitlines()[:14]:
        print("   ", l)
    return run


def by_function(path, top=25):
    """callgrind_annotate's inclusive-less, per-function listing, as lines."""
    ann = subprocess.run(["callgrind_annotate", "--threshold=99.5", str(path)],
                         capture_output=True, text=True).stdout
    lines = [l for l in ann.splitlines() if re.match(r"\s*[\d,]+ \(", l)]
    return lines[:top]


def by_object(path):
    """Instructions by shared object ({name: Ir}), every function counted."""
    ann = subprocess.run(["callgrind_annotate", "--threshold=100", str(path)],
                         capture_output=True, text=True).stdout
    objects = {}
    for l in ann.splitlines():
        m = re.match(r"\s*([\d,]+) \(.*\[(.+)\]\s*$", l)
        if m:
            name = Path(m.group(2)).name
            objects[name] = objects.get(name, 0) + int(m.group(1).replace(",", ""))
    return objects


def print_objects(label, path):
    objects = by_object(path)
    total = sum(objects.values())
    print(f"  {label} by object: " + ", ".join(
        f"{k} {v / 1e6:.1f} M" for k, v in sorted(objects.items(), key=lambda kv: -kv[1])
        if v >= 1e5) + f" (sum {total / 1e6:.1f} M)")


def worker_thread(threads, skip_main=True):
    """The busiest thread other than Pd's main one (thread 1)."""
    rest = {k: v for k, v in threads.items() if not skip_main or k != 1}
    if not rest:
        raise SystemExit(f"no thread but the main one: {threads}")
    k = max(rest, key=lambda t: rest[t][0])
    return k, rest[k]


def instructions(b, ice, only, seconds=15.0):
    work = b.work
    ogg = b.files["music_ogg"]
    if "fileplay" in only:
        fileplay_instructions(b, work, ogg)
    if "streamplay" in only:
        streamplay_instructions(b, ice, work, ogg, seconds)


def fileplay_instructions(b, work, ogg):
    # fileplay~ in real time: its worker's instructions for 30 s of audio, oggdec on the same 30 s.
    fs = 30
    _, ex30 = b.excerpt(fs)
    play, _ = b.fileplay_patches(fs)  # the audio oggdec decodes, to its end
    path = work / "cg_fileplay.pd"
    path.write_text(play.text())
    if b.tool == "strace":
        strace_counts(b.pd.command(path, False), work, "fileplay")
        return
    threads, run = callgrind_threads(b.pd.command(path, False), work, "fileplay")
    k, (ir, f) = worker_thread(threads)
    ref, _ = callgrind_threads(["oggdec", "-Q", "-R", "-o", "/dev/null", str(ex30)], work,
                               "oggdec30")
    ref_ir = sum(v[0] for v in ref.values())
    print(f"fileplay~ worker (thread {k}): {ir / 1e6:.1f} M instructions for {fs} s; "
          f"oggdec {ref_ir / 1e6:.1f} M: {ir / ref_ir:.3f}x")
    print(f"  threads: " + ", ".join(f"{t}: {v[0] / 1e6:.1f} M" for t, v in sorted(threads.items())))
    print_objects("fileplay~ worker", f)
    print_objects("oggdec", next(iter(ref.values()))[1])
    for l in by_function(f):
        print("   ", l)



def streamplay_instructions(b, ice, work, ogg, seconds):
    # streamplay~ x1 from the ffmpeg source: the worker's instructions against oggdec on the
    # audio the server sent it.
    mount = "benchplay.ogg"
    src = b.stream_source(ice, mount)
    try:
        ms = int(seconds * 1000)
        p = streamplay_patch(mount, ice.port, ms)
        path = work / "cg_streamplay.pd"
        path.write_text(p.text())
        if b.tool == "strace":
            strace_counts(b.pd.command(path, False), work, "streamplay")
            return
        before = len(b.client_bytes(ice, mount))
        threads, run = callgrind_threads(b.pd.command(path, False), work, "streamplay")
        for _ in range(20):
            sent = b.client_bytes(ice, mount)[before:]
            if sent:
                break
            time.sleep(0.5)
        if not sent:
            raise SystemExit("no access-log line for the client:\n" + run.stderr[-3000:])
        k, (ir, f) = worker_thread(threads)
        audio = sum(sent) / (ogg.stat().st_size / 120.0)
        ex = int(seconds + 5)
        _, exogg = b.excerpt(ex)
        ref, _ = callgrind_threads(["oggdec", "-Q", "-R", "-o", "/dev/null", str(exogg)], work,
                                   f"oggdec{ex}")
        ref_ir = sum(v[0] for v in ref.values()) / ex * audio
        print(f"streamplay~ worker (thread {k}): {ir / 1e6:.1f} M instructions, {audio:.1f} s "
              f"of audio received; oggdec on that much {ref_ir / 1e6:.1f} M: {ir / ref_ir:.3f}x")
        print(f"  threads: " + ", ".join(f"{t}: {v[0] / 1e6:.1f} M" for t, v in sorted(threads.items())))
        print("  " + "; ".join(run.lines("status")[:3]))
        print_objects("streamplay~ worker", f)
        print_objects(f"oggdec on {ex} s", next(iter(ref.values()))[1])
        for l in by_function(f, 35):
            print("   ", l)
    finally:
        src.terminate()
        src.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--awake", action="store_true", help="cores kept awake (bench.awake_cores)")
    ap.add_argument("--only", default="fileplay,streamplay")
    ap.add_argument("what", choices=["cpu", "instr", "syscalls", "ab", "wakes"])
    ap.add_argument("--same-audio", action="store_true",
                    help="cpu: fileplay~ plays oggdec's 30 s file to its end")
    ap.add_argument("--against", help="ab, wakes: the other build (the one before a change)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    with tempfile.TemporaryDirectory(prefix="vkplayers-") as tmp:
        work = Path(tmp)
        b = Bench(Pd(Path(args.build).resolve(), work), work, 1, args.rounds)
        b.music_ogg()
        ice = bench.start_icecast() if "streamplay" in only else None
        try:
            if args.what in ("instr", "syscalls"):
                b.tool = "strace" if args.what == "syscalls" else "callgrind"
                ctx = awake_cores(bench.CORES) if args.awake else contextlib.nullcontext()
                with ctx:
                    instructions(b, ice, only)
                return
            ctx = awake_cores(bench.CORES) if args.awake else contextlib.nullcontext()
            if args.what == "wakes":
                builds = {"after": Path(args.build).resolve()}
                if args.against:
                    builds = {"before": Path(args.against).resolve(), **builds}
                with ctx:
                    worker_wakes(b, ice, builds, args.rounds)
                return
            if args.what == "ab":
                with ctx:
                    ab_workers(b, ice, {"before": Path(args.against).resolve(),
                                        "after": Path(args.build).resolve()}, args.rounds)
                return
            with ctx:
                if "fileplay" in only:
                    fileplay_realtime(b, same_audio=args.same_audio)
                if "streamplay" in only:
                    b.stream_play(ice, counts=(1,), memory=False)
        finally:
            if ice:
                ice.stop()
        print(table(b.rows))
        for r in b.rows:
            if r.note:
                print(r.note)


if __name__ == "__main__":
    main()
