"""Ordered reads and writes beside transactions: staged and pending writes are never walked,
scanned, shown or popped; del container[:] is refused while a transaction holds the store
back, a bounded window is not; a transaction keeps reading at its snapshot what popmin and
windows erased."""
import pytest

import brivantile
from conftest import SORTED_CONFIGURATIONS, configuration_id, holding

SORTED_IDS = [configuration_id(c) for c in SORTED_CONFIGURATIONS]
SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")
REFUSED = "^operation not permitted in this transaction state$"


@pytest.fixture(params=SORTED_CONFIGURATIONS, ids=SORTED_IDS)
def configuration(request):
    return request.param


def write(c, participant, key):
    if isinstance(c, brivantile.SortedSet):
        participant.add(key)
    else:
        participant[key] = key


def visible(c):
    """Everything the ordered reads show, each way."""
    return list(c), c.scan(), repr(c)


@pytest.mark.parametrize("staged", [False, True], ids=["pending", "staged"])
def test_uncommitted_writes_are_neither_walked_nor_popped(configuration, staged):
    c = holding(configuration, [])
    shown = visible(c)
    t = brivantile.transaction(c)
    (participant,) = t.begin()
    for key in (1, 5, 9):
        write(c, participant, key)
    if staged:
        t.stage()
    assert visible(c) == shown
    with pytest.raises(KeyError):
        c.popmin()
    if not staged:
        t.stage()
    t.commit()
    assert list(c) == [1, 5, 9]
    assert c.popmin() in (1, (1, 1))


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_a_monotonic_clear_is_refused_while_a_write_is_staged_but_a_window_is_not(sharing):
    s = brivantile.SortedSet(key=int, sharing=sharing)
    s.update(range(10))
    t = brivantile.transaction(s)
    (participant,) = t.begin()
    participant.add(100)
    t.stage()
    if sharing == "locked":
        with pytest.raises(brivantile.StateError, match=REFUSED):
            del s[:]
        assert list(s) == list(range(10))  # nothing changed
    else:
        # A partitioned clear stops at the refusing partition, those before it emptied.
        with pytest.raises(brivantile.StateError, match=REFUSED):
            del s[:]
    del s[0:]  # a window covering every key is no clear
    assert list(s) == []
    t.commit()
    assert list(s) == [100]  # the staged write stayed staged


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", SNAPSHOT_LEVELS)
def test_a_snapshot_transaction_reads_what_popmin_and_windows_erased(isolation, sharing):
    m = brivantile.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m.update({key: key * 10 for key in range(6)})
    t = brivantile.transaction(m)
    (participant,) = t.begin()
    assert participant.get(0) == 0
    assert m.popmin() == (0, 0)
    del m[3:]
    with pytest.raises(brivantile.StateError, match=REFUSED):
        del m[:]  # the open transaction's snapshot holds the store back
    assert list(m) == [1, 2]
    assert [participant.get(key) for key in (0, 3, 5)] == [0, 30, 50]  # still at its snapshot
    participant[9] = 90
    if isolation == "snapshot":
        t.stage()
        t.commit()
        assert list(m.items()) == [(1, 10), (2, 20), (9, 90)]
    else:
        # Keys it read were published over since its snapshot: refused, nothing written.
        with pytest.raises(brivantile.ReadConflictError):
            t.stage()
        t.reset()  # open again, at a fresh snapshot: still holding the store back
        with pytest.raises(brivantile.StateError, match=REFUSED):
            del m[:]
        assert list(m.items()) == [(1, 10), (2, 20)]
        t.stage()
        t.commit()
    del m[:]  # a finished group no longer holds the store back
    assert len(m) == 0
