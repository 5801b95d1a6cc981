"""Windows over the sorted containers: scan and its argument errors, the repr of at most 64
elements, slice deletion of maps, and popmin, in the configurations and key types where they
differ."""
import sys

import pytest

import brivantile
from conftest import KEY_TYPES, SORTED_CONFIGURATIONS, build, configuration_id, holding, ordered_keys

SORTED_IDS = [configuration_id(c) for c in SORTED_CONFIGURATIONS]


@pytest.fixture(params=SORTED_CONFIGURATIONS, ids=SORTED_IDS)
def configuration(request):
    return request.param


def keys_of(window):
    return [item[0] if isinstance(item, tuple) else item for item in window]


# ---- scan -----------------------------------------------------------------------------------

SCAN_WINDOWS = [
    # (positional, keywords, keys found over 1, 4, 6, 7, 9)
    ((), {}, [1, 4, 6, 7, 9]),
    ((3, 7), {}, [4, 6]),
    ((4, 7), {}, [4, 6]),  # the start is inclusive, the stop exclusive
    ((7, 3), {}, []),
    ((6, 6), {}, []),
    ((None, 5), {}, [1, 4]),
    ((5,), {}, [6, 7, 9]),
    ((), {"start": 5}, [6, 7, 9]),
    ((), {"stop": 5, "start": None}, [1, 4]),
    ((None, None), {}, [1, 4, 6, 7, 9]),
    ((), {"limit": None}, [1, 4, 6, 7, 9]),
    ((), {"limit": 0}, []),
    ((), {"limit": 2}, [1, 4]),
    ((2,), {"limit": 10}, [4, 6, 7, 9]),
    ((-(2**63), 2**63 - 1), {"limit": True}, [1]),  # any integer index
    ((10,), {}, []),
]


@pytest.mark.parametrize("positional, keywords, found", SCAN_WINDOWS)
def test_scan_windows(configuration, positional, keywords, found):
    c = holding(configuration, [1, 4, 6, 7, 9])
    window = c.scan(*positional, **keywords)
    assert type(window) is list
    assert window == (found if configuration[0] == "SortedSet" else [(key, key) for key in found])


@pytest.mark.parametrize("key_type", KEY_TYPES)
@pytest.mark.parametrize("type_name", ["SortedSet", "SortedMap"])
def test_scan_bounds_between_keys_of_every_key_type(type_name, key_type):
    keys = ordered_keys(key_type)
    present = keys[::2]
    for sharing in ("locked", "partitioned"):
        c = holding((type_name, "snapshot", sharing), present, key_type)
        for low in range(len(keys)):
            for high in range(low, len(keys)):
                expected = [key for key in present if keys[low] <= key < keys[high]]
                assert keys_of(c.scan(keys[low], keys[high])) == expected
            assert keys_of(c.scan(keys[low])) == [key for key in present if key >= keys[low]]
            assert keys_of(c.scan(stop=keys[low])) == [key for key in present if key < keys[low]]


