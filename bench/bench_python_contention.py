"""Many threads on two cores, each running a mix of calls: the slowest single call of each kind.

64 threads, started together at a barrier, each run one fixed mix over a pair of maps of
1,000 keys for a few seconds: point reads, point writes, walks over a whole map (a SortedMap's
only: a HashMap has no order and no iteration, and its mix has reads in their place), and
transfers that move an amount from a key of one map to a key of the other in one
transaction over both (run again when refused with ConflictError). Every call is timed on
its own. The peers run the same mix: dict beside HashMap and SortedDict beside SortedMap,
with one threading.Lock taken around each call, a transfer holding it across both dicts.
The process is pinned to two cores when it may use more, so the threads outnumber the cores
32 to 1, as on a loaded machine: a thread put off the core mid-call makes that call slow for
any container alike, and a lock that lets some callers pass others over again and again
makes it slower still. The subjects take turns, run by run. After each run the balances the
transfers moved must still add up, or the script stops with an error.

The table gives, per subject and kind of call, the calls per second, the median and the 99th
percentile (the higher of the runs') and the longest single call; the goals close the output: every
kind's longest call at most twice the peer's in the same run, and never over 1 s.

    bench_python_contention.py           the full run (about a minute)
    bench_python_contention.py --quick   8 threads, one short run: a smoke test
"""
import argparse
import gc
import itertools
import os
import random
import sys
import threading
import time
from array import array
from dataclasses import dataclass, field
from typing import Callable

import brivantile
import sortedcontainers

import point_workloads as work
from python_timing import describe_interpreter
from thread_crew import Crew


@dataclass(frozen=True)
class Scale:
    threads: int
    seconds: float   # one run of the mix
    runs: int        # per subject, taking turns


FULL = Scale(threads=64, seconds=3.0, runs=2)
QUICK = Scale(threads=8, seconds=0.2, runs=1)

CORES = 2
KEYS = 1_000                 # in each map; a walk visits all of them
ACCOUNTS = KEYS // 2         # keys 0..499 carry balances moved by transfers; writes go to the rest
BALANCE = 1_000_000
OPERATIONS = 1_000           # each thread's fixed mix, run over and over
KINDS = ("read", "write", "walk", "transfer")
WEIGHTS = {"HashMap": (55, 30, 0, 15), "SortedMap": (50, 30, 5, 15)}  # calls of each kind in 100
ISOLATIONS = ("snapshot", "serializable")
SHARINGS = ("locked", "partitioned")
PEERS = {"HashMap": ("dict+Lock", dict), "SortedMap": ("SortedDict+Lock", sortedcontainers.SortedDict)}
RATIO_LIMIT = 2.0
LONGEST_LIMIT_MS = 1000.0

# A call: (kind, side, key, other key, amount); side 0 or 1 picks the map read, written,
# walked or given from.
Operation = tuple[int, int, object, object, int]
Calls = tuple[Callable[[int, object, object, int], object], ...]  # by kind


def pin_to_cores() -> str:
    """Keeps this process (and every thread it starts from now on) to CORES cores."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) <= CORES:
        return f"on the {len(allowed)} cores it may use"
    chosen = allowed[-CORES:]
    os.sched_setaffinity(0, chosen)
    return f"pinned to cores {', '.join(map(str, chosen))} of the {len(allowed)} it may use"


def operations(seed: int, weights: tuple[int, ...]) -> list[Operation]:
    """A thread's mix, its keys made by the thread (see thread_crew.py)."""
    rng = random.Random(seed)
    mix = []
    for kind in rng.choices(range(len(KINDS)), weights, k=OPERATIONS):
        side = rng.randrange(2)
        if KINDS[kind] == "transfer":
            key, other = rng.randrange(ACCOUNTS), rng.randrange(ACCOUNTS)
        elif KINDS[kind] == "write":
            key, other = rng.randrange(ACCOUNTS, KEYS), 0
        else:
            key, other = rng.randrange(KEYS), 0
        mix.append((kind, side, work.make_key(int, key), work.make_key(int, other), rng.randrange(1, 100)))
    return mix


