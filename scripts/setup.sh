#!/usr/bin/env bash
# Install what is missing (Debian 12) and build vorbkit out of tree.
#   scripts/setup.sh [BUILD_DIR [SANITIZER]]   SANITIZER: none (default), address or thread
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
sanitize=${2:-none}

packages=(cmake g++ make pkg-config puredata-core puredata-dev libogg-dev libvorbis-dev
          libsoxr-dev libsamplerate0-dev libspeexdsp-dev ezstream
          libgtest-dev vorbis-tools ffmpeg icecast2 python3 python3-pytest python3-pytest-xdist
          python3-pytest-timeout python3-numpy xvfb xauth puredata-gui x11-apps imagemagick
          clang libclang-rt-14-dev nftables iproute2 util-linux procps strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup: missing packages; run as root:"
    echo "  apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORBKIT_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j "$(nproc)"
