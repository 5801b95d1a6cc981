"""A thread's view never goes back: once a call has answered from some state of a container,
the same thread's later reads see at least that state, whatever the call answered. Two
threads remove one key at once and each then asks whether the key is there: the removal that
comes second finds the first one's removal, so the key must read as gone for both. Two threads
add one key at once and each then reads it: both must find it. On a partitioned container at
the snapshot levels the removal or the add that comes first may be committed but not yet
published (another partition's earlier commit still in flight), and the second decides from
it; three threads committing large batches into the other partitions keep such commits in
flight (an int key's partition is its low four bits: the racers' keys are multiples of 16,
the batches' keys are not, so a batch never holds the racers' partition).

Every round checks the invariant; the race only makes a fault likely to show."""
import collections
import threading

import pytest

import brivantile as b
from barrier_threads import run_together
from conftest import CONTAINER_NAMES, build, configuration_id

pytestmark = pytest.mark.threaded

DIRECT = tuple((name, isolation, "partitioned")
               for name in CONTAINER_NAMES for isolation in ("snapshot", "serializable"))
STRICT = tuple((name, "strict_serializable", "partitioned") for name in CONTAINER_NAMES)
ROUNDS = 400
BATCH_WRITERS = 3
BATCH = 2000
PARTITIONS = 16
PHASE_SECONDS = 60  # a racer that never reaches a phase fails the test instead of hanging it


def is_set(c):
    return type(c).__name__.endswith("Set")


def remove(c, key, way):
    """Removes `key` one of the ways a caller can; a key already gone is no error."""
    if is_set(c):
        if way % 2:
            c.discard(key)
        else:
            try:
                c.remove(key)
            except KeyError:
                pass
    elif way % 2:
        c.pop(key, None)
    else:
        try:
            del c[key]
        except KeyError:
            pass


def remove_in_transaction(c, key):
    """The same inside a transaction of its own; a refused commit leaves the key to the other."""
    try:
        with c.transaction() as (p,):
            if is_set(c):
                p.discard(key)
            elif key in p:
                del p[key]
    except b.ConflictError:
        pass


def add(c, key, value):
    """Adds `key`, or maps it to `value` unless it is mapped already."""
    if is_set(c):
        c.add(key)
    else:
        c.setdefault(key, value)


def present(c, key):
    return key in c if is_set(c) else c.get(key) is not None


def race(c, transaction_side):
    """Two racers over ROUNDS keys while BATCH_WRITERS threads commit batches elsewhere; the
    faults each racer met."""
    faults = []
    racers = threading.Barrier(2, timeout=PHASE_SECONDS)
    done = threading.Event()

    def work(index):
        if index >= 2:  # a batch writer over negative keys of partitions 1 to 15
            first = -(index * 2 * BATCH)
            keys = [key for key in range(first - 2 * BATCH, first) if key % PARTITIONS][:BATCH]
            count = 0
            while not done.is_set():
                c.update(keys if is_set(c) else dict.fromkeys(keys, count))
                count += 1
            return
        try:
            for round_number in range(ROUNDS):
                key = 2 * PARTITIONS * round_number
                if index == 0:
                    add(c, key, 1)
                racers.wait()
                if transaction_side and index == 0:
                    remove_in_transaction(c, key)
                else:
                    remove(c, key, round_number + index)
                if key in c:
                    faults.append("removed, then read as present")
                racers.wait()
                add(c, key + PARTITIONS, index + 1)
                if not present(c, key + PARTITIONS):
                    faults.append("added, then read as missing")
        except threading.BrokenBarrierError:
            faults.append("a racer never reached its phase")
            racers.abort()
        finally:
            if index == 0:
                done.set()

    run_together(work, count=2 + BATCH_WRITERS)
    return faults


@pytest.mark.parametrize("configuration", DIRECT, ids=map(configuration_id, DIRECT))
def test_racing_removers_and_adders_never_see_an_older_state(configuration):
    faults = race(build(configuration), transaction_side=False)
    assert not faults, collections.Counter(faults)


@pytest.mark.parametrize("configuration", STRICT, ids=map(configuration_id, STRICT))
def test_a_direct_call_racing_a_transaction_never_sees_an_older_state(configuration):
    faults = race(build(configuration), transaction_side=True)
    assert not faults, collections.Counter(faults)
