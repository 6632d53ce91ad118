import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import pdharness  # noqa: E402
import netharness  # noqa: E402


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
