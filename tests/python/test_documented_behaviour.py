"""What the docstrings claim, checked against the module: which error an unordered container
gives for what it lacks, what a participant reads at each level, and that staging reserves
no key."""
import pytest

import brivantile as b
from conftest import LEVELS, configuration_id


@pytest.mark.parametrize("type_name, missing", [
    ("HashMap", ("keys", "values", "items", "scan", "popmin")),
    ("HashSet", ("scan", "popmin", "pop", "union", "intersection", "difference", "symmetric_difference",
                 "isdisjoint")),
])
def test_an_unordered_container_refuses_iteration_and_lacks_the_ordered_methods(type_name, missing):
    c = getattr(b, type_name)(key=int)
    with pytest.raises(TypeError, match="is not iterable"):
        iter(c)
    with pytest.raises(TypeError, match="is not iterable"):
        for _ in c:
            pass
    for name in missing:
        with pytest.raises(AttributeError):
            getattr(c, name)
    with pytest.raises(TypeError):
        del c[1:3]


def sorted_map(level):
    isolation, sharing = level
    return b.SortedMap(key=int, isolation=isolation, sharing=sharing)


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_what_a_participant_reads(level):
    m = sorted_map(level)
    m[1], m[2] = "before", "before"
    t = m.transaction()
    m[1] = "after making"
    (p,) = t.begin()
    p[2] = "own"
    m[2] = "committed over the own write"
    newest = level[0] == "monotonic_atomic_view"
    # Below snapshot the newest commit; at snapshot and above the point taken when the
    # transaction was made, however often it is read.
    assert p.get(1) == ("after making" if newest else "before")
    assert p.get(2) == "own"
    m[1] = "after reading"
    assert p.get(1) == ("after reading" if newest else "before")
    t.reset()
    assert p.get(1) == "after reading" and p.get(2) == "committed over the own write"


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_two_writers_of_one_key_both_stage(level):
    m = sorted_map(level)
    m[1] = 0
    first = m.transaction()
    (p1,) = first.begin()
    second = m.transaction()
    (p2,) = second.begin()
    p1[1] = "first"
    p2[1] = "second"
    first.stage()
    second.stage()  # staging reserved no key
    first.commit()
    if level[0] == "monotonic_atomic_view":
        second.commit()  # a write refuses nothing: the later commit holds
        assert m[1] == "second"
        return
    with pytest.raises(b.WriteConflictError):
        second.commit()  # the first committer wins
    assert m[1] == "first"
    second.rollback()  # still staged: it can be unwound and run again
    second.reset()
    p2[1] = "second"
    second.stage()
    second.commit()
    assert m[1] == "second"
