"""The map methods (m[k], m[k] = v, del m[k], get, pop, setdefault, update), len, in and
clear of maps in every configuration and key type: results, refusals with their exact
messages, reference balance, and finalisers of dropped object values that use the same map."""
import gc
import sys
import threading

import pytest

import brivantile
from conftest import KEY_TYPES, MAP_CONFIGURATIONS, build, configuration_id, sample_keys


MAP_IDS = [configuration_id(c) for c in MAP_CONFIGURATIONS]


@pytest.fixture(params=MAP_CONFIGURATIONS, ids=MAP_IDS)
def configuration(request):
    return request.param


class Value:
    """An object value (neither a scalar nor a subclass of one)."""


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_point_operations_against_a_dict(configuration, key_type):
    m = build(configuration, key_type)
    model = {}
    keys = sample_keys(key_type)
    values = [7, "text", b"\x00bytes", 2.5, True, 2**64 - 1, -(2**63)]
    for step, key in enumerate(keys * 2):
        m[key] = model[key] = values[step % len(values)]
    assert len(m) == len(model)
    for key in keys:
        assert m[key] == model[key] and type(m[key]) is type(model[key])
        assert m.get(key) == model[key] and key in m
    assert m.pop(keys[0]) == model.pop(keys[0])
    del m[keys[1]]
    del model[keys[1]]
    assert m.setdefault(keys[1], 11) == model.setdefault(keys[1], 11)
    assert m.setdefault(keys[2], 12) == model.setdefault(keys[2], 12)
    m.update([(keys[0], 1), (keys[3], "replaced")])
    model.update([(keys[0], 1), (keys[3], "replaced")])
    assert len(m) == len(model)
    assert all(m[key] == model[key] for key in keys)
    assert keys[0] in m and m.get(keys[0]) == 1
    m.clear()
    assert len(m) == 0 and not m and all(key not in m and m.get(key) is None for key in keys)


class IntSubclass(int):
    pass


class TextSubclass(str):
    pass


@pytest.mark.parametrize("value, expected", [
    (IntSubclass(5), 5), (TextSubclass("t"), "t"), (True, True), (False, False), (1, 1),
    (2**63, 2**63), (-(2**63), -(2**63)), (float("inf"), float("inf")), (b"", b""), ("", ""),
    (2**30 - 1, 2**30 - 1), (2**30, 2**30), (-(2**30) + 1, -(2**30) + 1), (-(2**30), -(2**30)),
    (IntSubclass(-7), -7),
])
@pytest.mark.parametrize("mode", ["scalar", "object"])
def test_scalars_come_back_as_their_base_type(mode, value, expected):
    m = brivantile.SortedMap(key=int, value=mode)
    m[1] = value
    got = m[1]
    assert got == expected and type(got) is type(expected)


def test_an_object_value_comes_back_as_the_identical_object():
    m = brivantile.HashMap(key=str, value="object", sharing="partitioned")
    held = Value()
    m["k"] = held
    m["none"] = None
    assert m["k"] is held and m.get("k") is held and m["none"] is None
    assert m.setdefault("k", Value()) is held
    other = Value()
    assert m.setdefault("new", other) is other
    assert m.pop("k") is held and "k" not in m


@pytest.mark.parametrize("value, exception, message", [
    (None, TypeError, "unsupported value type: NoneType; build the store with value='object' to store it"),
    ([1], TypeError, "unsupported value type: list; build the store with value='object' to store it"),
    (2**64, OverflowError, "integers outside the 64-bit range are not supported"),
    (-(2**63) - 1, OverflowError, "integers outside the 64-bit range are not supported"),
])
def test_values_a_scalar_map_cannot_hold(value, exception, message):
    m = brivantile.HashMap(key=int)
    for write in (lambda: m.__setitem__(1, value), lambda: m.setdefault(1, value), lambda: m.update([(1, value)])):
        with pytest.raises(exception) as raised:
            write()
        assert str(raised.value) == message
    assert len(m) == 0
    if exception is OverflowError:  # refused in object mode too
        with pytest.raises(OverflowError, match=message):
            brivantile.HashMap(key=int, value="object")[1] = value


