"""How containers live and die: collection of cycles through object values, what the
collector's traverse reports, deallocation releasing every held object once, a failed
construction, and instances that Python code made without the constructor."""
import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import brivantile
from conftest import CONFIGURATIONS, ISOLATIONS, MAP_NAMES, SHARINGS, configuration_id


MAP_CONFIGURATIONS = [c for c in CONFIGURATIONS if c[0] in MAP_NAMES]
MAP_IDS = [configuration_id(c) for c in MAP_CONFIGURATIONS]


class Value:
    """An object value that can refer back to its container."""


def object_map(type_name, isolation, sharing, key="int"):
    return getattr(brivantile, type_name)(key=key, value="object", isolation=isolation, sharing=sharing)


@pytest.fixture(autouse=True)
def collected_before_and_after():
    gc.collect()
    yield
    gc.collect()


@pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS, ids=MAP_IDS)
def test_a_map_holding_itself_is_collected(type_name, isolation, sharing):
    m = object_map(type_name, isolation, sharing)
    witness = Value()
    m[1] = m
    m[2] = witness
    witness.back = m  # a second cycle, through an object that refers to the map
    dead = weakref.ref(witness)
    del m, witness
    gc.collect()
    assert dead() is None


@pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS, ids=MAP_IDS)
def test_a_cycle_through_a_replaced_value_is_collected(type_name, isolation, sharing):
    m = object_map(type_name, isolation, sharing)
    first, second = Value(), Value()
    first.back = second.back = m
    m[7] = first
    m[7] = second
    dead = [weakref.ref(first), weakref.ref(second)]
    del m, first, second
    gc.collect()
    assert [ref() for ref in dead] == [None, None]


@pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS, ids=MAP_IDS)
def test_traverse_reports_every_held_object_and_nothing_else(type_name, isolation, sharing):
    m = object_map(type_name, isolation, sharing, key="str")
    held = [Value() for _ in range(40)]
    for index, value in enumerate(held):
        m[f"k{index}"] = value
    m["scalar"] = 3
    m["text"] = "not an object"
    referents = gc.get_referents(m)
    assert referents.count(type(m)) == 1
    others = [r for r in referents if r is not type(m)]
    assert sorted(map(id, others)) == sorted(map(id, held))


@pytest.mark.parametrize("type_name, isolation, sharing", CONFIGURATIONS, ids=[configuration_id(c) for c in CONFIGURATIONS])
def test_sets_and_scalar_maps_report_only_their_type(type_name, isolation, sharing):
    container = getattr(brivantile, type_name)(key=int, isolation=isolation, sharing=sharing)
    for key in range(10):
        if type_name in MAP_NAMES:
            container[key] = key * 1.5
        else:
            container.add(key)
    assert gc.get_referents(container) == [type(container)]


@pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS, ids=MAP_IDS)
def test_deallocation_releases_every_held_object_once(type_name, isolation, sharing):
    m = object_map(type_name, isolation, sharing)
    values = [Value() for _ in range(100)]
    shared = Value()
    before = sys.getrefcount(shared)
    for key in range(len(values)):
        m[key] = values[key]
        m[-key - 1] = shared
    assert sys.getrefcount(shared) == before + len(values)
    for key in range(0, 100, 2):  # replaced values are released at once
        m[-key - 1] = 0
    assert sys.getrefcount(shared) == before + len(values) // 2
    dead = [weakref.ref(v) for v in values]
    del values
    del m
    assert all(ref() is None for ref in dead)
    assert sys.getrefcount(shared) == before


def test_a_finaliser_of_a_released_value_may_use_the_same_map():
    m = brivantile.HashMap(key=int, value="object")
    seen = []

    class Writes:
        def __del__(self):
            m[99] = "written by a finaliser"
            seen.append(repr(m))

    m[1] = Writes()
    m[1] = 0  # replaces: the finaliser runs after the write's lock
    assert seen == ["HashMap(key='int', 2 entries)"]


def test_a_failed_make_deallocates_cleanly_and_draws_no_ordinal():
    before = brivantile._testing_ordinal(brivantile.HashMap(key=int))
    for _ in range(20):
        with pytest.raises(MemoryError):
            brivantile._testing_failed_make(brivantile.HashMap)
    gc.collect()
    assert brivantile._testing_ordinal(brivantile.HashMap(key=int)) == before + 1


def other_types():
    m = brivantile.SortedMap(key=int)
    transaction = m.transaction()
    return [brivantile.Transaction, brivantile.Participant, type(iter(m)), type(m.keys()), type(m.values()),
            type(m.items()), type(transaction), int, type("Local", (), {}), brivantile.BrivantileError]


def test_a_failed_make_takes_only_the_container_types():
    for name in ("SortedMap", "SortedSet", "HashMap", "HashSet"):
        with pytest.raises(MemoryError):
            brivantile._testing_failed_make(getattr(brivantile, name))
    for other in other_types():
        with pytest.raises(TypeError):
            brivantile._testing_failed_make(other)
    with pytest.raises(TypeError, match="takes a container type"):
        brivantile._testing_failed_make(brivantile.HashMap(key=int))


def test_ordinals_grow_in_creation_order_and_refusals_draw_none():
    first = brivantile._testing_ordinal(brivantile.SortedSet(key=int))
    with pytest.raises(ValueError):
        brivantile.HashMap(key=int, sharing="sharded")
    second = brivantile._testing_ordinal(brivantile.HashMap(key=str, sharing="partitioned"))
    third = brivantile._testing_ordinal(brivantile.SortedMap(key=bytes, isolation="snapshot"))
    assert (second, third) == (first + 1, first + 2)


def run_isolated(code):
    """Runs `code` in a fresh interpreter: replacing a type's __new__ cannot be undone."""
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


@pytest.mark.parametrize("type_name", ["HashMap", "HashSet", "SortedMap", "SortedSet"])
def test_an_instance_made_without_the_constructor_is_refused(type_name):
    output = run_isolated(f"""
        import gc, brivantile
        cls = brivantile.{type_name}
        cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
        unbuilt = cls()
        uses = [len, lambda c: 1 in c, lambda c: c.key_type, lambda c: c.isolation, lambda c: c.sharing,
                lambda c: c.clear(), lambda c: c.update([]), brivantile._testing_ordinal, repr]
        if "Sorted" in cls.__name__:
            uses += [lambda c: c.__delitem__(slice(1, 2)), iter, lambda c: c.scan(), lambda c: c.popmin()]
        if cls.__name__ == "SortedMap":
            uses += [lambda c: len(c.keys()), lambda c: list(c.values()), lambda c: list(c.items())]
        if hasattr(cls, "add"):
            uses += [lambda c: c.add(1), lambda c: c.discard(1), lambda c: c.remove(1)]
        else:
            uses += [lambda c: c[1], lambda c: c.__setitem__(1, 1), lambda c: c.__delitem__(1),
                     lambda c: c.get(1), lambda c: c.pop(1, None), lambda c: c.setdefault(1, 1),
                     lambda c: c.value_mode]
        if cls.__name__ == "SortedMap":
            uses.append(lambda c: c == {{}})
        messages = []
        for use in uses:
            try:
                use(unbuilt)
                messages.append("accepted")
            except TypeError as error:
                messages.append(str(error))
        refusal = "this brivantile.{type_name} was not built by its constructor and has no store"
        assert messages == [refusal] * len(uses), messages
        assert gc.get_referents(unbuilt) == [cls]
        del unbuilt
        gc.collect()
        print("refused")
    """)
    assert output == "refused\n"
