"""The work the point benchmark gives each thread, and the loops that run it on a container.

Every subject runs the same loop shape over the same precomputed work: a list of
(key, value) operations, value None for a read (`c[key]`) and a number for a write
(`c[key] = value`), or a list of pairs for `update`. A peer without a lock of its own
takes one per operation, as a program sharing it between threads would.
"""
import random
import threading
import time
from typing import Callable

# The share of writes in each workload.
WORKLOADS = {"read": 0.0, "90/10": 0.1, "50/50": 0.5, "write": 1.0}

_GOLDEN = 0x9E3779B97F4A7C15
_MASK = (1 << 62) - 1


def make_key(key_type: type, index: int) -> object:
    """The index-th key of a pool, scattered so that no table sees consecutive integers."""
    scattered = (index * _GOLDEN) & _MASK
    return scattered if key_type is int else f"user:{scattered:016x}"


def population(key_type: type, count: int) -> list[tuple[object, int]]:
    return [(make_key(key_type, i), i) for i in range(count)]


def point_operations(key_type: type, key_count: int, write_share: float, count: int,
                     seed: int) -> list[tuple[object, int | None]]:
    """`count` operations on keys drawn uniformly from the pool, new objects made by the
    calling thread; str keys have their hash cached already, as a program's keys would."""
    rng = random.Random(seed)
    operations = []
    for _ in range(count):
        index = rng.randrange(key_count)
        key = make_key(key_type, index)
        hash(key)
        operations.append((key, index if rng.random() < write_share else None))
    return operations


def update_batch(key_type: type, key_count: int, size: int, part: int, parts: int,
                 seed: int) -> list[tuple[object, int]]:
    """`size` pairs from the part-th of `parts` disjoint slices of the pool: threads that
    update at once never write the same key, so no batch waits on another's conflict."""
    indices = random.Random(seed).sample(range(part, key_count, parts), size)
    return [(make_key(key_type, i), i) for i in indices]


Loop = Callable[[list], None]


def point_loop(container: object) -> Loop:
    def run(operations: list) -> None:
        target = container
        for key, value in operations:
            if value is None:
                target[key]
            else:
                target[key] = value
    return run


def shared_reference_loop(container: object) -> Loop:
    """The same loop without the local: every operation loads the container from the
    enclosing scope, so every thread takes (and drops) a new reference to the one object
    they all share, writing its shared reference count each time."""
    def run(operations: list) -> None:
        for key, value in operations:
            if value is None:
                container[key]
            else:
                container[key] = value
    return run


def locked_point_loop(container: object) -> Loop:
    lock = threading.Lock()

    def run(operations: list) -> None:
        target = container
        for key, value in operations:
            with lock:
                if value is None:
                    target[key]
                else:
                    target[key] = value
    return run


def update_loop(container: object, rounds: int, conflicts: list,
                retried: type[BaseException] = Exception) -> Loop:
    """`rounds` updates with the thread's batch. A partitioned snapshot store may refuse a
    batch with `retried` (a write conflict, on a key another thread committed meanwhile); the
    batch is then applied again, and the refusal recorded in `conflicts`."""
    def run(batch: list) -> None:
        for _ in range(rounds):
            while True:
                try:
                    container.update(batch)
                    break
                except retried:
                    conflicts.append(1)
    return run


def locked_update_loop(container: object, rounds: int) -> Loop:
    lock = threading.Lock()

    def run(batch: list) -> None:
        for _ in range(rounds):
            with lock:
                container.update(batch)
    return run


# ---- One reader among writers that never pause ------------------------------------------
# A run's window opens once every writer is in its loop (a writer the scheduler has not
# started yet would otherwise write nothing in a short window) and closes when the reader has
# read for a set time, timing every read (the loop's own cost included, alike for every
# subject); the walk loop does the same with whole walks. The writers count the writes they
# make inside the window, every COUNT_EVERY writes, and stop within as many of its end.

COUNT_EVERY = 64
# The longest the reader (or walker) waits for the writers to be running.
RUNNING_SECONDS = 60.0


class Contention:
    """What one run of a reader (or walker) among `writers` writers did."""

    def __init__(self, writers: int) -> None:
        self.writers = writers
        self.running: list[None] = []  # one entry per writer in its loop
        self.measuring = False         # the window is open
        self.stop = False              # the window has closed, or the reader gave up
        self.window_ns = 0             # from its opening to the reader's (walker's) last end
        self.reads = 0
        self.longest_read_ns = 0
        self.walks_ns: list[int] = []
        self.writes: list[int] = []  # one count per writer

    def open_window(self) -> None:
        """Waits until every writer is in its loop, then opens the window."""
        deadline = time.monotonic() + RUNNING_SECONDS
        while len(self.running) < self.writers:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{len(self.running)} of {self.writers} writers were running "
                                   f"after {RUNNING_SECONDS:.0f} s")
            time.sleep(0.0002)
        self.measuring = True


def reader_loop(container: object, seconds: float, outcome: Contention,
                lock: threading.Lock | None = None) -> Loop:
    """Reads for `seconds` once the window opens, each under `lock` when there is one (a
    peer's); both kinds of subject pay for the test."""
    def run(keys: list) -> None:
        try:
            outcome.open_window()
            target, clock = container, time.perf_counter_ns
            reads, longest = 0, 0
            before = start = clock()
            end = before + int(seconds * 1e9)
            while before < end:
                for key in keys:
                    if lock is None:
                        target[key]
                    else:
                        with lock:
                            target[key]
                    after = clock()
                    if after - before > longest:
                        longest = after - before
                    before = after
                    reads += 1
                    if after >= end:
                        break
            outcome.reads, outcome.window_ns, outcome.longest_read_ns = reads, before - start, longest
        finally:
            outcome.stop = True
    return run


def walk_loop(walk: Callable[[], None], seconds: float, outcome: Contention) -> Loop:
    """Whole walks, one after another, each timed, for `seconds` once the window opens; at
    least one."""
    def run(_: list) -> None:
        try:
            outcome.open_window()
            clock = time.perf_counter_ns
            start = clock()
            end = start + int(seconds * 1e9)
            while True:
                before = clock()
                walk()
                after = clock()
                outcome.walks_ns.append(after - before)
                if after >= end:
                    break
            outcome.window_ns = after - start
        finally:
            outcome.stop = True
    return run


def writer_loop(container: object, outcome: Contention, lock: threading.Lock | None = None) -> Loop:
    def run(keys: list) -> None:
        target, state = container, outcome
        # Made by this thread: the lists are its own, as the keys are.
        groups = [keys[i:i + COUNT_EVERY] for i in range(0, len(keys), COUNT_EVERY)]
        state.running.append(None)
        counting, writes = False, 0
        while not state.stop:
            for group in groups:
                for key in group:
                    if lock is None:
                        target[key] = key
                    else:
                        with lock:
                            target[key] = key
                if counting:
                    writes += len(group)
                    if state.stop:
                        break
                else:
                    counting = state.measuring
        state.writes.append(writes)
    return run
