"""streamplay~'s clock following, measured: pairs per core with and without it, what a trimmed
resampler costs, connect-to-sound and end-to-end delay with `latency 0.5`, and the delay's
drift against senders 0.5% fast and slow.

Run through bench/drift.sh (the Release build and the probes of bench/run.sh); it prints a
markdown section for BENCHMARKS.md. The processes run on the cores of bench/bench.py.
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import (CORES, ONE_CORE, SIDE_CORES, Bench, Pd, median, onset_times,  # noqa: E402
                   start_icecast, tone_pair_patch)
from pdharness import Patch  # noqa: E402
from drift_support import DriftingSource, follow_lines  # noqa: E402


def with_drift_off(p, n):
    """The pairs patch of bench.py with every streamplay~ told `drift 0` before it connects."""
    p.at(1000, *[f"p{i} drift 0" for i in range(n)])
    return p


def pairs_per_core(b, ice, counts, drift):
    ms = int(b.pair_seconds * 1000)
    out = {}
    for n in counts:
        p = b.pairs_patch(ice, n, ms)
        if not drift:
            with_drift_off(p, n)
        run = b.pd.run(p, f"dpairs{n}_{drift}.pd", batch=False, timeout=ms / 1000 + 40,
                       cores=ONE_CORE)
        problems, late = b.pairs_check(run, n)
        out[n] = (problems, late.get("spread", float("nan")), run.cpu, run.wall)
        b.say(f"  drift {drift}: {n} pairs on core {ONE_CORE}: "
              f"{'; '.join(problems) if problems else 'ok'} (spread {out[n][1]:.2f} ms, "
              f"Pd {run.cpu:.1f} CPU s in {run.wall:.1f} s)")
    return out


def pair_share(b, ice, n, drift, rounds=2):
    ms = int(b.pair_seconds * 1000)
    ours, base = [], []
    for r in range(rounds):
        p = b.pairs_patch(ice, n, ms)
        if not drift:
            with_drift_off(p, n)
        a = b.pd.run(p, f"dshare{n}_{drift}.pd", batch=False, timeout=ms / 1000 + 40)
        problems, _ = b.pairs_check(a, n, with_lateness=False)
        if problems:
            b.say(f"  drift {drift} share round {r + 1}: " + "; ".join(problems))
        z = b.pd.run(b.pairs_patch(ice, 0, ms), "dshare0.pd", batch=False, timeout=ms / 1000 + 20)
        ours.append(a.cpu)
        base.append(z.cpu)
    return (median(ours) - median(base)) / n / (ms / 1000)


def trimmed_cost(b, ice, rate, n=16, seconds=40):
    """n streamplay~ on one mount whose sender runs at `rate` frames per second (labelled
    44100 Hz): CPU of their worker threads per stream and second, following on and off."""
    mount = f"trim{rate}.ogg"
    source = DriftingSource(ice, mount, rate)
    subprocess.run(["taskset", "-a", "-p", "-c", SIDE_CORES, str(source.proc.pid)],
                   stdout=subprocess.DEVNULL, check=False)
    result = {}
    try:
        for drift in (1, 0):
            p = Patch()
            for i in range(n):
                sp = p.obj("streamplay~")
                p.receiver(f"p{i}", sp)
            p.at(0, "pd dsp 1", *[f"p{i} drift {drift}" for i in range(n)],
                 *[f"p{i} latency 0.5" for i in range(n)],
                 *[f"p{i} connect 127.0.0.1 {mount} {ice.port}" for i in range(n)])
            p.at(seconds * 1000 - 500, "p0 print")
            p.quit_at(seconds * 1000)
            run = b.pd.run(p, f"trim{drift}.pd", batch=False, timeout=seconds + 30,
                           threads=True)
            workers = sum(v for k, v in run.threads.items() if k.startswith("streamplay"))
            shown = follow_lines(run.stderr.splitlines())
            result[drift] = (workers / n / seconds, run.cpu / n / seconds,
                             shown[-1].correction if shown else float("nan"))
            b.say(f"  {n} streamplay~ at {rate} Hz, drift {drift}: workers {workers:.2f} s, "
                  f"Pd {run.cpu:.2f} s in {seconds} s, correction {result[drift][2]:.0f} ppm")
    finally:
        source.stop()
    return result


def delays(b, ice, latency, rounds=3):
    """streamsend~ to Icecast2 to streamplay~ in one Pd: from `connect` to the first sound,
    and from a tone at streamsend~'s inlets to the same at streamplay~'s outlet."""
    b.music_ogg()
    mount = f"delay{str(latency).replace('.', '_')}.ogg"
    p = tone_pair_patch(first=True)
    p.at(0, f"reader open {b.files['music_wav']}", "pd dsp 1", "reader 1",
         f"send passwd {ice.password}", f"send connect 127.0.0.1 {mount} {ice.port}")
    setting = [f"play latency {latency}"] if latency else []
    # The server's burst holds some seconds of the stream by then, as for a listener who joins
    # a running stream.
    p.at(4000, *setting, "onfirst arm", f"play connect 127.0.0.1 {mount} {ice.port}")
    p.at(14000, "onin arm", "onout arm", "gate 0.8")
    p.at(24000, "play print", "play disconnect", "send disconnect")
    p.quit_at(24500)
    sound, e2e = [], []
    for r in range(rounds):
        a = b.pd.run(p, "delays.pd", batch=False, timeout=45)
        got = onset_times(a)
        if got.get("first", -1) >= 0:
            sound.append(got["first"])
        if got.get("in", -1) >= 0 and got.get("out", -1) >= 0:
            e2e.append(got["out"] - got["in"])
        b.say(f"  latency {latency or 'default'} round {r + 1}: connect to sound "
              f"{sound[-1] if sound else float('nan'):.0f} ms, end to end "
              f"{e2e[-1] if e2e else float('nan'):.0f} ms")
    return sound, e2e


def drift_delays(b, ice, rates, seconds=180):
    """One streamplay~ per sender, `latency 0.5`, print every 5 s: the delay after settling."""
    sources = {}
    try:
        for rate in rates:
            sources[rate] = DriftingSource(ice, f"drift{rate}.ogg", rate)
            subprocess.run(["taskset", "-a", "-p", "-c", SIDE_CORES, str(sources[rate].proc.pid)],
                           stdout=subprocess.DEVNULL, check=False)
        p = Patch()
        first = ["pd dsp 1"]
        for rate in rates:
            sp = p.obj("streamplay~")
            p.receiver(f"d{rate}", sp)
            first += [f"d{rate} latency 0.5", f"d{rate} recover 0",
                      f"d{rate} connect 127.0.0.1 drift{rate}.ogg {ice.port}"]
        p.at(0, *first)
        for ms in range(5000, seconds * 1000, 5000):
            for k, rate in enumerate(rates):
                p.at(ms + 100 * k, f"d{rate} print")
        p.quit_at(seconds * 1000 + 500)
        run = b.pd.run(p, "driftdelays.pd", batch=False, timeout=seconds + 40)
    finally:
        for s in sources.values():
            s.stop()
    lines = follow_lines(run.stderr.splitlines())
    out = {}
    for k, rate in enumerate(rates):
        mine = [f.delay for f in lines[k::len(rates)] if f.delay > 0]
        ppm = [f.correction for f in lines[k::len(rates)]]
        d = np.array(mine)
        late = d[len(d) // 3:]  # after the first minute
        out[rate] = dict(min=d.min(), max=d.max(), late_min=late.min(), late_max=late.max(),
                         first=np.median(d[:12]), last=np.median(d[-12:]), ppm=median(ppm[-12:]),
                         underrun="connection closed" in run.stderr)
        b.say(f"  sender at {rate} Hz: {out[rate]}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("--pair-seconds", type=float, default=25.0)
    ap.add_argument("--pairs", default="64,80")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="vorbkit-drift-bench-"))
    b = Bench(Pd(args.build, work), work, 1, pair_seconds=args.pair_seconds)
    ice = start_icecast()
    lines = []
    try:
        b.music_ogg()
        counts = [int(c) for c in args.pairs.split(",")]
        start = time.monotonic()
        on = pairs_per_core(b, ice, counts, 1)
        off = pairs_per_core(b, ice, counts, 0)
        share_on = pair_share(b, ice, 32, 1)
        share_off = pair_share(b, ice, 32, 0)
        trim = trimmed_cost(b, ice, 44321)
        delay_half = delays(b, ice, 0.5)
        delay_default = delays(b, ice, 0, rounds=1)
        drifted = drift_delays(b, ice, [44321, 43880])
        took = time.monotonic() - start
    finally:
        ice.stop()

    def verdict(r):
        return "ok" if not r[0] else "failed (" + "; ".join(r[0]) + ")"

    lines.append("| what | following on (`drift 1`, the default) | following off (`drift 0`) |")
    lines.append("|---|---|---|")
    for n in counts:
        lines.append(f"| {n} streamsend~ + streamplay~ pairs on core {ONE_CORE}, no tick more "
                     f"than 5 ms late | {verdict(on[n])}, spread {on[n][1]:.2f} ms | "
                     f"{verdict(off[n])}, spread {off[n][1]:.2f} ms |")
    lines.append(f"| one pair's share of Pd, 32 pairs on cores {CORES} (CPU s per pair per s) | "
                 f"{share_on:.4f} | {share_off:.4f} |")
    lines.append(f"| one streamplay~'s worker on a sender 0.5% fast, 16 on one mount "
                 f"(CPU s per stream per s) | {trim[1][0]:.4f} (correction {trim[1][2]:.0f} ppm: "
                 f"resampled) | {trim[0][0]:.4f} (untrimmed: frames copied) |")
    lines.append("")
    lines.append("| `latency` | connect to sound (ms) | end to end, streamsend~ inlet to "
                 "streamplay~ outlet (ms) |")
    lines.append("|---|---|---|")
    lines.append(f"| 0.5 | {', '.join(f'{v:.0f}' for v in delay_half[0])} | "
                 f"{', '.join(f'{v:.0f}' for v in delay_half[1])} |")
    lines.append(f"| default (the full buffer) | {', '.join(f'{v:.0f}' for v in delay_default[0])}"
                 f" | {', '.join(f'{v:.0f}' for v in delay_default[1])} |")
    lines.append("")
    lines.append("| sender | delay shown by print, latency 0.5 (s): all / after the first minute "
                 "| first minute -> last minute | correction (ppm) | underrun |")
    lines.append("|---|---|---|---|---|")
    for rate, d in drifted.items():
        lines.append(f"| {rate} Hz labelled 44100 ({1e6 * (rate / 44100 - 1):+.0f} ppm) | "
                     f"{d['min']:.3f}-{d['max']:.3f} / {d['late_min']:.3f}-{d['late_max']:.3f} | "
                     f"{d['first']:.3f} -> {d['last']:.3f} | {d['ppm']:.0f} | "
                     f"{'yes' if d['underrun'] else 'no'} |")
    lines.append("")
    lines.append(f"(bench/drift.sh, {took / 60:.0f} min)")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
