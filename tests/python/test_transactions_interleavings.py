"""Deterministic interleavings of transactions on one thread: watch conflicts, snapshot reads,
first committer wins, write skew refused at the serializable levels, no dirty reads, and a
group whose last container refuses publishes nothing."""
import pytest

import brivantile as b
from conftest import LEVELS, SHARINGS, configuration_id

SNAPSHOT_LEVELS = tuple(level for level in LEVELS if level[0] != "monotonic_atomic_view")
SERIALIZABLE_LEVELS = tuple(level for level in LEVELS if "serializable" in level[0])


def sorted_map(level, **keywords):
    isolation, sharing = level
    return b.SortedMap(key=int, isolation=isolation, sharing=sharing, **keywords)


def opened(*containers):
    t = b.transaction(*containers)
    return t, t.begin()


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_watched_key_written_by_another_refuses_and_nothing_lands(level):
    m = sorted_map(level)
    m[1] = 1
    t, (p,) = opened(m)
    p.watch(1)
    p[2] = 2
    m[1] = 100  # another writer, after the watch
    with pytest.raises(b.ConflictError):
        t.stage()
        t.commit()
    assert m.get(2) is None
    t.reset()
    p.watch(1)
    p[2] = p[1] + 1
    t.stage()
    t.commit()
    assert m[2] == 101


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_watch_of_an_absent_key_conflicts_with_its_insertion(level):
    m = sorted_map(level)
    t, (p,) = opened(m)
    p.watch(5)
    p[6] = 6
    m[5] = 5
    with pytest.raises(b.ConflictError):
        t.stage()
        t.commit()
    assert 6 not in m


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_no_dirty_reads_of_staged_writes(level):
    m = sorted_map(level)
    m[1] = 1
    writer, (w,) = opened(m)
    w[1] = 2
    w[3] = 3
    writer.stage()
    reader, (r,) = opened(m)
    assert r[1] == 1 and 3 not in r
    assert m[1] == 1 and 3 not in m
    writer.rollback()
    writer.reset()
    writer.__exit__(None, None, None)
    assert m[1] == 1 and 3 not in m


@pytest.mark.parametrize("level", SNAPSHOT_LEVELS, ids=configuration_id)
def test_snapshot_reads_repeat_while_monotonic_reads_move(level):
    m = sorted_map(level)
    m[1] = 1
    t, (p,) = opened(m)
    assert p[1] == 1
    m[1] = 2
    assert p[1] == 1
    t.reset()  # a new snapshot
    assert p[1] == 2


@pytest.mark.parametrize("sharing", SHARINGS)
def test_monotonic_reads_see_the_newest_commit(sharing):
    m = sorted_map(("monotonic_atomic_view", sharing))
    m[1] = 1
    t, (p,) = opened(m)
    assert p[1] == 1
    m[1] = 2
    assert p[1] == 2


@pytest.mark.parametrize("level", SNAPSHOT_LEVELS, ids=configuration_id)
def test_first_committer_wins(level):
    m = sorted_map(level)
    m[1] = 0
    first, (p1,) = opened(m)
    second, (p2,) = opened(m)
    p1[1] = p1[1] + 1
    p2[1] = p2[1] + 1
    first.stage()
    first.commit()
    with pytest.raises(b.WriteConflictError):
        second.stage()
        second.commit()
    assert m[1] == 1


@pytest.mark.parametrize("level", SERIALIZABLE_LEVELS, ids=configuration_id)
def test_write_skew_is_refused(level):
    # Two on-call doctors; each transaction takes one off call if the other is on.
    m = sorted_map(level)
    m[1] = 1
    m[2] = 1
    t1, (a,) = opened(m)
    t2, (c,) = opened(m)
    if a[1] + a[2] == 2:
        a[1] = 0
    if c[1] + c[2] == 2:
        c[2] = 0
    t1.stage()
    t1.commit()
    with pytest.raises(b.ConflictError):
        t2.stage()
        t2.commit()
    assert m[1] + m[2] == 1


@pytest.mark.parametrize("sharing", SHARINGS)
def test_write_skew_is_possible_at_snapshot(sharing):
    m = sorted_map(("snapshot", sharing))
    m[1] = 1
    m[2] = 1
    t1, (a,) = opened(m)
    t2, (c,) = opened(m)
    a[1] = 0 if a[1] + a[2] == 2 else a[1]
    c[2] = 0 if c[1] + c[2] == 2 else c[2]
    for t in (t1, t2):
        t.stage()
        t.commit()
    assert m[1] + m[2] == 0


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
@pytest.mark.parametrize("at", ["stage", "commit"])
def test_group_whose_last_container_refuses_publishes_nothing(level, at):
    first = b.SortedMap(key=int)
    middle = b.HashMap(key=int, isolation="serializable", sharing="partitioned")
    last = sorted_map(level)
    for c in (first, middle, last):
        c[1] = 0
    t, (pf, pm, pl) = opened(first, middle, last)
    for p in (pf, pm, pl):
        p.watch(1)
        p[1] = p[1] + 1
    if at == "commit":
        t.stage()
    last[1] = 50  # refuses at the last container, at stage or at commit
    with pytest.raises(b.ConflictError):
        if at == "stage":
            t.stage()
        t.commit()
    assert (first[1], middle[1], last[1]) == (0, 0, 50)
    # The group is still usable: a reset and a retry publish every container once.
    t.reset()
    for p in (pf, pm, pl):
        p.watch(1)
        p[1] = p[1] + 1
    t.stage()
    t.commit()
    assert (first[1], middle[1], last[1]) == (1, 1, 51)


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_with_block_whose_commit_is_refused_finishes_with_nothing_published(level):
    first = b.SortedMap(key=int)
    last = sorted_map(level)
    first[1] = last[1] = 0
    t = b.transaction(first, last)
    with pytest.raises(b.ConflictError):
        with t as (pf, pl):
            pf[1] = 1
            pl.watch(1)
            pl[1] = 1
            last[1] = 9
    assert first[1] == 0 and last[1] == 9
    with pytest.raises(b.StateError, match="^this transaction has already finished$"):
        t.begin()


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_body_that_raises_discards_everything(level):
    m = sorted_map(level)
    with pytest.raises(RuntimeError):
        with m.transaction() as (p,):
            p[1] = 1
            raise RuntimeError("abandon")
    assert 1 not in m


def test_stage_refused_by_the_second_participant_unwinds_the_first():
    first = b.SortedMap(key=int)
    second = b.SortedMap(key=int, isolation="snapshot")
    second[1] = 0
    t, (pf, ps) = opened(first, second)
    pf[1] = 1
    ps[1] = 1
    second[1] = 2
    with pytest.raises(b.WriteConflictError):
        t.stage()
    # open again: the first participant's write is buffered, not staged, and can be redone
    assert pf[1] == 1
    t.reset()
    ps[1] = 3
    t.stage()
    t.commit()
    assert 1 not in first and second[1] == 3
