"""streamplay~ against a real source client: ezstream plays a playlist of Ogg Vorbis tracks of
other rates and channel counts, as they are, through a real Icecast2, which makes one chained
stream of them. Every track follows the one before without a gap and with all of its frames."""
import os
import subprocess

import numpy as np
import pytest

from netharness import stop_process, wait_for_mount
from pdharness import Patch, read_wav_numpy
from streamplay_util import best_offset, decode_float, make_noise_ogg, resample_float

pytestmark = [
    pytest.mark.network,
    pytest.mark.threaded,
    # Twelve seconds in real time, the same under a sanitizer as without: the plain build's run
    # stands for all (the table of rates covers the worker's conversion under the sanitizers).
    pytest.mark.skipif(bool(os.environ.get("VORBKIT_PRELOAD")), reason="plain build only"),
]

EZSTREAM_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<ezstream>
  <servers><server>
    <protocol>HTTP</protocol><hostname>127.0.0.1</hostname><port>{port}</port>
    <user>source</user><password>{password}</password><tls>None</tls>
  </server></servers>
  <streams><stream><mountpoint>/{mount}</mountpoint><format>Ogg</format></stream></streams>
  <intakes><intake>
    <type>playlist</type><filename>{playlist}</filename><stream_once>Yes</stream_once>
  </intake></intakes>
</ezstream>
"""

# (rate, channels) of the tracks after a lead-in at Pd's rate, which the server's burst may
# cut into: a whole ratio, a stereo track at another ratio, a mono one at a third.
TRACKS = [(22050, 1), (48000, 2), (32000, 1)]
SECONDS = 1.5


def test_tracks_of_other_rates_and_layouts_join_without_a_gap(pd, icecast, tmp_path):
    lead = make_noise_ogg(tmp_path / "lead.ogg", seconds=2, seed=3)
    tracks = [make_noise_ogg(tmp_path / f"t{i}.ogg", seconds=SECONDS, rate=rate,
                             channels=channels, seed=20 + 2 * i)
              for i, (rate, channels) in enumerate(TRACKS)]
    playlist = tmp_path / "playlist.m3u"
    playlist.write_text("".join(f"{p}\n" for p in [lead] + tracks))
    config = tmp_path / "ezstream.xml"
    config.write_text(EZSTREAM_CONFIG.format(port=icecast.port, password=icecast.password,
                                             mount="chain.ogg", playlist=playlist))
    os.chmod(config, 0o600)  # ezstream refuses a configuration others may write
    source = subprocess.Popen(["ezstream", "-c", str(config)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True)
    try:
        wait_for_mount(icecast, "chain.ogg")
        p = Patch()
        sp = p.obj("streamplay~ 0 2 256")
        p.receiver("sp", sp)
        p.record([(sp, 0), (sp, 1)], tmp_path / "out.wav", 0, 11000)
        p.at(0, "pd dsp 1", f"sp connecturl {icecast.mount_url('chain.ogg')}")
        p.quit_at(11200)
        r = pd(p, batch=False, timeout=40)
    finally:
        stop_process(source, group=True)
    texts = r.texts()
    assert not r.errors(), texts
    for line in ["streamplay~: upsampling from 22050 Hz to 44100 Hz",
                 "streamplay~: resampling from 48000 Hz to 44100 Hz",
                 "streamplay~: resampling from 32000 Hz to 44100 Hz"]:
        assert line in texts
    a = read_wav_numpy(tmp_path / "out.wav")
    # Each track, converted by ffmpeg's soxr, stands in the recording where the one before it
    # ended, frame for frame.
    at = None
    for (rate, channels), path in zip(TRACKS, tracks):
        ref = resample_float(decode_float(path, channels=channels), rate, 44100)
        if channels == 1:
            ref = np.repeat(ref, 2, axis=1)
        found = best_offset(ref[:, 0], a[:, 0])
        if at is not None:
            assert abs(found - at) <= 1, (rate, found, at)
            found = at
        diff = np.max(np.abs(a[found:found + len(ref)] - ref))
        assert diff < 2e-3, (rate, diff)
        at = found + len(ref)
    # The last track played to its end.
    assert at <= len(a)
