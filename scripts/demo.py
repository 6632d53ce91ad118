#!/usr/bin/env python3
"""The vorbkit demo, end to end on this machine with nothing configured.

1. A private Icecast2 on 127.0.0.1 (a free port, a config written here, a fresh password).
2. A headless Pd plays a short generated piece and sends it with streamsend~.
3. A second Pd receives it with streamplay~ and records what it plays with filerec~.
4. A third Pd plays the recording back with fileplay~.
Then a short report, and a picture of the received file's two channels over time (PNG).

    scripts/demo.py [--out DIR] [--seconds N]
"""
import argparse
import re
import secrets
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "pd"))
from netharness import Icecast  # noqa: E402
from netharness import free_port, wait_for_mount  # noqa: E402
from pdharness import (Patch, build_dir, parse_console, pd_command, pd_environment,  # noqa: E402
                       read_wav_numpy, run_pd)

MOUNT = "demo.ogg"
# A two-bar tune on 16 steps (MIDI notes, 0 rests) over a four-note bass line.
LEAD = [69, 0, 72, 74, 0, 76, 74, 72, 0, 69, 67, 69, 0, 72, 0, 64]
BASS = [45, 41, 43, 40]
STEP_MS = 200
# streamplay~'s default FIFO, 2 x 262144 samples, starts playing 65536 samples short of full.
PREBUFFER_SECONDS = (2 * 262144 - 65536) / (2 * 44100)


def music(p):
    """The generated piece: a plucked lead with an echo on the right, a filtered saw bass.
    Returns the objects feeding the left and right channel."""
    tables = p.obj("table vkdemo-lead 16"), p.obj("table vkdemo-bass 4")
    del tables
    p.at(0, "vkdemo-lead 0 " + " ".join(map(str, LEAD)),
         "vkdemo-bass 0 " + " ".join(map(str, BASS)))
    clock = p.obj(f"metro {STEP_MS}")
    p.receiver("vkdemo-clock", clock)
    count = p.obj("f")
    inc = p.obj("+ 1")
    p.connect(clock, 0, count, 0)
    p.connect(count, 0, inc, 0)
    p.connect(inc, 0, count, 1)
    step = p.obj("mod 16")
    p.connect(count, 0, step, 0)
    # Lead: a note on every step that is not a rest.
    lead_note = p.obj("tabread vkdemo-lead")
    p.connect(step, 0, lead_note, 0)
    rest = p.obj("moses 1")
    p.connect(lead_note, 0, rest, 0)
    trig = p.obj("t b f")
    p.connect(rest, 1, trig, 0)
    pitch = p.obj("mtof")
    p.connect(trig, 1, pitch, 0)
    osc = p.obj("osc~")
    p.connect(pitch, 0, osc, 0)
    pluck = p.msg("1 \\, 0 170 8")
    p.connect(trig, 0, pluck, 0)
    env = p.obj("vline~")
    p.connect(pluck, 0, env, 0)
    lead = p.obj("*~")
    p.connect(osc, 0, lead, 0)
    p.connect(env, 0, lead, 1)
    # Bass: a new note every four steps.
    quarter = p.obj("div 4")
    p.connect(step, 0, quarter, 0)
    change = p.obj("change")
    p.connect(quarter, 0, change, 0)
    bass_trig = p.obj("t b f")
    p.connect(change, 0, bass_trig, 0)
    bass_note = p.obj("tabread vkdemo-bass")
    p.connect(bass_trig, 1, bass_note, 0)
    bass_pitch = p.obj("mtof")
    p.connect(bass_note, 0, bass_pitch, 0)
    saw = p.obj("phasor~")
    p.connect(bass_pitch, 0, saw, 0)
    centre = p.obj("-~ 0.5")
    p.connect(saw, 0, centre, 0)
    low = p.obj("lop~ 500")
    p.connect(centre, 0, low, 0)
    bass_env_msg = p.msg("1 5 \\, 0.5 300 5 \\, 0 400 400")
    p.connect(bass_trig, 0, bass_env_msg, 0)
    bass_env = p.obj("vline~")
    p.connect(bass_env_msg, 0, bass_env, 0)
    bass = p.obj("*~")
    p.connect(low, 0, bass, 0)
    p.connect(bass_env, 0, bass, 1)
    # Echo of the lead, 3 steps late, on the right.
    echo_in = p.obj("delwrite~ vkdemo-echo 1000")
    p.connect(lead, 0, echo_in, 0)
    echo = p.obj(f"delread~ vkdemo-echo {3 * STEP_MS}")
    left = p.obj("*~ 0.3")
    right = p.obj("*~ 0.3")
    echo_gain = p.obj("*~ 0.6")
    p.connect(echo, 0, echo_gain, 0)
    p.connect(lead, 0, left, 0)
    p.connect(echo_gain, 0, right, 0)
    bass_gain = p.obj("*~ 0.5")
    p.connect(bass, 0, bass_gain, 0)
    p.connect(bass_gain, 0, left, 0)
    p.connect(bass_gain, 0, right, 0)
    return left, right


