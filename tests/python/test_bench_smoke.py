"""The peers benchmark still runs: its quick mode, end to end, against the installed peers."""
import pathlib
import subprocess
import sys

import pytest

for peer in ("ft_utils", "cereggii", "sortedcontainers"):
    pytest.importorskip(peer, reason="the benchmark's peers (requirements-bench.txt) are not installed")

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "bench_python_points.py"


def test_quick_run_prints_every_table_and_the_goals():
    run = subprocess.run([sys.executable, str(SCRIPT), "--quick"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    for title in ("HashMap point operations, int keys", "HashMap point operations, str keys",
                  "SortedMap point operations, int keys", "SortedMap point operations, str keys",
                  "update with 500 pairs per batch, int keys", "update with 500 pairs per batch, str keys",
                  "Goals at 90/10", "1 reader thread doing m[k] among writer threads",
                  "a walk of the first 1000 keys among 3 writer threads", "Goals for a reader and a walk among writers"):
        assert title in run.stdout
    # Four goals per key type, the single-thread one for each of the four HashMaps; for each of
    # the four maps and each writer count of the quick run (1 and 3), the reader's rate and its
    # longest read; the median and longest walk of each SortedMap.
    verdicts = [line for line in run.stdout.splitlines() if line.lstrip().startswith(("met", "NOT met"))]
    assert len(verdicts) == 2 * 9 + 4 * 2 * 2 + 2 * 2
