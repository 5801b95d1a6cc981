"""Ordered walks of the sorted containers: iteration, the _Cursor protocol, the key, value and
item views, key order for every key type in all 16 sorted configurations, walks while the
container changes underneath, collection of cycles, and steps that cannot copy for want of
memory."""
import gc
import os
import random
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import brivantile
from conftest import KEY_TYPES, SORTED_CONFIGURATIONS, build, configuration_id, ordered_keys

SORTED_IDS = [configuration_id(c) for c in SORTED_CONFIGURATIONS]
SORTED_MAP_CONFIGURATIONS = [c for c in SORTED_CONFIGURATIONS if c[0] == "SortedMap"]


@pytest.fixture(params=SORTED_CONFIGURATIONS, ids=SORTED_IDS)
def configuration(request):
    return request.param


def put(c, key, value=0):
    """Adds a member to a set, or writes the key of a map."""
    if isinstance(c, brivantile.SortedMap):
        c[key] = value
    else:
        c.add(key)


def filled(configuration, key_type, keys):
    """A container of the configuration holding `keys` (a map: each key's position as its
    value), written in a shuffled order."""
    c = build(configuration, key_type)
    shuffled = list(keys)
    random.Random(17).shuffle(shuffled)
    for key in shuffled:
        put(c, key, keys.index(key))
    return c


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_every_ordered_read_follows_key_order(configuration, key_type):
    keys = ordered_keys(key_type)
    c = filled(configuration, key_type, keys)
    is_map = configuration[0] == "SortedMap"
    assert list(c) == keys
    if is_map:
        pairs = [(key, keys.index(key)) for key in keys]
        assert list(c.keys()) == keys
        assert list(c.values()) == list(range(len(keys)))
        assert list(c.items()) == pairs
        assert c.scan() == pairs
        assert repr(c) == "SortedMap(key='%s', {%s})" % (key_type, ", ".join("%r: %r" % pair for pair in pairs))
    else:
        assert c.scan() == keys
        assert repr(c) == "SortedSet(key='%s', {%s})" % (key_type, ", ".join(map(repr, keys)))
    # Windows whose bounds are present keys, and the bound just above the smallest key.
    for low, high in [(1, 4), (0, len(keys)), (2, 3), (3, 3)]:
        window = keys[low:high]
        got = c.scan(keys[low], keys[high]) if high < len(keys) else c.scan(keys[low])
        assert [item[0] for item in got] == window if is_map else got == window
    popped = []
    while len(c):
        popped.append(c.popmin())
    assert popped == (pairs if is_map else keys)


def test_iteration_of_a_map_yields_its_keys_and_an_empty_walk_ends_at_once(configuration):
    c = build(configuration)
    assert list(c) == [] and c.scan() == []
    walk = iter(c)
    assert type(walk).__name__ == "_Cursor" and type(walk).__module__ == "brivantile"
    assert iter(walk) is walk
    assert next(walk, "end") == "end"
    for key in (3, 1, 2):
        put(c, key)
    assert list(c) == [1, 2, 3]


def test_an_ended_walk_stays_ended(configuration):
    c = build(configuration)
    for key in (1, 2):
        put(c, key)
    walk = iter(c)
    assert list(walk) == [1, 2]
    put(c, 3)  # above the last key handed out
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(walk)
    assert list(iter(c)) == [1, 2, 3]


def test_a_walk_sees_the_store_as_it_is_at_each_step(configuration):
    c = build(configuration)
    is_map = configuration[0] == "SortedMap"
    add = (lambda key: c.__setitem__(key, key * 10)) if is_map else c.add
    remove = c.__delitem__ if is_map else c.remove
    for key in (0, 2, 4, 6, 8):
        add(key)
    walk = iter(c.items()) if is_map else iter(c)
    assert next(walk) == ((0, 0) if is_map else 0)
    add(-1)      # below the position: not seen
    add(5)       # above: seen
    remove(2)    # erased before the walk reaches it: not seen
    remove(4)
    add(4)       # erased and written again above the position: seen once
    remove(0)    # the key last handed out
    rest = list(walk)
    assert rest == ([(4, 40), (5, 50), (6, 60), (8, 80)] if is_map else [4, 5, 6, 8])


