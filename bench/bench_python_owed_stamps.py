"""What a writer that owes stamps costs its partition's readers, and itself after it dropped
containers.

On a partitioned container at `snapshot` and `serializable` every commit draws a stamp of one
clock, and a large `update()` batch keeps the stamps after its own unpublished while it
stamps its keys. Two rows:

- readers: one thread writes single keys of partition 0, one thread reads other keys of
  partition 0, two threads commit 3,000-key batches into partitions 8-15. The reader's rate
  and median read, the writer's rate. A writer that waits inside partition 0's lock for the
  batches holds the reader up with it.
- dropped: a thread writes, among batch noise, to 8 short-lived containers and drops them
  unread; then it and a fresh thread take turns writing to a new container among the same
  noise. Its rate over the fresh thread's: a thread's record of the stamps it owes must not
  fill up with containers that are gone.

Run it with the interpreter of the build to measure, pinned to the cores to use, e.g.
`taskset -c 0-3 .venv/bin/python bench/bench_python_owed_stamps.py`; `--quick` for a smoke
run. Higher is better everywhere; compare builds by running them in turn.
"""
import argparse
import gc
import statistics
import threading
import time

import brivantile

from thread_crew import WAIT_SECONDS, join_all

PARTITIONS = 16
BATCH_KEYS = 3000
LEVELS = ("snapshot", "serializable")


def keys_of(partitions: range, count: int, base: int) -> list[int]:
    """`count` int keys spread over `partitions` (an int key's partition is its low 4 bits)."""
    keys, k = [], base
    while len(keys) < count:
        if k % PARTITIONS in partitions:
            keys.append(k)
        k += 1
    return keys


class Noise:
    """Threads committing `update()` batches into `partitions` of `container` until stopped."""

    def __init__(self, container: object, threads: int, partitions: range) -> None:
        self.stop = False
        self._threads = [threading.Thread(target=self._run, args=(container, i, partitions), daemon=True)
                         for i in range(threads)]
        for thread in self._threads:
            thread.start()

    def _run(self, container: object, index: int, partitions: range) -> None:
        items = [(k, index) for k in keys_of(partitions, BATCH_KEYS, (index + 1) << 24)]
        while not self.stop:
            container.update(items)

    def close(self) -> None:
        self.stop = True
        join_all(self._threads, "a thread committing batches")


def readers_row(level: str, seconds: float) -> tuple[float, float | None, float]:
    """Reads/s, median read in us (None where the reader never got to read), writes/s."""
    container = brivantile.HashMap(key=int, isolation=level, sharing="partitioned")
    read_keys = keys_of(range(0, 1), 1024, 1 << 20)
    write_keys = keys_of(range(0, 1), 1024, 1 << 22)
    container.update([(k, 0) for k in read_keys + write_keys])
    done = threading.Event()
    counts = {"reads": 0, "writes": 0}
    read_ns: list[int] = []

    def reader() -> None:
        target, clock, times = container, time.perf_counter_ns, read_ns
        reads = 0
        while not done.is_set():
            for k in read_keys:
                before = clock()
                target[k]
                times.append(clock() - before)
            reads += len(read_keys)
        counts["reads"] = reads

    def writer() -> None:
        target, value, writes = container, 0, 0
        while not done.is_set():
            for k in write_keys:
                target[k] = value
            writes += len(write_keys)
            value += 1
        counts["writes"] = writes

    noise = Noise(container, 2, range(8, 16))
    threads = [threading.Thread(target=reader, daemon=True), threading.Thread(target=writer, daemon=True)]
    began = time.perf_counter()
    try:
        for thread in threads:
            thread.start()
        time.sleep(seconds)
        done.set()
        join_all(threads, "the reader or the writer")
    finally:
        done.set()
        noise.close()
    elapsed = time.perf_counter() - began
    p50 = statistics.median(read_ns) / 1e3 if read_ns else None
    return counts["reads"] / elapsed, p50, counts["writes"] / elapsed


