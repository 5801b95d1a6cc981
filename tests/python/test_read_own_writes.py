"""A thread sees its own writes: once a write, a batch or a commit has returned, the same
thread's next read, and the next transaction it begins, find it, however many other threads
write other keys meanwhile. On a partitioned container at the snapshot levels every commit
of the 16 partitions draws a stamp of one clock, so a write can end while another
partition's earlier commit is still in flight; the checking thread meets that all the time
here, since five others keep writing."""
import collections
import threading

import pytest

from barrier_threads import run_together
from conftest import CONTAINER_NAMES, build, configuration_id

pytestmark = pytest.mark.threaded

CONFIGURATIONS = tuple((name, isolation, "partitioned")
                       for name in CONTAINER_NAMES for isolation in ("snapshot", "serializable"))
OTHER_WRITERS = 5
ROUNDS = 1000
OTHER_KEYS = 512  # each other writer cycles over keys of its own, away from the checker's
BATCH = 32


def is_set(c):
    return type(c).__name__.endswith("Set")


def write(writer, key, value, members):
    """`writer` (a container, or a participant of one) adds `key`, or maps it to `value`."""
    if members:
        writer.add(key)
    else:
        writer[key] = value


def found(reader, key, value, members):
    """Whether `reader` holds `key` (mapped to `value`, when it holds pairs)."""
    return key in reader if members else reader.get(key) == value


def misses_of_one_round(c, round_number):
    """Each write the checking thread makes, then its own read back; the steps that missed."""
    members = is_set(c)
    misses = []
    base = 10 * round_number

    write(c, base, round_number, members)
    if not found(c, base, round_number, members):
        misses.append("read after a single-key write")

    write(c, base + 1, round_number, members)
    with c.transaction() as (p,):
        if not found(p, base + 1, round_number, members):
            misses.append("transaction begun after a single-key write")

    with c.transaction() as (p,):
        write(p, base + 2, round_number, members)
    if not found(c, base + 2, round_number, members):
        misses.append("read after a commit")

    c.update([base + 3] if members else {base + 3: round_number})
    if not found(c, base + 3, round_number, members):
        misses.append("read after a batch")

    if members:
        c.discard(base)
    else:
        if c.setdefault(base + 4, round_number) != round_number or c.get(base + 4) != round_number:
            misses.append("read after setdefault")
        del c[base]
    if base in c:
        misses.append("read after an erasure")
    return misses


@pytest.mark.parametrize("configuration", CONFIGURATIONS, ids=map(configuration_id, CONFIGURATIONS))
def test_a_thread_reads_its_own_writes_among_other_writers(configuration):
    c = build(configuration)
    members = is_set(c)
    checked = threading.Event()
    misses = []

    def work(index):
        if index == 0:
            try:
                for round_number in range(ROUNDS):
                    misses.extend(misses_of_one_round(c, round_number))
            finally:
                checked.set()
            return
        first = -(index * OTHER_KEYS) - 1  # negative keys: never the checker's
        count = 0
        while not checked.is_set():
            if index % 2:
                write(c, first - count % OTHER_KEYS, count, members)
            else:  # a batch over many partitions stays in flight a while
                keys = [first - (count + i) % OTHER_KEYS for i in range(BATCH)]
                c.update(keys if members else dict.fromkeys(keys, count))
            count += 1

    run_together(work, count=1 + OTHER_WRITERS)
    assert not misses, collections.Counter(misses)