def test_scan_argument_errors():
    s = brivantile.SortedSet(key=int)
    s.add(1)
    refusals = [
        ((1, 2, 3), {}, TypeError, "scan() takes at most two positional arguments"),
        ((None,), {"start": 1}, TypeError, "scan() got multiple values for 'start'"),
        ((1, None), {"stop": 1}, TypeError, "scan() got multiple values for 'stop'"),
        ((), {"step": 1}, TypeError, "scan() got an unexpected keyword argument 'step'"),
        ((), {"limit": -1}, ValueError, "limit cannot be negative"),
        ((), {"limit": 1.0}, TypeError, "'float' object cannot be interpreted as an integer"),
        ((), {"limit": "1"}, TypeError, "'str' object cannot be interpreted as an integer"),
        ((), {"limit": 2**70}, OverflowError, None),
        (("a",), {}, TypeError, "str is not a valid key; this store takes int keys"),
        ((1, 1.5), {}, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
        ((2**64,), {}, OverflowError, None),
    ]
    for positional, keywords, error, message in refusals:
        with pytest.raises(error) as raised:
            s.scan(*positional, **keywords)
        if message is not None:
            assert str(raised.value) == message, (positional, keywords)
    # The start is converted first: a bad stop is not looked at once the start failed.
    with pytest.raises(TypeError, match="^str is not a valid key"):
        s.scan("a", 2**70)
    m = brivantile.SortedMap(key=str)
    with pytest.raises(TypeError, match="^int is not a valid key; this store takes str keys$"):
        m.scan(1)
    for name in ("HashSet", "HashMap"):
        assert not hasattr(getattr(brivantile, name), "scan")


def test_scan_docs():
    assert brivantile.SortedSet.scan.__doc__ == (
        "scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the half-open window "
        "[start, stop).\n\nBounds need not be present members. Materialized rather than lazy: iterate\nthe set "
        "itself when the whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a bound is not "
        "of this set's key type.\n  ValueError: If limit is negative.\n")
    assert brivantile.SortedMap.scan.__doc__ == (
        "scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, over the "
        "half-open window [start, stop).\n\nBounds need not be present keys. Materialized rather than lazy: "
        "iterate the\ncontainer itself when the whole range does not need to exist at once.\n\nRaises:\n  "
        "TypeError: If a bound is not of this store's key type.\n  ValueError: If limit is negative.\n")


# ---- repr -----------------------------------------------------------------------------------

@pytest.mark.parametrize("count", [0, 3, 64, 65, 100])
def test_repr_shows_at_most_64_elements(configuration, count):
    c = holding(configuration, range(count))
    shown = range(min(count, 64))
    if configuration[0] == "SortedSet":
        body = ", ".join(str(key) for key in shown)
    else:
        body = ", ".join(f"{key}: {key}" for key in shown)
    if count > 64:
        body += f", ... +{count - 64} more"
    assert repr(c) == f"{configuration[0]}(key='int', {{{body}}})"


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_repr_of_each_key_type(key_type):
    keys = ordered_keys(key_type)
    s = brivantile.SortedSet(key=key_type, sharing="partitioned")
    s.update(keys)
    assert repr(s) == "SortedSet(key='%s', {%s})" % (key_type, ", ".join(repr(key) for key in keys))
    m = brivantile.SortedMap(key=key_type)
    assert repr(m) == f"SortedMap(key='{key_type}', {{}})"


def test_repr_of_every_value():
    scalars = brivantile.SortedMap(key=int)
    values = [-(2**63), 2**64 - 1, 1.5, float("inf"), True, False, "", "ключ", b"\x00\xff"]
    scalars.update(dict(enumerate(values)))
    assert repr(scalars) == "SortedMap(key='int', {%s})" % ", ".join(f"{k}: {v!r}" for k, v in enumerate(values))

    class Shown:
        def __repr__(self):
            return "<shown>"

    objects = brivantile.SortedMap(key=str, value="object")
    objects.update({"a": None, "b": Shown(), "c": [1, (2,)], "d": 1.25})
    assert repr(objects) == "SortedMap(key='str', {'a': None, 'b': <shown>, 'c': [1, (2,)], 'd': 1.25})"


def test_a_value_repr_runs_with_no_lock_held_and_its_error_propagates():
    m = brivantile.SortedMap(key=int, value="object", sharing="partitioned")

    class ClearsTheMap:
        def __repr__(self):
            m.clear()  # a write to the same map: it would hang under any of its locks
            return "cleared"

    m.update({key: key for key in range(100)})
    m[0] = ClearsTheMap()
    # The size was read before the walk: the count part stays although the walk found one.
    assert repr(m) == "SortedMap(key='int', {0: cleared, ... +36 more})"

    class Refuses:
        def __repr__(self):
            raise LookupError("no repr")

    m[1] = Refuses()
    with pytest.raises(LookupError, match="^no repr$"):
        repr(m)
    assert len(m) == 1


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_a_map_that_holds_itself_shows_dots_where_it_recurs(sharing):
    m = brivantile.SortedMap(key=int, value="object", sharing=sharing)
    other = brivantile.SortedMap(key=int, value="object")
    m.update({1: m, 2: [m], 3: other, 4: m.values()})
    other[5] = m
    inner = "SortedMap(key='int', {5: ...})"
    view = repr(m[4])
    assert view.startswith("<brivantile.ValuesView object at ")
    assert repr(m) == f"SortedMap(key='int', {{1: ..., 2: [...], 3: {inner}, 4: {view}}})"
    assert repr(other) == f"SortedMap(key='int', {{5: SortedMap(key='int', {{1: ..., 2: [...], 3: ..., 4: {view}}})}})"
    shown = repr(m)
    assert repr(list(m.values())) == f"[{shown}, [{shown}], {repr(other)}, {view}]"
    assert repr(list(m.items())) == f"[(1, {shown}), (2, [{shown}]), (3, {repr(other)}), (4, {view})]"

    class Refuses:
        def __repr__(self):
            raise LookupError("no repr")

    m[0] = Refuses()
    with pytest.raises(LookupError):
        repr(m)
    del m[0]
    assert repr(m) == shown  # a failed repr leaves m's recursion guard as it found it


# ---- slice deletion of maps -----------------------------------------------------------------

SLICES = [
    (slice(2, 5), [0, 1, 5, 6, 7, 8, 9]),
    (slice(None, 3), [3, 4, 5, 6, 7, 8, 9]),
    (slice(7, None), [0, 1, 2, 3, 4, 5, 6]),
    (slice(None, None), []),
    (slice(None, None, None), []),
    (slice(3, 3), list(range(10))),
    (slice(5, 2), list(range(10))),
    (slice(-(2**63), 2**63 - 1), []),
    (slice(9, 100), [0, 1, 2, 3, 4, 5, 6, 7, 8]),
]


@pytest.mark.parametrize("window, left", SLICES)
def test_slice_deletion(configuration, window, left):
    c = holding(configuration, range(10))
    del c[window]
    assert list(c) == left and len(c) == len(left)
    if configuration[0] == "SortedMap":
        assert c.scan() == [(key, key) for key in left]


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_slice_deletion_by_key_order(key_type):
    keys = ordered_keys(key_type)
    for sharing in ("locked", "partitioned"):
        for low in range(len(keys)):
            m = brivantile.SortedMap(key=key_type, sharing=sharing, isolation="serializable")
            m.update({key: 0 for key in keys})
            del m[keys[low]:keys[-1]]
            assert list(m) == keys[:low] + keys[-1:]


def test_slice_deletion_refusals_change_nothing():
    m = brivantile.SortedMap(key=int)
    m.update({key: key for key in range(5)})
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del m[1:3:1]
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del m[::-1]
    with pytest.raises(TypeError, match="^a slice of this store cannot be assigned to$"):
        m[1:3] = 5
    with pytest.raises(TypeError, match="^str is not a valid key; this store takes int keys$"):
        del m["a":2**70]  # the stop is not converted once the start failed
    with pytest.raises(TypeError, match="^float is not a valid key; this store takes int keys, and float may only be a value$"):
        del m[1:2.0]
    with pytest.raises(OverflowError):
        del m[1:2**64]
    assert list(m) == list(range(5))


def test_deleting_a_slice_of_an_empty_container(configuration):
    c = build(configuration)
    for window in (slice(None), slice(1, 2), slice(5, 1), slice(None, 3), slice(3, None)):
        del c[window]
    assert len(c) == 0


def test_finalisers_of_erased_values_run_after_the_store_call():
    log = []
    m = brivantile.SortedMap(key=int, value="object", sharing="partitioned")

    class Reads:
        def __del__(self):
            log.append(len(m))  # would hang under the erase's locks

    for key in range(6):
        m[key] = Reads()
    del m[1:4]
    assert log == [3, 3, 3]
    del m[:]
    assert log == [3, 3, 3, 0, 0, 0]


# ---- popmin ---------------------------------------------------------------------------------

@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_popmin_takes_the_smallest_until_empty(configuration, key_type):
    keys = ordered_keys(key_type)
    c = holding(configuration, keys, key_type)
    is_map = configuration[0] == "SortedMap"
    popped = [c.popmin() for _ in keys]
    assert popped == ([(key, key) for key in keys] if is_map else keys)
    message = "popmin(): store is empty" if is_map else "popmin(): set is empty"
    for _ in range(2):
        with pytest.raises(KeyError) as raised:
            c.popmin()
        assert raised.value.args == (message,)
    assert len(c) == 0 and list(c) == []


def test_popmin_across_partitions_is_globally_smallest():
    s = brivantile.SortedSet(key=str, sharing="partitioned", isolation="strict_serializable")
    keys = [f"key-{index:04}" for index in range(300)]
    s.update(reversed(keys))
    assert [s.popmin() for _ in range(100)] == keys[:100]
    s.add("a")
    s.add("key-0150.5")
    assert [s.popmin() for _ in range(3)] == ["a", "key-0100", "key-0101"]
    assert list(s)[:49] == keys[102:151] and "key-0150.5" in s


def test_a_walk_never_hands_out_a_popped_key(configuration):
    # A partitioned popmin moves no epoch; the walk checks its chosen key under the lock.
    c = holding(configuration, range(0, 64))
    walk = iter(c)
    assert next(walk) == 0
    for _ in range(10):
        c.popmin()
    assert list(walk) == list(range(10, 64))


def test_popmin_hands_back_the_stored_object_and_releases_the_stores_reference():
    value = object()
    before = sys.getrefcount(value)
    for sharing in ("locked", "partitioned"):
        m = brivantile.SortedMap(key=bytes, value="object", sharing=sharing, isolation="snapshot")
        m[b"b"] = value
        m[b"a"] = value
        key, got = m.popmin()
        assert key == b"a" and got is value
        del got
        assert sys.getrefcount(value) == before + 1
        assert m.popmin()[1] is value
        assert sys.getrefcount(value) == before


def test_popmin_docs_and_absence_from_hashed_types():
    assert brivantile.SortedSet.popmin.__doc__ == (
        "popmin()\n\nRemove and return the smallest member.\n\nUnlike set, which pops an arbitrary member, this "
        "pops the\nsmallest, which the ordered store reaches in one lookup.\n\nRaises:\n  KeyError: If the set is "
        "empty.\n")
    assert brivantile.SortedMap.popmin.__doc__ == (
        "popmin()\n\nRemove and return the smallest (key, value) pair.\n\nNamed for what it does rather than "
        "borrowing dict's popitem, which removes\nthe most recently inserted pair. The store steps forward only, "
        "so the\nlargest key would cost a full walk while the smallest costs one lookup.\n\nRaises:\n  KeyError: "
        "If the store is empty.\n")
    for name in ("HashSet", "HashMap"):
        assert not hasattr(getattr(brivantile, name), "popmin")
    with pytest.raises(TypeError):
        brivantile.SortedSet(key=int).popmin(1)
