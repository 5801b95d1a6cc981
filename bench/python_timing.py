"""Timing and the ratio table shared by the Python benchmark scripts (bench_*.py).

Each script names its subjects (our containers in their configurations, and peers such as
dict) and a baseline among them; every subject is timed in the same process, and the table
shows each one's time per call and its ratio to the baseline's (ours / baseline: below 1 is
faster than the baseline).
"""
import sys
import timeit
from dataclasses import dataclass
from typing import Callable

# Several repeats, keeping the fastest: the fastest run is the one least disturbed by the
# rest of the machine, which is the cost of the code itself.
REPEATS = 7
# Each repeat runs long enough that the clock's resolution and the loop do not matter.
MIN_REPEAT_SECONDS = 0.05


@dataclass(frozen=True)
class Subject:
    """One row of a table: its label columns and the call that is timed."""
    labels: tuple[str, ...]
    call: Callable[[], object]


def seconds_per_call(call: Callable[[], object]) -> float:
    timer = timeit.Timer(call)
    number, elapsed = timer.autorange()
    while elapsed < MIN_REPEAT_SECONDS:
        number *= 2
        elapsed = timer.timeit(number)
    return min(timer.repeat(repeat=REPEATS, number=number)) / number


def describe_interpreter() -> str:
    gil = "enabled" if sys._is_gil_enabled() else "disabled"
    return f"Python {sys.version.split()[0]}, GIL {gil}"


def print_ratio_table(title: str, headers: tuple[str, ...], baseline: Subject,
                      subjects: list[Subject]) -> None:
    """Times the baseline, then every subject, and prints one row per subject."""
    base = seconds_per_call(baseline.call)
    print(f"{title} ({describe_interpreter()})")
    print(f"baseline {' '.join(baseline.labels)}: {base * 1e9:.0f} ns per call")
    widths = [max(len(h), *(len(s.labels[i]) for s in subjects)) for i, h in enumerate(headers)]
    print("  ".join(h.ljust(w) for h, w in zip(headers, widths)) + "     ns/call   ratio")
    for subject in subjects:
        seconds = seconds_per_call(subject.call)
        labels = "  ".join(label.ljust(w) for label, w in zip(subject.labels, widths))
        print(f"{labels}  {seconds * 1e9:10.0f}  {seconds / base:6.2f}", flush=True)
