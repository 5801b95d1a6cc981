"""SortedSet's six comparisons and isdisjoint against Python's own answers: sets, frozensets,
their subclasses, sorted sets of the same and of other configurations and key types, and
operands that are no sets at all."""
import operator

import pytest
from hypothesis import given, settings, strategies as st

import brivantile
from conftest import LEVELS
from test_set_algebra import LEVEL_KEYS, OPERATIONS, PAIRS, member_maker, other_layout, sorted_set

COMPARISONS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
               ">=": operator.ge}


class SetSubclass(set):
    pass


class FrozenSubclass(frozenset):
    pass


def comparable(kind, key_type, members, isolation, sharing):
    if kind == "same layout":
        return sorted_set(key_type, members, isolation, sharing)
    if kind == "other layout":
        return sorted_set(key_type, members, *other_layout(isolation, sharing))
    return {"set": set, "frozenset": frozenset, "set subclass": SetSubclass, "frozenset subclass": FrozenSubclass}[
        kind](members)


@pytest.mark.parametrize("isolation, sharing, key_type", LEVEL_KEYS, ids=["-".join(case) for case in LEVEL_KEYS])
@pytest.mark.parametrize("kind", ("same layout", "other layout", "set", "frozenset", "set subclass",
                                  "frozenset subclass"))
def test_comparisons_agree_with_set(isolation, sharing, key_type, kind):
    member = member_maker(key_type)
    for left, right in PAIRS:
        mine = {member(n) for n in left}
        theirs = {member(n) for n in right}
        s = sorted_set(key_type, mine, isolation, sharing)
        other = comparable(kind, key_type, theirs, isolation, sharing)
        for symbol, compare in COMPARISONS.items():
            assert compare(s, other) is compare(mine, theirs), (symbol, left, right)
            # Reflected: Python's set defers to SortedSet, and SortedSet to itself.
            assert compare(other, s) is compare(theirs, mine), (symbol, right, left)
        assert s.isdisjoint(other) is mine.isdisjoint(theirs)
        assert s.isdisjoint(list(theirs)) is mine.isdisjoint(theirs)


@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_a_set_compared_with_itself(isolation, sharing):
    for members in ((), (1, 2, 3)):
        s = sorted_set("int", members, isolation, sharing)
        assert (s == s, s <= s, s >= s) == (True, True, True)
        assert (s != s, s < s, s > s) == (False, False, False)
        assert s.isdisjoint(s) is (not members)


def test_keyed_containment_decides_equality_off_the_store_road():
    s = sorted_set("int", [1])
    # The Python set contains 1, but 1.0 is no member of s: s is a subset, not a superset,
    # and so not equal, from either side.
    assert s <= {1.0} and not s >= {1.0}
    assert not s == {1.0} and s != {1.0}
    assert not {1.0} == s and {1.0} != s
    assert not s == {True} and not s >= {True}


def test_other_key_types_compare_member_by_member():
    ints = sorted_set("int", [1])
    texts = sorted_set("str", ["1"])
    assert not ints <= texts and not ints == texts and ints != texts
    assert ints.isdisjoint(texts)
    assert sorted_set("int", []) == sorted_set("str", [])  # both empty
    uints = sorted_set("uint", [1, 2**64 - 1])
    assert ints < uints and not uints <= ints
    assert not ints.isdisjoint(uints)


def test_equal_members_are_not_a_proper_subset():
    s, t = sorted_set("int", [1, 2]), sorted_set("int", [1, 2], sharing="partitioned")
    assert not s < t and not s > t and s == t and s <= t and s >= t


def test_operands_that_are_no_sets():
    s = sorted_set("int", [1, 2])
    assert not s == [1, 2] and s != [1, 2]
    assert not s == brivantile.HashSet(key=int)
    for compare in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError, match="not supported between instances of 'brivantile.SortedSet'"):
            compare(s, [1, 2])


def test_an_empty_set_is_a_subset_of_everything_and_disjoint_from_everything():
    empty = sorted_set("int", [])
    for other in (set(), {1}, frozenset({"a"}), sorted_set("str", ["x"]), sorted_set("int", [5])):
        assert empty <= other
    for other in ([], [1], "abc", iter([1, 2]), sorted_set("int", [3])):
        assert empty.isdisjoint(other)


def test_isdisjoint_takes_any_iterable_and_skips_what_cannot_be_a_key():
    s = sorted_set("int", [3, 5])
    assert not s.isdisjoint(["a", 2**70, 3])
    assert s.isdisjoint(["a", 2**70, 1.0, 4])

    consumed = []

    def members():
        for x in (1, 5, 7, 9):
            consumed.append(x)
            yield x

    assert not s.isdisjoint(members())
    assert consumed == [1, 5]  # nothing read past the first common member
    with pytest.raises(TypeError, match="not iterable"):
        s.isdisjoint(5)

    def failing():
        yield 1
        raise ValueError("broken")

    with pytest.raises(ValueError, match="broken"):
        s.isdisjoint(failing())


def test_a_failing_membership_test_is_raised_but_a_type_error_means_absent():
    class Answers(set):
        def __contains__(self, member):
            raise self.error

    s = sorted_set("int", [1])
    other = Answers({1})
    other.error = TypeError("wrong type")
    assert not s <= other  # counted absent
    other.error = ValueError("broken")
    with pytest.raises(ValueError, match="broken"):
        s <= other


# The store-to-store road (same configuration) and the generic one (another sharing).
ROADS = ("same layout", "other layout")


@settings(max_examples=60, deadline=None)
@given(mine=st.frozensets(st.integers(-20, 20)), theirs=st.frozensets(st.integers(-20, 20)),
       level=st.sampled_from(LEVELS), road=st.sampled_from(ROADS + ("set",)))
def test_against_set_at_random(mine, theirs, level, road):
    isolation, sharing = level
    s = sorted_set("int", mine, isolation, sharing)
    other = comparable(road, "int", theirs, isolation, sharing)
    for name in OPERATIONS:
        assert getattr(s, name)(other) == getattr(mine, name)(theirs)
    for compare in COMPARISONS.values():
        assert compare(s, other) is compare(mine, theirs)
    assert s.isdisjoint(other) is mine.isdisjoint(theirs)
