"""Object values that writers replace are given back while the writers keep running: with
every thread overwriting the same few keys, some call on the map is nearly always in flight,
and the replaced values must still die within a call or two of being dropped, so the memory
an object map holds stays bounded by its live data, as a dict's does. The rounds are bounded
by time, so the test stays short under the ThreadSanitizer interpreter too."""
import os
import threading
import time
import weakref

import pytest

import brivantile
from barrier_threads import run_together
from conftest import build, configuration_id

pytestmark = pytest.mark.threaded

THREADS = 16
KEYS = 16
SECONDS = 0.5
PAYLOAD = 1024
PRUNE_EVERY = 64
# Live values: the map's own KEYS, the one each writer holds, and a few recorded in flight
# per writer; a writer's count is up to PRUNE_EVERY writes stale. Far below what piles up
# when nothing is given back while others are in flight.
LIVE_BOUND = 4 * THREADS * KEYS + THREADS * PRUNE_EVERY
# Each writer makes at least this many writes, however slow the interpreter, so that a pile
# would break the bound.
LEAST_WRITES = 4 * LIVE_BOUND // THREADS
# Resident growth allowed over a writer's start: what LIVE_BOUND values hold, many times over,
# and room for the ThreadSanitizer runtime's own growth as the threads warm up.
GROWTH_BOUND = 128 << 20
# Under AddressSanitizer freed memory is held back in its quarantine (256 MB by default) before
# it can be reused, so resident memory grows with the writes made, not with what is live.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    GROWTH_BOUND += 256 << 20

MAPS = [
    ("HashMap", "monotonic_atomic_view", "locked"),
    ("HashMap", "snapshot", "partitioned"),
    ("HashMap", "strict_serializable", "partitioned"),
    ("SortedMap", "monotonic_atomic_view", "partitioned"),
    ("SortedMap", "snapshot", "locked"),
    ("SortedMap", "serializable", "locked"),
]
# Transactions count in on their containers around the group lock and again in each write
# under it: the values they replace go when the transaction's call ends.
TRANSACTION_MAPS = [MAPS[0], MAPS[4]]


class Value:
    __slots__ = ("payload", "__weakref__")

    def __init__(self):
        self.payload = bytearray(PAYLOAD)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_bounded_while_overwriting(m, put):
    """THREADS barrier-started writers `put(m, key, value)` fresh values over the map's KEYS
    keys; the values alive and the resident memory stay bounded while they run."""
    for key in range(KEYS):
        m[key] = Value()
    live = [0] * THREADS         # each writer's values still alive, as of its last count
    peak_live = [0] * THREADS    # the largest total each writer saw
    peak_growth = [0] * THREADS  # the largest resident growth each writer saw
    over = threading.Event()     # a bound is broken: every writer stops before the pile grows

    def write(index):
        baseline = resident_bytes()  # every writer's thread is up by now
        deadline = time.monotonic() + SECONDS
        made = []  # weak references to this writer's values
        writes = 0
        while (writes < LEAST_WRITES or time.monotonic() < deadline) and not over.is_set():
            for _ in range(PRUNE_EVERY):
                value = Value()
                made.append(weakref.ref(value))
                put(m, (index + writes) % KEYS, value)
                writes += 1
            del value
            made = [ref for ref in made if ref() is not None]
            live[index] = len(made)
            total, growth = sum(live), resident_bytes() - baseline
            peak_live[index] = max(peak_live[index], total)
            peak_growth[index] = max(peak_growth[index], growth)
            if total > LIVE_BOUND or growth > GROWTH_BOUND:
                over.set()

    run_together(write, THREADS)
    assert max(peak_live) <= LIVE_BOUND, f"{max(peak_live)} values alive while writers ran"
    assert max(peak_growth) <= GROWTH_BOUND, f"resident memory grew by {max(peak_growth) >> 20} MB"
    m.clear()


def assign(m, key, value):
    m[key] = value


def assign_in_a_transaction(m, key, value):
    try:
        with brivantile.transaction(m) as (participant,):
            participant[key] = value
    except brivantile.ConflictError:
        pass  # another writer's commit came first: this value is dropped all the same


@pytest.mark.parametrize("configuration", MAPS, ids=[configuration_id(c) for c in MAPS])
def test_replaced_values_are_given_back_while_writers_run(configuration):
    assert_bounded_while_overwriting(build(configuration, value="object"), assign)


@pytest.mark.parametrize("configuration", TRANSACTION_MAPS, ids=[configuration_id(c) for c in TRANSACTION_MAPS])
def test_values_replaced_by_transactions_are_given_back_while_writers_run(configuration):
    assert_bounded_while_overwriting(build(configuration, value="object"), assign_in_a_transaction)
