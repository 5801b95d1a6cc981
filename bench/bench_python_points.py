"""Point operations from 1 to 8 threads: HashMap and SortedMap against their peers.

Reads, writes and two mixes, on int and str keys, over a pool prefilled into every
container, and on int keys again with maps that hold their values as Python objects; then
`update` with batches of pairs; then how read-only work scales with threads, in two loop
shapes: the container held in a local, and loaded from the enclosing scope on every
operation (a new reference to the one object every thread shares); then one reader among
writers that never pause, and a walk among them. Each table cell of the first parts is the
median wall time of a few runs of the same work, the subjects taking turns within each
round; it shows peer time / our time, above 1 where ours is faster. The goals the module is
held to close the output, each said met or not; the goals set against an earlier build need
that build's figures, saved by `--save` and given back by `--against`.

    bench_python_points.py                 the full run (a few minutes)
    bench_python_points.py --quick         a small pool, 1 and 2 threads, one run: a smoke test
    bench_python_points.py --only scaling  one part only (points, update, scaling, fairness or
                                           publication)
    bench_python_points.py --save F        also write the timed cells to F (JSON)
    bench_python_points.py --against F     also hold the cells to those of an earlier run in F
"""
import argparse
import gc
import itertools
import json
import math
import os
import random
import statistics
import sys
import threading
from dataclasses import dataclass
from typing import Callable

import brivantile
import cereggii
import sortedcontainers
from ft_utils.concurrency import ConcurrentDict

import point_workloads as work
import publication_workloads as publication
from python_timing import describe_interpreter
from thread_crew import Crew


@dataclass(frozen=True)
class Scale:
    key_count: int
    threads: tuple[int, ...]
    operations: int      # per cell, shared out among its threads
    repeats: int
    batch: int           # pairs in one update
    batch_rounds: int    # updates per cell, shared out among its threads
    writer_counts: tuple[int, ...]  # writers beside the one reader
    contended_seconds: float        # one run of a reader (or walker) among writers
    contended_runs: int             # runs per subject, taking turns
    publication_seconds: float      # one run of the publication rows


FULL = Scale(key_count=100_000, threads=(1, 2, 4, 8), operations=80_000, repeats=5,
             batch=10_000, batch_rounds=8, writer_counts=(1, 3, 7), contended_seconds=0.4,
             contended_runs=3, publication_seconds=3.0)
QUICK = Scale(key_count=2_000, threads=(1, 2), operations=4_000, repeats=1, batch=500,
              batch_rounds=2, writer_counts=(1, 3), contended_seconds=0.05, contended_runs=1,
              publication_seconds=0.05)

ISOLATIONS = {"monotonic": "monotonic_atomic_view", "snapshot": "snapshot"}
SHARINGS = ("locked", "partitioned")


@dataclass(frozen=True)
class Subject:
    name: str
    loop: Callable[[list], None]
    conflicts: list | None = None  # one entry per batch refused and applied again


# (kind, key type name, workload, threads) -> subject name -> median seconds
Results = dict[tuple[str, str, str, int], dict[str, float]]

# The loop shapes of the scaling tables: the container in a local, or loaded from the
# enclosing scope on every operation.
SHAPES = {"local": work.point_loop, "shared reference": work.shared_reference_loop}
SCALING_KIND = "read-only scaling"


def our_maps(kind: type, pairs: list, key_type: type, isolations: dict[str, str],
             value: str = "scalar") -> dict[str, object]:
    maps = {}
    for sharing in SHARINGS:
        for short, isolation in isolations.items():
            container = kind(key=key_type, value=value, isolation=isolation, sharing=sharing)
            container.update(pairs)
            maps[f"{sharing} {short}"] = container
    return maps


def filled(container: object, pairs: list) -> object:
    for key, value in pairs:
        container[key] = value
    return container


