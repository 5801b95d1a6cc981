"""Windows of keys inside a transaction, on one thread: what a Participant's scan sees (own
writes and erasures, never another transaction's staged ones), its limit, ascending order
over partitioned stores, phantoms refused at the serializable levels, slice deletion, and the
argument and state errors with their texts."""
import random

import pytest

import brivantile as b
from conftest import LEVELS, SERIALIZABLE_LEVELS, SHARINGS, configuration_id

SNAPSHOT_LEVEL_ONLY = tuple(level for level in LEVELS if level[0] == "snapshot")
NOT_ACTIVE = "this transaction is no longer active"
NOT_PERMITTED = "operation not permitted in this transaction state"
KEYS = [1, 4, 6, 7, 9]


def sorted_map(level, key="int"):
    isolation, sharing = level
    return b.SortedMap(key=key, isolation=isolation, sharing=sharing)


def sorted_set(level, key="int"):
    isolation, sharing = level
    return b.SortedSet(key=key, isolation=isolation, sharing=sharing)


def filled_map(level, keys=KEYS):
    m = sorted_map(level)
    m.update({k: k * 10 for k in keys})
    return m


def opened(*containers):
    t = b.transaction(*containers)
    return t, t.begin()


def present(container, candidates=KEYS + [5]):
    """The candidates the container holds, read point by point, in order."""
    return sorted(k for k in candidates if k in container)


def committed(t):
    t.stage()
    t.commit()


# (start, stop, limit) -> keys of KEYS seen. Bounds need not be keys; reversed and equal
# bounds give nothing; None is an open end; limit 0 gives nothing, None no limit.
WINDOWS = [
    ((3, 7, None), [4, 6]),
    ((None, 5, None), [1, 4]),
    ((5, None, None), [6, 7, 9]),
    ((None, None, None), KEYS),
    ((7, 7, None), []),
    ((9, 2, None), []),
    ((-100, 100, None), KEYS),
    ((None, None, 0), []),
    ((None, None, 2), [1, 4]),
    ((4, None, 3), [4, 6, 7]),
    ((10, None, 5), []),
]


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_scan_windows_over_committed_data(level):
    m = filled_map(level)
    s = sorted_set(level)
    s.update(KEYS)
    t, (pm, ps) = opened(m, s)
    for (start, stop, limit), keys in WINDOWS:
        assert pm.scan(start, stop, limit=limit) == [(k, k * 10) for k in keys], (start, stop, limit)
        assert ps.scan(start=start, stop=stop, limit=limit) == keys, (start, stop, limit)


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_scan_sees_own_writes_and_erasures_not_others_staged(level):
    m = filled_map(level)
    other, (o,) = opened(m)
    o[5] = 555  # staged by another transaction: never seen
    del o[6]
    other.stage()
    t, (p,) = opened(m)
    p[4] = 44  # overwrites a committed key: seen once, with its buffered value
    p[8] = 88
    del p[7]
    p[3] = 33
    del p[3]  # written, then erased
    assert p.scan(2, 9) == [(4, 44), (6, 60), (8, 88)]
    assert p.scan(limit=2) == [(1, 10), (4, 44)]
    assert p.scan(7, 9) == [(8, 88)]
    other.rollback()
    other.reset()


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_scan_of_a_staged_transaction_shows_committed_data_without_its_writes(level):
    m = filled_map(level)
    t, (p,) = opened(m)
    p[5] = 50
    del p[1]
    t.stage()
    assert p.scan() == [(k, k * 10) for k in KEYS]
    t.rollback()
    assert p.scan(None, 6) == [(4, 40), (5, 50)]


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_commits_after_begin_are_seen_only_by_monotonic_scans(level):
    m = filled_map(level)
    t, (p,) = opened(m)
    m[5] = 50
    expected = [4, 5, 6] if level[0] == "monotonic_atomic_view" else [4, 6]
    assert [k for k, _ in p.scan(3, 7)] == expected


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("key", ["int", "str", "bytes", "uint"])
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "serializable"])
def test_whole_scans_are_ascending_and_limits_take_the_smallest(isolation, sharing, key):
    make = {"int": lambda i: i * 7919 % 1000 - 500, "uint": lambda i: i * 7919 % 1000,
            "str": lambda i: f"k{i * 7919 % 1000:04}", "bytes": lambda i: b"%04d" % (i * 7919 % 1000)}[key]
    m = b.SortedMap(key=key, isolation=isolation, sharing=sharing)
    committed_keys = [make(i) for i in range(0, 400, 2)]
    m.update({k: 0 for k in committed_keys})
    t, (p,) = opened(m)
    own = [make(i) for i in range(1, 400, 6)]
    for k in own:
        p[k] = 1
    erased = committed_keys[::5]
    for k in erased:
        del p[k]
    view = sorted((set(committed_keys) | set(own)) - set(erased))
    assert [k for k, _ in p.scan()] == view
    for limit in (0, 1, 3, 17, len(view), len(view) + 5):
        assert [k for k, _ in p.scan(limit=limit)] == view[:limit]
    assert [k for k, _ in p.scan(view[10], view[40], limit=5)] == view[10:15]


