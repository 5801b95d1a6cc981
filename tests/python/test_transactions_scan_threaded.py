"""Windows inside transactions raced by other threads: a key another thread inserts into a
scanned window refuses the commit at the serializable levels; scans that decide inserts stay
serial there; del p[:] in a monotonic transaction while other threads remove keys."""
import random
import threading

import pytest

import brivantile as b
from barrier_threads import THREADS, run_together
from conftest import LEVELS, SERIALIZABLE_LEVELS, SHARINGS, configuration_id

WAIT_SECONDS = 60


@pytest.mark.threaded
@pytest.mark.parametrize("level", SERIALIZABLE_LEVELS, ids=configuration_id)
def test_a_key_inserted_by_another_thread_into_a_scanned_window_is_a_phantom(level):
    isolation, sharing = level
    m = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m.update({k: k for k in range(0, 300, 4)})
    scanned = threading.Event()
    inserted = threading.Event()
    outcome = []

    def work(index):
        if index == 0:
            t = m.transaction()
            (p,) = t.begin()
            p.scan(100, 200, limit=1)
            p[-1] = 0
            scanned.set()
            assert inserted.wait(WAIT_SECONDS)
            try:
                t.stage()
                t.commit()
                outcome.append("committed")
            except b.PhantomConflictError:
                outcome.append("phantom")
        else:
            assert scanned.wait(WAIT_SECONDS)
            m[198 - index] = 1  # not a multiple of 4: new to the store, inside the window
            inserted.set()

    run_together(work, 2)
    assert outcome == ["phantom"]
    assert -1 not in m


@pytest.mark.threaded
@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_counts_from_scans_stay_serial_at_serializable_levels(level):
    # Each transaction counts the window and inserts a key of its own holding that count. In a
    # serial order every count differs, 0, 1, 2, ...; at the snapshot levels two transactions
    # may both count the same window and commit (a phantom they do not look for).
    isolation, sharing = level
    m = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    rounds = 12

    def work(index):
        for round_ in range(rounds):
            while True:
                t = m.transaction()
                (p,) = t.begin()
                try:
                    counted = len(p.scan(0, 10**6))
                    p[index * 1000 + round_] = counted
                    t.stage()
                    t.commit()
                    break
                except b.ConflictError:
                    t.reset()

    run_together(work, THREADS)
    t = m.transaction()
    (p,) = t.begin()
    counts = [value for _, value in p.scan()]
    assert len(counts) == THREADS * rounds
    if "serializable" in isolation:
        assert sorted(counts) == list(range(THREADS * rounds))


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
def test_erasing_everything_while_other_threads_remove_keys(sharing):
    # A key collected by del p[:] and removed by another thread before its erasure has left
    # the view already: never KeyError, and the commit leaves the set empty.
    s = b.SortedSet(key=int, sharing=sharing)
    size = 400

    for round_ in range(6):
        s.update(range(size))

        def work(index):
            if index == 0:
                with s.transaction() as (p,):
                    del p[:]
            else:
                order = list(range(size))
                random.Random(round_ * THREADS + index).shuffle(order)
                for key in order:
                    s.discard(key)

        run_together(work, 4)
        assert not any(k in s for k in range(size))
        assert len(s) == 0
