"""Point operations and batches from eight barrier-started threads on one container, in every
configuration, then the exact contents. Iteration counts stay moderate: these tests also run
under the ThreadSanitizer interpreter."""
import itertools
import re

import pytest

import brivantile
from barrier_threads import THREADS, run_together
from store_cases import Token, each_map, each_set, each_store, is_map, key_of, make_store, value_of

pytestmark = pytest.mark.threaded

ROUNDS = 8
PER_THREAD = 48
SHARED = 64
CYCLES = 200


MISSING = Token("missing")


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def conflicts_allowed(case):
    """A partitioned store at a snapshot level validates a batch and may refuse it when another
    writer commits one of its keys meanwhile."""
    return case[2] == "partitioned" and case[1] != "monotonic_atomic_view"


def assert_map_holds(store, expected):
    assert len(store) == len(expected)
    for key, value in expected.items():
        assert store[key] == value, key


@each_map
def test_disjoint_writes_land_exactly(case):
    # Each thread owns its keys: assigns them every round, then erases a third by del and a
    # fifth by pop and puts a few of those back through setdefault.
    store, key_type, mode = make_store(case), case[3], case[4]
    final = [dict() for _ in range(THREADS)]

    def work(index):
        own = [key_of(key_type, index * PER_THREAD + j) for j in range(PER_THREAD)]
        for step in range(ROUNDS):
            for j, key in enumerate(own):
                store[key] = value = value_of(mode, index, step, j)
                final[index][key] = value
        for j, key in enumerate(own):
            if j % 3 == 0:
                del store[key]
                del final[index][key]
            elif j % 5 == 0:
                assert store.pop(key) == final[index].pop(key)
        for j in range(0, PER_THREAD, 9):
            value = value_of(mode, index, "again", j)
            assert store.setdefault(own[j], value) == final[index].setdefault(own[j], value)

    run_together(work)
    assert_map_holds(store, {key: value for part in final for key, value in part.items()})


@each_set
def test_disjoint_adds_and_removals_land_exactly(case):
    store, key_type = make_store(case), case[3]

    def work(index):
        own = [key_of(key_type, index * PER_THREAD + j) for j in range(PER_THREAD)]
        for _ in range(ROUNDS):
            for key in own:
                store.add(key)
            for key in own[::3]:
                store.remove(key)
            for key in own[1::3]:
                store.discard(key)
        # A batch of keys only this thread writes is never refused, at any level.
        store.update(own[1::6])

    run_together(work)
    expected = {key_of(key_type, index * PER_THREAD + j) for index in range(THREADS)
                for j in range(PER_THREAD) if j % 3 == 2 or j % 6 == 1}
    assert len(store) == len(expected)
    assert all(key in store for key in expected)


@each_store
def test_overlapping_writes_keep_one_of_the_last_writes(case):
    # Every thread writes every shared key each round, in its own order; the value that
    # stays is one thread's write of the last round. A set meanwhile has the members of a
    # second group discarded by everybody.
    store, key_type, mode = make_store(case), case[3], case[4]
    shared = [key_of(key_type, n) for n in range(SHARED)]
    doomed = [key_of(key_type, SHARED + n) for n in range(SHARED)]
    last = {}
    if not is_map(case):
        store.update(doomed)

    def work(index):
        order = rotated(shared, index * 7)
        for step in range(ROUNDS):
            for position, key in enumerate(order):
                if is_map(case):
                    value = value_of(mode, index, step, key)
                    if step == ROUNDS - 1:
                        last[index, key] = value
                    store[key] = value
                else:
                    store.add(key)
                    store.discard(doomed[position])

    run_together(work)
    assert len(store) == SHARED
    for key in shared:
        if is_map(case):
            value = store[key]
            assert sum(value == last[index, key] for index in range(THREADS)) == 1
        else:
            assert key in store
    assert not any(key in store for key in doomed)


@each_map
def test_setdefault_racing_on_absent_keys_has_one_winner(case):
    store, key_type, mode = make_store(case), case[3], case[4]
    shared = [key_of(key_type, n) for n in range(SHARED)]
    answers = [dict() for _ in range(THREADS)]

    def work(index):
        for key in rotated(shared, index % 2):  # all threads on the same few keys at once
            answers[index][key] = store.setdefault(key, value_of(mode, index, key))

    run_together(work)
    assert len(store) == SHARED
    for key in shared:
        stored = store[key]
        given = [answers[index][key] for index in range(THREADS)]
        assert all(answer == stored for answer in given), key
        if mode == "object":
            assert all(answer is stored for answer in given), key


