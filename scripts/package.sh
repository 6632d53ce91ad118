#!/usr/bin/env bash
# Deken packages of vorbkit, for Pd's package manager (Help > Find externals):
#   vorbkit[v<version>](Linux-<cpu>-32).dek   the folder vorbkit/: library, help patches,
#                                             chimes.ogg, vorbkit-meta.pd, README, LICENSE, docs
#   vorbkit[v<version>](Sources).dek          the source tree, in vorbkit/ too
# each with its .sha256 beside it (the hex digest alone, as deken writes it), and the binary
# package's objects file .dek.txt (one line per object: its name, a tab, its description).
#
#   scripts/package.sh [--from BUILD_DIR] [--out DIR]
# By default it builds a Release library in build-package/ and writes into build/. --from
# packages an existing build as it is (the tests package the build they test).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
from=""
out=$top/build
while (($#)); do
  case $1 in
    --from) from=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--from BUILD_DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ -z "$from" ]; then
  from=$top/build-package
  "$top/scripts/setup.sh" "$from" none Release >/dev/null
fi
mkdir -p "$out"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$from" --prefix "$stage" --strip >/dev/null

# Sources: the files git keeps (as they are in the work tree), or the whole tree but for
# builds when it is no git checkout.
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$top" ls-files -z >"$stage/sources"
else
  (cd "$top" && find . -path './build*' -prune -o -path './.git' -prune -o -type f -printf '%P\0') \
    >"$stage/sources"
fi

/usr/bin/python3 - "$top" "$stage" "$out" <<'EOF'
import hashlib
import os
import platform
import re
import sys
import zipfile
from pathlib import Path

top, stage, out = (Path(a) for a in sys.argv[1:4])
package = stage / "vorbkit"
version = re.search(r"^#X text \d+ \d+ VERSION (\S+?)(, f \d+)?;",
                    (package / "vorbkit-meta.pd").read_text(), re.M).group(1)
cpu = {"x86_64": "amd64", "aarch64": "arm64", "i686": "i386", "armv7l": "armv7"}.get(
    platform.machine(), platform.machine())


def write_dek(name, files):
    """files: [(path on disk, name below vorbkit/)]; the .dek and its .sha256."""
    dek = out / name
    with zipfile.ZipFile(dek, "w", zipfile.ZIP_DEFLATED) as z:
        for path, inside in sorted(files, key=lambda f: f[1]):
            z.write(path, f"vorbkit/{inside}")
    (out / f"{name}.sha256").write_text(hashlib.sha256(dek.read_bytes()).hexdigest())
    print(dek)
    return dek


binary = [(p, str(p.relative_to(package))) for p in package.rglob("*") if p.is_file()]
dek = write_dek(f"vorbkit[v{version}](Linux-{cpu}-32).dek", binary)
# The objects file, from each help patch's [pd META] DESCRIPTION.
lines = []
for help_patch in sorted(package.glob("help-*.pd")):
    m = re.search(r"^#X text \d+ \d+ DESCRIPTION (.*?)(, f \d+)?;$", help_patch.read_text(), re.M)
    lines.append(f"{help_patch.stem[len('help-'):]}\t{m.group(1).replace(chr(92), '')}\n")
Path(f"{dek}.txt").write_text("".join(lines))

names = [n for n in (stage / "sources").read_bytes().decode().split("\0") if n]
write_dek(f"vorbkit[v{version}](Sources).dek",
          [(top / n, n) for n in names if (top / n).is_file()])
EOF
