"""Ordered reads raced by other threads: popmin from many threads, one cursor stepped by many
threads, and walks, scans and reprs while writers add and remove keys around a set of keys
that stays present throughout."""
import gc
import random
import time

import pytest

import brivantile
from barrier_threads import THREADS, run_together
from conftest import SORTED_CONFIGURATIONS, configuration_id, holding

pytestmark = pytest.mark.threaded

SORTED_IDS = [configuration_id(c) for c in SORTED_CONFIGURATIONS]
# Maps race with scalar and with object values.
RACES = [(c, value) for c in SORTED_CONFIGURATIONS for value in ("scalar", "object")[:2 if c[0] == "SortedMap" else 1]]


@pytest.fixture(params=SORTED_CONFIGURATIONS, ids=SORTED_IDS)
def configuration(request):
    return request.param


def key_of(element):
    return element[0] if isinstance(element, tuple) else element


def test_popmin_from_many_threads_hands_each_key_out_once(configuration):
    per_thread = 60
    c = holding(configuration, range(THREADS * per_thread))
    popped = [[] for _ in range(THREADS)]

    def work(index):
        while True:
            try:
                popped[index].append(key_of(c.popmin()))
            except KeyError:
                return

    run_together(work)
    every = sorted(key for keys in popped for key in keys)
    assert every == list(range(THREADS * per_thread))
    assert all(keys == sorted(keys) for keys in popped)  # each thread's share rises
    with pytest.raises(KeyError):
        c.popmin()


def test_one_cursor_stepped_by_many_threads_hands_each_element_out_once(configuration):
    keys = range(THREADS * 50)
    c = holding(configuration, keys)
    walk = iter(c.items()) if configuration[0] == "SortedMap" else iter(c)
    taken = [[] for _ in range(THREADS)]

    def work(index):
        for element in walk:
            taken[index].append(key_of(element))

    run_together(work)
    assert sorted(key for part in taken for key in part) == list(keys)
    assert all(part == sorted(part) for part in taken)
    assert next(walk, "ended") == "ended"


@pytest.mark.parametrize("configuration, value", RACES, ids=[f"{configuration_id(c)}-{v}" for c, v in RACES])
def test_walks_racing_writers_see_every_steady_key_once_in_order(configuration, value):
    keywords = {"value": value} if configuration[0] == "SortedMap" else {}
    steady = list(range(0, 400, 4))      # present throughout
    churned = list(range(1, 400, 2))     # added and removed by the writers
    c = holding(configuration, steady, **keywords)
    writers = THREADS // 2
    rounds = 6

    def check(elements):
        found = [key_of(element) for element in elements]
        assert all(a < b for a, b in zip(found, found[1:])), "keys out of order or handed out twice"
        assert set(steady) <= set(found), "a key present throughout was not handed out"
        assert set(found) <= set(steady) | set(churned), "a key never written was handed out"

    def work(index):
        chance = random.Random(index)
        if index < writers:
            for _ in range(rounds * 40):
                key = chance.choice(churned)
                if configuration[0] == "SortedMap":
                    c[key] = object() if value == "object" else key
                    c.pop(chance.choice(churned), None)
                else:
                    c.add(key)
                    c.discard(chance.choice(churned))
                if chance.random() < 0.05:
                    del c[401:500]  # a window of nothing steady
            return
        for _ in range(rounds):
            check(list(c))
            check(c.scan())
            check(c.scan(0, 400, limit=1000))
            if configuration[0] == "SortedMap":
                check(list(c.items()))
                assert len(list(c.values())) >= len(steady)
            repr(c)

    run_together(work)
    check(list(c))


# Walks that read ahead: one step, then the writers land inside the part already read, over
# and over. Maps across both sharings at two isolations; a steady key's value is rewritten
# between its own key and its negation, so a value from another key shows up as wrong.
READ_AHEAD_RACES = [("SortedMap", isolation, sharing) for sharing in ("locked", "partitioned")
                    for isolation in ("monotonic_atomic_view", "strict_serializable")]


@pytest.mark.parametrize("configuration", READ_AHEAD_RACES, ids=configuration_id)
def test_slow_walks_with_writes_inside_what_they_read_ahead_keep_the_walk_promise(configuration):
    steady = list(range(0, 3000, 3))
    c = holding(configuration, steady)
    walkers = 2
    done = []

    def work(index):
        chance = random.Random(index)
        if index >= walkers:
            while len(done) < walkers:
                base = chance.choice(steady)
                c[base + 1] = base            # a key between two steady ones
                c.pop(base + 2, None)         # and another going
                c[base] = chance.choice((base, -base))  # a steady key's value rewritten
                if index == walkers and chance.random() < 0.1:
                    # The one thread that pops: below every steady key, so popmin takes
                    # this key or a smaller one (a partitioned popmin moves no epoch).
                    c[-chance.randint(1, 50)] = 0
                    c.popmin()
            return
        try:
            for walk in (iter(c.items()), iter(c.keys())):
                found = []
                for element in walk:
                    key, value = element if isinstance(element, tuple) else (element, None)
                    if value is not None and key >= 0 and key % 3 == 0:
                        assert value in (key, -key), f"{key} handed out with {value}"
                    found.append(key)
                assert all(a < b for a, b in zip(found, found[1:])), "keys out of order or handed out twice"
                missing = set(steady) - set(found)
                assert not missing, f"steady keys not handed out: {sorted(missing)[:5]}"
        finally:
            done.append(index)

    run_together(work, count=walkers + 2)


