"""Values erased while a transaction was open live on for as long as its snapshot may read
them, and die once it ends: the store gives them back at that end and at the writes after
it, without waiting for their keys to be written again."""
import gc
import weakref

import pytest

import brivantile as b
from conftest import MAP_NAMES, SHARINGS

SNAPSHOT_ISOLATIONS = ("snapshot", "serializable", "strict_serializable")


class Value:
    pass


def end(group, how):
    """Ends what the only transaction in `group` reads at: commits it (the serializable
    levels refuse, the key it read having changed, and the group finishes all the same),
    starts it over at a new snapshot, or drops it."""
    if how == "commit":
        try:
            with group[0]:
                pass
        except b.ReadConflictError:
            pass
    elif how == "reset":
        group[0].reset()
    else:
        group.clear()
        gc.collect()


@pytest.mark.parametrize("how", ("commit", "reset", "drop"))
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", SNAPSHOT_ISOLATIONS)
@pytest.mark.parametrize("name", MAP_NAMES)
def test_values_erased_under_an_open_transaction_die_when_it_ends(name, isolation, sharing, how):
    m = getattr(b, name)(key=int, value="object", isolation=isolation, sharing=sharing)
    for k in range(100):
        m[k] = Value()
    refs = [weakref.ref(m[k]) for k in range(100)]

    group = [m.transaction()]
    (p,) = group[0].begin()
    for k in range(100):
        del m[k]
    assert len(m) == 0
    gc.collect()
    assert all(ref() is not None for ref in refs)  # the open snapshot still reads them
    assert p[50] is refs[50]()
    del p

    end(group, how)
    assert [k for k, ref in enumerate(refs) if ref() is not None] == []
    assert len(m) == 0


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("name", MAP_NAMES)
def test_values_a_longer_transaction_still_reads_stay_until_it_ends(name, sharing):
    m = getattr(b, name)(key=int, value="object", isolation="snapshot", sharing=sharing)
    for k in range(50):
        m[k] = Value()
    refs = [weakref.ref(m[k]) for k in range(50)]
    older = [m.transaction()]
    (po,) = older[0].begin()
    newer = [m.transaction()]
    (pn,) = newer[0].begin()
    for k in range(50):
        del m[k]
    for k in range(100, 400):  # writes, each of which reclaims a little
        m[k] = k
    end(newer, "commit")
    gc.collect()
    assert all(ref() is not None for ref in refs)
    assert po[10] is refs[10]()
    del po, pn
    end(older, "drop")
    # Kept versions are few beside the live keys here, so no sweep: the end and the writes
    # after it give them back a few keys at a time. Partitioned, the writes of one key help
    # the other partitions one by one, a lap each at a step every eighth write, so the last
    # one is reached after some 1000 writes, how many exactly depending on where the keys
    # lie in the slots.
    for i in range(2000):
        if all(ref() is None for ref in refs):
            break
        m[1000] = i
    assert [k for k, ref in enumerate(refs) if ref() is not None] == []


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("name", MAP_NAMES)
def test_each_of_many_open_transactions_keeps_just_the_value_it_reads(name, sharing):
    """Transactions opened at many points of one key's history, some two at one point, some
    between values nobody reads: every value a transaction reads stays for it, every other
    overwritten value goes at once, and all of them go once the transactions end."""
    m = getattr(b, name)(key=int, value="object", isolation="snapshot", sharing=sharing)
    m[0] = Value()
    opened = []  # (transaction, participant, the value it reads)
    read_refs, unread_refs = [], []
    for i in range(150):
        for _ in range(2 if i % 4 == 0 else 1):
            t = m.transaction()
            (p,) = t.begin()
            opened.append((t, p, weakref.ref(m[0])))
        read_refs.append(weakref.ref(m[0]))
        if i % 3 == 0:  # a value written and overwritten before the next transaction opens
            m[0] = Value()
            unread_refs.append(weakref.ref(m[0]))
        m[0] = Value()
    last = weakref.ref(m[0])
    gc.collect()
    assert [i for i, ref in enumerate(unread_refs) if ref() is not None] == []
    assert all(ref() is not None for ref in read_refs)
    assert all(p[0] is seen() for _, p, seen in opened)

    for t, _, _ in opened[1::2] + opened[::2]:  # every other one first: readers leave out of order
        t.__exit__(None, None, None)
    del t, opened
    for i in range(2000):
        gc.collect()
        if all(ref() is None for ref in read_refs):
            break
        m[1] = i
    assert [i for i, ref in enumerate(read_refs) if ref() is not None] == []
    assert m[0] is last()