@each_map
def test_pop_racing_on_present_keys_has_one_winner(case):
    store, key_type, mode = make_store(case), case[3], case[4]
    shared = [key_of(key_type, n) for n in range(SHARED)]
    values = {key: value_of(mode, "stored", key) for key in shared}
    store.update(values)
    won = [list() for _ in range(THREADS)]

    def work(index):
        for key in rotated(shared, index % 2):
            value = store.pop(key, MISSING)
            if value is not MISSING:
                won[index].append((key, value))

    run_together(work)
    assert len(store) == 0
    popped = sorted((key for part in won for key, _ in part), key=shared.index)
    assert popped == shared
    assert all(value == values[key] for part in won for key, value in part)


@each_set
def test_remove_racing_on_present_members_has_one_winner(case):
    store, key_type = make_store(case), case[3]
    shared = [key_of(key_type, n) for n in range(SHARED)]
    store.update(shared)
    won = [list() for _ in range(THREADS)]

    def work(index):
        for key in rotated(shared, index % 2):
            try:
                store.remove(key)
            except KeyError as absent:
                assert absent.args[0] is key
            else:
                won[index].append(key)

    run_together(work)
    assert len(store) == 0
    assert sorted((key for part in won for key in part), key=shared.index) == shared


def label_of(value):
    return value.label if isinstance(value, Token) else value


@each_map
def test_setdefault_and_pop_cycles_account_for_every_value(case):
    # Every thread inserts through setdefault and takes out through pop on a few hot keys.
    # A value counts as inserted when setdefault hands back the caller's own (unique) value;
    # each inserted value is then popped exactly once or is still stored at the end.
    store, key_type, mode = make_store(case), case[3], case[4]
    hot = [key_of(key_type, n) for n in range(4)]
    inserted = [list() for _ in range(THREADS)]
    popped = [list() for _ in range(THREADS)]

    def work(index):
        for step in range(CYCLES):
            mine = value_of(mode, index, step)
            if store.setdefault(hot[(index + step) % len(hot)], mine) == mine:
                inserted[index].append(mine)
            taken = store.pop(hot[(index + 2 * step) % len(hot)], MISSING)
            if taken is not MISSING:
                popped[index].append(taken)

    run_together(work)
    remaining = [store[key] for key in hot if key in store]
    assert len(store) == len(remaining)
    out = sorted(map(label_of, itertools.chain(*popped, remaining)))
    assert out == sorted(map(label_of, itertools.chain(*inserted)))


BATCH = 8
BATCHES = 6


def batches_of(case, writers):
    """The batch each writer applies as its `number`th update, by (writer, number): fresh
    keys nobody else writes, all with one value."""
    batches = {}
    for writer, number in itertools.product(range(writers), range(BATCHES)):
        first = SHARED + (writer * BATCHES + number) * BATCH
        keys = [key_of(case[3], first + j) for j in range(BATCH)]
        value = value_of(case[4], "batch", writer, number)
        batches[writer, number] = dict.fromkeys(keys, value) if is_map(case) else keys
    return batches


