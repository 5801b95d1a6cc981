"""The benchmarks against the installed peers still run: their quick modes, end to end; and
what they show of writers that did nothing."""
import math
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading

import pytest

for peer in ("ft_utils", "cereggii", "sortedcontainers"):
    pytest.importorskip(peer, reason="the benchmark's peers (requirements-bench.txt) are not installed")

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import bench_python_points as points  # noqa: E402  (from BENCH, once the peers are known to be there)


# How long a quick run may go without printing a line before it counts as hung. A quick run
# prints a line every few seconds, and took over three minutes in all on a busy machine: a
# bound on the whole run would fail a slow run, where one counted from the last line only
# fails a run that stopped.
SILENCE_SECONDS = 600


def quick_run(script):
    """Runs `script --quick` to its end, reading its lines as they come (unbuffered); fails,
    naming the script, its last line and what it wrote to stderr, when it exits with an error
    or prints nothing for SILENCE_SECONDS, and then kills it."""
    command = [sys.executable, "-u", str(BENCH / script), "--quick"]
    lines = queue.Queue()
    printed = []
    # stderr goes to a file, which never fills up and blocks the child as a pipe left unread would.
    with tempfile.TemporaryFile("w+") as stderr, \
            subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True) as child:
        def read():
            for line in child.stdout:
                lines.put(line)
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            while (line := lines.get(timeout=SILENCE_SECONDS)) is not None:
                printed.append(line)
            returncode = child.wait(SILENCE_SECONDS)
        except (queue.Empty, subprocess.TimeoutExpired):
            returncode = None
        finally:
            child.kill()  # nothing if it has exited
            child.wait()
            reader.join(SILENCE_SECONDS)  # the pipe is closed with the child
            stderr.seek(0)
            errors = stderr.read()
    last = printed[-1].rstrip() if printed else "(no line)"
    assert returncode is not None, \
        f"{script} --quick neither printed a line nor ended for {SILENCE_SECONDS} s; its last line: {last}\nstderr:\n{errors}"
    assert returncode == 0, f"{script} --quick exited with {returncode}; its last line: {last}\nstderr:\n{errors}"
    return subprocess.CompletedProcess(command, returncode, "".join(printed), errors)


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
