"""SortedSet union, intersection, difference and symmetric_difference against Python's set:
every operand kind, every (isolation, sharing) pair, the key-type rules and the errors."""
import pytest

import brivantile
from conftest import KEY_TYPES, LEVELS

OPERATIONS = ("union", "intersection", "difference", "symmetric_difference")


def member_maker(key_type):
    """Members of one key type standing for small numbers, so one table serves all four."""
    return {
        "int": lambda n: n - 3,
        "uint": lambda n: n + 2**63,
        "str": lambda n: f"k{n:02}",
        "bytes": lambda n: bytes([n, 0]),
    }[key_type]


def sorted_set(key_type, members, isolation="monotonic_atomic_view", sharing="locked"):
    s = brivantile.SortedSet(key=key_type, isolation=isolation, sharing=sharing)
    s.update(members)
    return s


# Pairs of operands as small numbers: empty sides, equal, nested, disjoint, overlapping.
PAIRS = (
    ((), ()),
    ((), (1, 2)),
    ((1, 2), ()),
    ((1, 2, 3), (1, 2, 3)),
    ((1, 2), (1, 2, 3, 9)),
    ((1, 2, 3, 9), (2, 3)),
    ((1, 2, 3), (4, 5, 6)),
    ((1, 2, 3, 4, 5), (4, 5, 6, 7)),
    (tuple(range(0, 60, 2)), tuple(range(0, 60, 3))),
)

# Every level with one key type each, rotating so that every key type meets both sharings.
LEVEL_KEYS = tuple((isolation, sharing, KEY_TYPES[i % len(KEY_TYPES)]) for i, (isolation, sharing) in enumerate(LEVELS))


def other_layout(isolation, sharing):
    """Another configuration of the same key type: off the store-to-store road."""
    return ("snapshot" if isolation == "monotonic_atomic_view" else "monotonic_atomic_view",
            "partitioned" if sharing == "locked" else "locked")


def operands(kind, key_type, members, isolation, sharing):
    if kind == "same layout":
        return sorted_set(key_type, members, isolation, sharing)
    if kind == "other layout":
        return sorted_set(key_type, members, *other_layout(isolation, sharing))
    return {"set": set, "frozenset": frozenset, "list": list}[kind](members)


OPERAND_KINDS = ("same layout", "other layout", "set", "frozenset", "list")


@pytest.mark.parametrize("isolation, sharing, key_type", LEVEL_KEYS, ids=["-".join(case) for case in LEVEL_KEYS])
@pytest.mark.parametrize("kind", OPERAND_KINDS)
def test_operations_agree_with_set(isolation, sharing, key_type, kind):
    member = member_maker(key_type)
    for left, right in PAIRS:
        mine = [member(n) for n in left]
        theirs = [member(n) for n in right]
        s = sorted_set(key_type, mine, isolation, sharing)
        other = operands(kind, key_type, theirs, isolation, sharing)
        for name in OPERATIONS:
            result = getattr(s, name)(other)
            expected = getattr(set(mine), name)(theirs)
            assert type(result) is brivantile.SortedSet
            assert result is not s and result is not other
            assert len(result) == len(expected)
            assert result == expected, (name, left, right)
            assert (result.key_type, result.isolation, result.sharing) == (s.key_type, s.isolation, s.sharing)
            assert brivantile._testing_ordinal(result) > brivantile._testing_ordinal(s)
        # Neither operand moved.
        assert s == set(mine) and len(s) == len(mine)
        if isinstance(other, brivantile.SortedSet):
            assert other == set(theirs)


@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_a_set_combined_with_itself(isolation, sharing):
    s = sorted_set("int", range(50), isolation, sharing)
    assert s.union(s) == set(range(50)) and s.intersection(s) == set(range(50))
    assert len(s.difference(s)) == 0 and len(s.symmetric_difference(s)) == 0
    empty = sorted_set("int", (), isolation, sharing)
    for name in OPERATIONS:
        assert len(getattr(empty, name)(empty)) == 0