def test_a_walk_far_into_its_read_ahead_sees_every_kind_of_write_made_between_steps(configuration):
    # Hundreds of steps in, a walk hands out what it read ahead in long runs, and a
    # partitioned one checks a single count of writes: each write below must still show at
    # the very next step.
    c = build(configuration)
    is_map = configuration[0] == "SortedMap"
    def add(key, value=None):  # a map's value is ten times its key unless given
        if is_map:
            c[key] = key * 10 if value is None else value
        else:
            c.add(key)

    remove = c.__delitem__ if is_map else c.remove
    for key in range(0, 4000, 4):
        add(key)
    walk = iter(c.items()) if is_map else iter(c)

    def step():
        element = next(walk)
        return element if is_map else (element, element * 10)

    for _ in range(300):
        step()                         # the last handed out: 1196
    add(1198)                          # right above the position: seen
    assert step() == (1198, 11980)
    remove(1200)                       # read ahead already, erased: not seen
    assert step() == (1204, 12040)
    add(1210, -1)                      # a new key between two read ahead
    assert step() == (1208, 12080)
    assert step() == ((1210, -1) if is_map else (1210, 12100))
    c.popmin()                         # below the position: the rest stays
    assert step() == (1212, 12120)
    del c[1216:1224]                   # a window ahead
    assert step() == (1224, 12240)
    with c.transaction() as (p,):      # a commit ahead
        if is_map:
            p[1228] = 7
        else:
            p.discard(1228)
    assert step() == ((1228, 7) if is_map else (1232, 12320))
    remaining = [element if not is_map else element[0] for element in walk]
    assert remaining == list(range(1232 if is_map else 1236, 4000, 4))


def test_a_walk_ends_when_the_container_is_cleared(configuration):
    c = filled(configuration, "int", list(range(10)))
    walk = iter(c)
    assert next(walk) == 0
    c.clear()
    assert list(walk) == []


def test_a_walk_made_over_an_empty_store_looks_its_first_key_up_only_when_locked(configuration):
    c = build(configuration)
    walk = iter(c)
    put(c, 7)
    # The partitioned walk seeds its fronts when it is made and ends for good with none.
    assert list(walk) == ([7] if configuration[2] == "locked" else [])


def test_a_walk_that_handed_out_the_last_key_hands_out_one_added_past_it_only_when_locked(configuration):
    c = filled(configuration, "int", list(range(10)))
    walk = iter(c)
    assert [next(walk) for _ in range(10)] == list(range(10))
    put(c, 100)  # past the last key handed out, which was the last one present
    # A locked walk looks up the next key past its last one; a partitioned walk whose reads
    # found no key past it has ended.
    assert list(walk) == ([100] if configuration[2] == "locked" else [])


def test_a_partitioned_walk_sees_keys_committed_above_it_into_an_exhausted_partition():
    s = brivantile.SortedSet(key=int, sharing="partitioned")
    s.update(range(0, 400, 4))
    walk = iter(s)
    assert next(walk) == 0
    s.update(range(1, 400, 4))  # lands in partitions whose fronts may be exhausted
    assert list(walk) == sorted(set(range(4, 400, 4)) | set(range(1, 400, 4)))


def test_the_cursor_type_is_internal():
    cursor_type = type(iter(brivantile.SortedSet(key=int)))
    assert cursor_type.__doc__ == "Lazy walk over a store in key order."
    assert not hasattr(brivantile, "_Cursor")
    with pytest.raises(TypeError):
        cursor_type()
    with pytest.raises(TypeError):
        class Derived(cursor_type):
            pass
    assert not hasattr(cursor_type, "__len__")
    for name in ("HashSet", "HashMap"):
        with pytest.raises(TypeError):
            iter(getattr(brivantile, name)(key=int))


@pytest.mark.parametrize("configuration", SORTED_MAP_CONFIGURATIONS, ids=configuration_id)
def test_views_follow_the_map_and_walk_independently(configuration):
    m = build(configuration, "str")
    keys, values, items = m.keys(), m.values(), m.items()
    assert [len(keys), len(values), len(items)] == [0, 0, 0]
    for index, key in enumerate(["c", "a", "b"]):
        m[key] = index
    assert [len(keys), len(values), len(items)] == [3, 3, 3] == [len(m)] * 3
    assert keys.mapping is m and values.mapping is m and items.mapping is m
    first, second = iter(items), iter(items)
    assert next(first) == ("a", 1)
    assert list(second) == [("a", 1), ("b", 2), ("c", 0)]
    m["bb"] = 9  # above first's position
    assert list(first) == [("b", 2), ("bb", 9), ("c", 0)]
    assert list(values) == [1, 2, 9, 0]
    assert ("bb", 9) in items and "c" in keys and 9 in values and "z" not in keys
    walk = iter(m.keys())  # the view is dropped at once; its walk lives on
    gc.collect()
    assert list(walk) == ["a", "b", "bb", "c"]


