"""The real-time rules looked at in the running Pd: probes around an object in the DSP chain,
Pd's DSP thread traced by strace with the call-counting shim preloaded, and the scheduling
policy of each of Pd's threads read from /proc.

The probes and the shim are built with the library (CMake option VORBKIT_PROBES, on wherever
the tests are built) into <build>/probes: tests/probes/rtprobe.cpp gives [vk_rt_enter~ NAME]
and [vk_rt_leave~ NAME], tests/probes/rtshim.c the shim. "vk_rt arm" and "vk_rt disarm" bound
the window in which the probes mark each run of what lies between them, "vk_rt report" has
them post their counts.
"""
import collections
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

from pdharness import build_dir

SCHED_OTHER, SCHED_FIFO = 0, 1
POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE",
            6: "SCHED_DEADLINE"}


def probes_dir():
    return build_dir() / "probes"


def shim_path():
    return probes_dir() / "libvkrtshim.so"


def probe_args():
    """Pd arguments that load the probes."""
    return ["-path", str(probes_dir()), "-lib", "vkrtprobe"]


def wire(p, name, source, target, inlets=(0,), probe=True):
    """`source`'s outlet 0 (None: nothing) into `target`'s `inlets`. With `probe`, through
    [vk_rt_enter~ name], and `target`'s outlet 0 into [vk_rt_leave~ name]: Pd orders signal
    routines along signal connections, so the pair's routines run right before and right after
    `target`'s. Pd ignores a signal connected to a control inlet for that order: an object
    without a signal inlet or without signal outlets goes into a signal_box()."""
    if probe:
        enter = p.obj(f"vk_rt_enter~ {name}")
        if source is not None:
            p.connect(source, 0, enter, 0)
        source = enter
        p.connect(target, 0, p.obj(f"vk_rt_leave~ {name}"), 0)
    if source is not None:
        for inlet in inlets:
            p.connect(source, 0, target, inlet)


def controls(p):
    """The probe pairs that check the counting (see assert_controls): "control" around
    [vk_rt_control~], which makes one of each kind of call counted in every block, and
    "quiet" around a [*~ 1], which makes none, as a routine that keeps the rules does."""
    wire(p, "control", None, p.obj("vk_rt_control~"))
    wire(p, "quiet", None, p.obj("*~ 1"))


def signal_box(p, name, objects, connections, inlets=2):
    """A subpatch [pd name] with [inlet~]s a probe can feed and an [outlet~] a probe can wait
    for, around an object without a signal inlet or outlet: Pd computes a subpatch as one
    piece where the parent's order reaches it. Inside, objects 0..inlets-1 are the
    [inlet~]s, `objects` follow, the [outlet~] comes last; `connections` number them so.
    Returns the subpatch's index."""
    boxes = ["inlet~"] * inlets + list(objects) + ["outlet~"]
    return p.subpatch(name, boxes, connections)


def strace_usable():
    if not shutil.which("strace"):
        return False
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    return probe.returncode == 0


def traced(trace_path, shim=True):
    """run_pd's `wrap`: strace follows Pd's first thread only (no -f), the one that computes
    the DSP with -nosound; Pd's other threads run untraced at full speed. With `shim`, the
    shim is preloaded into Pd (not into strace)."""
    cmd = ["strace", "-qq", "-s", "64", "-o", str(trace_path)]
    if shim:
        cmd += ["-E", f"LD_PRELOAD={shim_path()}"]
    return cmd


_MARKER = re.compile(r'^write\(-1, "vkrt([<>]) (.+?)", \d+\)')
_CALL = re.compile(r"^([a-z_0-9]+)\(")


@dataclass
class Marked:
    windows: int                 # runs marked by the pair
    calls: collections.Counter   # system call name: count, between the pair's markers
    broken: int = 0              # markers out of order (a harness fault, not the object's)


