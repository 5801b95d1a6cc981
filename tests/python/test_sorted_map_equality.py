"""SortedMap == and != against another SortedMap or a dict: sizes, key types, the
interpreter's value equality, operands it does not compare with, exceptions, and a walk that
drops a value it replaced while comparing."""
import collections
import itertools

import pytest

import brivantile
from conftest import ISOLATIONS, SHARINGS


SORTED_CONFIGURATIONS = list(itertools.product(("scalar", "object"), ISOLATIONS, SHARINGS))


def sorted_map(key="int", value="scalar", isolation="monotonic_atomic_view", sharing="locked", items=()):
    m = brivantile.SortedMap(key=key, value=value, isolation=isolation, sharing=sharing)
    m.update(items)
    return m


def agree(left, right, equal):
    """== and != give opposite answers, from either side."""
    assert (left == right) is equal and (left != right) is (not equal)
    assert (right == left) is equal and (right != left) is (not equal)


@pytest.mark.parametrize("value, isolation, sharing", SORTED_CONFIGURATIONS,
                         ids=["-".join(c) for c in SORTED_CONFIGURATIONS])
def test_maps_compare_by_their_entries_alone(value, isolation, sharing):
    items = [(k, f"v{k}") for k in range(0, 200, 3)]
    m = sorted_map(value=value, isolation=isolation, sharing=sharing, items=items)
    reference = sorted_map(items=items)  # scalar, monotonic, locked
    agree(m, dict(items), True)
    agree(m, reference, True)
    agree(m, m, True)
    reference[0] = "changed"
    agree(m, reference, False)
    del reference[0]
    reference[1] = "v0"  # same size, one own key missing
    agree(m, reference, False)
    agree(m, dict(items, extra=1), False)  # one more key: unequal by size alone


def test_empty_maps():
    agree(sorted_map(), {}, True)
    agree(sorted_map(key="int"), sorted_map(key="str"), True)
    agree(sorted_map(key="bytes", value="object"), sorted_map(key="uint", sharing="partitioned"), True)


def test_maps_of_different_key_types_are_unequal_though_both_equal_one_dict():
    signed = sorted_map(key="int", items={1: 1})
    unsigned = sorted_map(key="uint", items={1: 1})
    agree(signed, {1: 1}, True)
    agree(unsigned, {1: 1}, True)
    agree(signed, unsigned, False)


@pytest.mark.parametrize("other", [{1: 1.0}, {1: True}, {1.0: 1}, {True: 1}, {1: 1}])
def test_the_dict_is_probed_with_its_own_hash_and_equality(other):
    agree(sorted_map(items={1: 1}), other, True)


def test_value_equality_is_the_interpreters():
    nan = float("nan")
    m = sorted_map(items={1: nan})
    agree(m, m, False)  # each side reads a new float
    agree(m, {1: nan}, False)

    class NeverEqual:
        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

    held = NeverEqual()
    o = sorted_map(value="object", items={1: held})
    agree(o, {1: held}, True)  # the same object is equal to itself
    agree(o, {1: NeverEqual()}, False)
    agree(o, o, True)


@pytest.mark.parametrize("other", [brivantile.HashMap(key=int), brivantile.SortedSet(key=int), [(1, 1)], None,
                                   collections.OrderedDict().keys()])
def test_other_operands_fall_back_to_identity(other):
    m = sorted_map(items={1: 1})
    assert (m == other) is False and (m != other) is True


def test_order_comparisons_are_refused():
    with pytest.raises(TypeError):
        sorted_map() < sorted_map()
    with pytest.raises(TypeError):
        sorted_map() >= {}


def test_an_exception_from_a_value_comparison_propagates():
    class Refuses:
        def __eq__(self, other):
            raise ArithmeticError("cannot compare")

    m = sorted_map(value="object", items={1: Refuses(), 2: 2})
    for compare in (lambda: m == {1: 1, 2: 2}, lambda: m != {1: 1, 2: 2},
                    lambda: m == sorted_map(items={1: 1, 2: 2})):
        with pytest.raises(ArithmeticError, match="cannot compare"):
            compare()


def test_a_dict_subclass_is_probed_without_its_item_hooks():
    class Inventing(collections.defaultdict):
        def __getitem__(self, key):
            raise AssertionError("item hook called")

    other = Inventing(int, {1: 1, 3: 3})
    m = sorted_map(items={1: 1, 2: 2})
    agree(m, other, False)
    assert dict(other) == {1: 1, 3: 3}  # nothing inserted

    class Sized(dict):
        def __len__(self):
            return 5

    agree(sorted_map(items={1: 1}), Sized({1: 1}), False)  # its size is the one __len__ gives


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
def test_a_value_dropped_during_the_walk_is_released_outside_every_lock(isolation, sharing):
    # The value's own equality replaces it in the map while the walk is on: the walk's copy
    # is then the last reference, and its finaliser writes into the same map. That copy must
    # die after the step's lock is released, or the finaliser waits for a lock its own
    # thread holds.
    m = sorted_map(value="object", isolation=isolation, sharing=sharing)
    ran = []

    class ReplacesItself:
        def __eq__(self, other):
            m[1] = 0
            return True

        def __del__(self):
            m[0] = "behind the walk"
            ran.append(len(m))

    m[1] = ReplacesItself()
    m[2] = "x"
    assert m == {1: object(), 2: "x"}
    assert ran == [3] and m[0] == "behind the walk" and m[1] == 0


def test_the_comparison_reads_each_side_once_per_key():
    probes = []

    class Counted(dict):
        pass

    class Value:
        def __init__(self, tag):
            self.tag = tag

        def __eq__(self, other):
            probes.append(self.tag)
            return isinstance(other, Value) and other.tag == self.tag

        __hash__ = object.__hash__

    m = sorted_map(value="object", sharing="partitioned", items={k: Value(k) for k in range(40)})
    agree(m, Counted({k: Value(k) for k in range(40)}), True)
    assert sorted(probes) == sorted(list(range(40)) * 4)  # ==, != from each side
    probes.clear()
    assert m != {k: Value(k if k != 3 else -1) for k in range(40)}
    assert probes == [0, 1, 2, 3]  # in key order, and no probe once the verdict is known