def test_view_types_and_method_docs():
    m = brivantile.SortedMap(key=int)
    names = [type(view).__name__ for view in (m.keys(), m.values(), m.items())]
    assert names == ["KeysView", "ValuesView", "ItemsView"]
    for view in (m.keys(), m.values(), m.items()):
        view_type = type(view)
        assert view_type.__module__ == "brivantile" and not hasattr(brivantile, view_type.__name__)
        assert view_type.__doc__ == "Lazy view over a store's keys, values or items."
        assert view_type.mapping.__doc__ == "The container this view reads."
        with pytest.raises(TypeError):
            view_type()
        with pytest.raises(AttributeError):
            view.mapping = m
    assert brivantile.SortedMap.keys.__doc__ == "A lazy view over the keys, in order."
    assert brivantile.SortedMap.values.__doc__ == "A lazy view over the values, in key order."
    assert brivantile.SortedMap.items.__doc__ == "A lazy view over the (key, value) pairs, in key order."
    for name in ("keys", "values", "items"):
        assert not hasattr(brivantile.SortedSet, name) and not hasattr(brivantile.HashMap, name)


class Finalised:
    """Records its own finalisation in a list."""

    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append("finalised")


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("hold", ["cursor", "keys", "values", "items"])
def test_cursors_and_views_in_cycles_with_their_map_are_collected(sharing, hold):
    log = []
    m = brivantile.SortedMap(key=int, value="object", sharing=sharing)
    m[0] = Finalised(log)
    m[1] = {"cursor": lambda: iter(m), "keys": m.keys, "values": m.values, "items": m.items}[hold]()
    if hold == "cursor":
        next(m[1])  # a walk under way
    del m
    gc.collect()
    assert log == ["finalised"]


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_walks_hold_and_release_object_values_exactly(sharing):
    value = object()
    before = sys.getrefcount(value)
    m = brivantile.SortedMap(key=int, value="object", sharing=sharing)
    for key in range(5):
        m[key] = value
    stored = sys.getrefcount(value)
    assert stored == before + 5
    for _ in range(3):
        assert list(m.values()) == [value] * 5
        assert [v for _, v in m.items()] == [value] * 5
        assert [v for _, v in m.scan(1, 4)] == [value] * 3
        repr(m)
        walk = iter(m.values())
        next(walk)
        del walk  # abandoned mid-walk
    gc.collect()
    assert sys.getrefcount(value) == stored
    assert m.popmin() == (0, value)
    assert sys.getrefcount(value) == stored - 1
    del m[:]
    assert sys.getrefcount(value) == before


