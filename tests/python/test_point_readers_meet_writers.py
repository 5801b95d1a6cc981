"""Many readers and a few writers, barrier-started on one map: the readers' way into the store
lock (which writes nothing the other readers share) must still keep them out while a writer
changes the structure. Writers bump values of stable keys and insert and delete fresh churn
keys every round, so that tables grow and rehash and trees rebalance under the readers; readers,
for as long as a writer runs, check every stable key is always there, each with a value of its
own key that never goes back, and a churn key either absent or whole. Rounds stay small: these
tests also run under ThreadSanitizer."""
import itertools

import pytest

import brivantile
from barrier_threads import THREADS, run_together
from conftest import MAP_NAMES, SHARINGS

pytestmark = pytest.mark.threaded

WRITERS = 2
STABLE = 64
CHURN = 96
ROUNDS = 12
MAX_PASSES = 400  # readers stop when the writers are done, or after this many passes

CASES = tuple(itertools.product(MAP_NAMES, ("monotonic_atomic_view", "snapshot"), SHARINGS, ("scalar", "object")))


def encoded(mode, key, round_number):
    """The value a writer gives `key` in a round: it names the key and the round."""
    return (key, round_number) if mode == "object" else key * 1_000_000 + round_number


def decoded(mode, value):
    return value if mode == "object" else divmod(value, 1_000_000)


@pytest.mark.parametrize("case", CASES, ids=map("-".join, CASES))
def test_readers_never_meet_a_half_done_write(case):
    type_name, isolation, sharing, mode = case
    store = getattr(brivantile, type_name)(key=int, value=mode, isolation=isolation, sharing=sharing)
    store.update((key, encoded(mode, key, 0)) for key in range(STABLE))

    def churn_key(writer, round_number, j):
        return 1_000_000 + (round_number * WRITERS + writer) * CHURN + j

    writers_done = []  # one entry per writer that finished

    def write(writer):
        try:
            for round_number in range(1, ROUNDS + 1):
                for key in range(writer, STABLE, WRITERS):
                    store[key] = encoded(mode, key, round_number)
                churn = [churn_key(writer, round_number, j) for j in range(CHURN)]
                for key in churn:
                    store[key] = encoded(mode, key, round_number)
                for key in churn:
                    del store[key]
        finally:
            writers_done.append(writer)

    def read(reader):
        last = [0] * STABLE
        for step in range(MAX_PASSES):
            for key in range(STABLE):
                owner, round_number = decoded(mode, store[key])
                assert owner == key and last[key] <= round_number <= ROUNDS, (key, last[key], round_number)
                last[key] = round_number
            key = churn_key(step % WRITERS, max(last) or 1, (reader + step) % CHURN)
            found = store.get(key)
            assert found is None or decoded(mode, found)[0] == key
            assert STABLE <= len(store) <= STABLE + WRITERS * CHURN
            if len(writers_done) == WRITERS:
                return

    run_together(lambda index: write(index) if index < WRITERS else read(index))

    assert len(store) == STABLE
    assert all(decoded(mode, store[key]) == (key, ROUNDS) for key in range(STABLE))
    assert THREADS > WRITERS