@each_store
def test_batches_of_new_keys_land_whole_for_readers_of_the_size(case):
    # Threads 0-2 add batches of fresh keys, 3-5 overwrite keys already present (the size
    # stays), 6-7 read: the size only ever moves by whole batches, and a reader that finds
    # a batch's last key also finds its first. The size is read at one instant in every
    # configuration, so this holds at every isolation level.
    store, key_type, mode = make_store(case), case[3], case[4]
    fixed = [key_of(key_type, n) for n in range(SHARED)]
    store.update(dict.fromkeys(fixed, 0) if is_map(case) else fixed)
    final = dict.fromkeys(fixed, 0)
    batches = batches_of(case, 3)

    def write_batches(index):
        for number in range(BATCHES):
            store.update(batches[index, number])

    def write_points(index):
        own = fixed[index::3]
        for step in range(ROUNDS):
            for key in own:
                if is_map(case):
                    store[key] = final[key] = value_of(mode, index, step, key)
                    assert store.setdefault(key, 0) == final[key]
                else:
                    store.add(key)

    def read(index):
        for step in range(ROUNDS * 40):
            assert (len(store) - SHARED) % BATCH == 0
            batch = list(batches[step % 3, (step // 3) % BATCHES])
            if batch[-1] in store:
                assert batch[0] in store

    roles = [write_batches] * 3 + [write_points] * 3 + [read] * 2
    run_together(lambda index: roles[index](index % 3))
    for batch in batches.values():
        final.update(dict.fromkeys(batch) if not is_map(case) else batch)
    if is_map(case):
        assert_map_holds(store, final)
    else:
        assert len(store) == len(final) and all(key in store for key in final)


@each_store
def test_batches_racing_point_writes_on_their_keys_land_whole_or_not_at_all(case):
    # Threads 0-3 apply batches of fresh keys plus a few hot keys; 4-5 write the hot keys one
    # at a time; 6-7 watch. Only a partitioned store at a snapshot level may refuse a batch
    # (WriteConflictError); nothing of a refused batch is ever seen, nor left behind.
    store, key_type, mode = make_store(case), case[3], case[4]
    hot = [key_of(key_type, n) for n in range(4)]
    refused = [list() for _ in range(THREADS)]
    seen = [set() for _ in range(THREADS)]
    batches = batches_of(case, 4)

    def with_hot(batch):
        if is_map(case):
            return {**batch, **dict.fromkeys(hot, next(iter(batch.values())))}
        return batch + hot

    def write_batches(index):
        for number in range(BATCHES):
            try:
                store.update(with_hot(batches[index, number]))
            except brivantile.WriteConflictError:
                refused[index].append(number)

    def write_points(index):
        for step in range(ROUNDS * 8):
            key = hot[step % len(hot)]
            if is_map(case):
                store[key] = value_of(mode, "point", index, step)
            else:
                store.discard(key)
                store.add(key)

    def watch(index):
        for step in range(ROUNDS * 8):
            writer, number = step % 4, (step // 4) % BATCHES
            if any(key in store for key in batches[writer, number]):
                seen[index].add((writer, number))
            if is_map(case):
                seen[index].add(label_of(store.get(hot[step % len(hot)])))

    roles = [write_batches] * 4 + [write_points] * 2 + [watch] * 2
    run_together(lambda index: roles[index](index))
    if not conflicts_allowed(case):
        assert not any(refused)
    seen_anywhere = set().union(*seen)
    for (writer, number), batch in batches.items():
        if number in refused[writer]:
            assert (writer, number) not in seen_anywhere
            assert not any(key in store for key in batch)
            if is_map(case):
                assert label_of(next(iter(batch.values()))) not in seen_anywhere
        elif is_map(case):
            assert all(store[key] == value for key, value in batch.items())
        else:
            assert all(key in store for key in batch)
    assert all(key in store for key in hot)


@each_store
def test_update_reads_a_list_that_other_threads_are_changing(case):
    # Thread 0 applies a list of pairs (or members) while threads 1-3 grow and shrink that
    # list and threads 4-7 grow and shrink its element lists. Whatever the update read, it
    # read from a copy of its own: it stores only pairs the list held, or fails whole on an
    # element caught longer than a pair.
    store, key_type, mode = make_store(case), case[3], case[4]
    keys = [key_of(key_type, n) for n in range(SHARED * 2)]
    values = {key: value_of(mode, "pair", key) for key in keys}
    source = [[key, values[key]] for key in keys] if is_map(case) else list(keys)
    outcomes = []

    def apply(_):
        for _ in range(ROUNDS * 2):
            try:
                store.update(source)
                outcomes.append("applied")
            except ValueError as error:
                # Caught while one or more threads had an item appended to the element.
                assert re.fullmatch(r"update\(\) needs pairs, got a sequence of length [3-6]", str(error))
                outcomes.append("refused")

    def reshape_list(index):
        for step in range(ROUNDS * 20):
            source.extend(source[index:index + 4])
            del source[-4:]

    def reshape_elements(index):
        if not is_map(case):
            return
        for step in range(ROUNDS * 20):
            element = source[(index * 11 + step) % SHARED]
            element.append(0)
            element.pop()

    roles = [apply] + [reshape_list] * 3 + [reshape_elements] * 4
    run_together(lambda index: roles[index](index))
    assert len(outcomes) == ROUNDS * 2
    for key in keys:
        if key in store and is_map(case):
            assert store[key] == values[key]
    assert len(store) == sum(key in store for key in keys)