# The sanitizers' allocators reserve shadow memory and end the process when a limit on the
# address space refuses them, rather than failing the allocation.
SANITIZED = ("san" in os.environ.get("LD_PRELOAD", "")
             or "sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""))


@pytest.mark.skipif(SANITIZED, reason="an address-space limit ends a sanitized process")
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_a_step_that_cannot_copy_raises_and_loses_nothing(sharing):
    # Under an address-space limit no copy of the big key (or value) can be made: every
    # ordered read raises MemoryError instead of ending early; with the limit lifted, the
    # same walk hands out the element it could not copy, and popmin still finds its entry.
    # One process for each sharing: memory freed by an earlier run would leave room.
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource, sys, brivantile
        big = "x" * (96 << 20)
        sharing = sys.argv[1]
        s = brivantile.SortedSet(key=str, sharing=sharing)
        s.update(["a", big, "y"])
        m = brivantile.SortedMap(key=int, sharing=sharing)
        m.update({1: "a", 2: big, 3: "c"})
        walks = [iter(s), iter(m.values()), iter(m.items())]
        assert [next(walk) for walk in walks] == ["a", "a", (1, "a")]
        popped = brivantile.SortedSet(key=str, sharing=sharing)
        popped.add(big)
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = mapped * 1024 + (32 << 20)  # room for small things, not for a copy of `big`
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        uses = [lambda w=walk: next(w) for walk in walks] + [
            lambda: list(s), lambda: s.scan(), lambda: repr(s), lambda: m.scan(), lambda: repr(m),
            lambda: m == {1: "a", 2: "b", 3: "c"}, popped.popmin]
        for use in uses:
            try:
                use()
                print("answered")
            except MemoryError:
                print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        assert [len(next(walks[0])), len(next(walks[1])), len(next(walks[2])[1])] == [len(big)] * 3
        assert [next(walk) for walk in walks] == ["y", "c", (3, "c")]
        assert len(popped) == 1 and popped.popmin() == big
    """), sharing], capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["MemoryError"] * 10, completed.stdout


@pytest.mark.parametrize("configuration", SORTED_MAP_CONFIGURATIONS, ids=configuration_id)
def test_a_keys_walk_keeps_its_read_ahead_through_value_writes(configuration):
    # Hundreds of steps in, the keys walk holds a long run read ahead. Values written between
    # its steps, ahead of it and behind it, directly and in a commit, move no key: the run
    # stands and the walk reads the store again only once it is spent. The items walk hands
    # out every value as written, so each of those writes makes it read again.
    c = build(configuration)
    for key in range(4000):
        c[key] = key
    keys_walk, items_walk = iter(c), iter(c.items())
    for _ in range(300):
        next(keys_walk)
        next(items_walk)
    keys_reads = brivantile._testing_walk_reads(keys_walk)
    items_reads = brivantile._testing_walk_reads(items_walk)
    for step in range(300, 500):
        c[step + 1] = -step        # the next key's value
        c[step + 900] = -step      # far ahead
        c[step - 100] = -step      # behind
        with c.transaction() as (p,):
            p[step + 1500] = -step
        assert next(keys_walk) == step
        assert next(items_walk) == (step, step if step == 300 else -(step - 1))
    assert brivantile._testing_walk_reads(keys_walk) - keys_reads <= 1
    assert brivantile._testing_walk_reads(items_walk) - items_reads >= 200


@pytest.mark.parametrize("configuration", SORTED_MAP_CONFIGURATIONS, ids=configuration_id)
def test_a_whole_keys_walk_reads_its_store_a_few_times_among_value_writes_at_every_step(configuration):
    # A value written before every step, all over the map: the runs keep growing as they would
    # with no writer (a partitioned walk watches the writes once its runs are long), so 4,000
    # steps take a handful of reads rather than one each.
    c = build(configuration)
    for key in range(4000):
        c[key] = key
    walk = iter(c)
    for step in range(4000):
        c[(step * 7919) % 4000] = -step
        assert next(walk) == step
    assert next(walk, None) is None
    assert brivantile._testing_walk_reads(walk) <= 16


@pytest.mark.parametrize("configuration", SORTED_MAP_CONFIGURATIONS, ids=configuration_id)
def test_a_keys_walk_through_value_writes_still_sees_each_key_added_or_removed_ahead(configuration):
    # The walk's run stands through value writes; then keys change inside it, one write at a
    # time and in commits that remove one key and add another (the count stays), and each
    # shows at the next step as a fresh read would.
    c = build(configuration)
    for key in range(0, 4000, 4):
        c[key] = key
    head = iter(c)
    assert next(head) == 0
    c[8] = -1
    c.popmin()                           # behind the walk
    c.popmin()                           # read ahead, popped
    assert next(head) == 8
    c[0], c[4] = 0, 4
    walk = iter(c)
    for _ in range(300):
        next(walk)                       # the last handed out: 1196
    c[1200] = -1                         # values only
    c[1300] = -1
    assert next(walk) == 1200
    c[1202] = 0                          # a new key right ahead
    assert next(walk) == 1202
    del c[1204]                          # a key read ahead, erased
    assert next(walk) == 1208
    with c.transaction() as (p,):        # one key out and one in, in one commit
        del p[1212]
        p[1214] = 0
    assert next(walk) == 1214
    with c.transaction() as (p,):
        del p[1216]
        p[1210] = 0                      # behind the walk: not seen
    assert next(walk) == 1220
    c[1222] = 0
    del c[1222]                          # added and removed between two steps
    assert next(walk) == 1224
    assert list(walk) == list(range(1228, 4000, 4))


def test_walk_reads_takes_only_a_walk():
    with pytest.raises(TypeError):
        brivantile._testing_walk_reads([])