def write_for(container: object, keys: list[int], seconds: float) -> int:
    """Writes `keys` over and over for `seconds`; the count."""
    end = time.perf_counter() + seconds
    writes, value = 0, 0
    while time.perf_counter() < end:
        for k in keys:
            container[k] = value
        writes += len(keys)
        value += 1
    return writes


def dropped_row(level: str, seconds: float, turns: int) -> float | None:
    """The dirty thread's writes over the fresh thread's, taking turns on a new container (None
    where the fresh thread's turns ended before it wrote)."""
    keys = keys_of(range(0, 8), 256, 1 << 22)  # partitions the noise also writes
    rates = {"dirty": 0, "fresh": 0}
    turn = threading.Condition()
    state = {"who": None}

    def take_turns(name: str) -> None:
        for _ in range(turns):
            with turn:
                if not turn.wait_for(lambda: state["who"] == name, WAIT_SECONDS):
                    return  # the main thread gave up
            rates[name] += write_for(target["container"], keys, seconds)
            with turn:
                state["who"] = None
                turn.notify_all()

    def dirty() -> None:
        for _ in range(8):  # short-lived containers, written among noise and dropped unread
            short = brivantile.HashMap(key=int, isolation=level, sharing="partitioned")
            noise = Noise(short, 2, range(0, 16))
            write_for(short, keys, 0.05)
            noise.close()
            del short, noise
            gc.collect()
        take_turns("dirty")

    target = {"container": brivantile.HashMap(key=int, isolation=level, sharing="partitioned")}
    noise = Noise(target["container"], 2, range(0, 16))
    threads = [threading.Thread(target=dirty, daemon=True),
               threading.Thread(target=take_turns, args=("fresh",), daemon=True)]
    try:
        for thread in threads:
            thread.start()
        for i in range(2 * turns):
            who = "dirty" if i % 2 == 0 else "fresh"
            with turn:
                state["who"] = who
                turn.notify_all()
                if not turn.wait_for(lambda: state["who"] is None, WAIT_SECONDS):
                    raise RuntimeError(f"the {who} thread did not end its turn within {WAIT_SECONDS:.0f} s")
        join_all(threads, "a thread taking turns")
    finally:
        noise.close()
    return rates["dirty"] / rates["fresh"] if rates["fresh"] else None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    parser.add_argument("--only", choices=("readers", "dropped"), action="append")
    parser.add_argument("--seconds", type=float, help="one readers run (default 3, quick 0.3)")
    args = parser.parse_args()
    seconds = args.seconds or (0.3 if args.quick else 3.0)
    parts = args.only or ["readers", "dropped"]
    if "readers" in parts:
        print("readers: 1 reader and 1 writer of partition 0 among 2 threads committing "
              f"{BATCH_KEYS}-key batches into partitions 8-15, {seconds} s")
        print(f"{'level':14}  {'reads/s':>10}  {'p50 us':>7}  {'writes/s':>10}")
        for level in LEVELS:
            reads, p50, writes = readers_row(level, seconds)
            shown = f"{p50:7.2f}" if p50 is not None else f"{'-':>7}"
            print(f"{level:14}  {reads:10.0f}  {shown}  {writes:10.0f}", flush=True)
    if "dropped" in parts:
        turn_seconds = 0.1 if args.quick else 0.15
        print(f"\ndropped: a thread that wrote to 8 containers among batch noise and dropped them, "
              f"against a fresh thread, turns of {turn_seconds} s")
        print(f"{'level':14}  {'writes over a fresh thread':>26}")
        for level in LEVELS:
            ratio = dropped_row(level, turn_seconds, 2 if args.quick else 16)
            shown = f"{ratio:26.2f}" if ratio is not None else f"{'not measured':>26}"
            print(f"{level:14}  {shown}", flush=True)


if __name__ == "__main__":
    main()
