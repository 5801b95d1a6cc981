"""The benchmarks against the installed peers still run: their quick modes, end to end; and
what they show of writers that did nothing."""
import math
import pathlib
import subprocess
import sys

import pytest

for peer in ("ft_utils", "cereggii", "sortedcontainers"):
    pytest.importorskip(peer, reason="the benchmark's peers (requirements-bench.txt) are not installed")

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import bench_python_points as points  # noqa: E402  (from BENCH, once the peers are known to be there)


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


# The earlier build's seconds per write (--against), and what the writers' goal line says of
# writers that wrote nothing in the window.
EARLIER = [(None, "n/a", "no earlier figure"), (1e-6, "NOT met", "0.00"), (math.inf, "n/a", "not measured")]


@pytest.mark.parametrize("earlier, verdict, shown", EARLIER, ids=["no earlier run", "earlier run", "earlier none"])
def test_writers_that_wrote_nothing_show_a_rate_of_0_and_meet_no_goal(tmp_path, earlier, verdict, shown):
    # A busy machine may give the writers no turn in a short window.
    outcome = points.work.Contention(writers=3)
    outcome.writes, outcome.window_ns = [0, 0, 0], 50_000_000
    outcome.reads, outcome.longest_read_ns = 1, 1000
    cell = points.ContendedCell([outcome])
    assert cell.write_rate() == 0
    key, name = (points.READER_KIND, "int", "writes", 3), "HashMap locked"
    results = {key: {name: points.per_operation(cell.write_rate())}}
    # Saved and given back with --save and --against.
    points.save_results(results, tmp_path / "cells.json")
    assert points.load_results(tmp_path / "cells.json") == results
    baseline = None if earlier is None else {key: {name: earlier}}
    cells = {(points.READER_KIND, 3): {name: cell, "dict+Lock": cell}}
    (line,) = [line for line in points.fairness_goal_lines(cells, results, baseline) if "writers' rate" in line]
    assert line.split()[:len(verdict.split())] == verdict.split() and shown in line, line
