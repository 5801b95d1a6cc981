"""Finalisers of object values that a point operation drops, reading and writing the very
container that dropped them: they run once the operation is over (each finds it complete, a
partitioned clear included), on the thread that called it, and nothing deadlocks. Each
scenario runs on a worker thread, so a deadlock fails the test instead of hanging the run.
The values are made on that thread too: the free-threaded interpreter hands an object whose
last reference another thread dropped back to the thread that made it, to be finalised there."""
import threading

import pytest

import brivantile
from conftest import ISOLATIONS, MAP_CONFIGURATIONS, SHARINGS, configuration_id

maps = pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS,
                               ids=[configuration_id(c) for c in MAP_CONFIGURATIONS])

JOIN_SECONDS = 60
KEYS = range(40)  # enough to reach every partition of a partitioned store


def on_a_worker(operation):
    """Runs `operation` on a new thread; returns that thread's ident once it has finished."""
    errors = []

    def body():
        try:
            operation()
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(JOIN_SECONDS)
    assert not worker.is_alive(), "the operation deadlocked"
    if errors:
        raise errors[0]
    return worker.ident


class Reentrant:
    """A value whose finaliser records what it finds in its map, then writes to it."""

    def __init__(self, owner, key, log):
        self.owner, self.key, self.log = owner, key, log

    def __del__(self):
        owner = self.owner
        self.log.append({
            "thread": threading.get_ident(),
            "own key held": self.key in owner,
            "original keys held": sum(key in owner for key in KEYS),
            "own value": owner.get(self.key),
        })
        owner[1000 + self.key] = self.key  # a write of its own, to a key of another partition
        owner.pop(2000, None)


def filled_map(type_name, isolation, sharing, log):
    m = getattr(brivantile, type_name)(key=int, value="object", isolation=isolation, sharing=sharing)
    for key in KEYS:
        m[key] = Reentrant(m, key, log)
    return m


# (name, operation on the map, keys whose values it drops, state each finaliser must find:
#  whether its own key is still held and what it holds).
DROPS = [
    ("replace", lambda m: m.__setitem__(7, "new"), [7], (True, "new")),
    ("delete", lambda m: m.__delitem__(7), [7], (False, None)),
    ("pop", lambda m: m.pop(7), [7], (False, None)),
    ("pop with a default", lambda m: m.pop(7, None), [7], (False, None)),
    ("update", lambda m: m.update({7: "new", 8: "new", 500: 1}), [7, 8], (True, "new")),
    ("clear", lambda m: m.clear(), list(KEYS), (False, None)),
]


@maps
@pytest.mark.parametrize("name, operation, dropped, found", DROPS, ids=[d[0] for d in DROPS])
def test_a_finaliser_runs_after_the_operation_on_the_calling_thread(type_name, isolation, sharing, name,
                                                                    operation, dropped, found):
    log, made = [], []
    caller = on_a_worker(lambda: operation(made.append(filled_map(type_name, isolation, sharing, log)) or made[0]))
    m = made[0]
    assert len(log) == len(dropped)
    assert all(entry["thread"] == caller for entry in log)
    assert all((entry["own key held"], entry["own value"]) == found for entry in log)
    if name == "clear":
        # Every finaliser ran after the last partition was emptied, and its write survived.
        assert all(entry["original keys held"] == 0 for entry in log)
    for key in dropped:
        assert m[1000 + key] == key  # each finaliser's write stands
    log.clear()
    m.clear()  # the remaining values finalise here, with the map still alive


class ReplacesItself:
    """A value whose equality replaces it in its own map, so that a copy the comparison holds
    becomes the last reference; its finaliser then writes to that map."""

    def __init__(self, owner, log):
        self.owner, self.log = owner, log

    def __eq__(self, other):
        self.owner[1] = 0
        return True

    __hash__ = None

    def __del__(self):
        self.log.append(threading.get_ident())
        self.owner[0] = 1  # behind the walk's position, so the walk never meets it


class Same:
    """Defers equality to the other side."""

    def __eq__(self, other):
        return NotImplemented

    __hash__ = None


@pytest.mark.parametrize("isolation", ISOLATIONS)
@pytest.mark.parametrize("sharing", SHARINGS)
def test_a_finaliser_of_the_other_maps_value_may_write_that_map(isolation, sharing):
    # The probe's copy from the other SortedMap is the last reference once its equality has
    # replaced it there; it is released after the probe, with no lock of either map held.
    log = []
    other = brivantile.SortedMap(key=int, value="object", isolation=isolation, sharing=sharing)
    m = brivantile.SortedMap(key=int, value="object")
    m[1] = Same()

    def compare():
        other[1] = ReplacesItself(other, log)
        assert m == other

    caller = on_a_worker(compare)
    assert log == [caller]
    assert other[0] == 1
