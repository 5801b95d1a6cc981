"""A reader among writers that never pause: seven writers loop over the keys, each taking the
store's (or a partition's) lock again as soon as it lets go, until the reader is done. The
reader has a fixed number of reads to finish, or a walk over the whole map to bring to its end.
A lock that let no reader past a writer holding or awaiting it would leave the reader waiting
for as long as the writers run; the watchdog then stops the writers, so the test fails instead
of hanging. The watchdog counts from the reader's last read (or key of its walk): a reader slow
to get through its work, under ThreadSanitizer beside other load, is not one shut out. Nothing
else is timed; rounds stay small, since these tests also run under ThreadSanitizer."""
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
# The longest the reader may go without a read (or a key of its walk) before the writers stop.
WATCHDOG_SECONDS = 120

CASES = tuple(itertools.product(("HashMap", "SortedMap"), SHARINGS, ("reads",))) + tuple(
    itertools.product(("SortedMap",), SHARINGS, ("walk",)))


@pytest.mark.parametrize("case", CASES, ids=map("-".join, CASES))
def test_reader_finishes_among_writers_that_never_pause(case):
    type_name, sharing, work = case
    store = getattr(brivantile, type_name)(key=int, sharing=sharing)
    store.update((key, key) for key in range(KEYS))
    last_read = [time.monotonic()]  # when the reader last got something, or was let start
    # Every writer has done a round: the reader starts.
    running = threading.Barrier(WRITERS + 1, action=lambda: last_read.__setitem__(0, time.monotonic()))
    done = threading.Event()
    got = []  # what the reader read, in order
    shut_out = []  # how far the reader was when a writer gave up on it

    def write(writer):
        keys = range(writer, KEYS, WRITERS)
        for round_number in itertools.count():
            if round_number == 1:
                running.wait(WATCHDOG_SECONDS)
            if done.is_set():
                return
            # The watchdog, once the reader has started: writers give up when it got nothing
            # for a long while, letting a shut-out reader in.
            if round_number > 1 and time.monotonic() - last_read[0] > WATCHDOG_SECONDS:
                shut_out.append(len(got))
                return
            for key in keys:
                store[key] = key

    def read():
        try:
            running.wait(WATCHDOG_SECONDS)
            # A walk hands out every key in order, since every key is there throughout.
            wanted = [index * 7919 % KEYS for index in range(READS)] if work == "reads" else range(KEYS)
            for value in (store[key] for key in wanted) if work == "reads" else store:
                got.append(value)
                last_read[0] = time.monotonic()
            assert got == list(wanted)
        finally:
            done.set()

    run_together(lambda index: read() if index == WRITERS else write(index), WRITERS + 1)
    steps = f"{READS} reads" if work == "reads" else f"walk's {KEYS} keys"
    assert not shut_out, \
        f"the reader got nothing for {WATCHDOG_SECONDS} s among {WRITERS} writers, after {shut_out[0]} of its {steps}"
