"""The loops of the publication rows: what a writer pays for the stamps of other writers.

On a partitioned container at the snapshot levels every commit of the 16 partitions draws a
stamp of one clock, and a commit is visible only once every earlier stamp has ended. A lone
writer of single keys in partition 0 among threads committing large `update()` batches into
the other partitions shows what it pays for their stamps; many writers of single keys show
how often a write puts a thread to sleep or wakes one (futex calls, counted from outside with
`strace -c -f -e trace=futex`).

An int key's partition is its low four bits, so the lone writer's keys are multiples of 16
and the batches' keys are not.
"""
import random
import time

PARTITIONS = 16
LONE_KEYS = 1024
BATCH_KEYS = 3000


class Outcome:
    """What one run did: the lone writer's write times, every thread's count of writes or
    batches."""

    def __init__(self) -> None:
        self.stop = False
        self.write_ns: list[int] = []
        self.writes: list[int] = []
        self.batches: list[int] = []  # one count per batch writer


def lone_keys(index: int) -> list[int]:
    rng = random.Random(index)
    return [PARTITIONS * rng.randrange(1 << 20) for _ in range(LONE_KEYS)]


def batch_keys(index: int) -> dict[int, int]:
    """Keys of partitions 1 to 15, a range of the thread's own."""
    base = (index + 1) << 24
    return {key: index for key in range(base, base + BATCH_KEYS * PARTITIONS) if key % PARTITIONS}


def spread_keys(index: int) -> list[int]:
    """Keys over every partition, the thread's own."""
    base = (index + 1) << 24
    return list(range(base, base + LONE_KEYS))


def lone_writer(container: object, seconds: float, outcome: Outcome):
    """Writes single keys for `seconds`, a full round of them at least, timing each; then
    stops the others (as well when it fails)."""
    def run(keys: list[int]) -> None:
        try:
            target, clock = container, time.perf_counter_ns
            times = outcome.write_ns
            end = clock() + int(seconds * 1e9)
            value = 0
            while True:
                for key in keys:
                    before = clock()
                    target[key] = value
                    times.append(clock() - before)
                value += 1
                if clock() >= end:
                    break
        finally:
            outcome.stop = True
    return run


def batch_writer(container: object, outcome: Outcome):
    """Commits its batch again and again until the lone writer is done."""
    def run(batch: dict[int, int]) -> None:
        items = list(batch.items())[:BATCH_KEYS]
        count = 0
        while not outcome.stop:
            container.update(items)
            count += 1
        outcome.batches.append(count)
    return run


def single_writer(container: object, seconds: float, outcome: Outcome):
    """Writes single keys for `seconds`, in full rounds; counts them (none, where the
    thread's time was up before its first round)."""
    def run(keys: list[int]) -> None:
        target, clock = container, time.perf_counter_ns
        end = clock() + int(seconds * 1e9)
        writes, value = 0, 0
        while clock() < end:
            for key in keys:
                target[key] = value
            writes += len(keys)
            value += 1
        outcome.writes.append(writes)
    return run
