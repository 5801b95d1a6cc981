"""Containers made, written and collected from many threads at once."""
import gc
import weakref

import pytest

import brivantile
from barrier_threads import THREADS, run_together
from conftest import CONFIGURATIONS, MAP_NAMES, configuration_id

pytestmark = pytest.mark.threaded


def test_ordinals_drawn_from_many_threads_are_unique_and_contiguous():
    per_thread = 200
    drawn = [[] for _ in range(THREADS)]

    def build(index):
        for step in range(per_thread):
            type_name, isolation, sharing = CONFIGURATIONS[(index + step) % len(CONFIGURATIONS)]
            container = getattr(brivantile, type_name)(key="str", isolation=isolation, sharing=sharing)
            drawn[index].append(brivantile._testing_ordinal(container))

    first = brivantile._testing_ordinal(brivantile.HashSet(key=int)) + 1
    run_together(build)
    ordinals = sorted(ordinal for ordinals in drawn for ordinal in ordinals)
    assert ordinals == list(range(first, first + THREADS * per_thread))


class Node:
    """An object value that keeps its map alive: every write makes a cycle."""

    def __init__(self, owner):
        self.owner = owner


MAP_CONFIGURATIONS = [c for c in CONFIGURATIONS if c[0] in MAP_NAMES]


@pytest.mark.parametrize("type_name, isolation, sharing", MAP_CONFIGURATIONS,
                         ids=[configuration_id(c) for c in MAP_CONFIGURATIONS])
def test_writers_racing_the_collector(type_name, isolation, sharing):
    # Writers replace object values (each one a cycle through the map) while one thread
    # collects: the collector's traverse takes the store's shared locks with the world
    # stopped, and no writer may be parked at a safe point holding a store lock.
    m = getattr(brivantile, type_name)(key=int, value="object", isolation=isolation, sharing=sharing)
    rounds = 150
    dead = []

    def work(index):
        if index == 0:
            for _ in range(rounds // 10):
                gc.collect()
            return
        for step in range(rounds):
            node = Node(m)
            if step % 50 == 0:
                dead.append(weakref.ref(node))
            m[(index * 7 + step) % 64] = node
            m[1000 + index] = step

    run_together(work)
    del m
    gc.collect()
    assert all(ref() is None for ref in dead)


def test_maps_dropped_by_many_threads_release_their_values_once():
    shared = object()
    per_thread = 50

    def work(index):
        for step in range(per_thread):
            m = brivantile.HashMap(key=int, value="object", sharing="partitioned" if step % 2 else "locked")
            for key in range(20):
                m[key] = shared
            del m

    import sys
    before = sys.getrefcount(shared)
    run_together(work)
    gc.collect()
    assert sys.getrefcount(shared) == before
