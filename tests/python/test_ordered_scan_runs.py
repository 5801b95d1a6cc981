"""Scans longer than one read of the store: windows and limits that end on, just before and
just past the boundaries of the runs a scan reads, runs cut by elements never read ahead
(long text, object values), and scans racing writers over windows of several runs."""
import random
import sys

import brivantile
import pytest

from barrier_threads import THREADS, run_together
from conftest import SORTED_CONFIGURATIONS, configuration_id, holding

# A walk reads ahead runs that double up to twice this many elements under one hold of the
# store's lock(s); a scan, which wants its whole window, twice this many at once.
RUN = 512
KEYS = list(range(0, 3 * RUN + 40, 2))  # even keys: the bounds fall on keys and between them
LEVEL_CONFIGURATIONS = [c for c in SORTED_CONFIGURATIONS if c[1] in ("monotonic_atomic_view", "serializable")]

WINDOWS = [
    # (start, stop, limit)
    (None, None, None),
    (None, None, RUN - 1),
    (None, None, RUN),
    (None, None, RUN + 1),
    (None, None, 2 * RUN),
    (None, None, 10 * RUN),
    (1, None, None),              # starts between keys
    (2 * RUN, None, None),        # starts on a key
    (None, 2 * RUN, None),        # exactly RUN keys below the stop
    (None, 2 * RUN + 2, None),    # one past a run
    (7, 2 * RUN + 7, RUN),
    (100, 3 * RUN, RUN - 1),
    (3 * RUN, 100, None),         # empty: the stop below the start
]


@pytest.mark.parametrize("start, stop, limit", WINDOWS)
@pytest.mark.parametrize("configuration", LEVEL_CONFIGURATIONS, ids=configuration_id)
def test_scans_over_several_runs_match_the_model(configuration, start, stop, limit):
    c = holding(configuration, KEYS)
    expected = [k for k in KEYS if (start is None or k >= start) and (stop is None or k < stop)]
    if limit is not None:
        expected = expected[:limit]
    if configuration[0] == "SortedMap":
        expected = [(k, k) for k in expected]
    assert c.scan(start, stop, limit=limit) == expected


# Windows of int keys: dense with holes, negative, and at both ends of the int64 range. A
# partitioned scan places the keys of a window no wider than its read by their value, and
# merges wider ones (or ones much wider than the limit asks for) by comparison.
INT_KEYS = [k for k in range(-300, 2 * RUN + 300) if k % 7 != 3] + [-2**63, -2**63 + 1, 2**63 - 2, 2**63 - 1]
INT_WINDOWS = [
    (0, 2 * RUN, None),              # as wide as a scan's read
    (0, 2 * RUN + 1, None),          # one wider
    (-300, 700, None),
    (5, 905, 450),                   # a limit of half the width cuts the placed window short
    (5, 905, 449),                   # one less: merged
    (10, 11, None),
    (3, 4, None),                    # a hole
    (11, 10, None),
    (-2**63, -2**63 + 2, None),
    (2**63 - 3, 2**63 - 1, None),
    (2**63 - 2, None, None),
    (None, -2**63 + 1, None),
]


@pytest.mark.parametrize("start, stop, limit", INT_WINDOWS)
@pytest.mark.parametrize("configuration", LEVEL_CONFIGURATIONS, ids=configuration_id)
def test_scans_over_int_windows_match_the_model(configuration, start, stop, limit):
    c = holding(configuration, INT_KEYS)
    keys = sorted(INT_KEYS)
    expected = [k for k in keys if (start is None or k >= start) and (stop is None or k < stop)][:limit]
    if configuration[0] == "SortedMap":
        expected = [(k, k) for k in expected]
    assert c.scan(start, stop, limit=limit) == expected


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_scans_through_long_text_and_object_values(sharing):
    # Long text is never read ahead, nor are object values: each cuts a run short, and the
    # scan goes on past it.
    long_every = 37
    keys = [f"{i:05d}" + ("x" * 300 if i % long_every == 0 else "") for i in range(1500)]
    texts = brivantile.SortedMap(key=str, value="scalar", isolation="snapshot", sharing=sharing)
    texts.update({k: k * (1 if len(k) > 5 else 60) for k in keys})
    assert texts.scan() == [(k, k * (1 if len(k) > 5 else 60)) for k in keys]
    assert texts.scan(keys[10], keys[1200], limit=700) == [(k, texts[k]) for k in keys[10:710]]

    values = {i: object() for i in range(2 * RUN + 5)}
    objects = brivantile.SortedMap(key=int, value="object", isolation="snapshot", sharing=sharing)
    objects.update(values)
    before = sys.getrefcount(values[3])
    window = objects.scan(1, limit=RUN + 3)
    assert [k for k, _ in window] == list(range(1, RUN + 4))
    assert all(v is values[k] for k, v in window)
    del window
    assert sys.getrefcount(values[3]) == before