@pytest.mark.parametrize("level", SERIALIZABLE_LEVELS + SNAPSHOT_LEVEL_ONLY, ids=configuration_id)
@pytest.mark.parametrize("window, limit, inserted", [
    ((10, 100), None, 50),
    ((10, 100), 1, 98),  # past what the limit copied: the whole window was read
    ((10, 100), 0, 10),
    ((10, None), None, 10**9),
    ((None, 100), None, -(10**9)),
    ((None, None), None, 10**12),
    ((None, None), 3, 7),
], ids=str)
def test_an_insert_into_a_scanned_window_is_a_phantom_at_serializable_levels(level, window, limit, inserted):
    # Committed keys in every partition, so each partition has its own stretch of the window.
    m = sorted_map(level)
    m.update({k: k for k in range(0, 200, 3)})
    t, (p,) = opened(m)
    p.scan(*window, limit=limit)
    p[-1000] = 0  # a write of the transaction's own, outside the window
    assert inserted % 3 and inserted not in m
    m[inserted] = 1
    if level[0] == "snapshot":
        committed(t)
        assert m[-1000] == 0
        return
    with pytest.raises(b.PhantomConflictError):
        committed(t)
    assert -1000 not in m


# What a key the scan read refuses, by sharing: a locked store records the window, so any
# publish inside it is a phantom; a partitioned store records each key it read, so a new
# version or erasure of one of them is a read conflict.
SCANNED_KEY_CONFLICT = {"locked": b.PhantomConflictError, "partitioned": b.ReadConflictError}


@pytest.mark.parametrize("level", SERIALIZABLE_LEVELS, ids=configuration_id)
@pytest.mark.parametrize("key", ["int", "str"])
@pytest.mark.parametrize("limit, change, at, refused", [
    (None, "update", 30, True),   # the lower bound
    (None, "update", 57, True),   # the last key of the window
    (1, "update", 45, True),      # past what the limit copied
    (None, "erase", 42, True),
    (None, "update", 27, False),  # below the window
], ids=str)
def test_a_publish_over_a_scanned_key_refuses_the_commit(level, key, limit, change, at, refused):
    name = (lambda k: k) if key == "int" else (lambda k: f"{k:04d}")
    m = sorted_map(level, key=key)
    m.update({name(k): k for k in range(0, 200, 3)})
    t, (p,) = opened(m)
    assert len(p.scan(name(30), name(60), limit=limit)) == (10 if limit is None else limit)
    p[name(-1)] = 0  # a write of the transaction's own, outside the window
    if change == "erase":
        del m[name(at)]
    else:
        m[name(at)] = -1
    if not refused:
        committed(t)
        assert m[name(-1)] == 0
        return
    with pytest.raises(SCANNED_KEY_CONFLICT[level[1]]):
        committed(t)
    assert name(-1) not in m


@pytest.mark.parametrize("level", SERIALIZABLE_LEVELS, ids=configuration_id)
def test_inserts_outside_a_bounded_scanned_window_commit(level):
    m = sorted_map(level)
    m.update({k: k for k in range(0, 200, 3)})
    t, (p,) = opened(m)
    p.scan(30, 60)
    p[-1000] = 0
    m[1000] = 1
    m[-50] = 1
    committed(t)
    assert m[-1000] == 0


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
@pytest.mark.parametrize("window, left", [
    ((3, 7), [1, 7, 9]),
    ((None, 6), [6, 7, 9]),
    ((6, None), [1, 4, 5]),
    ((None, None), []),
    ((7, 7), [1, 4, 5, 6, 7, 9]),
    ((9, 2), [1, 4, 5, 6, 7, 9]),
    ((5, 100), [1, 4]),
], ids=str)
def test_slice_deletion_erases_the_window_inside_the_transaction(level, window, left):
    m = filled_map(level)
    s = sorted_set(level)
    s.update(KEYS)
    t, (pm, ps) = opened(m, s)
    pm[5] = 50  # own writes inside and outside a window are erased like committed keys
    ps.add(5)
    del pm[slice(*window)]
    del ps[slice(*window)]
    assert [k for k, _ in pm.scan()] == left
    assert ps.scan() == left
    assert [k for k in KEYS + [5] if k in pm] == [k for k in KEYS + [5] if k in left]
    assert present(m) == KEYS  # nothing outside sees it before the commit
    committed(t)
    assert present(m) == left
    assert present(s) == left
    assert all(m[k] == k * 10 for k in left)


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_slice_deletion_then_a_write_of_an_erased_key(level):
    m = filled_map(level)
    t, (p,) = opened(m)
    del p[:]
    p[6] = 66
    del p[6:7]
    p[7] = 77
    committed(t)
    assert present(m, range(10)) == [7] and m[7] == 77


