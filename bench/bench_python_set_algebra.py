"""SortedSet union, intersection, difference and `<=` against Python's set and
sortedcontainers' SortedSet.

Two int sets of 100k members each, half of them shared; `<=` of a set against a superset of
itself (a full walk with a probe per member). Ours are timed in each sharing at two levels,
against operands of the same configuration (store to store) and against a Python set (member
by member); the ratio is ours / Python set's time per call, below 1 where ours is faster,
with sortedcontainers' ratio beside it for scale.

    bench_python_set_algebra.py           the full run
    bench_python_set_algebra.py --quick   10k members, a smoke test
"""
import argparse

import brivantile
import sortedcontainers

import python_timing
from python_timing import Subject, print_ratio_table

CONFIGURATIONS = [(sharing, isolation) for sharing in ("locked", "partitioned")
                  for isolation in ("monotonic_atomic_view", "snapshot")]


def sorted_set(members, sharing, isolation):
    s = brivantile.SortedSet(key=int, sharing=sharing, isolation=isolation)
    s.update(members)
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    count = 10_000 if options.quick else 100_000
    if options.quick:
        python_timing.REPEATS = 1
        python_timing.MIN_REPEAT_SECONDS = 0.0
    left = range(0, count)
    right = range(count // 2, count + count // 2)
    within = range(0, count, 2)  # half of `left`: a subset of it
    plain = (set(left), set(right), set(within))
    peer = tuple(sortedcontainers.SortedSet(members) for members in (left, right, within))
    for operation in ("union", "intersection", "difference", "<="):
        def call(a, b, operation=operation):
            if operation == "<=":
                return lambda: a[2] <= b[0]
            return lambda: getattr(a[0], operation)(b[1])

        subjects = [Subject(("sortedcontainers", "", ""), call(peer, peer))]
        for sharing, isolation in CONFIGURATIONS:
            ours = tuple(sorted_set(members, sharing, isolation) for members in (left, right, within))
            subjects.append(Subject((sharing, isolation, "same configuration"), call(ours, ours)))
            subjects.append(Subject((sharing, isolation, "Python set"), call(ours, plain)))
        print_ratio_table(f"SortedSet {operation} of {count} members", ("sharing", "isolation", "operand"),
                          Subject(("set",), call(plain, plain)), subjects)
        print()


if __name__ == "__main__":
    main()
