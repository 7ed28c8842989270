"""The example scripts run as a user runs them, on small grids, and write their figures."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


@pytest.mark.parametrize("script, outputs, says", [
    ("henon_python.py", ["henon_python.png"], "agree cell for cell: True"),
    ("duffing_gcm.py", ["duffing_absorption.png", "duffing_gcm.h5"], "persistent_groups"),
])
def test_example(script, outputs, says, tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLES / script), "40", str(tmp_path)], capture_output=True,
                         text=True, env=dict(os.environ, MPLBACKEND="Agg"), timeout=300)
    assert run.returncode == 0, run.stderr
    assert says in run.stdout
    for name in outputs:
        assert (tmp_path / name).read_bytes()[:8] in (b"\x89PNG\r\n\x1a\n", b"\x89HDF\r\n\x1a\n")