# Keys walks of maps whose values are rewritten all along (a walk keeps its read ahead through
# those), while one writer erases keys once for good and another commits, in one transaction,
# one key out and another in: a step hands out no key erased before it began, every key
# present throughout, and keys in ascending order, each once.
KEYS_WALK_RACES = [c for c in SORTED_CONFIGURATIONS if c[0] == "SortedMap"]


@pytest.mark.parametrize("configuration", KEYS_WALK_RACES, ids=configuration_id)
def test_keys_walks_among_value_writes_hand_out_no_key_erased_before_their_step(configuration):
    steady = list(range(0, 3000, 3))      # present throughout, values rewritten
    doomed = list(range(1, 3000, 3))      # erased once, for good
    churned = list(range(2, 3000, 3))     # one out and one in per commit
    c = holding(configuration, steady + doomed + churned[::2])
    doom_order = list(doomed)
    random.Random(5).shuffle(doom_order)
    erased = {}                           # doomed key -> how many erasures had ended before it
    erasures_ended = []
    walkers = 2
    done = []

    def write(index, chance):
        if index == walkers:
            while len(done) < walkers:
                key = chance.choice(steady)
                c[key] = chance.choice((key, -key))
        elif index == walkers + 1:
            for key in doom_order:
                if len(done) == walkers:
                    return
                erased[key] = len(erasures_ended)
                del c[key]
                erasures_ended.append(key)
        else:
            while len(done) < walkers:
                out, into = chance.choice(churned), chance.choice(churned)
                try:
                    with c.transaction() as (p,):
                        if out in p:
                            del p[out]
                        p[into] = into
                except brivantile.ConflictError:
                    pass

    def work(index):
        chance = random.Random(index)
        if index >= walkers:
            return write(index, chance)
        try:
            for _ in range(4):
                found = []
                walk = iter(c)
                while True:
                    ended_before = len(erasures_ended)
                    key = next(walk, None)
                    if key is None:
                        break
                    if key in erased:
                        assert erased[key] >= ended_before, f"{key} handed out after its erasure had ended"
                    found.append(key)
                assert all(a < b for a, b in zip(found, found[1:])), "keys out of order or handed out twice"
                missing = set(steady) - set(found)
                assert not missing, f"steady keys not handed out: {sorted(missing)[:5]}"
                assert set(found) <= set(steady) | set(doomed) | set(churned), "a key never written was handed out"
        finally:
            done.append(index)

    run_together(work, count=walkers + 3)


# Walks over dense int keys, where a partitioned walk's runs place each element in a window of
# keys of their own choosing rather than merge the partitions: writers add and remove the odd
# keys among steady even ones, and now and then a cluster above them all or a stretch of odd
# keys at once, so the windows meet keys more and less dense than the last run saw.
DENSE_RACES = [("SortedMap", isolation, sharing) for sharing in ("locked", "partitioned")
               for isolation in ("monotonic_atomic_view", "snapshot")] + [
                   ("SortedSet", "serializable", "partitioned")]


@pytest.mark.parametrize("configuration", DENSE_RACES, ids=configuration_id)
def test_walks_over_dense_int_keys_racing_writers_keep_the_walk_promise(configuration):
    steady = list(range(0, 4000, 2))
    c = holding(configuration, steady + list(range(1, 2000, 2)))
    is_map = configuration[0] == "SortedMap"
    cluster = range(10_000, 10_300)
    walkers = 3
    writing = []  # writers still writing; a walker walks once more after they are done

    def check(found):
        assert all(a < b for a, b in zip(found, found[1:])), "keys out of order or handed out twice"
        missing = set(steady) - set(found)
        assert not missing, f"steady keys not handed out: {sorted(missing)[:5]}"

    def work(index):
        chance = random.Random(index)
        if index >= walkers:
            try:
                for _ in range(400):
                    key = 2 * chance.randrange(2000) + 1
                    if is_map:
                        c[key] = key
                        c.pop(2 * chance.randrange(2000) + 1, None)
                    else:
                        c.add(key)
                        c.discard(2 * chance.randrange(2000) + 1)
                    if chance.random() < 0.02:
                        low = 2 * chance.randrange(1900) + 1
                        for odd in range(low, low + 200, 2):
                            c.pop(odd, None) if is_map else c.discard(odd)
                    if index == walkers and chance.random() < 0.02:  # one thread: no write conflicts
                        c.update({k: k for k in cluster} if is_map else cluster)
                        del c[cluster.start:cluster.stop]
            finally:
                writing.append(index)
            return
        while True:
            last = len(writing) == 2
            check(list(c))
            check([k for k, _ in c.items()] if is_map else c.scan())
            if last:
                return

    run_together(work, count=walkers + 2)


# One cursor over object values stepped by several threads while another collects over and
# over: a step that finds the cursor taken waits for it detached, so the collector's pauses
# never wait on it, and each element is handed out once, its value the very object stored.
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_one_cursor_over_object_values_stepped_while_the_collector_runs(sharing):
    count, threads = 400, 4
    c = holding(("SortedMap", "snapshot", sharing), (), value="object")
    values = {k: object() for k in range(count)}
    c.update(values)
    walk = iter(c.items())
    taken = [[] for _ in range(threads)]
    finished = []

    def work(index):
        if index == threads - 1:
            while len(finished) < threads - 1:
                gc.collect(0)
                time.sleep(0.001)  # lets the steppers on between pauses
            return
        try:
            for key, value in walk:
                assert value is values[key]
                taken[index].append(key)
        finally:
            finished.append(index)

    run_together(work, count=threads)
    assert sorted(key for part in taken for key in part) == list(range(count))
    assert all(part == sorted(part) for part in taken)
