"""Transactions that write nothing into a partitioned container (an empty body, one that
only reads, or one over two containers that writes only the other), committed in a loop
beside a thread that checks what it has just seen or done there. Calls that hold all 16
partitions at once (len(), popmin(), slice deletion, the walks behind set algebra) read
every commit whose stamp was drawn, and owe the calling thread nothing; that holds only while
no commit can be in flight under all 16 locks. A commit that touched no partition must leave
no stamp in flight, or the checking thread's next read would see an older state than the
call before it.

Each case runs for BRIVANTILE_STRESS_SECONDS (default 0.5) and counts what it got wrong."""
import itertools
import os
import threading
import time

import pytest

import brivantile
from barrier_threads import run_together

pytestmark = pytest.mark.threaded

DURATION = float(os.environ.get("BRIVANTILE_STRESS_SECONDS", "0.5"))
COMMITTERS = 3
LEVELS = ("snapshot", "serializable", "strict_serializable")


def write_ascending(c, stop):
    """Adds keys 0, 1, 2, ... until stopped: n keys counted means keys 0 .. n-1 are in."""
    put = c.add if hasattr(c, "add") else (lambda k: c.__setitem__(k, k))
    for k in itertools.count():
        if stop.is_set():
            return
        put(k)


def count_then_look(c):
    n = len(c)
    if n and (n - 1) not in c:
        return f"len() counted {n} keys, then key {n - 1} was missing"
    return None


def own_popmin_then_look(c, state):
    if not c:
        base = state.setdefault("base", 0)
        c.update(range(base, base + 64))
        state["base"] = base + 64
    x = c.popmin()
    if x in c:
        return f"popmin() took {x}, then it was still there"
    return None


def own_add_then_union(a, b, state):
    x = state["next"] = state.get("next", 1_000) + 1
    a.add(x)
    if x not in a.union(b) or a.isdisjoint({x}):
        return f"added {x}, then a union or disjointness check missed it"
    a.discard(x)
    if x in a.union(b) or not a.isdisjoint({x}):
        return f"discarded {x}, then a union or disjointness check still held it"
    return None


def own_slice_deletion_then_look(c, state):
    x = state["next"] = state.get("next", 1_000) + 1
    c.add(x)
    del c[x:x + 1]
    if x in c:
        return f"del c[{x}:{x + 1}] returned, then {x} was still there"
    return None


# (name, container type, noise: what the committers' transactions do with the checked
# container, needs a writer)
CASES = (
    ("len", "HashSet", "empty", True),
    ("len", "HashMap", "empty", True),
    ("len", "SortedSet", "empty", True),
    ("len", "SortedSet", "read-only", True),
    ("len", "SortedSet", "group", True),
    ("popmin", "SortedSet", "empty", False),
    ("union", "SortedSet", "empty", False),
    ("slice", "SortedSet", "empty", False),
)


def make(type_name, isolation):
    return getattr(brivantile, type_name)(key=int, isolation=isolation, sharing="partitioned")


@pytest.mark.parametrize("isolation", LEVELS)
@pytest.mark.parametrize("case", CASES, ids=["-".join(case[:3]) for case in CASES])
def test_a_checker_beside_commits_that_write_nothing(case, isolation):
    name, type_name, noise, writes = case
    c = make(type_name, isolation)
    other = make(type_name, isolation) if name == "union" else None
    if other is not None:
        other.update(range(0, 1_000, 7))
    stop = threading.Event()
    misses = []
    rounds = [0]

    def check():
        state = {}
        deadline = time.monotonic() + DURATION
        try:
            while time.monotonic() < deadline:
                if name == "len":
                    miss = count_then_look(c)
                elif name == "popmin":
                    miss = own_popmin_then_look(c, state)
                elif name == "union":
                    miss = own_add_then_union(c, other, state)
                else:
                    miss = own_slice_deletion_then_look(c, state)
                rounds[0] += 1
                if miss:
                    misses.append(miss)
        finally:
            stop.set()

    elsewhere = make(type_name, isolation) if noise == "group" else None

    def commit_nothing(index):
        for round_ in itertools.count():
            if stop.is_set():
                return
            if noise == "empty":
                with c.transaction():
                    pass
            elif noise == "read-only":
                with c.transaction() as (p,):
                    _ = -1 in p  # a key nobody writes: no conflict
            else:
                # A transaction over two containers that writes only the second one: the
                # checked container takes part in the commit and is published nothing.
                with brivantile.transaction(c, elsewhere) as (_, q):
                    q.add(index * 1_000_000 + round_ % 64)

    def work(index):
        if index == 0:
            check()
        elif index == 1 and writes:
            write_ascending(c, stop)
        else:
            commit_nothing(index)

    run_together(work, count=COMMITTERS + 1 + int(writes))
    assert rounds[0] > 0
    assert not misses, f"{len(misses)} of {rounds[0]} rounds, first: {misses[0]}"
