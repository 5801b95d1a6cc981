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
    """What the container holds, key to value, and whether it is a map."""

    def __init__(self, is_map, *args):
        super().__init__(*args)
        self.is_map = is_map


# The ways to a staged transaction whose commit the walk meets, as steps: its writes made
# (all, or the erasures and the insertions apart), staged, rolled back, reset. A group is over
# the walked container and another, made after it so that it stages and prepares second, at
# monotonic_atomic_view: its participant watches an absent key, and that key written
# ("refuse") refuses the group's stage or commit until it is erased again ("lift"), which a
# watch at that level reads as unchanged.
PATHS = {
    "staged at once": ["write", "stage"],
    "rolled back, staged again": ["write", "stage", "rollback", "stage"],
    "rolled back twice": ["write", "stage", "rollback", "stage", "rollback", "stage"],
    "erasures rolled back, insertions added": ["erasures", "stage", "rollback", "insertions", "stage"],
    "reset, redone": ["write to discard", "stage", "reset", "write", "stage"],
    "rolled back, reset, redone": ["write to discard", "stage", "rollback", "reset", "write", "stage"],
    "group rolled back, staged again": ["group", "write", "stage", "rollback", "stage"],
    "group stage refused, staged again": ["group", "write", "refuse", "refused stage", "lift", "stage"],
    "group commit refused": ["group", "write", "stage", "refuse", "refused commit", "lift"],
    "group commit refused, rolled back, staged again":
        ["group", "write", "stage", "refuse", "refused commit", "lift", "rollback", "stage"],
}


def reach(c, steps, change, model):
    """Takes a transaction over `c` along `steps` and answers it; `model` ends as `c` will be
    after its commit."""
    erasures, insertions = change
    if steps[0] == "group":
        other = brivantile.SortedSet(key=int, isolation="monotonic_atomic_view")
        t = brivantile.transaction(c, other)
        p, q = t.begin()
        q.watch(99)
    else:
        t = c.transaction()
        (p,) = t.begin()
    for step in steps:
        if step == "write":
            apply(erasures + insertions, p, model)
        elif step == "write to discard":  # by a reset: the model stays
            apply(erasures + insertions, p, Model(model.is_map, model))
        elif step == "erasures":
            apply(erasures, p, model)
        elif step == "insertions":
            apply(insertions, p, model)
        elif step == "refuse":
            other.add(99)
        elif step == "lift":
            other.discard(99)
        elif step.startswith("refused"):
            with pytest.raises(brivantile.ConflictError):
                getattr(t, step.split()[1])()
        elif step != "group":
            getattr(t, step)()
    return t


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


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("configuration", SORTED_CONFIGURATIONS, ids=configuration_id)
def test_a_walk_over_a_commit_taken_back_before_hands_out_what_it_left(configuration, path):
    is_map = configuration[0] == "SortedMap"
    walks = list(WALKS) if is_map else ["iter"]
    wrong = []
    for change_name, change in CHANGES.items():
        for walk_name in walks:
            c = holding(configuration, KEYS)
            model = Model(is_map, {key: key for key in KEYS})
            t = reach(c, PATHS[path], change, model)
            # The walk's first step reads the keys ahead of 22 before the commit.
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
