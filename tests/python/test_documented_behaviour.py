"""What the docstrings and the README claim, checked against the module: which error an
unordered container gives for what it lacks, what a participant reads at each level, what
rollback() keeps, that staging reserves no key, when clear() is refused, what a partitioned
serializable scan records, and how often the set algebra asks an operand `in`."""
import threading

import pytest

import brivantile as b
from barrier_threads import JOIN_SECONDS
from conftest import CONTAINER_NAMES, ISOLATIONS, LEVELS, SHARINGS, configuration_id


@pytest.mark.parametrize("type_name, missing", [
    ("HashMap", ("keys", "values", "items", "scan", "popmin")),
    ("HashSet", ("scan", "popmin", "pop", "union", "intersection", "difference", "symmetric_difference",
                 "isdisjoint")),
])
def test_an_unordered_container_refuses_iteration_and_lacks_the_ordered_methods(type_name, missing):
    c = getattr(b, type_name)(key=int)
    with pytest.raises(TypeError, match="is not iterable"):
        iter(c)
    with pytest.raises(TypeError, match="is not iterable"):
        for _ in c:
            pass
    for name in missing:
        with pytest.raises(AttributeError):
            getattr(c, name)
    with pytest.raises(TypeError):
        del c[1:3]


def sorted_map(level):
    isolation, sharing = level
    return b.SortedMap(key=int, isolation=isolation, sharing=sharing)


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_what_a_participant_reads(level):
    m = sorted_map(level)
    m[1], m[2] = "before", "before"
    t = m.transaction()
    m[1] = "after making"
    (p,) = t.begin()
    p[2] = "own"
    m[2] = "committed over the own write"
    newest = level[0] == "monotonic_atomic_view"
    # Below snapshot the newest commit; at snapshot and above the point taken when the
    # transaction was made, however often it is read.
    assert p.get(1) == ("after making" if newest else "before")
    assert p.get(2) == "own"
    m[1] = "after reading"
    assert p.get(1) == ("after reading" if newest else "before")
    t.reset()
    assert p.get(1) == "after reading" and p.get(2) == "committed over the own write"


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_a_removal_survives_rollback_and_is_undone_by_reset(level):
    m = sorted_map(level)
    m[1] = "kept"
    t = m.transaction()
    (p,) = t.begin()
    assert p.discard(1) is True
    t.stage()
    t.rollback()
    assert 1 not in p and m[1] == "kept"  # pending again, not undone
    t.reset()
    assert p[1] == "kept"
    assert p.discard(1) is True
    t.stage()
    t.commit()
    assert 1 not in m


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_two_writers_of_one_key_both_stage(level):
    m = sorted_map(level)
    m[1] = 0
    first = m.transaction()
    (p1,) = first.begin()
    second = m.transaction()
    (p2,) = second.begin()
    p1[1] = "first"
    p2[1] = "second"
    first.stage()
    second.stage()  # staging reserved no key
    first.commit()
    if level[0] == "monotonic_atomic_view":
        second.commit()  # a write refuses nothing: the later commit holds
        assert m[1] == "second"
        return
    with pytest.raises(b.WriteConflictError):
        second.commit()  # the first committer wins
    assert m[1] == "first"
    second.rollback()  # still staged: it can be unwound and run again
    second.reset()
    p2[1] = "second"
    second.stage()
    second.commit()
    assert m[1] == "second"


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ISOLATIONS)
@pytest.mark.parametrize("type_name", CONTAINER_NAMES)
def test_clear_is_refused_from_a_transactions_making_to_its_end(type_name, isolation, sharing):
    c = getattr(b, type_name)(key=int, isolation=isolation, sharing=sharing)
    refused = isolation != "monotonic_atomic_view"
    clears = [c.clear] + ([lambda: c.__delitem__(slice(None))] if type_name.startswith("Sorted") else [])

    def outcomes():
        seen = []
        for clear in clears:
            try:
                clear()
                seen.append("cleared")
            except b.StateError as error:
                seen.append(str(error))
        return seen

    t = c.transaction()  # made, not yet begun
    expected = ["operation not permitted in this transaction state" if refused else "cleared"] * len(clears)
    assert outcomes() == expected
    t.begin()
    from_another_thread = []
    thread = threading.Thread(target=lambda: from_another_thread.extend(outcomes()), daemon=True)
    thread.start()
    thread.join(JOIN_SECONDS)
    assert not thread.is_alive(), "a clear from another thread waited for the transaction"
    assert from_another_thread == expected
    t.__exit__(None, None, None)
    assert outcomes() == ["cleared"] * len(clears)


@pytest.mark.parametrize("isolation", ["serializable", "strict_serializable"])
def test_a_partitioned_scan_of_a_sparse_container_is_refused_by_a_commit_far_outside_it(isolation):
    # Three keys among 16 partitions: most partitions hold no key past the scan, so their
    # windows reach to the end of the key space.
    m = b.SortedMap(key=int, isolation=isolation, sharing="partitioned")
    m.update({1: 1, 2: 2, 3: 3})
    with pytest.raises(b.PhantomConflictError):
        with m.transaction() as (p,):
            assert p.scan(0, 4) == [(1, 1), (2, 2), (3, 3)]
            p[-1] = 0
            m[10**12] = 0  # far outside [0, 4)
    assert -1 not in m
    with m.transaction() as (p,):  # running it again is the remedy
        assert p.scan(0, 4) == [(1, 1), (2, 2), (3, 3)]
        p[-1] = 1
    assert m[-1] == 1


class CountingList(list):
    asked = 0

    def __contains__(self, member):
        CountingList.asked += 1
        return super().__contains__(member)


@pytest.mark.parametrize("method", ["union", "intersection", "difference", "symmetric_difference"])
def test_the_set_algebra_asks_another_operand_in_once_per_member(method):
    s = b.SortedSet(key=int)
    s.update(range(100))
    operand = CountingList(range(50, 150))
    CountingList.asked = 0
    result = getattr(s, method)(operand)
    assert CountingList.asked == len(s)
    assert set(result) == getattr(set(range(100)), method)(range(50, 150))
