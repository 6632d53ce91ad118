import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import pdharness  # noqa: E402
import netharness  # noqa: E402
import netfault  # noqa: E402


@pytest.fixture
def pd(tmp_path):
    """run_pd bound to the test's own folder: pd(patch, batch=True, timeout=...)."""
    def runner(patch, **kw):
        return pdharness.run_pd(patch, tmp_path, **kw)
    return runner


@pytest.fixture
def icecast():
    server = netharness.Icecast().start()
    yield server
    server.stop()


def pytest_sessionstart(session):
    netfault.clear_stale_cuts()


def pytest_collection_modifyitems(config, items):
    # The soak runs for many minutes: only the long-run command asks for it.
    if os.environ.get("VORBKIT_SOAK") == "1":
        return
    skip = pytest.mark.skip(reason="long run: set VORBKIT_SOAK=1 (scripts/longrun.sh)")
    for item in items:
        if "soak" in item.keywords:
            item.add_marker(skip)
