#!/usr/bin/env bash
# The main job: set up, build, and run the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" "$top/build" none
exec /usr/bin/python3 "$top/scripts/demo.py" "$@"
