"""The demo, the library's main job end to end: it runs by itself and reports success."""
import os
import subprocess
import sys

import pytest

from pdharness import REPO, read_wav_numpy


@pytest.mark.network
@pytest.mark.threaded
def test_demo_sends_receives_records_and_plays_back(tmp_path):
    out = tmp_path / "demo"
    proc = subprocess.run([sys.executable, str(REPO / "scripts" / "demo.py"), "--seconds", "4",
                           "--out", str(out)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = (out / "report.txt").read_text()
    assert "connection status, streamsend~: 1 -> 0" in report, report
    assert "connection status, streamplay~: 1 -> 0" in report, report
    assert "ogginfo: passed" in report, report
    # The progress line shows while the prebuffer fills.
    assert "streamplay~ prebuffering" in proc.stdout, proc.stdout
    # The picture of both channels over time (python3-matplotlib).
    assert f"waveform of the received file: {out / 'received.png'}" in report, report
    assert (out / "received.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    played = read_wav_numpy(out / "playback.wav")
    assert played.shape[1] == 2 and abs(played).max() > 0.01
