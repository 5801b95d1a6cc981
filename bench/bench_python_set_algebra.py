"""SortedSet union, intersection, difference, symmetric_difference, `<=`, `>=` and isdisjoint
against Python's set and sortedcontainers' SortedSet.

Two int sets of 100k members each, half of them shared; `<=` and `>=` of a set against a
superset of itself (a full walk), isdisjoint of the even members against the odd ones (a
full walk too). Ours are timed in every (sharing, isolation) pair, against operands of the
same configuration (store to store) and, for the four operations, against a Python set; each
table's ratio is ours / Python set's time per call, below 1 where ours is faster.

The goals compare with sortedcontainers' SortedSet given the same kind of operand (a
SortedSet, or the Python set), worst configuration: the four operations and the three
comparisons of same-configuration sets at most 1x, the four operations with a Python set
operand at most 2x.

    bench_python_set_algebra.py           the full run
    bench_python_set_algebra.py --quick   10k members and the locked monotonic pair only, a smoke test
"""
import argparse
import gc

import brivantile
import sortedcontainers

import python_timing
from python_timing import describe_interpreter, seconds_per_call

SHARINGS = ("locked", "partitioned")
ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
OPERATIONS = ("union", "intersection", "difference", "symmetric_difference")
COMPARISONS = ("<=", ">=", "isdisjoint")


def sorted_set(members, sharing, isolation):
    s = brivantile.SortedSet(key=int, sharing=sharing, isolation=isolation)
    s.update(members)
    return s


def call(operation, sides, operand):
    """The timed call; `sides` holds (left, right, within, odds) and `operand` the right-hand
    side of the four operations (a set of the same kind, or the Python set)."""
    left, _, within, odds = sides
    if operation == "<=":
        return lambda: within <= left
    if operation == ">=":
        return lambda: left >= within
    if operation == "isdisjoint":
        return lambda: within.isdisjoint(odds)
    method = getattr(left, operation)
    return lambda: method(operand)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    count = 10_000 if options.quick else 100_000
    configurations = [(sharing, isolation) for sharing in SHARINGS for isolation in ISOLATIONS]
    if options.quick:
        python_timing.REPEATS = 1
        python_timing.MIN_REPEAT_SECONDS = 0.0
        configurations = configurations[:1]
    members = (range(0, count), range(count // 2, count + count // 2), range(0, count, 2), range(1, count, 2))
    plain = tuple(set(m) for m in members)
    peer = tuple(sortedcontainers.SortedSet(m) for m in members)
    ours = {c: tuple(sorted_set(m, *c) for m in members) for c in configurations}
    gc.collect()
    gc.disable()
    ratios = {}  # goal row -> ratios of ours to sortedcontainers, one per configuration
    print(f"SortedSet algebra of {count} members ({describe_interpreter()}); ratio = ours / Python set")
    for operation in OPERATIONS + COMPARISONS:
        base = seconds_per_call(call(operation, plain, plain[1]))
        peer_same = seconds_per_call(call(operation, peer, peer[1]))
        print(f"{operation}: Python set {base * 1e6:9.0f} us; sortedcontainers {peer_same * 1e6:9.0f} us"
              f" ({peer_same / base:5.2f})")
        kinds = [("same configuration", None, peer_same)]
        if operation in OPERATIONS:
            peer_plain = seconds_per_call(call(operation, peer, plain[1]))
            print(f"{'':{len(operation) + 2}}sortedcontainers with a Python set operand {peer_plain * 1e6:9.0f} us"
                  f" ({peer_plain / base:5.2f})")
            kinds.append(("Python set", plain[1], peer_plain))
        for sharing, isolation in configurations:
            sides = ours[(sharing, isolation)]
            for kind, operand, peer_time in kinds:
                mine = seconds_per_call(call(operation, sides, sides[1] if operand is None else operand))
                print(f"  {sharing:11} {isolation:22} {kind:18} {mine * 1e6:9.0f} us  {mine / base:6.2f}", flush=True)
                ratios.setdefault((operation, kind), []).append(mine / peer_time)
        print()
    gc.enable()
    print("Goals (ours / sortedcontainers with the same operand kind; best to worst configuration):")
    for (operation, kind), values in ratios.items():
        goal = 2.0 if kind == "Python set" else 1.0
        worst = max(values)
        print(f"  {'met    ' if worst <= goal else 'NOT met'}  {min(values):5.2f} to {worst:5.2f} (goal <= {goal:.0f})"
              f"  {operation}, {kind}")


if __name__ == "__main__":
    main()
