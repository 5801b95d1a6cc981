"""The calls of a group and its participants as a hot loop makes them: a finished group is freed
as soon as it is dropped (its views no longer keep it in a cycle for the collector), begin()
racing with the call that finishes the group, and point calls on one group shared by threads
while the collector stops the world."""
import gc
import threading
import time

import pytest

import brivantile as b
from barrier_threads import JOIN_SECONDS, run_together
from conftest import SHARINGS

VALUE_MODES = ("scalar", "object")


def finish_by_commit(m, other):
    t = b.transaction(m, other)
    p, q = t.begin()
    p[1] = 10
    q[1] = 20
    t.stage()
    t.commit()
    return t


def finish_by_clean_block(m, other):
    t = b.transaction(m, other)
    with t as (p, q):
        p[1] = 10
        q[1] = 20
    return t


def finish_by_raising_block(m, other):
    t = b.transaction(m, other)
    try:
        with t as (p, q):
            p[1] = 10
            raise LookupError
    except LookupError:
        pass
    return t


def finish_by_refused_block(m, other):
    t = b.transaction(m, other)
    try:
        with t as (p, q):
            p.watch(1)
            m[1] = 5  # published over the watch: the block's commit is refused
            p[1] = 10
    except b.ConflictError:
        pass
    return t


FINISHES = {
    "commit": finish_by_commit,
    "clean block": finish_by_clean_block,
    "raising block": finish_by_raising_block,
    "refused block": finish_by_refused_block,
}


@pytest.mark.parametrize("value", VALUE_MODES)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ("monotonic_atomic_view", "snapshot"))
@pytest.mark.parametrize("finish", list(FINISHES))
def test_a_finished_group_needs_no_collector(finish, isolation, sharing, value):
    m = b.HashMap(key=int, value=value, isolation=isolation, sharing=sharing)
    other = b.SortedMap(key=int, value=value, isolation=isolation, sharing=sharing)
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect()
        t = FINISHES[finish](m, other)
        with pytest.raises(b.StateError, match="^this transaction has already finished$"):
            t.begin()
        del t
        assert gc.collect() == 0  # the group and its views went with their last reference
    finally:
        if enabled:
            gc.enable()
    if finish in ("commit", "clean block"):
        assert (m[1], other[1]) == (10, 20)


@pytest.mark.parametrize("sharing", SHARINGS)
def test_an_unfinished_group_is_still_collected(sharing):
    # An open group keeps its views (begin() answers them again), so the cycle is the collector's.
    m = b.HashMap(key=int, value="object", sharing=sharing)
    t = m.transaction()
    views = t.begin()
    assert t.begin() is views
    views[0][1] = "buffered"
    del t, views
    assert gc.collect() >= 3
    assert 1 not in m


@pytest.mark.parametrize("count", [1, 8, 9, 13])
def test_views_follow_the_arguments_in_groups_of_any_size(count):
    # Made in one order, given in another: the group stages in the order they were made and
    # answers its views in the order they were given.
    made = [b.HashMap(key=int, sharing=SHARINGS[i % 2]) for i in range(count)]
    given = made[1::2] + made[0::2]
    t = b.transaction(*given)
    views = t.begin()
    assert len(views) == count
    for position, view in enumerate(views):
        view[position] = position
    t.stage()
    t.commit()
    assert [m[position] for position, m in enumerate(given)] == list(range(count))


@pytest.mark.threaded
@pytest.mark.parametrize("value", VALUE_MODES)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_begin_racing_with_the_commit_that_finishes(sharing, value):
    m = b.HashMap(key=int, value=value, isolation="snapshot", sharing=sharing)
    threads = 4
    rounds = 150
    groups = [m.transaction() for _ in range(rounds)]
    seen = [[] for _ in range(threads)]
    failed = threading.Event()  # thread 0 stopped: no later group finishes

    def work(index):
        for round_, t in enumerate(groups):
            if index == 0:
                try:
                    (p,) = t.begin()
                    p[round_] = round_
                    t.stage()
                    t.commit()
                except BaseException:
                    failed.set()
                    raise
                continue
            first = None
            deadline = time.monotonic() + JOIN_SECONDS
            while True:
                assert not failed.is_set() and time.monotonic() < deadline, f"round {round_}'s group never finished"
                try:
                    views = t.begin()
                except b.StateError as error:
                    assert str(error) == "this transaction has already finished"
                    break
                first = first or views
                assert views is first  # the same tuple until the group finishes
            seen[index].append(round_)

    run_together(work, threads)
    assert all(len(rounds_seen) == rounds for rounds_seen in seen[1:])
    assert len(m) == rounds and all(m[round_] == round_ for round_ in range(rounds))


@pytest.mark.threaded
@pytest.mark.parametrize("value", VALUE_MODES)
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ("monotonic_atomic_view", "serializable"))
def test_point_calls_on_one_group_while_the_world_stops(isolation, sharing, value):
    # Writers share one group, so its lock is sometimes free (taken attached) and sometimes
    # busy (awaited detached); a collector thread stops the world meanwhile. Nothing may hang.
    m = b.HashMap(key=int, value=value, isolation=isolation, sharing=sharing)
    m.update({key: 0 for key in range(64)})
    t = m.transaction()
    (p,) = t.begin()
    writers = 4
    rounds = 100
    done = threading.Event()

    def work(index):
        if index == writers:
            # Paced, so the writers also run between pauses (a collection is slow under TSan).
            while not done.is_set():
                gc.collect()
                done.wait(0.005)
            return
        try:
            for round_ in range(rounds):
                key = index * 16 + round_ % 16
                p.watch(key)
                p[key] = p[key] + 1
                assert key in p
                if round_ % 50 == 49:
                    assert p.discard(1000 + index) is (round_ > 49)
                    p[1000 + index] = round_
        finally:
            if index == 0:
                done.set()

    run_together(work, writers + 1)
    t.stage()
    t.commit()
    expected = {key: rounds // 16 + (key % 16 < rounds % 16) for key in range(64)}
    expected.update({1000 + index: rounds - 1 for index in range(writers)})
    assert len(m) == len(expected) and all(m[key] == count for key, count in expected.items())
