"""The benchmarks against the installed peers still run: their quick modes, end to end."""
import pathlib
import subprocess
import sys

import pytest

for peer in ("ft_utils", "cereggii", "sortedcontainers"):
    pytest.importorskip(peer, reason="the benchmark's peers (requirements-bench.txt) are not installed")

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"


def quick_run(script):
    run = subprocess.run([sys.executable, str(BENCH / script), "--quick"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return run


def verdicts(run):
    return [line for line in run.stdout.splitlines() if line.lstrip().startswith(("met", "NOT met"))]


def test_quick_run_prints_every_table_and_the_goals():
    run = quick_run("bench_python_points.py")
    for title in ("HashMap point operations, int keys", "HashMap point operations, str keys",
                  "SortedMap point operations, int keys", "SortedMap point operations, str keys",
                  "update with 500 pairs per batch, int keys", "update with 500 pairs per batch, str keys",
                  "Goals at 90/10", "1 reader thread doing m[k] among writer threads",
                  "a walk of the first 1000 keys among 3 writer threads", "Goals for a reader and a walk among writers"):
        assert title in run.stdout
    # Four goals per key type, the single-thread one for each of the four HashMaps; for each of
    # the four maps and each writer count of the quick run (1 and 3), the reader's rate and its
    # longest read; the median and longest walk of each SortedMap.
    assert len(verdicts(run)) == 2 * 9 + 4 * 2 * 2 + 2 * 2


def test_contention_quick_run_keeps_the_balances_and_holds_every_call_kind_to_its_goal():
    # The script stops with an error when the transfers' balances no longer add up. A goal for
    # each of the 4 HashMaps' reads, writes and transfers, and the 4 SortedMaps' walks as well.
    run = quick_run("bench_python_contention.py")
    assert "dict+Lock" in run.stdout and "SortedDict+Lock" in run.stdout
    assert len(verdicts(run)) == 4 * 3 + 4 * 4
