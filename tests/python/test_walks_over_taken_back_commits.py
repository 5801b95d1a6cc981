"""Walks of the sorted containers over a commit made after the transaction's writes were taken
back and staged again, or discarded and written again: rolled back (alone or in a group over
two containers), refused at a group's stage or commit, reset. A walk hands out keys it read
ahead only while no key was added or removed since; the commit below still adds and erases
the keys its writes name, however often they went back into the buffer, so each walk must
hand out what the container holds after it, whatever the count of keys did."""
import pytest

import brivantile
from conftest import SORTED_CONFIGURATIONS, configuration_id, holding

KEYS = [22, 28, 33, 40, 47]

# A transaction's change: its erasures and its writes, each a list of operations on a
# participant. Most keep the count of keys, which is what hid the erasure from a walk.
CHANGES = {
    "del one, add one behind": ([("del", 28)], [("put", 10)]),
    "discard one, add one ahead": ([("discard", 28)], [("put", 30)]),
    "del a window, add two": ([("del", slice(28, 34))], [("put", 10), ("put", 45)]),
    "del from a key, add two": ([("del", slice(40, None))], [("put", 10), ("put", 12)]),
    "del up to a key, add two": ([("del", slice(None, 30))], [("put", 10), ("put", 12)]),
    "del one, write it back": ([("del", 28)], [("put", 28)]),
    "del one, overwrite another, add one": ([("del", 40)], [("put", 33), ("put", 41)]),
    "erase only": ([("discard", 33)], []),
    "add only": ([], [("put", 30)]),
}


def apply(operations, p, model):
    """Makes each operation through participant p and on `model`, a dict of what the
    container will hold (a set's values are its keys)."""
    for kind, key in operations:
        if kind == "put":
            if model.is_map:
                p[key] = model[key] = key * 100
            else:
                p.add(key)
                model[key] = key
        elif kind == "discard":
            p.discard(key)
            model.pop(key, None)
        else:
            del p[key]
            if isinstance(key, slice):
                for k in [k for k in model if (key.start is None or k >= key.start)
                          and (key.stop is None or k < key.stop)]:
                    del model[k]
            else:
                del model[key]


class Model(dict):
    def __init__(self, is_map, *args):
        super().__init__(*args)
        self.is_map = is_map


def write(p, change, model):
    erasures, insertions = change
    apply(erasures, p, model)
    apply(insertions, p, model)


def other_store():
    """The second container of a group: made after the walked one, so it stages and prepares
    after it, and at monotonic_atomic_view, where a watched key written and erased again
    reads as unchanged, so a refusal it causes can be lifted."""
    return brivantile.SortedSet(key=int, isolation="monotonic_atomic_view")


# Each path leaves a transaction over `c` staged with `change` written, by way of its
# takings back, and answers it; `model` ends as `c` will be after the commit.
def staged_at_once(c, change, model):
    t = c.transaction()
    (p,) = t.begin()
    write(p, change, model)
    t.stage()
    return t


def rolled_back_and_staged_again(c, change, model):
    t = staged_at_once(c, change, model)
    t.rollback()
    t.stage()
    return t


def rolled_back_twice(c, change, model):
    t = rolled_back_and_staged_again(c, change, model)
    t.rollback()
    t.stage()
    return t


def erasures_rolled_back_then_writes_added(c, change, model):
    erasures, insertions = change
    t = c.transaction()
    (p,) = t.begin()
    apply(erasures, p, model)
    t.stage()
    t.rollback()
    apply(insertions, p, model)
    t.stage()
    return t


def reset_and_redone(c, change, model):
    t = c.transaction()
    (p,) = t.begin()
    write(p, change, Model(model.is_map, model))  # discarded by the reset
    t.stage()
    t.reset()
    write(p, change, model)
    t.stage()
    return t


def rolled_back_reset_and_redone(c, change, model):
    t = c.transaction()
    (p,) = t.begin()
    write(p, change, Model(model.is_map, model))  # discarded by the reset
    t.stage()
    t.rollback()
    t.reset()
    write(p, change, model)
    t.stage()
    return t


def group_rolled_back_and_staged_again(c, change, model):
    other = other_store()
    t = brivantile.transaction(c, other)
    p, q = t.begin()
    write(p, change, model)
    q.add(5)
    t.stage()
    t.rollback()
    t.stage()
    return t


def group_stage_refused_then_staged(c, change, model):
    # The walked container stages first; the other's refusal rolls it back.
    other = other_store()
    t = brivantile.transaction(c, other)
    p, q = t.begin()
    write(p, change, model)
    q.watch(99)
    other.add(99)  # the watched key present: the stage is refused until it is gone again
    with pytest.raises(brivantile.ConflictError):
        t.stage()
    other.discard(99)
    t.stage()
    return t


def group_commit_refused_then_committed(c, change, model):
    # The walked container's commit is prepared, then abandoned at the other's refusal.
    other = other_store()
    t = brivantile.transaction(c, other)
    p, q = t.begin()
    write(p, change, model)
    q.watch(99)
    t.stage()
    other.add(99)
    with pytest.raises(brivantile.ConflictError):
        t.commit()
    other.discard(99)
    return t


def group_commit_refused_rolled_back_and_staged_again(c, change, model):
    t = group_commit_refused_then_committed(c, change, model)
    t.rollback()
    t.stage()
    return t


PATHS = [staged_at_once, rolled_back_and_staged_again, rolled_back_twice, erasures_rolled_back_then_writes_added,
         reset_and_redone, rolled_back_reset_and_redone, group_rolled_back_and_staged_again,
         group_stage_refused_then_staged, group_commit_refused_then_committed,
         group_commit_refused_rolled_back_and_staged_again]

WALKS = {
    "iter": lambda c: iter(c),
    "keys": lambda c: iter(c.keys()),
    "values": lambda c: iter(c.values()),
    "items": lambda c: iter(c.items()),
}


def handed_out(walk_name, pairs):
    if walk_name == "values":
        return [v for _, v in pairs]
    if walk_name == "items":
        return pairs
    return [k for k, _ in pairs]


@pytest.mark.parametrize("path", PATHS, ids=lambda path: path.__name__)
@pytest.mark.parametrize("configuration", SORTED_CONFIGURATIONS, ids=configuration_id)
def test_a_walk_over_a_commit_taken_back_before_hands_out_what_it_left(configuration, path):
    is_map = configuration[0] == "SortedMap"
    walks = list(WALKS) if is_map else ["iter"]
    wrong = []
    for change_name, change in CHANGES.items():
        for walk_name in walks:
            c = holding(configuration, KEYS)
            model = Model(is_map, {key: key for key in KEYS})
            t = path(c, change, model)
            walk = WALKS[walk_name](c)
            assert next(walk) == handed_out(walk_name, [(22, 22)])[0]
            t.commit()
            after = sorted(model.items())
            expected = handed_out(walk_name, [(k, v) for k, v in after if k > 22])
            got = list(walk)
            if got != expected:
                wrong.append((change_name, walk_name, got, expected))
            assert list(c) == [k for k, _ in after]
    assert wrong == []
