"""Store-to-store comparisons and algebra over trees of every shape: sets built in shuffled
order with holes (so the ascending walks meet left spines, right subtrees and climbs of many
lengths), with uncommitted versions staged by an open transaction and, at the snapshot
levels, old versions a reader still pins. Each answer is checked against Python's set."""
import contextlib
import random

import pytest

import brivantile
from conftest import LEVELS

OPERATIONS = ("union", "intersection", "difference", "symmetric_difference")


def key_of(key_type):
    return (lambda n: n) if key_type == "int" else (lambda n: f"k{n:+06d}")


@contextlib.contextmanager
def pinned_and_staged(read, member, written):
    """A reader's transaction on `read` that has seen `member` (pinning what it read) and a
    writer's transaction on `written` with its participant, both let go when the block ends."""
    reader = read.transaction()
    (pinned,) = reader.begin()
    assert member in pinned
    writer = written.transaction()
    (staged,) = writer.begin()
    try:
        yield writer, staged
    finally:
        writer.rollback()
        reader.reset()


def shuffled_set(members, key_type, isolation, sharing, seed):
    """A SortedSet of `members`, added in a shuffled order with extra members added and then
    discarded, so its tree is no tidy ascending build."""
    rng = random.Random(seed)
    key = key_of(key_type)
    s = brivantile.SortedSet(key=key_type, isolation=isolation, sharing=sharing)
    order = list(members)
    rng.shuffle(order)
    extras = [n for n in range(-600, 3600, 7) if n not in members]
    for n in order[: len(order) // 2] + extras + order[len(order) // 2:]:
        s.add(key(n))
    for n in extras:
        s.discard(key(n))
    return s


def check_against_set(mine, theirs, a, b):
    assert (a <= b) is (mine <= theirs)
    assert (a >= b) is (mine >= theirs)
    assert (a < b) is (mine < theirs)
    assert (a == b) is (mine == theirs)
    assert a.isdisjoint(b) is mine.isdisjoint(theirs)
    for name in OPERATIONS:
        assert list(getattr(a, name)(b)) == sorted(getattr(mine, name)(theirs))


# Pairs of integer member sets: equal, a subset missing only its first, middle or last
# member, a much smaller set, disjoint halves, interleaved evens and odds, one empty side.
BASE = frozenset(range(0, 3000, 3))
PAIRS = {
    "equal": (BASE, BASE),
    "missing first": (BASE - {0}, BASE),
    "missing middle": (BASE - {1500}, BASE),
    "missing last": (BASE - {2997}, BASE),
    "extra last": (BASE | {2999}, BASE),
    "small in large": (frozenset(range(900, 960, 3)), BASE),
    "disjoint halves": (frozenset(range(0, 1500)), frozenset(range(1500, 3000))),
    "evens and odds": (frozenset(range(0, 3000, 2)), frozenset(range(1, 3000, 2))),
    "one shared": (frozenset(range(0, 3000, 2)) | {1001}, frozenset(range(1, 3000, 2))),
    "empty": (frozenset(), BASE),
}


@pytest.mark.parametrize("pair", PAIRS.values(), ids=PAIRS.keys())
@pytest.mark.parametrize("key_type", ("int", "str"))
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_shuffled_trees_agree_with_set(isolation, sharing, key_type, pair):
    left, right = pair
    key = key_of(key_type)
    mine, theirs = {key(n) for n in left}, {key(n) for n in right}
    a = shuffled_set(left, key_type, isolation, sharing, seed=1)
    b = shuffled_set(right, key_type, isolation, sharing, seed=2)
    check_against_set(mine, theirs, a, b)
    check_against_set(theirs, mine, b, a)


@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_versions_no_reader_sees_are_passed_over(isolation, sharing):
    """A staged transaction's adds and discards (uncommitted versions in the trees) and, at
    the snapshot levels, the versions a reader's transaction still pins after members were
    discarded and added again, change no answer read outside them."""
    members = set(range(0, 2000, 2))
    a = shuffled_set(members, "int", isolation, sharing, seed=3)
    b = shuffled_set(members, "int", isolation, sharing, seed=4)
    with pinned_and_staged(b, 10, a) as (writer, staged):
        for n in range(0, 2000, 10):  # old versions stay for the reader
            b.discard(n)
            b.add(n)
        for n in range(0, 2000, 50):
            b.discard(n)
        members_b = members - set(range(0, 2000, 50))
        for n in range(1, 2000, 40):
            staged.add(n)
        for n in range(0, 2000, 30):
            staged.discard(n)
        writer.stage()
        check_against_set(members, members_b, a, b)
        check_against_set(members_b, members, b, a)


HIDDEN_ONE = {
    "discarded, old version pinned": lambda s, staged: s.discard(500),
    "discarded and added again, old version pinned": lambda s, staged: (s.discard(500), s.add(500)),
    "discard staged": lambda s, staged: staged.discard(500),
    "add staged": lambda s, staged: staged.add(501),
}


@pytest.mark.parametrize("hide", HIDDEN_ONE.values(), ids=HIDDEN_ONE.keys())
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_one_hidden_version_beside_single_versions(isolation, sharing, hide):
    """A store whose every key has one visible version is walked node by node without
    telling runs of versions apart; a single version no reader sees (a staged write, or one
    old version a reader pins) must take the walk off that path, on either side."""
    members = set(range(0, 1000, 2))
    a = shuffled_set(members, "int", isolation, sharing, seed=5)
    b = shuffled_set(members, "int", isolation, sharing, seed=6)
    with pinned_and_staged(a, 500, a) as (writer, staged):
        hide(a, staged)
        writer.stage()
        seen = set(a)
        check_against_set(seen, members, a, b)
        check_against_set(members, seen, b, a)
