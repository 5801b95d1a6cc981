"""Point operations from 1 to 8 threads: HashMap and SortedMap against their peers.

Reads, writes and two mixes, on int and str keys, over a pool prefilled into every
container, and on int keys again with maps that hold their values as Python objects; then
`update` with batches of pairs. Each table cell is the median wall time of
a few runs of the same work, the subjects taking turns within each round; it shows peer
time / our time, above 1 where ours is faster. The goals the module is held to close the
output, each said met or not.

    bench_python_points.py            the full run (a few minutes)
    bench_python_points.py --quick    a small pool, 1 and 2 threads, one run: a smoke test
"""
import argparse
import gc
import os
import statistics
import sys
from dataclasses import dataclass
from typing import Callable

import brivantile
import cereggii
import sortedcontainers
from ft_utils.concurrency import ConcurrentDict

import point_workloads as work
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


FULL = Scale(key_count=100_000, threads=(1, 2, 4, 8), operations=80_000, repeats=5,
             batch=10_000, batch_rounds=8)
QUICK = Scale(key_count=2_000, threads=(1, 2), operations=4_000, repeats=1, batch=500,
              batch_rounds=2)

ISOLATIONS = {"monotonic": "monotonic_atomic_view", "snapshot": "snapshot"}
SHARINGS = ("locked", "partitioned")


@dataclass(frozen=True)
class Subject:
    name: str
    loop: Callable[[list], None]
    conflicts: list | None = None  # one entry per batch refused and applied again


# (kind, key type name, workload, threads) -> subject name -> median seconds
Results = dict[tuple[str, str, str, int], dict[str, float]]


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


def _goal(what: str, ratio: float, wanted: float) -> str:
    return f"  {'met    ' if ratio >= wanted else 'NOT met'}  {ratio:5.2f} (goal >= {wanted:.2f})  {what}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    scale = QUICK if parser.parse_args().quick else FULL
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"{describe_interpreter()}; {os.cpu_count()} cores, load average {load} at the start")
    # The collector is kept out of the timed runs, as timeit does.
    gc.collect()
    gc.disable()
    results: Results = {}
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
    for key_type in (int, str):
        update_section(key_type, scale)
    gc.enable()
    print(f"\nGoals at 90/10 (ratio: peer time / our time)")
    print("\n".join(goal_lines(results, scale.threads[-1])))
    load = " ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"load average {load} at the end")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
