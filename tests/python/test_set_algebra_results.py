"""What SortedSet's union, intersection, difference and symmetric_difference return is an
ordinary set of its configuration: read, written, changed by a transaction and seen by a
snapshot as any other, in every (isolation, sharing) pair, for int, str and bytes keys and
for operands of the same configuration and Python sets. And a Python set operand gives the
answers (and the errors) of the member-by-member road, whatever its members."""
import pytest

import brivantile
from conftest import LEVELS
from test_set_algebra import OPERATIONS, member_maker, sorted_set

KEY_TYPES = ("int", "str", "bytes")
# Sides as small numbers: an empty side, nested, disjoint, overlapping, and enough members
# that every partition of a partitioned result holds several.
PAIRS = (
    ((), ()),
    ((), (1, 2)),
    ((1, 2, 3), ()),
    ((1, 2), (1, 2, 3, 9)),
    ((1, 2, 3), (4, 5, 6)),
    (tuple(range(0, 120, 2)), tuple(range(0, 120, 3))),
)
SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")


def check_ordinary(result, expected, isolation, fresh):
    """Reads, writes, a transaction and a snapshot reader on `result`, which should hold
    exactly `expected` (Python members); `fresh` is a member of neither operand."""
    ordered = sorted(expected)
    assert list(result) == ordered and len(result) == len(ordered)
    assert repr(result) == repr(sorted_set(result.key_type, ordered, isolation, result.sharing))
    assert all(m in result for m in ordered) and fresh not in result
    # A reader that begins before the first write keeps the loaded members it saw, at the
    # snapshot levels, and the write lands.
    reader = result.transaction()
    (seen,) = reader.begin()
    result.add(fresh)
    if ordered:
        result.discard(ordered[0])
        assert (ordered[0] in seen) == (isolation in SNAPSHOT_LEVELS)
        assert ordered[0] not in result
    assert (fresh in seen) != (isolation in SNAPSHOT_LEVELS)
    if isolation in SNAPSHOT_LEVELS:
        assert all(m in seen for m in ordered)
    del seen, reader
    assert fresh in result and len(result) == max(len(ordered), 1)
    result.discard(fresh)
    current = set(ordered[1:])
    assert set(result) == current
    # A transaction over it, committed.
    t = result.transaction()
    (view,) = t.begin()
    view.add(fresh)
    if current:
        view.discard(max(current))
    t.stage()
    t.commit()
    current = (current - {max(current)} if current else current) | {fresh}
    assert list(result) == sorted(current)


@pytest.mark.parametrize("operand_kind", ("same configuration", "Python set"))
@pytest.mark.parametrize("key_type", KEY_TYPES)
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_results_are_ordinary_sets(isolation, sharing, key_type, operand_kind):
    member = member_maker(key_type)
    fresh = member(200)
    for left, right in PAIRS:
        mine = [member(n) for n in left]
        theirs = [member(n) for n in right]
        s = sorted_set(key_type, mine, isolation, sharing)
        other = sorted_set(key_type, theirs, isolation, sharing) if operand_kind == "same configuration" else set(theirs)
        for name in OPERATIONS:
            result = getattr(s, name)(other)
            assert (result.key_type, result.isolation, result.sharing) == (s.key_type, s.isolation, s.sharing)
            check_ordinary(result, getattr(set(mine), name)(theirs), isolation, fresh)
        assert list(s) == sorted(mine)  # the operands as they were
        assert set(other) == set(theirs)


class SubSet(set):
    pass


class Integer(int):
    pass


# Python set operands whose members are not all exactly the key type's own: the answers and
# errors are those of the member-by-member road (checked against a list of the same members).
ODD_OPERANDS = {
    "bool member": {True, 2, 5},
    "int subclass member": {Integer(2), 7},
    "float member": {2.0, 7},
    "str member": {"2", 7},
    "too large": {2**70, 2},
    "set subclass": SubSet({2, 7}),
    "frozenset": frozenset({2, 7, 9}),
    "empty": set(),
}


def outcome(call):
    try:
        return ("result", list(call()))
    except Exception as error:  # noqa: BLE001 - the type and text are what is compared
        return ("raised", type(error), str(error))


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("operand", ODD_OPERANDS.values(), ids=ODD_OPERANDS.keys())
@pytest.mark.parametrize("sharing", ("locked", "partitioned"))
def test_odd_python_set_operands_answer_as_member_by_member(sharing, operand, name):
    s = sorted_set("int", [1, 2, 3], sharing=sharing)
    assert outcome(lambda: getattr(s, name)(operand)) == outcome(lambda: getattr(s, name)(list(operand)))


@pytest.mark.parametrize("name", OPERATIONS)
def test_text_members_that_cannot_be_keys(name):
    s = sorted_set("str", ["a", "b"])
    for operand in ({"a", "\ud800"}, {"a", b"b"}):
        assert outcome(lambda: getattr(s, name)(operand)) == outcome(lambda: getattr(s, name)(list(operand)))


@pytest.mark.parametrize("name", OPERATIONS)
def test_a_large_python_set_against_a_small_set(name):
    # Intersection and difference of a few members probe the large set instead of reading it
    # all; every operation answers as Python's set does either way.
    s = sorted_set("int", [3, 5000, 10**6])
    large = set(range(0, 20_000, 5))
    assert list(getattr(s, name)(large)) == sorted(getattr({3, 5000, 10**6}, name)(large))


# Integers around the limits of the interpreter's one-digit form and of the key type: those
# that fit are keys, read whichever way they are stored; those that do not send the operand
# to the member-by-member road.
EDGE_INTEGERS = (0, -1, 2**30 - 1, 2**30, -(2**30 - 1), -(2**30), 2**31, -(2**31), 2**62, 2**63 - 1, -(2**63))


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize("sharing", ("locked", "partitioned"))
def test_python_set_of_integers_at_their_limits(sharing, name):
    mine = (-(2**63), -(2**30), -1, 5, 2**30 - 1, 2**31, 2**63 - 1)
    s = sorted_set("int", mine, sharing=sharing)
    theirs = set(EDGE_INTEGERS)
    assert list(getattr(s, name)(theirs)) == sorted(getattr(set(mine), name)(theirs))
    for beyond in (2**63, -(2**63) - 1):
        operand = theirs | {beyond}
        assert outcome(lambda: getattr(s, name)(operand)) == outcome(lambda: getattr(s, name)(list(operand)))