# Scalar values of every kind, in turn: a batch slot that held one kind is read over with
# another, across run boundaries. Each value must come back as itself, of its own type
# (True not 1, 2.0 not 2, an unsigned integer past the signed range intact).
SCALAR_KINDS = [
    lambda i: i,
    lambda i: -i - 1,
    lambda i: float(i) + 0.5,
    lambda i: i % 3 == 0,
    lambda i: 2**63 + i,
    lambda i: f"v{i}",
    lambda i: bytes([i % 256]) * 3,
]


def scalar_values(count, shift):
    return {k: SCALAR_KINDS[(k + shift) % len(SCALAR_KINDS)](k) for k in range(count)}


def typed(pairs):
    return [(k, type(v), v) for k, v in pairs]


@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_scalar_values_of_every_kind_keep_their_type_across_runs(sharing, isolation):
    count = 2 * RUN + 40
    m = brivantile.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m.update(scalar_values(count, 0))
    expected = sorted(scalar_values(count, 0).items())
    assert typed(m.items()) == typed(expected)
    assert typed(m.scan()) == typed(expected)
    assert typed(zip(m, m.values())) == typed(expected)
    # Rewritten to other kinds halfway through a walk: the rest is read again, over slots
    # that hold the kinds read before.
    walk = iter(m.items())
    head = [next(walk) for _ in range(RUN // 2)]
    m.update(scalar_values(count, 3))
    rest = list(walk)
    assert typed(head) == typed(expected[:RUN // 2])
    assert typed(rest) == typed(sorted(scalar_values(count, 3).items())[RUN // 2:])


# Windows of several runs while writers add and remove keys inside them and rewrite steady
# keys' values between the key and its negation.
RACES = [(name, isolation, sharing) for name in ("SortedMap", "SortedSet") for sharing in ("locked", "partitioned")
         for isolation in ("monotonic_atomic_view", "strict_serializable")]


@pytest.mark.threaded
@pytest.mark.parametrize("configuration", RACES, ids=configuration_id)
def test_scans_racing_writers_keep_the_walk_promise(configuration):
    steady = list(range(0, 6 * RUN, 3))  # present throughout
    c = holding(configuration, steady)
    is_map = configuration[0] == "SortedMap"
    scanners = THREADS // 2
    done = []

    def check(window, start, stop, limit):
        found = [e[0] for e in window] if is_map else window
        assert all(a < b for a, b in zip(found, found[1:])), "keys out of order or handed out twice"
        assert all(start <= k < stop for k in found), "a key outside the window"
        if is_map:
            wrong = [(k, v) for k, v in window if k % 3 == 0 and v not in (k, -k)]
            assert not wrong, f"values of other keys: {wrong[:3]}"
        present = [k for k in steady if start <= k < stop]
        if len(found) < limit:
            assert set(present) <= set(found), "a key present throughout was not handed out"
        else:
            assert len(found) == limit
            assert [k for k in present if k <= found[-1]] == [k for k in found if k % 3 == 0]

    def work(index):
        chance = random.Random(index)
        if index >= scanners:
            while len(done) < scanners:
                base = chance.choice(steady)
                if is_map:
                    c[base + 1] = base
                    c[base] = chance.choice((base, -base))
                    c.pop(base + 2, None)
                else:
                    c.add(base + 1)
                    c.discard(base + 2)
            return
        try:
            for _ in range(5):
                start = chance.randrange(0, 2 * RUN)
                stop = start + chance.randrange(RUN, 4 * RUN)
                limit = chance.choice((10**9, RUN, RUN + 1, 2 * RUN - 1))
                check(c.scan(start, stop, limit=limit), start, stop, limit)
        finally:
            done.append(index)

    run_together(work)
