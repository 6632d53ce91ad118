#!/usr/bin/env bash
# The resampler candidates measured side by side (quality, cost against a decode, ratio trims,
# allocations): builds bench/resampler_bench.cpp with -O2 and runs it on a 60 s stereo q4 file.
#   bench/resampler.sh [OUT_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-release/resampler-bench}
mkdir -p "$out"
g++ -O2 -std=c++17 -I"$top" -o "$out/resampler_bench" "$top/bench/resampler_bench.cpp" "$top/dsp/resampler.cpp" \
  $(pkg-config --cflags --libs samplerate soxr speexdsp vorbisfile)
if [ ! -s "$out/music.ogg" ]; then
  # Pink noise under a few partials: music-like content for the decoder, stereo at 44.1 kHz.
  ffmpeg -v error -y -f lavfi -i "anoisesrc=c=pink:a=0.2:d=60:r=44100" \
    -f lavfi -i "sine=f=330:d=60:r=44100" -filter_complex "[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=0.8*c0" \
    -ar 44100 -ac 2 -c:a pcm_s16le "$out/music.wav"
  oggenc -Q -q 4 -o "$out/music.ogg" "$out/music.wav"
fi
taskset -c "${VK_BENCH_CPU:-12}" "$out/resampler_bench" "$out/music.ogg"