def marked_system_calls(trace_text):
    """{pair name: Marked} from strace's output of the DSP thread."""
    found = collections.defaultdict(lambda: Marked(0, collections.Counter()))
    inside = None
    for line in trace_text.splitlines():
        m = _MARKER.match(line)
        if m:
            side, name = m.groups()
            if side == "<":
                if inside is not None:
                    found[inside].broken += 1
                inside = name
                found[name].windows += 1
            else:
                if inside != name:
                    found[name].broken += 1
                inside = None
            continue
        call = _CALL.match(line)
        if call and inside is not None:
            found[inside].calls[call.group(1)] += 1
    return dict(found)


_REPORT = re.compile(r"^vk_rt (\S+): (.*)$")


@dataclass
class Report:
    blocks: int
    sounding: int
    misordered: int
    shim: bool
    calls: dict  # "kind.call": count, only the calls made


def probe_reports(result):
    """{pair name: Report} from the lines that "vk_rt report" posted."""
    out = {}
    for line in result.posts():
        m = _REPORT.match(line)
        if not m:
            continue
        fields = dict(kv.split("=", 1) for kv in m.group(2).split())
        calls = {k: int(v) for k, v in fields.items() if "." in k}
        out[m.group(1)] = Report(int(fields["blocks"]), int(fields["sounding"]),
                                 int(fields["misordered"]), fields["shim"] == "1", calls)
    return out


def tally(calls):
    """'read x120, lseek x4': a count per call, most first."""
    ranked = sorted(calls.items(), key=lambda kv: (-kv[1], kv[0]))
    return ", ".join(f"{name} x{count}" for name, count in ranked)


def calls_made(report, traced):
    """What a pair's routine called, as ["system calls: read x13", "locks and waits: ...",
    "allocations: ...", "codec calls: ..."], only the kinds it made."""
    made = []
    if traced.calls:
        made.append("system calls: " + tally(traced.calls))
    for kind, title in (("lock", "locks and waits"), ("alloc", "allocations"),
                        ("codec", "codec calls")):
        calls = {name.split(".", 1)[1].replace("operator_", "operator "): count
                 for name, count in report.calls.items() if name.startswith(kind + ".")}
        if calls:
            made.append(f"{title}: " + tally(calls))
    return made


@dataclass
class ThreadState:
    tid: int
    name: str
    policy: int
    priority: int

    def policy_name(self):
        return POLICIES.get(self.policy, str(self.policy))

    def __str__(self):
        return f"{self.tid} {self.name!r} {self.policy_name()}/{self.priority}"


def threads(pid):
    """The threads of process `pid` now, with their scheduling policy and real-time priority
    (those that end while being read are left out)."""
    out = []
    for task in sorted(Path(f"/proc/{pid}/task").glob("*"), key=lambda t: int(t.name)):
        try:
            name = (task / "comm").read_text().rstrip("\n")
            stat = (task / "stat").read_text()
        except OSError:
            continue
        # Fields after the command, which may hold spaces: field 3 (state) comes first, so
        # rt_priority (40) and policy (41) are the 38th and 39th.
        rest = stat[stat.rindex(")") + 2:].split()
        out.append(ThreadState(int(task.name), name, int(rest[38]), int(rest[37])))
    return out


def fifo_allowed():
    """Whether this process may start something at SCHED_FIFO."""
    if not shutil.which("chrt"):
        return False
    return subprocess.run(["chrt", "-f", "1", "true"], capture_output=True).returncode == 0


def assert_controls(reports, marked):
    """The counting saw each call of [vk_rt_control~], once in each of its blocks, and nothing
    around the quiet routine (the probes add nothing of their own)."""
    for pair in ("control", "quiet"):
        assert pair in reports and pair in marked, f"no report or no markers of {pair}'s probes"
    n = reports["control"].blocks
    expected = {"lock.pthread_mutex_lock": n, "alloc.malloc": n, "alloc.free": n,
                "alloc.operator_new": n, "alloc.operator_delete": n}
    seen, traced = reports["control"].calls, marked["control"].calls
    assert n > 0 and seen == expected and traced == {"getppid": n}, \
        f"the counting missed the control's calls in {n} blocks: {seen}, {traced}"
    quiet, quiet_traced = reports["quiet"].calls, marked["quiet"].calls
    assert reports["quiet"].blocks > 0 and not quiet and not quiet_traced, \
        f"calls counted around a quiet routine: {quiet}, {quiet_traced}"
