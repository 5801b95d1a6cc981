"""update() of a partitioned container at a snapshot level is refused only over a key another
thread committed after the batch began. The caller's own earlier writes never refuse it, even
while other threads' commits in flight keep those writes from readers for a moment. Rounds
are capped by time as well, so the tests stay short under the ThreadSanitizer interpreter."""
import itertools
import threading
import time

import pytest

import brivantile
from barrier_threads import THREADS, run_together
from store_cases import case_id, key_of, make_store

pytestmark = pytest.mark.threaded

ROUNDS = 3000
SECONDS = 0.6
SPREAD = 16        # each thread cycles through this many keys of its own
FRESH = 1 << 20    # the batch's second key: its own key's number + FRESH
REFUSAL_WATCHDOG_SECONDS = 60

LEVELS = ("snapshot", "serializable", "strict_serializable")
# (type name, isolation, sharing, key type, value mode): both value modes at every level, so
# the batch runs detached (scalar) and attached (object) alike.
CASES = tuple(
    (name, level, "partitioned", key_type, mode)
    for index, level in enumerate(LEVELS)
    for name, key_type, mode in (
        ("HashMap", "int", ("scalar", "object")[index % 2]),
        ("SortedMap", "str", ("object", "scalar")[index % 2]),
        ("HashSet", "bytes", None),
        ("SortedSet", "uint", None),
    ))


def number_of(thread, round_):
    return thread + THREADS * (round_ % SPREAD)


@pytest.mark.parametrize("case", CASES, ids=map(case_id, CASES))
def test_a_batch_over_the_callers_own_writes_is_never_refused(case):
    # Each thread writes a key of its own directly, then updates it together with a fresh key
    # of its own, round after round, on keys no other thread touches.
    store, key_type, is_map = make_store(case), case[3], case[4] is not None
    refused = [0] * THREADS
    rounds = [0] * THREADS
    deadline = time.monotonic() + SECONDS

    def work(index):
        for round_ in range(ROUNDS):
            if round_ >= SPREAD and time.monotonic() > deadline:
                break
            number = number_of(index, round_)
            key, fresh = key_of(key_type, number), key_of(key_type, number + FRESH)
            try:
                if is_map:
                    store[key] = round_
                    store.update({key: round_ + 1, fresh: round_})
                else:
                    store.add(key)
                    store.update([key, fresh])
            except brivantile.WriteConflictError:
                refused[index] += 1
            rounds[index] = round_ + 1

    run_together(work)
    assert refused == [0] * THREADS
    assert len(store) == 2 * THREADS * SPREAD
    for index in range(THREADS):
        for round_ in range(rounds[index] - SPREAD, rounds[index]):
            number = number_of(index, round_)
            key, fresh = key_of(key_type, number), key_of(key_type, number + FRESH)
            if is_map:
                assert (store[key], store[fresh]) == (round_ + 1, round_)
            else:
                assert key in store and fresh in store


REFUSING = tuple(case for case in CASES if case[0] in ("HashMap", "SortedSet"))


@pytest.mark.parametrize("case", REFUSING, ids=map(case_id, REFUSING))
def test_a_batch_over_a_key_other_threads_keep_writing_is_refused(case):
    # Threads 4-7 write one hot key without pause; once they have begun, threads 0-3 apply
    # batches of the hot key and a fresh key of their own, on until one batch was refused
    # (the scheduler decides when a hot write lands inside a batch) or the watchdog ends them.
    # A refused batch leaves its fresh key out.
    store, key_type, is_map = make_store(case), case[3], case[4] is not None
    hot = key_of(key_type, 0)
    batches = 200  # each, at least
    writing = threading.Event()
    done = threading.Event()
    finished = []
    landed = [[] for _ in range(THREADS)]
    refused = [[] for _ in range(THREADS)]

    def apply_batches(index):
        writing.wait(10)
        deadline = time.monotonic() + REFUSAL_WATCHDOG_SECONDS
        for number in itertools.count():
            if number >= batches and (any(refused) or time.monotonic() > deadline):
                return
            fresh = key_of(key_type, 1 + number * 4 + index)
            try:
                store.update({hot: number, fresh: number} if is_map else [hot, fresh])
                landed[index].append(fresh)
            except brivantile.WriteConflictError:
                refused[index].append(fresh)

    def write_hot(index):
        while not done.is_set():
            if is_map:
                store[hot] = -index
            else:
                store.add(hot)
            writing.set()

    def work(index):
        if index >= 4:
            return write_hot(index)
        try:
            apply_batches(index)
        finally:
            finished.append(index)
            if len(finished) == 4:
                done.set()

    run_together(work)
    assert any(refused), f"no batch was refused in {REFUSAL_WATCHDOG_SECONDS} s among writers of its key"
    assert all(key in store for keys in landed for key in keys)
    assert not any(key in store for keys in refused for key in keys)