@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_slice_deletion_errors(level):
    m = filled_map(level)
    t, (p,) = opened(m)
    for window in [slice(1, 2, 1), slice(None, None, -1), slice(None, None, 0)]:
        with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
            p.__delitem__(window)
    with pytest.raises(TypeError):
        del p["a":]
    with pytest.raises(TypeError):
        del p[1:"z"]
    with pytest.raises(OverflowError):
        del p[: 2**64]
    assert [k for k, _ in p.scan()] == KEYS  # nothing erased by the refusals
    t.stage()
    for window in [slice(None), slice(1, 5), slice(2, None), slice(None, 3)]:
        with pytest.raises(b.StateError, match=f"^{NOT_PERMITTED}$"):
            p.__delitem__(window)
    t.commit()
    with pytest.raises(b.StateError, match=f"^{NOT_ACTIVE}$"):
        del p[:]
    with pytest.raises(b.StateError, match=f"^{NOT_ACTIVE}$"):
        p.scan()
    assert present(m) == KEYS


@pytest.mark.parametrize("sharing", SHARINGS)
def test_window_erasure_refused_while_staged_with_nothing_touched_before(sharing):
    # The partitioned layer alone would buffer tombstones into partitions untouched at stage.
    a = b.SortedMap(key=int, sharing=sharing)
    c = b.SortedMap(key=int, sharing=sharing)
    c.update({1: 1, 2: 2})
    t, (pa, pc) = opened(a, c)
    pa[1] = 1
    t.stage()
    for window in [slice(None), slice(0, 5)]:
        with pytest.raises(b.StateError, match=f"^{NOT_PERMITTED}$"):
            pc.__delitem__(window)
    t.commit()
    assert present(c, range(5)) == [1, 2]
    assert present(a, range(5)) == [1]


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.scan(1, 2, 3), TypeError, "scan() takes at most two positional arguments"),
    (lambda p: p.scan(None, start=1), TypeError, "scan() got multiple values for 'start'"),
    (lambda p: p.scan(1, 2, stop=3), TypeError, "scan() got multiple values for 'stop'"),
    (lambda p: p.scan(step=1), TypeError, "scan() got an unexpected keyword argument 'step'"),
    (lambda p: p.scan(limit=-1), ValueError, "limit cannot be negative"),
    (lambda p: p.scan(limit=1.5), TypeError, None),
    (lambda p: p.scan(limit=2**70), OverflowError, None),
    (lambda p: p.scan("a"), TypeError, None),
    (lambda p: p.scan(None, b"z"), TypeError, None),
    (lambda p: p.scan(2**63), OverflowError, None),
], ids=lambda value: value if isinstance(value, str) else None)
def test_scan_argument_errors(call, error, text):
    m = filled_map(("serializable", "partitioned"))
    t, (p,) = opened(m)
    with pytest.raises(error) as raised:
        call(p)
    if text is not None:
        assert str(raised.value) == text
    # Refused before anything was read: an insert anywhere still commits.
    m[1000] = 0
    p[-1] = 0
    committed(t)


def test_scan_of_a_hashed_participant_is_refused_before_its_arguments():
    h = b.HashMap(key=int)
    hs = b.HashSet(key=int)
    t, (ph, phs) = opened(h, hs)
    for p in (ph, phs):
        for call in (lambda: p.scan(), lambda: p.scan(1, 2, 3, limit=-1), lambda: p.scan(bogus=1)):
            with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be scanned$"):
                call()


def test_scan_of_object_values_gives_the_stored_objects():
    m = b.SortedMap(key=str, value="object")
    marker = object()
    m["b"] = marker
    t, (p,) = opened(m)
    p["a"] = [1]
    window = p.scan()
    assert window[1] == ("b", marker) and window[1][1] is marker
    assert window[0] == ("a", [1])
    assert isinstance(window[0], tuple)


def test_scan_of_a_set_gives_members_and_of_a_map_pairs():
    s = b.SortedSet(key="bytes", sharing="partitioned")
    keys = [bytes([random.Random(i).randrange(256)]) * (i % 3 + 1) for i in range(50)]
    s.update(keys)
    t, (p,) = opened(s)
    assert p.scan() == sorted(set(keys))
    assert p.scan(b"\x80") == sorted(k for k in set(keys) if k >= b"\x80")