def filled(container: object) -> object:
    for index in range(KEYS):
        container[work.make_key(int, index)] = BALANCE
    return container


def balances(pair: tuple) -> int:
    return sum(m[work.make_key(int, index)] for m in pair for index in range(ACCOUNTS))


def our_calls(pair: tuple, refusals: list) -> Calls:
    """The mix's calls on two of our maps; a refused transfer is recorded and run again."""
    conflict = brivantile.ConflictError

    def read(side, key, _, __):
        pair[side][key]

    def write(side, key, _, amount):
        pair[side][key] = amount

    def walk(side, _, __, ___):
        for _ in pair[side]:
            pass

    def transfer(side, source, target, amount):
        while True:
            try:
                with brivantile.transaction(*pair) as views:
                    views[side][source] -= amount
                    views[1 - side][target] += amount
                return
            except conflict:
                refusals.append(1)

    return read, write, walk, transfer


def locked_calls(pair: tuple) -> Calls:
    """The same calls on two peer containers behind one lock."""
    lock = threading.Lock()

    def read(side, key, _, __):
        with lock:
            pair[side][key]

    def write(side, key, _, amount):
        with lock:
            pair[side][key] = amount

    def walk(side, _, __, ___):
        with lock:
            for _ in pair[side]:
                pass

    def transfer(side, source, target, amount):
        with lock:
            pair[side][source] -= amount
            pair[1 - side][target] += amount

    return read, write, walk, transfer


def mix_loop(kind: str, calls: Calls, deadline_ns: int, latencies: list) -> Callable:
    """Runs the thread's mix for maps of `kind` over and over until the deadline, timing every
    call; leaves the thread's times, one array per kind of call, in `latencies` at the
    thread's index."""
    def run(work_: tuple[int, dict[str, list[Operation]]]) -> None:
        index, mix = work_[0], work_[1][kind]
        mine = [array("q") for _ in KINDS]
        record = [times.append for times in mine]
        clock = time.perf_counter_ns
        # Past the deadline too until every kind in the mix has had a call, however late the
        # thread got a core.
        in_mix = [mine[call] for call in {operation[0] for operation in mix}]
        after = clock()
        while after < deadline_ns or not all(in_mix):
            for call, side, key, other, amount in mix:
                before = clock()
                calls[call](side, key, other, amount)
                after = clock()
                record[call](after - before)
                if after >= deadline_ns and all(in_mix):
                    break
        latencies[index] = mine
    return run


