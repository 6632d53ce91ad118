#!/usr/bin/env python3
"""Demo: load vorbkit in a headless Pd and show its banner."""
import sys
from pathlib import Path
import tempfile

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "pd"))
from pdharness import Patch, run_pd  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as tmp:
        p = Patch()
        for name in ("fileplay~", "filerec~", "streamplay~", "streamsend~"):
            p.obj(name)
        p.quit_at(0)
        r = run_pd(p, tmp)
        print("\n".join(r.texts()))
        return 0 if r.returncode == 0 and not r.errors() else 1


if __name__ == "__main__":
    sys.exit(main())