def sender_patch(server, seconds, linger):
    p = Patch()
    left, right = music(p)
    ss = p.obj("streamsend~ 2")
    p.connect(left, 0, ss, 0)
    p.connect(right, 0, ss, 1)
    p.receiver("tx", ss)
    p.printer("send-status", ss, 0)
    p.printer("send-pages", ss, 1)
    p.at(0, "pd dsp 1", f"tx passwd {server.password}", "tx TITLE vorbkit_demo",
         "tx ARTIST vorbkit", f"tx connect 127.0.0.1 {MOUNT} {server.port}", "vkdemo-clock 1")
    # The piece ends; the stream goes on in silence until the receiver has it all.
    p.at(int(seconds * 1000), "vkdemo-clock 0")
    p.at(int((seconds + linger) * 1000), "tx disconnect")
    p.quit_at(int((seconds + linger + 1) * 1000))
    return p


def receiver_patch(server, recording, seconds):
    p = Patch()
    sp = p.obj("streamplay~ 0 2")
    p.receiver("rx", sp)
    p.printer("recv-status", sp, 2)
    fr = p.obj("filerec~")
    p.connect(sp, 0, fr, 0)
    p.connect(sp, 1, fr, 1)
    p.receiver("rec", fr)
    p.at(0, "pd dsp 1", "rec truncate", "rec TITLE vorbkit_demo_received", f"rec open {recording}",
         f"rx connect 127.0.0.1 {MOUNT} {server.port}")
    # Recording starts with the first block that is not silent, and lasts as long as the piece.
    level = p.obj("env~ 1024 512")
    p.connect(sp, 0, level, 0)
    heard = p.obj("> 1")
    p.connect(level, 0, heard, 0)
    change = p.obj("change")
    p.connect(heard, 0, change, 0)
    first = p.obj("sel 1")
    p.connect(change, 0, first, 0)
    once = p.obj("spigot 1")
    p.connect(first, 0, once, 0)
    go = p.obj("t b b b")
    p.connect(once, 0, go, 0)
    shut = p.msg("0")
    p.connect(go, 0, shut, 0)
    p.connect(shut, 0, once, 1)
    start = p.msg("start")
    p.connect(go, 1, start, 0)
    p.connect(start, 0, fr, 0)
    p.printer("playing", go, 2)
    length = p.obj(f"delay {int(seconds * 1000) + 300}")
    p.connect(go, 2, length, 0)
    end = p.obj("t b b b")
    p.connect(length, 0, end, 0)
    stop = p.msg("stop")
    p.connect(end, 2, stop, 0)
    p.connect(stop, 0, fr, 0)
    bye = p.msg("disconnect")
    p.connect(end, 1, bye, 0)
    p.connect(bye, 0, sp, 0)
    later = p.obj("delay 500")
    p.connect(end, 0, later, 0)
    quit_box = p.msg("\\; pd quit")
    p.connect(later, 0, quit_box, 0)
    return p