@dataclass
class Tally:
    """A subject's calls of one kind over its runs."""
    calls: int = 0
    median_ns: int = 0    # the highest of the runs'
    p99_ns: int = 0       # the highest of the runs'
    longest_ns: int = 0

    def add(self, times: list[int]) -> None:
        if not times:
            return
        times.sort()
        self.calls += len(times)
        self.median_ns = max(self.median_ns, times[(len(times) - 1) // 2])
        self.p99_ns = max(self.p99_ns, times[(len(times) - 1) * 99 // 100])
        self.longest_ns = max(self.longest_ns, times[-1])


@dataclass
class Subject:
    kind: str                               # HashMap or SortedMap: its peer's row
    pair: tuple
    calls: Calls
    refusals: list = field(default_factory=list)
    tallies: list[Tally] = field(default_factory=lambda: [Tally() for _ in KINDS])
    seconds: float = 0.0


def subjects() -> dict[str, Subject]:
    rows = {}
    for kind, (peer, container) in PEERS.items():
        pair = (filled(container()), filled(container()))
        rows[peer] = Subject(kind, pair, locked_calls(pair))
        for sharing in SHARINGS:
            for isolation in ISOLATIONS:
                pair = tuple(filled(getattr(brivantile, kind)(key=int, isolation=isolation, sharing=sharing))
                             for _ in range(2))
                refusals: list = []
                rows[f"{kind} {sharing} {isolation}"] = Subject(kind, pair, our_calls(pair, refusals), refusals)
    return rows


def run_once(crew: Crew, scale: Scale, subject: Subject) -> None:
    latencies: list = [None] * scale.threads
    deadline = time.perf_counter_ns() + int(scale.seconds * 1e9)
    subject.seconds += crew.time(mix_loop(subject.kind, subject.calls, deadline, latencies))
    for kind, tally in enumerate(subject.tallies):
        tally.add(list(itertools.chain.from_iterable(mine[kind] for mine in latencies)))
    if balances(subject.pair) != 2 * ACCOUNTS * BALANCE:
        raise SystemExit("the balances moved by transfers no longer add up: a transfer was lost")
    gc.collect()


def print_table(rows: dict[str, Subject]) -> None:
    width = max(map(len, rows))
    print(f"\n{'subject':{width}}  {'call':8}  {'calls/s':>9}  {'median ms':>9}  {'p99 ms':>8}  {'longest ms':>10}  "
          f"{'x peer':>6}")
    for name, subject in rows.items():
        peer = rows[PEERS[subject.kind][0]]
        for kind, (tally, peer_tally) in enumerate(zip(subject.tallies, peer.tallies)):
            if not WEIGHTS[subject.kind][kind]:
                continue
            lead = name if kind == 0 else ""
            over_peer = f"{tally.longest_ns / peer_tally.longest_ns:6.2f}" if tally.calls and peer_tally.longest_ns else "     -"
            print(f"{lead:{width}}  {KINDS[kind]:8}  {tally.calls / subject.seconds:9.0f}  "
                  f"{tally.median_ns / 1e6:9.3f}  {tally.p99_ns / 1e6:8.3f}  {tally.longest_ns / 1e6:10.2f}  "
                  f"{over_peer}")
        if subject.refusals:
            print(f"{'':{width}}  {len(subject.refusals)} transfers refused with ConflictError and run again")
    sys.stdout.flush()


def goal_lines(rows: dict[str, Subject]) -> list[str]:
    lines = []
    for name, subject in rows.items():
        peer_name = PEERS[subject.kind][0]
        if name == peer_name:
            continue
        for kind, (tally, peer_tally) in enumerate(zip(subject.tallies, rows[peer_name].tallies)):
            if not WEIGHTS[subject.kind][kind]:
                continue
            what = f"{name}, {KINDS[kind]}: longest call, over {peer_name}'s"
            if not tally.calls or not peer_tally.longest_ns:
                lines.append(f"  n/a      {'':5} (goal <= {RATIO_LIMIT:.2f})  {'':7}    (goal <= {LONGEST_LIMIT_MS:.0f})  "
                             f"{what}: not measured")
                continue
            ratio = tally.longest_ns / peer_tally.longest_ns
            longest_ms = tally.longest_ns / 1e6
            met = ratio <= RATIO_LIMIT and longest_ms <= LONGEST_LIMIT_MS
            lines.append(f"  {'met    ' if met else 'NOT met'}  {ratio:5.2f} (goal <= {RATIO_LIMIT:.2f})  "
                         f"{longest_ms:7.1f} ms (goal <= {LONGEST_LIMIT_MS:.0f})  {what}")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    scale = QUICK if parser.parse_args().quick else FULL
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"{describe_interpreter()}; {os.cpu_count()} cores, load average {load} at the start")
    placement = pin_to_cores()
    rows = subjects()
    names = list(rows)
    print(f"\n{scale.threads} threads {placement}, each running a fixed mix over two maps of {KEYS} int keys, "
          f"{scale.runs} run(s) of {scale.seconds} s per subject; the mix of")
    for kind, weights in WEIGHTS.items():
        print(f"  {kind} and its peer: " + ", ".join(f"{w} % {k}s" for k, w in zip(KINDS, weights) if w))
    gc.collect()
    gc.disable()
    with Crew(scale.threads, lambda index: (index, {kind: operations(index, weights) for kind, weights in WEIGHTS.items()})) as crew:
        for round_index in range(scale.runs):
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                run_once(crew, scale, rows[name])
    gc.enable()
    print_table(rows)
    print(f"\nGoals: each kind's longest call at most {RATIO_LIMIT:.0f}x the peer's "
          f"and at most {LONGEST_LIMIT_MS / 1000:.0f} s")
    print("\n".join(goal_lines(rows)))
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"load average {load} at the end")


if __name__ == "__main__":
    main()