def hash_subjects(key_type: type, scale: Scale, value: str = "scalar") -> tuple[list[Subject], list[Subject]]:
    pairs = work.population(key_type, scale.key_count)
    ours = [Subject(name, work.point_loop(m))
            for name, m in our_maps(brivantile.HashMap, pairs, key_type, ISOLATIONS, value).items()]
    peers = [
        Subject("dict+Lock", work.locked_point_loop(dict(pairs))),
        Subject("dict", work.point_loop(dict(pairs))),
        Subject("ConcurrentDict", work.point_loop(filled(ConcurrentDict(), pairs))),
        Subject("AtomicDict", work.point_loop(filled(cereggii.AtomicDict(min_size=2 * scale.key_count), pairs))),
    ]
    return ours, peers


def sorted_subjects(key_type: type, scale: Scale, value: str = "scalar") -> tuple[list[Subject], list[Subject]]:
    pairs = work.population(key_type, scale.key_count)
    monotonic = {"monotonic": ISOLATIONS["monotonic"]}
    ours = [Subject(name, work.point_loop(m))
            for name, m in our_maps(brivantile.SortedMap, pairs, key_type, monotonic, value).items()]
    return ours, [Subject("SortedDict+Lock", work.locked_point_loop(sortedcontainers.SortedDict(pairs)))]


def update_containers(key_type: type, scale: Scale) -> tuple[dict[str, object], dict[str, object]]:
    pairs = work.population(key_type, scale.key_count)
    monotonic = {"monotonic": ISOLATIONS["monotonic"]}
    ours = {f"HashMap {name}": m for name, m in our_maps(brivantile.HashMap, pairs, key_type, ISOLATIONS).items()}
    ours |= {f"SortedMap {name}": m for name, m in our_maps(brivantile.SortedMap, pairs, key_type, monotonic).items()}
    return ours, {"dict+Lock": dict(pairs), "SortedDict+Lock": sortedcontainers.SortedDict(pairs)}


def medians(crew: Crew, subjects: list[Subject], repeats: int) -> dict[str, float]:
    """Each subject's median time; the order rotates between rounds, so a change in the
    machine's load falls on every subject alike."""
    times: dict[str, list[float]] = {s.name: [] for s in subjects}
    for round_index in range(repeats):
        shift = round_index % len(subjects)
        for subject in subjects[shift:] + subjects[:shift]:
            times[subject.name].append(crew.time(subject.loop))
    return {name: statistics.median(values) for name, values in times.items()}


class Table:
    """Rows of our subjects, each with its rate and its ratio to every peer."""

    def __init__(self, title: str, peers: list[str], our_width: int) -> None:
        self.peers = peers
        self.our_width = our_width
        print(f"\n{title}\npeer time / our time (>1: ours is faster)")
        print(f"{'workload':8}  {'threads':>7}  {'ours':{our_width}}  {'Mops/s':>7}  "
              + "  ".join(f"{p:>{max(len(p), 6)}}" for p in peers))

    def block(self, workload: str, threads: int, ours: list[str], timed: dict[str, float],
              operations: int) -> None:
        for index, name in enumerate(ours):
            lead = f"{workload:8}  {threads:7}" if index == 0 else " " * 17
            ratios = "  ".join(f"{timed[p] / timed[name]:>{max(len(p), 6)}.2f}" for p in self.peers)
            print(f"{lead}  {name:{self.our_width}}  {operations / timed[name] / 1e6:7.2f}  {ratios}")
        rates = "  ".join(f"{operations / timed[p] / 1e6:>{max(len(p), 6)}.2f}" for p in self.peers)
        print(f"{'':17}  {'peers: Mops/s':{self.our_width + 9}}  {rates}", flush=True)


def point_section(kind: str, key_type: type, scale: Scale, results: Results,
                  subjects: Callable[[type, Scale], tuple[list[Subject], list[Subject]]]) -> None:
    ours, peers = subjects(key_type, scale)
    table = Table(f"{kind} point operations, {key_type.__name__} keys, {scale.key_count} keys",
                  [p.name for p in peers], max(len(s.name) for s in ours))
    for workload_index, (workload, write_share) in enumerate(work.WORKLOADS.items()):
        for threads in scale.threads:
            each = scale.operations // threads

            def build(index: int) -> list:
                seed = (workload_index * 16 + threads) * 64 + index
                return work.point_operations(key_type, scale.key_count, write_share, each, seed)

            with Crew(threads, build) as crew:
                timed = medians(crew, ours + peers, scale.repeats)
            results[(kind, key_type.__name__, workload, threads)] = timed
            table.block(workload, threads, [s.name for s in ours], timed, each * threads)


