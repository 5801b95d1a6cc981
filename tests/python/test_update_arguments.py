"""What update() accepts and refuses, on a container and on a Participant: a refused argument
raises its own exception type and applies nothing, and a mapping with keys() and
__getitem__ but no items() is read as dict.update reads it."""
import pytest

import brivantile
from conftest import build, configuration_id


# A locked and a partitioned map, at a level without and one with a snapshot, one of each
# value mode: the argument is read before the store is chosen, so these stand for the rest.
CONFIGURATIONS = (
    ("HashMap", "monotonic_atomic_view", "locked", "scalar"),
    ("SortedMap", "snapshot", "partitioned", "object"),
)
IDS = [configuration_id(c) for c in CONFIGURATIONS]


def map_of(configuration):
    *store, mode = configuration
    m = build(tuple(store), value=mode)
    m[0] = "zero"
    return m


class ByKeys:
    """A mapping as dict.update knows it: keys() and __getitem__, no items()."""

    def __init__(self, pairs):
        self.pairs = dict(pairs)

    def keys(self):
        return list(self.pairs)

    def __getitem__(self, key):
        return self.pairs[key]


class ByKeysFailingAt(ByKeys):
    """Its __getitem__ fails at one key, after earlier keys were read."""

    def __init__(self, pairs, failing):
        super().__init__(pairs)
        self.failing = failing

    def __getitem__(self, key):
        if key == self.failing:
            raise LookupError("from __getitem__")
        return super().__getitem__(key)


class KeysNotIterable:
    def keys(self):
        return 5

    def __getitem__(self, key):
        return key


class NotPairs:
    keys = None

    def items(self):
        return [(1, "one"), (2, "two", "three")]


# (argument, exception type, message): refused by both updates alike.
REFUSED_BY_BOTH = {
    "None": (None, TypeError, None),
    "int": (5, TypeError, None),
    "bad key by keys": (ByKeys({1: "one", "x": "ex"}), TypeError, "str is not a valid key; this store takes int keys"),
    "bad value by keys": (ByKeys({1: "one", 2: 2**64}), OverflowError,
                          "integers outside the 64-bit range are not supported"),
    "__getitem__ fails": (ByKeysFailingAt({1: "one", 2: "two", 3: "three"}, 3), LookupError, "from __getitem__"),
    "keys() not iterable": (KeysNotIterable(), TypeError, None),
    "items() not pairs": (NotPairs(), ValueError, "update() needs pairs, got a sequence of length 3"),
    "dict with a bad key": ({1: "one", b"x": "ex"}, TypeError, "bytes is not a valid key; this store takes int keys"),
}

# What a container's update takes as an iterable of pairs, but a Participant's refuses: it
# takes mappings only. Made afresh for each test, an iterator being used up by one.
NOT_A_MAPPING = {
    "list of pairs": lambda: [(1, "one")],
    "tuple of pairs": lambda: ((1, "one"),),
    "dict.items()": lambda: {1: "one"}.items(),
    "iterator of pairs": lambda: iter([(1, "one")]),
}


@pytest.mark.parametrize("configuration", CONFIGURATIONS, ids=IDS)
@pytest.mark.parametrize("case", REFUSED_BY_BOTH, ids=list(REFUSED_BY_BOTH))
def test_a_containers_update_refuses_and_applies_nothing(configuration, case):
    other, exception, message = REFUSED_BY_BOTH[case]
    m = map_of(configuration)
    with pytest.raises(exception) as raised:
        m.update(other)
    assert type(raised.value) is exception
    if message is not None:
        assert str(raised.value) == message
    assert len(m) == 1 and m[0] == "zero"


PARTICIPANT_REFUSALS = [
    *(pytest.param(lambda other=other: other, exception, message, id=case)
      for case, (other, exception, message) in REFUSED_BY_BOTH.items()),
    *(pytest.param(make, TypeError, "update() needs a mapping", id=case) for case, make in NOT_A_MAPPING.items()),
]


@pytest.mark.parametrize("configuration", CONFIGURATIONS, ids=IDS)
@pytest.mark.parametrize("make, exception, message", PARTICIPANT_REFUSALS)
def test_a_participants_update_refuses_and_applies_nothing(configuration, make, exception, message):
    other = make()
    m = map_of(configuration)
    t = m.transaction()
    (p,) = t.begin()
    p[4] = "four"
    with pytest.raises(exception) as raised:
        p.update(other)
    assert type(raised.value) is exception
    if message is not None:
        assert str(raised.value) == message
    # Nothing of the batch, and the transaction as it was: its own write stays, and it
    # still stages and commits.
    assert [p.get(k) for k in range(5)] == ["zero", None, None, None, "four"]
    t.stage()
    t.commit()
    assert len(m) == 2 and m[0] == "zero" and m[4] == "four"


@pytest.mark.parametrize("make", NOT_A_MAPPING.values(), ids=list(NOT_A_MAPPING))
def test_a_containers_update_takes_what_a_participants_refuses(make):
    m = brivantile.HashMap(key=int)
    m.update(make())
    assert m[1] == "one"


class ClearsItsKeys(ByKeys):
    """keys() hands out the list it keeps; each __getitem__ empties it and fills the memory that
    freed: a reader that walked that list in place would miss keys or read freed ones."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.kept = list(self.pairs)

    def keys(self):
        return self.kept

    def __getitem__(self, key):
        self.kept.clear()
        ClearsItsKeys.refill = [object() for _ in range(64)]
        return super().__getitem__(key)


class Held:
    """An object value: held by reference, so it must come back as itself."""


@pytest.mark.parametrize("through", ["container", "participant"])
def test_update_reads_a_mapping_through_keys_and_getitem(through):
    m = brivantile.SortedMap(key=int, value="object")
    held = Held()
    sources = [ByKeys({1: "one", 2: held}), ClearsItsKeys({n: str(n) for n in range(10, 40)})]
    if through == "container":
        for source in sources:
            m.update(source)
    else:
        with m.transaction() as (p,):
            for source in sources:
                p.update(source)
            assert p[2] is held
    assert m[2] is held
    assert dict(m.items()) == {1: "one", 2: held, **{n: str(n) for n in range(10, 40)}}


@pytest.mark.parametrize("through", ["container", "participant"])
def test_items_are_read_before_keys_when_a_mapping_has_both(through):
    class Both(ByKeys):
        def items(self):
            return [(1, "from items")]

    m = brivantile.HashMap(key=int)
    if through == "container":
        m.update(Both({1: "from keys"}))
    else:
        with m.transaction() as (p,):
            p.update(Both({1: "from keys"}))
    assert m[1] == "from items"