@pytest.mark.parametrize("type_name", ["HashMap", "SortedMap"])
def test_an_absent_key_raises_key_error_with_the_callers_own_key(type_name):
    m = getattr(brivantile, type_name)(key=str)
    key = "".join(["abs", "ent"])
    for use in (lambda: m[key], lambda: m.__delitem__(key), lambda: m.pop(key)):
        with pytest.raises(KeyError) as raised:
            use()
        assert type(raised.value) is KeyError and raised.value.args == (key,) and raised.value.args[0] is key
    fallback = Value()
    assert m.get(key) is None and m.get(key, fallback) is fallback and m.pop(key, fallback) is fallback
    assert m.pop(key, None) is None


KEY_REFUSALS = [
    # (key on an int map, exception, exact message)
    (True, TypeError, "bool is not a valid key; this store takes int keys, and bool may only be a value"),
    (1.0, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
    ("1", TypeError, "str is not a valid key; this store takes int keys"),
    (2**63, OverflowError, "key does not fit a signed 64-bit integer"),
]


@pytest.mark.parametrize("key, exception, message", KEY_REFUSALS)
@pytest.mark.parametrize("type_name", ["HashMap", "SortedMap"])
def test_keys_that_cannot_be_stored(type_name, key, exception, message):
    m = getattr(brivantile, type_name)(key=int)
    m[1] = 1
    uses = [lambda: m[key], lambda: m.__setitem__(key, 1), lambda: m.__delitem__(key), lambda: m.get(key),
            lambda: m.get(key, 7), lambda: m.pop(key), lambda: m.setdefault(key, 1), lambda: m.update({key: 1})]
    for use in uses:
        with pytest.raises(exception) as raised:
            use()
        assert type(raised.value) is exception and str(raised.value) == message
    # A key that can never be stored is simply absent to `in` and to pop with a default.
    assert key not in m and m.pop(key, 7) == 7
    assert len(m) == 1 and m[1] == 1


@pytest.mark.parametrize("method, message", [
    ("get", "get() takes one or two arguments"),
    ("pop", "pop() takes one or two arguments"),
    ("setdefault", "setdefault() takes one or two arguments"),
])
def test_argument_counts(method, message):
    m = brivantile.SortedMap(key=int, value="object")
    for arguments in ((), (1, 2, 3)):
        with pytest.raises(TypeError) as raised:
            getattr(m, method)(*arguments)
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        getattr(m, method)(key=1)  # positional only
    assert len(m) == 0


def test_slices():
    h = brivantile.HashMap(key=int)
    h[1] = 1
    for use in (lambda: h.__delitem__(slice(1, 3)), lambda: h.__setitem__(slice(1, 3), 5)):
        with pytest.raises(TypeError, match="^HashMap has no ordering, so it cannot be sliced$"):
            use()
    with pytest.raises(TypeError, match="^slice is not a valid key; this store takes int keys$"):
        h[1:3]
    s = brivantile.SortedMap(key=int, sharing="partitioned")
    s.update((k, k) for k in range(6))
    with pytest.raises(TypeError, match="^a slice of this store cannot be assigned to$"):
        s[1:3] = 5
    with pytest.raises(TypeError, match="^slice is not a valid key; this store takes int keys$"):
        s[1:3]
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del s[::2]
    del s[1:3]
    assert [k for k in range(6) if k in s] == [0, 3, 4, 5]
    del s[4:]
    del s[:0]
    assert [k for k in range(6) if k in s] == [0, 3]
    del s[:]
    assert len(s) == 0 and len(h) == 1


def test_setdefault():
    m = brivantile.HashMap(key=int)
    for present in (False, True):
        if present:
            m[1] = 3
        with pytest.raises(TypeError) as raised:
            m.setdefault(1)
        assert str(raised.value) == (
            "unsupported value type: NoneType; build the store with value='object' to store it")
    assert m.setdefault(1, 5) == 3 and m[1] == 3
    assert m.setdefault(2, 5) == 5 and m[2] == 5 and len(m) == 2
    o = brivantile.SortedMap(key=int, value="object")
    assert o.setdefault(1) is None and 1 in o
    assert o.setdefault(2, 2.5) == 2.5


def test_update_sources():
    class Pairs:
        """Any object with an attribute named keys is a mapping: its items() are applied."""
        keys = None

        def items(self):
            return [(1, "from items")]

    class Unlookable:
        """An error while looking for keys counts as its absence: an iterable of pairs."""

        def __getattr__(self, name):
            raise RuntimeError(name)

        def __iter__(self):
            return iter([(2, "from iteration")])

    m = brivantile.SortedMap(key=str)
    m.update({})
    m.update([])
    m.update(iter(()))
    assert len(m) == 0
    m.update(["ab", ("c", "d"), ["e", "f"], iter(["g", "h"])])  # a two-character text is a pair
    assert [m[k] for k in "aceg"] == ["b", "d", "f", "h"]
    m.update([("x", 10), ("x", 20)])
    assert m["x"] == 20
    n = brivantile.HashMap(key=int)
    n.update(Pairs())
    n.update(Unlookable())
    n.update({3: 3}.items())
    assert (n[1], n[2], n[3]) == ("from items", "from iteration", 3)


@pytest.mark.parametrize("other, exception, message", [
    ([(1, 2), (3,)], ValueError, "update() needs pairs, got a sequence of length 1"),
    ([(1, 2), (3, 4, 5)], ValueError, "update() needs pairs, got a sequence of length 3"),
    ([(1, 2), 5], TypeError, "update() needs a mapping or an iterable of pairs"),
    (5, TypeError, "update() needs a mapping or an iterable of pairs"),
    (None, TypeError, "update() needs a mapping or an iterable of pairs"),
    ([(1, 2), ("k", 3)], TypeError, "str is not a valid key; this store takes int keys"),
    ([(1, 2), (3, None)], TypeError,
     "unsupported value type: NoneType; build the store with value='object' to store it"),
    ({1: 2, 3: 2**64}, OverflowError, "integers outside the 64-bit range are not supported"),
])
def test_update_refusals_apply_nothing(configuration, other, exception, message):
    m = build(configuration)
    m[0] = 0
    with pytest.raises(exception) as raised:
        m.update(other)
    assert type(raised.value) is exception and str(raised.value) == message
    assert len(m) == 1 and 1 not in m and m[0] == 0


def test_update_passes_on_what_iterating_raised():
    def pairs():
        yield (1, 1)
        raise LookupError("from the iterable")

    m = brivantile.HashMap(key=int)
    with pytest.raises(LookupError, match="from the iterable"):
        m.update(pairs())
    with pytest.raises(LookupError, match="from the iterable"):
        m.update([(0, 0), pairs()])
    assert len(m) == 0


class EmptiesItsList:
    """A pair whose iteration empties the list that holds it, then fills the memory that freed
    with other pairs: a batch read through that list's own items would pick them up."""

    def __init__(self, holder):
        self.holder = holder

    def __iter__(self):
        self.holder.clear()
        EmptiesItsList.refill = [(-1, str(n)) for n in range(500)]
        return iter((0, "zero"))


class KeepsItsItems:
    """A mapping whose items() hands out the list it keeps."""
    keys = None

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


class DictKeepingItsItems(dict):
    """A dict whose items() hands out a list it keeps rather than a fresh view."""

    def items(self):
        return self.pairs


def kept_by_a_mapping(pairs):
    return KeepsItsItems(pairs)


def kept_by_a_dict(pairs):
    source = DictKeepingItsItems()
    source.pairs = pairs
    return source


UPDATE_SOURCES_THAT_EMPTY_THEMSELVES = {
    "mapping": kept_by_a_mapping,
    "dict subclass": kept_by_a_dict,
    "list": lambda pairs: pairs,
}


@pytest.mark.parametrize("mode", ["scalar", "object"])
@pytest.mark.parametrize("source", UPDATE_SOURCES_THAT_EMPTY_THEMSELVES, ids=list(UPDATE_SOURCES_THAT_EMPTY_THEMSELVES))
def test_update_reads_a_batch_its_own_pairs_cannot_change(mode, source):
    m = brivantile.SortedMap(key=int, value=mode)
    m[100] = "before"
    pairs = []
    # Pairs built at run time, held by the list alone: emptying it frees them.
    pairs.extend([EmptiesItsList(pairs)] + [(k, str(k)) for k in range(1, 40)])
    m.update(UPDATE_SOURCES_THAT_EMPTY_THEMSELVES[source](pairs))
    assert pairs == []
    whole = {0: "zero", **{k: str(k) for k in range(1, 40)}, 100: "before"}
    assert dict(m.items()) == whole


def test_update_releases_every_sequence_it_takes():
    value = "".join(["a ", "mortal ", "text"])
    m = brivantile.SortedMap(key=int)
    before = sys.getrefcount(value)
    m.update([[k, value] for k in range(50)])
    m.update([(k, value) for k in range(50)])
    m.update(iter([iter((k, value)) for k in range(50)]))
    m.update({k: value for k in range(50)})
    with pytest.raises(ValueError):
        m.update([[1, value], [2]])
    with pytest.raises(TypeError):
        m.update([[1, value], (2, None)])
    assert sys.getrefcount(value) == before


def test_object_references_balance():
    m = brivantile.SortedMap(key=int, value="object", isolation="snapshot", sharing="partitioned")
    held = Value()
    before = sys.getrefcount(held)
    m[1] = held
    m[1] = held  # the new reference is in place before the old one goes
    m.update({2: held, 3: held})
    assert sys.getrefcount(held) == before + 3
    assert m.setdefault(3, held) is held and m.get(2) is held
    del m[1]
    assert m.pop(2) is held
    with pytest.raises(TypeError):
        m.update([(4, held), ("bad", held)])
    assert sys.getrefcount(held) == before + 1
    m.clear()
    assert sys.getrefcount(held) == before


class WritesBack:
    """An object value whose finaliser reads and writes the map that held it, and notes the
    thread it ran on."""

    def __init__(self, owner, ran):
        self.owner, self.ran = owner, ran

    def __del__(self):
        self.owner[-1] = len(self.owner)
        self.ran.append((threading.get_ident(), self.owner.get(-1)))


DROPS = {
    "replaced": lambda m: m.__setitem__(1, 0),
    "deleted": lambda m: m.__delitem__(1),
    "popped": lambda m: m.pop(1),
    "cleared": lambda m: m.clear(),
    "updated": lambda m: m.update({1: 0, 2: 0}),
    "setdefault loser": None,  # the default of a present key is dropped
}


@pytest.mark.parametrize("drop", DROPS, ids=list(DROPS))
def test_a_dropped_object_runs_its_finaliser_after_the_operation(configuration, drop):
    m = build(configuration, value="object")
    ran = []
    if DROPS[drop] is None:
        m[1] = 5
        m.setdefault(1, WritesBack(m, ran))
    else:
        m[1] = WritesBack(m, ran)
        result = DROPS[drop](m)
        del result  # pop hands back the object itself: dropping that ends it
    gc.collect()
    assert len(ran) == 1 and ran[0][0] == threading.get_ident()
    assert -1 in m


def test_map_methods_have_their_docstrings():
    assert brivantile.HashMap.get.__doc__ == (
        "get(key, default=None, /)\n\nValue for a key, or default when the key is absent.\n\nRaises:\n"
        "  TypeError: If key is not of this store's key type.\n")
    assert brivantile.SortedMap.pop.__doc__ == (
        "pop(key, default, /)\n\nRemove a key and return its value.\n\nRaises:\n  KeyError: If the key is absent "
        "and no default was given.\n")
    assert brivantile.HashMap.setdefault.__doc__ == (
        "setdefault(key, default=None, /)\n\nValue for a key, inserting default first when the key is absent.\n\n"
        "The insertion is one strict operation rather than a lookup followed by a\nwrite, so two threads racing on "
        "the same key cannot both believe they won.\n\nRaises:\n  TypeError: If key is not of this store's key "
        "type, or default is not a\n    value this store can hold.\n")
    assert brivantile.SortedMap.update.__doc__ == (
        "update(other, /)\n\nApply every pair of a mapping or an iterable of pairs.\n\nThe batch lands as one unit: "
        "the store stages it and commits it once, so a\nfailure part-way leaves nothing applied. This is stronger "
        "than dict, which\napplies pairs one at a time.\n\nRaises:\n  TypeError: If other is neither a mapping nor "
        "an iterable of pairs, or a\n    key or value in it is not one this store can hold.\n  ValueError: If an "
        "element of other is not a pair.\n  WriteConflictError: If the map is partitioned at isolation 'snapshot' "
        "or\n    stronger and another writer commits one of its keys meanwhile. Nothing is\n    applied then, so "
        "retrying the update is safe.\n")
    assert brivantile.HashMap.clear.__doc__ == brivantile.HashSet.clear.__doc__


def test_hash_map_has_no_iteration_or_comparison_of_its_own():
    h = brivantile.HashMap(key=int)
    with pytest.raises(TypeError):
        iter(h)
    assert h == h and h != brivantile.HashMap(key=int)