def update_section(key_type: type, scale: Scale) -> None:
    our_containers, peer_containers = update_containers(key_type, scale)
    table = Table(f"update with {scale.batch} pairs per batch, {key_type.__name__} keys, "
                  f"{scale.key_count} keys, each thread its own keys",
                  list(peer_containers), max(len(name) for name in our_containers))
    for threads in scale.threads:
        rounds = max(1, scale.batch_rounds // threads)
        ours = []
        for name, container in our_containers.items():
            conflicts: list = []
            loop = work.update_loop(container, rounds, conflicts, brivantile.WriteConflictError)
            ours.append(Subject(name, loop, conflicts))
        peers = [Subject(name, work.locked_update_loop(container, rounds)) for name, container in peer_containers.items()]

        def build(index: int) -> list:
            return work.update_batch(key_type, scale.key_count, scale.batch, index, threads,
                                     seed=threads * 64 + index)

        with Crew(threads, build) as crew:
            timed = medians(crew, ours + peers, scale.repeats)
        table.block("update", threads, [s.name for s in ours], timed, rounds * threads * scale.batch)
        for subject in ours:
            if subject.conflicts:
                print(f"{'':17}  {subject.name}: {len(subject.conflicts)} batches refused with "
                      f"WriteConflictError and applied again, over all runs")


def scaling_subjects(shape: str, scale: Scale) -> tuple[dict[str, object], dict[str, object]]:
    """Ours: the default configuration of each map and value mode under both sharings
    (object values and SortedMap only in the local shape); the peers that need no lock."""
    pairs = work.population(int, scale.key_count)
    kinds = [("HashMap", brivantile.HashMap, "scalar")]
    if shape == "local":
        kinds += [("HashMap object", brivantile.HashMap, "object"), ("SortedMap", brivantile.SortedMap, "scalar"),
                  ("SortedMap object", brivantile.SortedMap, "object")]
    ours = {}
    for name, kind, value in kinds:
        for sharing in SHARINGS:
            container = kind(key=int, value=value, sharing=sharing)
            container.update(pairs)
            ours[f"{name} {sharing}"] = container
    peers = {"ConcurrentDict": filled(ConcurrentDict(), pairs),
             "AtomicDict": filled(cereggii.AtomicDict(min_size=2 * scale.key_count), pairs)}
    return ours, peers


def scaling_section(scale: Scale, results: Results) -> None:
    """Read-only work on int keys from 1 to 8 threads: each subject's rate, and its rate
    over its own 1-thread rate."""
    for shape, loop in SHAPES.items():
        ours, peers = scaling_subjects(shape, scale)
        subjects = [Subject(name, loop(c)) for name, c in (ours | peers).items()]
        for threads in scale.threads:
            each = scale.operations // threads

            def build(index: int) -> list:
                return work.point_operations(int, scale.key_count, 0.0, each, seed=threads * 64 + index)

            with Crew(threads, build) as crew:
                results[(SCALING_KIND, shape, "read", threads)] = medians(crew, subjects, scale.repeats)
        width = max(len(name) for name in ours | peers)
        print(f"\nread-only scaling, int keys, {scale.key_count} keys, the container {shape_text(shape)}\n"
              "Mops/s, and in brackets over the same subject at 1 thread")
        print(f"{'subject':{width}}  " + "  ".join(f"{f'{t} thr':>14}" for t in scale.threads))
        for name in ours | peers:
            rates = [scale.operations // t * t / results[(SCALING_KIND, shape, "read", t)][name] / 1e6
                     for t in scale.threads]
            print(f"{name:{width}}  " + "  ".join(f"{r:7.2f} ({r / rates[0]:4.1f}x)" for r in rates), flush=True)


# ---- One reader among writers that never pause, and a walk among them -------------------
READER_KIND = "reader among writers"
WALK_KIND = "walk among writers"
WALK_WRITERS = 3
WALK_LENGTH = 1000
CONTENDED_KEYS = 4096  # each thread's keys, drawn from the pool
READ_LIMIT_MS = 10.0
WALK_MEDIAN_LIMIT_MS = 2.0
WALK_LIMIT_MS = 50.0


def per_second(count: int, ns: int) -> float:
    """`count` over a span of `ns` nanoseconds; 0 over no span at all."""
    return count / ns * 1e9 if ns > 0 else 0.0


def per_operation(rate: float) -> float:
    """Seconds per operation at `rate` a second: infinite where nothing was done."""
    return 1 / rate if rate > 0 else math.inf


@dataclass
class ContendedCell:
    """A subject's runs in one cell: the reader's (or walker's) outcomes, each run's window
    (see point_workloads.py) holding the writers' counts too."""
    outcomes: list[work.Contention]

    def read_rate(self) -> float:
        return statistics.median(per_second(o.reads, o.window_ns) for o in self.outcomes)

    def longest_read_ms(self) -> float:
        return max(o.longest_read_ns for o in self.outcomes) / 1e6

    def write_rate(self) -> float:
        """Writes a second of all the writers together; 0 where none wrote in the window."""
        return statistics.median(per_second(sum(o.writes), o.window_ns) for o in self.outcomes)

    def walks_ms(self) -> list[float]:
        return [ns / 1e6 for o in self.outcomes for ns in o.walks_ns]


def contended_maps(scale: Scale, kinds: tuple[str, ...]) -> dict[str, object]:
    pairs = work.population(int, scale.key_count)
    maps = {}
    for name in kinds:
        for sharing in SHARINGS:
            container = getattr(brivantile, name)(key=int, sharing=sharing)
            container.update(pairs)
            maps[f"{name} {sharing}"] = container
    return maps


def contended_keys(scale: Scale, index: int) -> list:
    """The thread's keys, made by the thread (see thread_crew.py)."""
    rng = random.Random(index)
    return [work.make_key(int, rng.randrange(scale.key_count)) for _ in range(CONTENDED_KEYS)]


def run_contended(crew: Crew, scale: Scale, subjects: dict[str, Callable[[work.Contention], tuple]]) -> dict[str, ContendedCell]:
    """Every subject `scale.contended_runs` times, taking turns. A subject makes, for one
    run's outcome, the loop of thread 0 (reader or walker) and that of the writers."""
    cells = {name: ContendedCell([]) for name in subjects}
    names = list(subjects)
    for round_index in range(scale.contended_runs):
        shift = round_index % len(names)
        for name in names[shift:] + names[:shift]:
            outcome = work.Contention(writers=crew.size - 1)
            first, writer = subjects[name](outcome)
            crew.time(lambda work_: (first if work_[0] == 0 else writer)(work_[1]))
            cells[name].outcomes.append(outcome)
    return cells


def reader_subjects(maps: dict[str, object], peer: dict, seconds: float) -> dict[str, Callable]:
    def ours(container: object) -> Callable:
        return lambda outcome: (work.reader_loop(container, seconds, outcome), work.writer_loop(container, outcome))

    def locked(outcome: work.Contention) -> tuple:
        lock = threading.Lock()
        return work.reader_loop(peer, seconds, outcome, lock), work.writer_loop(peer, outcome, lock)

    return {name: ours(container) for name, container in maps.items()} | {"dict+Lock": locked}


def walk_subjects(maps: dict[str, object], peer: sortedcontainers.SortedDict, seconds: float) -> dict[str, Callable]:
    def ours(container: object) -> Callable:
        def walk() -> None:
            for _ in itertools.islice(container, WALK_LENGTH):
                pass
        return lambda outcome: (work.walk_loop(walk, seconds, outcome), work.writer_loop(container, outcome))

    def locked(outcome: work.Contention) -> tuple:
        lock = threading.Lock()

        def walk() -> None:
            with lock:
                for _ in itertools.islice(peer, WALK_LENGTH):
                    pass
        return work.walk_loop(walk, seconds, outcome), work.writer_loop(peer, outcome, lock)

    return {name: ours(container) for name, container in maps.items()} | {"SortedDict+Lock": locked}


def contended_crew(scale: Scale, writers: int) -> Crew:
    return Crew(writers + 1, lambda index: (index, contended_keys(scale, index)))


def fairness_section(scale: Scale, results: Results) -> dict[tuple, dict[str, ContendedCell]]:
    """One reader thread doing `m[k]` among writer threads looping `m[k] = k`, and one
    thread walking the first keys of a SortedMap among writers; the peers take their lock
    around each call (each walk)."""
    pairs = work.population(int, scale.key_count)
    maps = contended_maps(scale, ("HashMap", "SortedMap"))
    width = max(len(name) for name in maps)
    cells: dict[tuple, dict[str, ContendedCell]] = {}
    print(f"\n1 reader thread doing m[k] among writer threads looping m[k] = k, int keys, "
          f"{scale.key_count} keys, {scale.contended_runs} runs of {scale.contended_seconds} s per subject\n"
          "reads/s (median run), over the peer's, the longest single read (any run), writes/s (median run)")
    print(f"{'writers':>7}  {'subject':{width}}  {'reads/s':>10}  {'x peer':>6}  {'longest ms':>10}  {'writes/s':>10}")
    for writers in scale.writer_counts:
        with contended_crew(scale, writers) as crew:
            timed = run_contended(crew, scale, reader_subjects(maps, dict(pairs), scale.contended_seconds))
        cells[(READER_KIND, writers)] = timed
        results[(READER_KIND, "int", "writes", writers)] = {n: per_operation(c.write_rate()) for n, c in timed.items()}
        peer = timed["dict+Lock"].read_rate()
        for index, (name, cell) in enumerate(timed.items()):
            lead = f"{writers:7}" if index == 0 else " " * 7
            print(f"{lead}  {name:{width}}  {cell.read_rate():10.0f}  {ratio_of(cell.read_rate(), peer):6.2f}  "
                  f"{cell.longest_read_ms():10.2f}  {cell.write_rate():10.0f}", flush=True)
    sorted_maps = contended_maps(scale, ("SortedMap",))
    with contended_crew(scale, WALK_WRITERS) as crew:
        timed = run_contended(crew, scale, walk_subjects(sorted_maps, sortedcontainers.SortedDict(pairs),
                                                         scale.contended_seconds))
    cells[(WALK_KIND, WALK_WRITERS)] = timed
    results[(WALK_KIND, "int", "writes", WALK_WRITERS)] = {n: per_operation(c.write_rate()) for n, c in timed.items()}
    print(f"\na walk of the first {WALK_LENGTH} keys among {WALK_WRITERS} writer threads looping m[k] = k, "
          f"int keys, {scale.key_count} keys\nms per walk over every run, writes/s (median run)")
    print(f"{'subject':{width}}  {'walks':>6}  {'median ms':>9}  {'longest ms':>10}  {'writes/s':>10}")
    for name, cell in timed.items():
        walks = cell.walks_ms()
        print(f"{name:{width}}  {len(walks):6}  {statistics.median(walks):9.3f}  {max(walks):10.3f}  "
              f"{cell.write_rate():10.0f}", flush=True)
    return cells


LONE_KIND = "lone writer among batches"
SPREAD_KIND = "writers of single keys, a snapshot open"
BATCH_WRITERS = 3
SPREAD_WRITERS = 8
PUBLICATION_SUBJECT = "HashMap partitioned snapshot"


def publication_section(scale: Scale, results: Results) -> None:
    """One thread writing single keys of partition 0 while three threads commit 3,000-key
    batches into the other partitions: its rate and its slowest writes. Then eight threads
    writing single keys over every partition while a transaction holds a snapshot open, so
    that every write draws a stamp of its own: their rate (run the part under
    `strace -c -f -e trace=futex` to count the futex calls per write)."""
    container = brivantile.HashMap(key=int, isolation="snapshot", sharing="partitioned")
    print(f"\n{PUBLICATION_SUBJECT}: 1 thread writing single keys of partition 0 among {BATCH_WRITERS} threads "
          f"committing {publication.BATCH_KEYS}-key batches into the others, {scale.publication_seconds} s")
    with Crew(1 + BATCH_WRITERS, lambda index: publication.lone_keys(index) if index == 0
              else publication.batch_keys(index)) as crew:
        outcome = publication.Outcome()
        writer = publication.lone_writer(container, scale.publication_seconds, outcome)
        batches = publication.batch_writer(container, outcome)
        seconds = crew.time(lambda work_: (writer if isinstance(work_, list) else batches)(work_))
    times = sorted(outcome.write_ns)  # a full round of its keys at least
    rate = len(times) / seconds
    p999 = times[min(len(times) - 1, int(len(times) * 0.999))] / 1e6
    results[(LONE_KIND, "int", "writes", BATCH_WRITERS)] = {PUBLICATION_SUBJECT: per_operation(rate)}
    print(f"{'writes/s':>10}  {'p99.9 ms':>8}  {'longest ms':>10}  {'batches/s':>9}")
    print(f"{rate:10.0f}  {p999:8.3f}  {times[-1] / 1e6:10.3f}  {sum(outcome.batches) / seconds:9.1f}", flush=True)

    print(f"\n{PUBLICATION_SUBJECT}: {SPREAD_WRITERS} threads writing single keys over every partition "
          f"while a snapshot is open, {scale.publication_seconds} s")
    with Crew(SPREAD_WRITERS, publication.spread_keys) as crew, container.transaction() as (view,):
        view.get(0)
        outcome = publication.Outcome()
        seconds = crew.time(publication.single_writer(container, scale.publication_seconds, outcome))
    total = sum(outcome.writes)  # 0 where no thread got a round in before its time was up
    results[(SPREAD_KIND, "int", "writes", SPREAD_WRITERS)] = {PUBLICATION_SUBJECT: per_operation(total / seconds)}
    print(f"{'writes':>10}  {'writes/s':>10}")
    print(f"{total:10}  {total / seconds:10.0f}", flush=True)


def publication_goal_lines(results: Results, baseline: Results | None) -> list[str]:
    return [_against(f"{PUBLICATION_SUBJECT}, {kind}, {writers_text(writers)}: over the earlier build",
                     baseline, cell_key, PUBLICATION_SUBJECT, timed[PUBLICATION_SUBJECT], 0.9)
            for cell_key, timed in results.items() for kind, _, _, writers in [cell_key]
            if kind in (LONE_KIND, SPREAD_KIND)]


def fairness_goal_lines(cells: dict[tuple, dict[str, ContendedCell]], results: Results,
                        baseline: Results | None) -> list[str]:
    """Readers: at least the peer's rate and no read over the limit; walks: a median and a
    longest walk within their limits; writers: their rate held against an earlier build."""
    lines = []
    for (kind, writers), timed in cells.items():
        among = writers_text(writers)
        for name, cell in timed.items():
            if name.endswith("+Lock"):
                continue
            if kind == READER_KIND:
                lines.append(_goal(f"{name}, reader among {among}: reads over dict+Lock's",
                                   ratio_of(cell.read_rate(), timed["dict+Lock"].read_rate()), 1.0))
                lines.append(_limit(f"{name}, reader among {among}: longest single read, ms",
                                    cell.longest_read_ms(), READ_LIMIT_MS))
            else:
                walks = cell.walks_ms()
                lines.append(_limit(f"{name}, walk of {WALK_LENGTH} keys among {among}: median, ms",
                                    statistics.median(walks), WALK_MEDIAN_LIMIT_MS))
                lines.append(_limit(f"{name}, walk of {WALK_LENGTH} keys among {among}: longest, ms",
                                    max(walks), WALK_LIMIT_MS))
    for cell_key, timed in results.items():
        if cell_key[0] not in (READER_KIND, WALK_KIND):
            continue
        for name, seconds in timed.items():
            if not name.endswith("+Lock"):
                lines.append(_against(f"{name}, writers' rate, {cell_key[0]}, {writers_text(cell_key[3])}: "
                                      "over the earlier build", baseline, cell_key, name, seconds, 0.9))
    return lines


def writers_text(writers: int) -> str:
    return f"{writers} writer{'s' if writers > 1 else ''}"


def _limit(what: str, value: float, limit: float) -> str:
    return f"  {'met    ' if value <= limit else 'NOT met'}  {value:5.2f} (goal <= {limit:.2f})  {what}"


def shape_text(shape: str) -> str:
    return "in a local" if shape == "local" else "loaded from the enclosing scope on every operation"


def scaling_goal_lines(results: Results, top: int, baseline: Results | None) -> list[str]:
    """Read-only scaling of the locked maps, and the shared-reference shape against an
    earlier build."""
    lines = []
    first, last = results[(SCALING_KIND, "local", "read", 1)], results.get((SCALING_KIND, "local", "read", 8))
    for name in ("HashMap locked", "HashMap object locked", "SortedMap locked", "SortedMap object locked"):
        what = f"{name}, read-only, 8 threads over 1 thread"
        # Each thread count runs the same number of operations in all.
        lines.append(_goal(what, first[name] / last[name], 3.0) if last else f"  n/a            (goal >= 3.00)  {what}: not run")
    cell = (SCALING_KIND, "shared reference", "read", top)
    for name in ("HashMap partitioned", "HashMap locked"):
        lines.append(_against(f"{name}, read-only, {top} threads, container loaded every operation: "
                              "over the earlier build", baseline, cell, name, results[cell][name], 1.5))
    return lines


def held_steady_lines(results: Results, top: int, baseline: Results | None) -> list[str]:
    """Writers pay little: 1-thread writes and the 50/50 mix at the top thread count, no
    more than 10 % slower than the earlier build."""
    lines = []
    for key in ("int", "str"):
        for kind in ("HashMap", "SortedMap"):
            for workload, threads in (("write", 1), ("50/50", top)):
                cell = (kind, key, workload, threads)
                if cell not in results:
                    continue
                for name, seconds in results[cell].items():
                    if name.startswith(("locked", "partitioned")):
                        lines.append(_against(f"{kind} {name}, {key}, {workload}, {threads} thread"
                                              f"{'s' if threads > 1 else ''}: over the earlier build",
                                              baseline, cell, name, seconds, 0.9))
    return lines


def _against(what: str, baseline: Results | None, cell: tuple, name: str, seconds: float, wanted: float) -> str:
    """`seconds` (per operation; infinite where nothing was done, which meets no goal) against
    the earlier build's."""
    before = (baseline or {}).get(cell, {}).get(name)
    if before is None:
        return f"  {'n/a    '}  {'':5} (goal >= {wanted:.2f})  {what}: no earlier figure (--against)"
    if math.isinf(before):
        return f"  {'n/a    '}  {'':5} (goal >= {wanted:.2f})  {what}: not measured, the earlier build did none"
    return _goal(what, before / seconds, wanted)


def save_results(results: Results, path: str) -> None:
    with open(path, "w") as out:
        json.dump([[list(cell), timed] for cell, timed in results.items()], out, indent=0)


def load_results(path: str) -> Results:
    with open(path) as source:
        return {tuple(cell): timed for cell, timed in json.load(source)}


def goal_lines(results: Results, top: int) -> list[str]:
    """The module's goals, from the 90/10 cells; `top` is the largest thread count run."""
    lines = []
    for key in ("int", "str"):
        cell = results[("HashMap", key, "90/10", top)]
        for isolation in ISOLATIONS:
            ours = cell[f"partitioned {isolation}"]
            fastest_peer = min(cell["ConcurrentDict"], cell["AtomicDict"])
            lines.append(_goal(f"HashMap partitioned {isolation}, {key}, {top} threads: "
                               "faster of ConcurrentDict and AtomicDict", fastest_peer / ours, 1.0))
            lines.append(_goal(f"HashMap partitioned {isolation}, {key}, {top} threads: dict+Lock",
                               cell["dict+Lock"] / ours, 3.0))
        single = results[("HashMap", key, "90/10", 1)]
        for name in (f"{sharing} {isolation}" for sharing in SHARINGS for isolation in ISOLATIONS):
            lines.append(_goal(f"HashMap {name}, {key}, 1 thread: plain dict",
                               single["dict"] / single[name], 1 / 1.5))
        cell = results[("SortedMap", key, "90/10", top)]
        lines.append(_goal(f"SortedMap partitioned monotonic, {key}, {top} threads: SortedDict+Lock",
                           cell["SortedDict+Lock"] / cell["partitioned monotonic"], 5.0))
    return lines


def ratio_of(ours: float, theirs: float) -> float:
    """ours / theirs; not a number where theirs is no figure to hold ours to (nothing done)."""
    return ours / theirs if theirs > 0 else math.nan


def _goal(what: str, ratio: float, wanted: float) -> str:
    if math.isnan(ratio):
        return f"  {'n/a    '}  {'':5} (goal >= {wanted:.2f})  {what}: not measured"
    return f"  {'met    ' if ratio >= wanted else 'NOT met'}  {ratio:5.2f} (goal >= {wanted:.2f})  {what}"


PARTS = ("points", "update", "scaling", "fairness", "publication")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    parser.add_argument("--only", choices=PARTS, action="append", help="run this part (repeatable); default: all")
    parser.add_argument("--save", metavar="FILE", help="write the timed cells to FILE (JSON)")
    parser.add_argument("--against", metavar="FILE", help="hold the cells to an earlier run saved in FILE")
    arguments = parser.parse_args()
    scale = QUICK if arguments.quick else FULL
    parts = arguments.only or PARTS
    baseline = load_results(arguments.against) if arguments.against else None
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"{describe_interpreter()}; {os.cpu_count()} cores, load average {load} at the start")
    # The collector is kept out of the timed runs, as timeit does.
    gc.collect()
    gc.disable()
    results: Results = {}
    if "points" in parts:
        for key_type in (int, str):
            point_section("HashMap", key_type, scale, results, hash_subjects)
            point_section("SortedMap", key_type, scale, results, sorted_subjects)
            gc.collect()
        # Replaced values are Python references here, released after every store lock is gone.
        point_section("HashMap object values", int, scale, results,
                      lambda key_type, scale: hash_subjects(key_type, scale, "object"))
        point_section("SortedMap object values", int, scale, results,
                      lambda key_type, scale: sorted_subjects(key_type, scale, "object"))
        gc.collect()
    if "update" in parts:
        for key_type in (int, str):
            update_section(key_type, scale)
    if "scaling" in parts:
        scaling_section(scale, results)
        gc.collect()
    contended = fairness_section(scale, results) if "fairness" in parts else {}
    if "publication" in parts:
        publication_section(scale, results)
    gc.enable()
    if arguments.save:
        save_results(results, arguments.save)
    top = scale.threads[-1]
    if "points" in parts:
        print(f"\nGoals at 90/10 (ratio: peer time / our time)")
        print("\n".join(goal_lines(results, top)))
        print(f"\nGoals for writers (ratio: earlier build's time / our time)")
        print("\n".join(held_steady_lines(results, top, baseline)))
    if "scaling" in parts:
        print(f"\nGoals for read-only scaling (ratio: time at 1 thread / time at {top}, or earlier build's / ours)")
        print("\n".join(scaling_goal_lines(results, top, baseline)))
    if "fairness" in parts:
        print("\nGoals for a reader and a walk among writers (ratio: our reads / the peer's, or the "
              "writers' rate / the earlier build's; or a time in ms)")
        print("\n".join(fairness_goal_lines(contended, results, baseline)))
    if "publication" in parts:
        print("\nGoals for writers among other writers' commits (ratio: earlier build's time / ours)")
        print("\n".join(publication_goal_lines(results, baseline)))
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"load average {load} at the end")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
