"""What transactions hold and when they let go: finalisers that use their own transaction,
cycles through buffered values, snapshot leases that end when the group finishes."""
import gc
import weakref

import pytest

import brivantile as b
from conftest import SHARINGS

SNAPSHOT_ISOLATIONS = ("snapshot", "serializable", "strict_serializable")


class Finaliser:
    """Reads and writes its own participant when it dies."""

    def __init__(self, participant, seen):
        self.participant = participant
        self.seen = seen

    def __del__(self):
        self.seen.append(self.participant.get(0))
        self.participant[0] = "from the finaliser"


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ("monotonic_atomic_view", "serializable"))
def test_finaliser_uses_its_own_transaction(isolation, sharing):
    m = b.SortedMap(key=int, value="object", isolation=isolation, sharing=sharing)
    t = m.transaction()
    (p,) = t.begin()
    seen = []
    p[0] = "before"
    p[1] = Finaliser(p, seen)
    p[1] = 2  # the replaced value dies after the group lock is released
    assert seen == ["before"]
    assert p[0] == "from the finaliser"
    p[2] = Finaliser(p, seen)
    t.reset()  # the buffered value dies with the reset
    assert seen == ["before", None]
    with t:
        pass
    assert m[0] == "from the finaliser" and 1 not in m


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ("monotonic_atomic_view",) + SNAPSHOT_ISOLATIONS)
def test_cycle_through_a_buffered_value_is_collected(isolation, sharing):
    m = b.SortedMap(key=int, value="object", isolation=isolation, sharing=sharing)

    class Holder:
        pass

    def abandon():
        t = m.transaction()
        (p,) = t.begin()
        holder = Holder()
        holder.transaction = t
        p[1] = holder
        return weakref.ref(holder)

    held = abandon()
    gc.collect()
    assert held() is None
    m.clear()  # no lease left behind
    assert len(m) == 0


@pytest.mark.parametrize("opening", ("method", "module, one container", "module, two containers"))
def test_cycle_through_a_committed_value_and_its_container_is_collected(opening):
    """The group reports the containers it holds to the collector however it was opened: a
    cycle container -> value -> transaction -> container is found and freed."""

    class Holder:
        pass

    def abandon():
        m = b.HashMap(key=int, value="object")
        other = b.HashMap(key=int, value="object")
        t = {"method": m.transaction, "module, one container": lambda: b.transaction(m),
             "module, two containers": lambda: b.transaction(other, m)}[opening]()
        holder = Holder()
        holder.transaction = t
        m[1] = holder  # committed directly: only the container holds it
        return weakref.ref(holder)

    held = abandon()
    gc.collect()
    assert held() is None


@pytest.mark.parametrize("sharing", SHARINGS)
def test_staged_group_dropped_is_never_published(sharing):
    m = b.SortedMap(key=int, value="object", sharing=sharing)
    t = m.transaction()
    (p,) = t.begin()
    p[1] = [1]
    t.stage()
    del t, p
    gc.collect()
    assert 1 not in m
    m.clear()


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", SNAPSHOT_ISOLATIONS)
@pytest.mark.parametrize("ending", ["commit", "exit", "raise"])
def test_clear_refused_while_a_transaction_lives_and_allowed_once_it_finishes(isolation, sharing, ending):
    m = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m[1] = 1
    t = m.transaction()
    (p,) = t.begin()
    p[2] = 2
    with pytest.raises(b.StateError):
        m.clear()
    if ending == "commit":
        t.stage()
        t.commit()
    elif ending == "exit":
        t.__exit__(None, None, None)
    else:
        t.__exit__(RuntimeError, RuntimeError(), None)
    # The group is finished but still referenced: its store transaction has ended anyway.
    m.clear()
    assert len(m) == 0
    with pytest.raises(b.StateError, match="^this transaction is no longer active$"):
        p[3] = 3