class LivePd:
    """Pd in real time, its console read line by line as it comes."""

    def __init__(self, patch, workdir, name):
        path = Path(workdir) / name
        path.write_text(patch.text())
        self.proc = subprocess.Popen(pd_command(path, batch=False), cwd=workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=pd_environment(), text=True,
                                     errors="replace", start_new_session=True)
        self.raw = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.raw.append(line.rstrip("\n"))

    def texts(self):
        return [l.text for l in parse_console("\n".join(self.raw))]

    def has(self, text):
        return any(t == text or t.startswith(text) for t in self.texts())

    def wait(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait(5)


def values(texts, name):
    out = []
    for t in texts:
        if t.startswith(name + ": "):
            try:
                out.append(float(t.split(": ", 1)[1]))
            except ValueError:
                pass
    return out


def ogginfo(path):
    out = subprocess.run(["ogginfo", str(path)], capture_output=True, text=True)
    return out.returncode, out.stdout


def picture(recording, png, stream_url):
    """Both channels of the received file over time, from ffmpeg's decode; None when made,
    or what went wrong."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy as np
    except ImportError as e:
        return f"needs python3-matplotlib ({e})"
    wav = png.with_suffix(".wav")
    rate = 44100
    # At a known rate, so that the time axis holds whatever the file's rate.
    out = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(recording), "-ar", str(rate),
                          "-c:a", "pcm_f32le", str(wav)], capture_output=True, text=True)
    if out.returncode != 0:
        return "ffmpeg could not decode the file: " + out.stderr.strip()
    audio = read_wav_numpy(wav)
    wav.unlink()
    if audio.ndim != 2 or not len(audio):
        return "the file holds no audio"
    # Each column of pixels shows the lowest and highest sample of its stretch of time, so the
    # picture holds every peak however long the file.
    columns = min(len(audio), 1600)
    edges = np.linspace(0, len(audio), columns + 1).astype(int)
    times = edges[:-1] / rate
    names = ["left", "right"] if audio.shape[1] == 2 else [f"channel {c + 1}"
                                                           for c in range(audio.shape[1])]
    fig, axes = plt.subplots(len(names), 1, sharex=True, figsize=(12, 2.2 * len(names) + 1),
                             squeeze=False)
    for c, (ax, name) in enumerate(zip(axes[:, 0], names)):
        low = np.minimum.reduceat(audio[:, c], edges[:-1])
        high = np.maximum.reduceat(audio[:, c], edges[:-1])
        ax.fill_between(times, low, high, color=("#2a7ab0", "#b0502a")[c % 2], linewidth=0.5)
        ax.set_ylim(-1.05, 1.05)
        ax.set_ylabel(f"{name}\nlevel")
        ax.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time (s)")
    axes[-1, 0].set_xlim(0, len(audio) / rate)
    fig.suptitle(f"stream {stream_url}, received by streamplay~\n"
                 f"recorded by filerec~ into {recording.name} ({len(audio) / rate:.2f} s)")
    fig.tight_layout()
    fig.savefig(png, dpi=100)
    plt.close(fig)
    return None


class Progress:
    """One line rewritten in place on a terminal; a line a second in a log."""

    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.last = 0.0
        self.shown = False

    def show(self, text):
        if self.tty:
            print("\r" + text.ljust(78), end="", flush=True)
            self.shown = True
        elif time.monotonic() - self.last >= 1.0:
            print(text, flush=True)
            self.last = time.monotonic()

    def done(self):
        if self.shown:
            print()
        self.shown = False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=str(REPO / "build" / "demo"), help="folder for the results")
    ap.add_argument("--seconds", type=float, default=12.0, help="length of the piece")
    args = ap.parse_args()
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    recording = out / "received.ogg"
    playback = out / "playback.wav"
    png = out / "received.png"
    for stale in (recording, playback, png):
        stale.unlink(missing_ok=True)
    if not (build_dir() / "vorbkit.pd_linux").exists():
        print(f"demo: no vorbkit.pd_linux in {build_dir()}; build first (scripts/setup.sh)")
        return 1

    seconds = args.seconds
    linger = PREBUFFER_SECONDS + 6
    ok = True
    report = []
    with Icecast(password=secrets.token_hex(8), port=free_port()) as server:
        print(f"demo: Icecast2 on 127.0.0.1:{server.port} (private config, fresh source password)")
        stream_url = server.mount_url(MOUNT)
        sender = LivePd(sender_patch(server, seconds, linger), out, "sender.pd")
        receiver = None
        try:
            if not wait_for_mount(server, MOUNT, timeout=15):
                print("demo: the sender never came on the air:")
                print("\n".join(sender.texts()[-15:]))
                print(server.error_log()[-1500:])
                return 1
            print(f"demo: streamsend~ is on the air at {server.mount_url(MOUNT)}; "
                  f"playing {seconds:g} s of generated music")
            receiver = LivePd(receiver_patch(server, recording, seconds), out, "receiver.pd")
            started = time.monotonic()
            deadline = started + PREBUFFER_SECONDS + 30
            progress = Progress()
            while not receiver.has("playing:") and time.monotonic() < deadline:
                if receiver.proc.poll() is not None:
                    break
                waited = time.monotonic() - started
                state = ("prebuffering" if receiver.has("streamplay~: decoder initialised")
                         else "connecting")
                progress.show(f"demo: streamplay~ {state}: {waited:4.1f} s "
                              f"(plays when about {PREBUFFER_SECONDS:.1f} s of audio are in)")
                time.sleep(0.2)
            prebuffer = time.monotonic() - started
            progress.done()
            if not receiver.has("playing:"):
                print("demo: streamplay~ never started playing:")
                print("\n".join(receiver.texts()[-20:]))
                ok = False
            else:
                print(f"demo: playing after {prebuffer:.1f} s; recording {seconds:g} s with filerec~")
                for left in range(int(seconds) + 1, 0, -1):
                    if receiver.proc.poll() is not None:
                        break
                    progress.show(f"demo: recording, {left:3d} s to go")
                    time.sleep(1)
                progress.done()
            rx_code = receiver.wait(seconds + 20)
            tx_code = sender.wait(seconds + linger + 15)
            if rx_code or tx_code:
                print(f"demo: Pd exited with {tx_code} (sender) and {rx_code} (receiver)")
                ok = False
        finally:
            sender.stop()
            if receiver:
                receiver.stop()

    tx, rx = sender.texts(), receiver.texts() if receiver else []
    send_status = [int(v) for v in values(tx, "send-status")]
    recv_status = [int(v) for v in values(rx, "recv-status")]
    pages = values(tx, "send-pages")
    report.append("connection status, streamsend~: " + " -> ".join(map(str, send_status)))
    report.append("connection status, streamplay~: " + " -> ".join(map(str, recv_status)))
    report.append(f"Ogg pages sent: {int(max(pages)) if pages else 0}")
    report += ["received: " + t.split(": ", 1)[1] for t in rx
               if t.startswith("streamplay~: bitstream is") or t.startswith('streamplay~: "')]
    report.append(f"time to fill streamplay~'s prebuffer: {prebuffer:.1f} s")
    ok = ok and 1 in send_status and 1 in recv_status and bool(pages)

    rc, info = ogginfo(recording) if recording.exists() else (1, "(no file)")
    report.append(f"received file: {recording} ({recording.stat().st_size if recording.exists() else 0} bytes)")
    report.append("ogginfo: " + ("passed" if rc == 0 else "FAILED"))
    keep = ("Channels:", "Rate:", "Nominal bitrate:", "Vendor:", "TITLE=", "ENCODER=",
            "Total data length:", "Playback length:", "Average bitrate:")
    report += ["    " + l.strip() for l in info.splitlines() if l.strip().startswith(keep)]
    length = re.search(r"Playback length: (\d+)m:([\d.]+)s", info)
    received_seconds = int(length.group(1)) * 60 + float(length.group(2)) if length else 0.0
    ok = ok and rc == 0 and received_seconds > 0.8 * seconds

    played_seconds, peak = 0.0, 0.0
    if rc == 0:
        p = Patch()
        fp = p.obj("fileplay~")
        p.receiver("fp", fp)
        p.printer("position", fp, 2)
        p.at(0, "pd dsp 1", f"fp open {recording}", "fp start")
        stop_ms = int(received_seconds * 1000) + 500
        p.record([(fp, 0), (fp, 1)], str(playback), 0, stop_ms)
        p.quit_at(stop_ms + 100)
        r = run_pd(p, out, batch=True, timeout=60, name="playback.pd")
        positions = r.printed_floats("position")
        played_seconds = max(positions) if positions else 0.0
        if playback.exists():
            audio = read_wav_numpy(playback)
            peak = float(abs(audio).max()) if audio.size else 0.0
        total = [t for t in r.texts() if "total bitstream playing time" in t]
        report.append("fileplay~: " + (total[0].split(": ", 1)[1] if total else "no stream information"))
        ok = ok and played_seconds > 0.8 * received_seconds and peak > 0.01
    report.append(f"durations: piece {seconds:.1f} s, received file {received_seconds:.2f} s, "
                  f"played back by fileplay~ {played_seconds:.2f} s (peak level {peak:.2f})")
    failure = picture(recording, png, stream_url) if recording.exists() else "no file"
    if failure is None:
        report.append(f"waveform of the received file: {png}")
    else:
        report.append(f"waveform picture: not made ({failure})")

    print("\n== vorbkit demo report")
    print("\n".join(report))
    (out / "report.txt").write_text("\n".join(report) + "\n")
    print("demo: " + ("OK" if ok else "FAILED") + f" (everything is in {out})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
