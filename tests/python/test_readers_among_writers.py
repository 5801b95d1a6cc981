"""A reader among writers that never pause: seven writers loop over the keys, each taking the
store's (or a partition's) lock again as soon as it lets go, until the reader is done. The
reader has a fixed number of reads to finish, or a walk over the whole map to bring to its end.
A lock that let no reader past a writer holding or awaiting it would leave the reader waiting
for as long as the writers run; the watchdog then stops the writers, so the test fails instead
of hanging. Nothing is timed but the watchdog; rounds stay small, since these tests also run
under ThreadSanitizer."""
import itertools
import threading
import time

import pytest

import brivantile
from barrier_threads import run_together
from conftest import SHARINGS

pytestmark = pytest.mark.threaded

WRITERS = 7
KEYS = 2_000
READS = 300
WATCHDOG_SECONDS = 120

CASES = tuple(itertools.product(("HashMap", "SortedMap"), SHARINGS, ("reads",))) + tuple(
    itertools.product(("SortedMap",), SHARINGS, ("walk",)))


@pytest.mark.parametrize("case", CASES, ids=map("-".join, CASES))
def test_reader_finishes_among_writers_that_never_pause(case):
    type_name, sharing, work = case
    store = getattr(brivantile, type_name)(key=int, sharing=sharing)
    store.update((key, key) for key in range(KEYS))
    running = threading.Barrier(WRITERS + 1)  # every writer has done a round: the reader starts
    deadline = time.monotonic() + WATCHDOG_SECONDS
    done = threading.Event()
    finished = []  # when the reader was done

    def write(writer):
        keys = range(writer, KEYS, WRITERS)
        for round_number in itertools.count():
            if round_number == 1:
                running.wait(WATCHDOG_SECONDS)
            # The watchdog: writers give up at the deadline, letting a shut-out reader in.
            if done.is_set() or time.monotonic() > deadline:
                return
            for key in keys:
                store[key] = key

    def read():
        try:
            running.wait(WATCHDOG_SECONDS)
            if work == "reads":
                for index in range(READS):
                    key = index * 7919 % KEYS
                    assert store[key] == key
            else:
                # Every key is there throughout, so the walk hands out each of them in order.
                assert list(store) == list(range(KEYS))
            finished.append(time.monotonic())
        finally:
            done.set()

    run_together(lambda index: read() if index == WRITERS else write(index), WRITERS + 1)
    assert finished[0] <= deadline, f"the reader was shut out for {WATCHDOG_SECONDS} s by {WRITERS} writers"
