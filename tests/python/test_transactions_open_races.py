"""Transactions opened, committed and reset on a partitioned sorted store while merged walks run
inside and beside them: opening and resetting take no partition lock, so a walk must still see
exactly what it must. Transfers keep the accounts' total; transient keys come and go in every
partition meanwhile."""
import random

import pytest

import brivantile as b
from barrier_threads import run_together
from conftest import configuration_id

ACCOUNTS = 64
START = 1000
TRANSIENT = 10_000  # transient keys lie above every account
MULTIVERSION_LEVELS = tuple((isolation, "partitioned") for isolation in ("snapshot", "serializable", "strict_serializable"))


def transfer_loop(m, index, rounds):
    """Transfers between two accounts, each with a transient key written or erased beside them;
    a conflict resets the same transaction and tries again."""
    rng = random.Random(index)
    for round_ in range(rounds):
        source, target = rng.sample(range(ACCOUNTS), 2)
        amount = rng.randrange(1, 50)
        transient = TRANSIENT + index * 1000 + round_ // 2
        t = m.transaction()
        (p,) = t.begin()
        while True:
            try:
                p.watch(source)
                p.watch(target)
                p[source] = p[source] - amount
                p[target] = p[target] + amount
                if round_ % 2 == 0:
                    p[transient] = round_
                else:
                    p.discard(transient)
                t.stage()
                t.commit()
                break
            except b.ConflictError:
                t.reset()


@pytest.mark.threaded
@pytest.mark.parametrize("level", MULTIVERSION_LEVELS, ids=configuration_id)
def test_walks_in_and_beside_transactions_see_whole_transfers(level):
    isolation, sharing = level
    m = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m.update({account: START for account in range(ACCOUNTS)})
    writers = 4
    rounds = 120
    walks = 25

    def inside(index):
        # One snapshot: every account once, ascending, and the total unchanged; a reset moves
        # the transaction to a new snapshot, which must hold the total as well.
        t = m.transaction()
        (p,) = t.begin()
        for walk in range(walks):
            if walk % 5 == 4:
                t.reset()
            pairs = p.scan(None, TRANSIENT)
            assert [key for key, _ in pairs] == list(range(ACCOUNTS))
            assert sum(value for _, value in pairs) == ACCOUNTS * START
        t.reset()

    def beside(index):
        # The merged cursor of the store itself, no snapshot: strictly ascending, every account
        # (present throughout) exactly once, only keys that were ever written.
        for _ in range(walks):
            keys = list(m)
            assert keys == sorted(set(keys))
            assert [key for key in keys if key < TRANSIENT] == list(range(ACCOUNTS))

    def work(index):
        if index < writers:
            transfer_loop(m, index, rounds)
        elif index % 2 == 0:
            inside(index)
        else:
            beside(index)

    run_together(work, writers + 4)
    assert sum(m[account] for account in range(ACCOUNTS)) == ACCOUNTS * START
    assert [key for key in m if key < TRANSIENT] == list(range(ACCOUNTS))


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", ("locked", "partitioned"))
@pytest.mark.parametrize("isolation", ("monotonic_atomic_view", "snapshot", "serializable"))
def test_transfers_from_many_threads_keep_the_total(isolation, sharing):
    # The benchmark's transfer, on a HashMap: no update is lost or applied twice, whatever
    # opening and finishing share between the threads.
    m = b.HashMap(key=int, isolation=isolation, sharing=sharing)
    m.update({account: START for account in range(ACCOUNTS)})
    run_together(lambda index: transfer_loop(m, index, 150), 8)
    assert sum(m[account] for account in range(ACCOUNTS)) == ACCOUNTS * START
