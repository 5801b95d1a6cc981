"""Ordered access of SortedMap and SortedSet against sortedcontainers' SortedDict and SortedSet.

Workloads over 100k int keys: a full walk (`for k in m`, `items()`), `scan` of 1k-key windows,
popmin of 1k keys (put back after each round), and deletion of a 1k-key slice (put back
likewise). Single-threaded, then 4 threads at once, the peers behind one threading.Lock (they
are not safe to share otherwise). Each cell is the median of a few timed runs; the ratio is
ours / peer's time, below 1 where ours is faster.

Then a SortedSet of 1M int keys with one larger key stored first is emptied from its smallest
key, by popmin, by discard and by 1k-key slices, locked and partitioned, each call timed on
its own: the slowest single call is held to a goal (the peer's slowest popmin is shown beside
it). The C library may hand the freed memory back to the system in one step during the last
of those calls, which for tens of megabytes takes milliseconds of its own. The goals close
the output.

    bench_python_ordered.py           the full run (about a minute and a half)
    bench_python_ordered.py --quick   10k keys, one run: a smoke test
"""
import argparse
import functools
import gc
import itertools
import statistics
import sys
import threading
import time

import brivantile
import sortedcontainers

from thread_crew import Crew

WINDOW = 1_000
THREADS = 4
CONFIGURATIONS = [(sharing, isolation) for sharing in ("locked", "partitioned")
                  for isolation in ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")]
# The most ours may take, as a ratio to the peer's time, by workload (a threaded row by its
# own name); a walk pays the iterator protocol per element, which a list walk barely does.
GOALS = {"iterate keys": 2.0, "iterate items": 2.0, "scan 1k windows": 1.0, f"iterate keys, {THREADS} threads": 3.0}
# Emptying a large set from its smallest key past one kept larger key: its size, and the most
# any single call may take.
KEPT_KEY_COUNT = 1_000_000
SLOWEST_CALL_GOAL_MS = 10.0


def timed(job, repeats):
    """Median wall time of `job()`; `job` may return a callable to run untimed afterwards."""
    spans = []
    for _ in range(repeats):
        began = time.perf_counter()
        restore = job()
        spans.append(time.perf_counter() - began)
        if callable(restore):
            restore()
    return statistics.median(spans)


def together(job, repeats):
    """Median wall time of THREADS threads each running `job(index)`, started on a barrier."""
    with Crew(THREADS, lambda index: index) as crew:
        return statistics.median(crew.time(job) for _ in range(repeats))


class Locked:
    """A peer container behind one lock, every call taking it."""

    def __init__(self, inner):
        self.inner = inner
        self.lock = threading.Lock()


def workloads(count):
    """name -> (ours(container) -> job, peer(container) -> job); a job may return a restore."""
    starts = list(range(0, count - WINDOW, count // 16))

    def walk_keys(c):
        return lambda: sum(1 for _ in c)

    def walk_items(c):
        return lambda: sum(1 for _ in c.items())

    def our_scans(c):
        return lambda: [c.scan(start, start + WINDOW) for start in starts]

    def peer_scans(c):
        return lambda: [[(k, c[k]) for k in c.irange(start, start + WINDOW, inclusive=(True, False))]
                        for start in starts]

    def our_popmin(c):
        def job():
            popped = [c.popmin() for _ in range(WINDOW)]
            return lambda: c.update(popped)
        return job

    def peer_popmin(c):
        def job():
            popped = [c.popitem(0) for _ in range(WINDOW)]
            return lambda: c.update(popped)
        return job

    middle = count // 2

    def our_slice(c):
        def job():
            del c[middle:middle + WINDOW]
            return lambda: c.update({k: k for k in range(middle, middle + WINDOW)})
        return job

    def peer_slice(c):
        def job():
            for k in list(c.irange(middle, middle + WINDOW, inclusive=(True, False))):
                del c[k]
            return lambda: c.update({k: k for k in range(middle, middle + WINDOW)})
        return job

    return {
        "iterate keys": (walk_keys, walk_keys),
        "iterate items": (walk_items, walk_items),
        "scan 1k windows": (our_scans, peer_scans),
        "popmin 1k": (our_popmin, peer_popmin),
        "del 1k slice": (our_slice, peer_slice),
    }


def threaded_workloads(count):
    """name -> (ours(container) -> job(index), peer(Locked) -> job(index)); read-only."""
    starts = list(range(0, count - WINDOW, count // 16))

    def our_walk(c):
        return lambda index: sum(1 for _ in c)

    def peer_walk(locked):
        def job(index):
            with locked.lock:  # a walk must not meet a writer, so it holds the lock throughout
                return sum(1 for _ in locked.inner)
        return job

    def our_scans(c):
        return lambda index: [c.scan(start, start + WINDOW) for start in starts]

    def peer_scans(locked):
        def job(index):
            out = []
            for start in starts:
                with locked.lock:
                    out.append([(k, locked.inner[k]) for k in
                                locked.inner.irange(start, start + WINDOW, inclusive=(True, False))])
            return out
        return job

    return {"iterate keys": (our_walk, peer_walk), "scan 1k windows": (our_scans, peer_scans)}


def slowest_call_ms(calls):
    """The longest any one of `calls` takes, each called once in turn, in milliseconds. The
    collector is off meanwhile: a pass of it over the whole heap is no call's own cost."""
    clock = time.perf_counter_ns
    slowest = 0
    gc.disable()
    try:
        for call in calls:
            began = clock()
            call()
            slowest = max(slowest, clock() - began)
    finally:
        gc.enable()
    return slowest / 1e6


def emptied_past_a_kept_key(count):
    """Slowest single call per way of emptying (sharing, removal) -> ms; prints each row."""
    removals = {
        "popmin": lambda s: itertools.repeat(s.popmin, count),
        "discard": lambda s: (functools.partial(s.discard, k) for k in range(count)),
        "del 1k slice": lambda s: (functools.partial(s.__delitem__, slice(k, k + WINDOW))
                                   for k in range(0, count, WINDOW)),
    }
    peer = sortedcontainers.SortedSet(range(count))
    peer.add(count)
    locked = Locked(peer)

    def peer_popmin():
        with locked.lock:
            peer.pop(0)

    peer_ms = slowest_call_ms(itertools.repeat(peer_popmin, count))
    del peer, locked
    print(f"Emptied from the smallest key past one larger key stored first, {count} int keys: "
          f"the slowest single call (peer popmin {peer_ms:.3f} ms)")
    slowest = {}
    for sharing in ("locked", "partitioned"):
        for name, calls in removals.items():
            s = brivantile.SortedSet(key=int, sharing=sharing)
            s.add(count)
            s.update(range(count))
            slowest[sharing, name] = took = slowest_call_ms(calls(s))
            if list(s) != [count]:
                raise AssertionError(f"{sharing} {name}: {len(s)} keys left, not the kept one alone")
            print(f"  {name:16} {sharing:11} {took:9.3f} ms", flush=True)
    return slowest


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    count = 10_000 if options.quick else 100_000
    repeats = 1 if options.quick else 7
    pairs = {k: k for k in range(count)}
    print(f"Ordered access, {count} int keys (Python {sys.version.split()[0]}, "
          f"GIL {'enabled' if sys._is_gil_enabled() else 'disabled'}); ratio = ours / SortedDict")
    ratios = {}
    for name, (ours, peers) in workloads(count).items():
        peer = sortedcontainers.SortedDict(pairs)
        base = timed(peers(peer), repeats)
        for sharing, isolation in CONFIGURATIONS:
            m = brivantile.SortedMap(key=int, isolation=isolation, sharing=sharing)
            m.update(pairs)
            mine = timed(ours(m), repeats)
            ratios.setdefault(name, []).append(mine / base)
            print(f"  {name:16} {sharing:11} {isolation:22} {mine * 1e3:9.2f} ms  peer {base * 1e3:9.2f} ms"
                  f"  ratio {mine / base:5.2f}", flush=True)
    set_peer = sortedcontainers.SortedSet(range(count))
    set_base = timed(lambda: sum(1 for _ in set_peer), repeats)
    s = brivantile.SortedSet(key=int)
    s.update(range(count))
    set_mine = timed(lambda: sum(1 for _ in s), repeats)
    print(f"  {'iterate set':16} {'locked':11} {'monotonic_atomic_view':22} {set_mine * 1e3:9.2f} ms"
          f"  peer {set_base * 1e3:9.2f} ms  ratio {set_mine / set_base:5.2f}")

    print(f"{THREADS} threads at once; the peer behind one threading.Lock")
    for name, (ours, peers) in threaded_workloads(count).items():
        base = together(peers(Locked(sortedcontainers.SortedDict(pairs))), repeats)
        for sharing, isolation in CONFIGURATIONS:
            m = brivantile.SortedMap(key=int, isolation=isolation, sharing=sharing)
            m.update(pairs)
            mine = together(ours(m), repeats)
            ratios.setdefault(f"{name}, {THREADS} threads", []).append(mine / base)
            print(f"  {name:16} {sharing:11} {isolation:22} {mine * 1e3:9.2f} ms  peer {base * 1e3:9.2f} ms"
                  f"  ratio {mine / base:5.2f}", flush=True)

    slowest = emptied_past_a_kept_key(KEPT_KEY_COUNT // 10 if options.quick else KEPT_KEY_COUNT)

    print("Goals (worst configuration):")
    for name, values in ratios.items():
        goal = GOALS.get(name, 1.0)
        worst = max(values)
        print(f"  {name:28} worst ratio {worst:5.2f}, goal at most {goal:g}: {'met' if worst <= goal else 'NOT met'}")
    worst = max(slowest.values())
    print(f"  {'emptied past a kept key':28} slowest call {worst:.3f} ms, goal at most {SLOWEST_CALL_GOAL_MS:g} ms: "
          f"{'met' if worst <= SLOWEST_CALL_GOAL_MS else 'NOT met'}")


if __name__ == "__main__":
    main()