def test_other_key_types_meet_member_by_member():
    ints = sorted_set("int", [1, 2, 3, 2**63 - 1])
    texts = sorted_set("str", ["1", "2"])
    assert len(ints.intersection(texts)) == 0
    assert ints.difference(texts) == {1, 2, 3, 2**63 - 1}
    with pytest.raises(TypeError):
        ints.union(texts)
    with pytest.raises(TypeError):
        ints.symmetric_difference(texts)
    # int against uint: the members that fit both types compare as usual.
    uints = sorted_set("uint", [3, 2**63 - 1, 2**64 - 1])
    assert ints.intersection(uints) == {3, 2**63 - 1}
    assert ints.difference(uints) == {1, 2}
    with pytest.raises(OverflowError):
        ints.union(uints)  # 2**64 - 1 is no int key


def test_keys_that_cannot_convert():
    s = sorted_set("int", [1, 2])
    # The probe of {1.0} finds 1 (the Python set answers), while adding 1.0 is refused.
    assert s.intersection({1.0}) == {1}
    assert s.difference({1.0}) == {2}
    with pytest.raises(TypeError, match="float is not a valid key"):
        s.union({1.0})
    with pytest.raises(TypeError, match="float is not a valid key"):
        s.symmetric_difference({5.0})
    # A text operand of an integer set: every membership test raises TypeError, so absent.
    assert len(s.intersection("12")) == 0 and s.difference("12") == {1, 2}
    with pytest.raises(TypeError):
        s.union("12")


def test_hash_set_operand_answers_in_but_cannot_be_iterated():
    s = sorted_set("int", [1, 2, 3])
    h = brivantile.HashSet(key=int)
    h.update([2, 3, 4])
    assert s.intersection(h) == {2, 3} and s.difference(h) == {1}
    for name in ("union", "symmetric_difference"):
        with pytest.raises(TypeError, match="not iterable"):
            getattr(s, name)(h)


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("operand, type_name", [(5, "int"), ((x for x in [1]), "generator"), (None, "NoneType")])
def test_named_methods_refuse_what_answers_no_membership_test(name, operand, type_name):
    s = sorted_set("int", [1])
    with pytest.raises(TypeError) as raised:
        getattr(s, name)(operand)
    assert str(raised.value) == f"{name}() needs an operand that answers membership tests, not '{type_name}'"


def test_a_failing_membership_test_fails_every_operation():
    class Refusing:
        def __contains__(self, member):
            raise ValueError("no")

        def __iter__(self):
            return iter(())

    s = sorted_set("int", [1])
    for name in OPERATIONS:
        with pytest.raises(ValueError, match="no"):
            getattr(s, name)(Refusing())
    # An empty self asks nothing in phase 1: union and symmetric difference hold the other side.
    empty = sorted_set("int", ())
    assert empty.union([4, 5]) == {4, 5} and empty.symmetric_difference([4]) == {4}
    assert len(empty.intersection([4])) == 0 and len(empty.difference([4])) == 0


def test_methods_take_exactly_one_argument():
    s = sorted_set("int", [1])
    for name in OPERATIONS + ("isdisjoint",):
        with pytest.raises(TypeError):
            getattr(s, name)()
        with pytest.raises(TypeError):
            getattr(s, name)({1}, {2})


def test_docstrings():
    assert brivantile.SortedSet.union.__doc__ == "Members of either side, as a new set."
    assert brivantile.SortedSet.intersection.__doc__ == "Members of both sides."
    assert brivantile.SortedSet.difference.__doc__ == "Members of this side only."
    assert brivantile.SortedSet.symmetric_difference.__doc__ == "Members of exactly one side."
    assert brivantile.SortedSet.isdisjoint.__doc__ == "Whether the two sides share no member."
    assert not hasattr(brivantile.HashSet, "union") and not hasattr(brivantile.HashSet, "isdisjoint")
