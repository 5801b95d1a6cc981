"""Short transactions run back to back in one thread, as a retry loop or a transfer loop runs
them: each one starts afresh whatever the one before it did (what it watched, read, wrote,
and on which container), reads from its own opening and keeps its own watches."""
import gc

import pytest

import brivantile
from barrier_threads import run_together
from conftest import LEVELS
from test_transactions_open_races import ACCOUNTS, START, transfer_loop

SNAPSHOT_LEVELS = [level for level in LEVELS if level[0] != "monotonic_atomic_view"]


def make(isolation, sharing, key="int", type_name="HashMap"):
    return getattr(brivantile, type_name)(key=key, isolation=isolation, sharing=sharing)


def keys_of(key):
    return {"int": (1, 2, 3), "str": ("alpha", "ключ", "x" * 300)}[key]


def commit(m, writes, watches=()):
    t = m.transaction()
    (p,) = t.begin()
    for k in watches:
        p.watch(k)
    for k, v in writes.items():
        p[k] = v
    t.stage()
    t.commit()


@pytest.mark.parametrize("key", ["int", "str"])
@pytest.mark.parametrize("isolation, sharing", LEVELS)
def test_a_watch_ends_with_its_transaction(isolation, sharing, key):
    """A key watched by a committed transaction is no concern of the next one, even after a
    writer publishes over it; a watch of the next one is enforced."""
    a, b, c = keys_of(key)
    m = make(isolation, sharing, key)
    m.update({a: 0, b: 0})
    commit(m, {b: 1}, watches=(a,))
    t = m.transaction()
    (p,) = t.begin()
    m[a] = 5  # published after the opening, over the key the last transaction watched
    p[b] = 2
    t.stage()
    t.commit()
    assert (m[a], m[b]) == (5, 2)

    t = m.transaction()
    (p,) = t.begin()
    p.watch(c)
    m[c] = 7
    p[b] = 3
    with pytest.raises(brivantile.ConflictError):
        t.stage()
    t.reset()  # the write goes with the watch
    p[b] = 4
    t.stage()
    t.commit()
    assert (m[a], m[b], m[c]) == (5, 4, 7)


@pytest.mark.parametrize("isolation, sharing", SNAPSHOT_LEVELS)
def test_each_transaction_reads_from_its_own_opening(isolation, sharing):
    """After a committed transaction, the next one reads the state at its own opening: not an
    older one, and not a write published after it opened."""
    m = make(isolation, sharing)
    m.update({1: 0, 2: 0})
    for round_ in range(1, 6):
        commit(m, {2: round_})
        m[1] = 10 * round_  # a direct write between the two transactions
        t = m.transaction()
        (p,) = t.begin()
        m[1] = 10 * round_ + 1  # published after the opening: never seen inside
        m[2] = -round_
        assert (p[1], p[2]) == (10 * round_, round_)
        t.reset()
        assert (p[1], p[2]) == (10 * round_ + 1, -round_)
        t.stage()
        t.commit()


@pytest.mark.parametrize("isolation, sharing", LEVELS)
def test_transactions_move_between_containers_as_they_come_and_go(isolation, sharing):
    """Transactions alternate over containers of one configuration, some dropped and made anew
    between them; each one lands in its own container only."""
    live = [make(isolation, sharing, "str") for _ in range(2)]
    model = [{} for _ in live]
    for round_ in range(30):
        index = round_ % 2
        k = f"key{round_ % 7}"
        commit(live[index], {k: round_}, watches=(k,))
        model[index][k] = round_
        if round_ % 5 == 4:
            del live[index]
            gc.collect()
            live.insert(index, make(isolation, sharing, "str"))
            model[index] = {}
        for container, expected in zip(live, model):
            assert len(container) == len(expected)
            assert {k: container.get(k) for k in expected} == expected


@pytest.mark.threaded
@pytest.mark.parametrize("isolation", ["snapshot", "serializable", "strict_serializable"])
def test_transfers_race_direct_writes_on_a_locked_store(isolation):
    """Transactions that open and watch without the store lock, from threads that run them back
    to back, beside direct writers holding it: no transfer is lost or applied twice."""
    m = make(isolation, "locked")
    m.update({account: START for account in range(ACCOUNTS)})

    def work(index):
        if index < 6:
            transfer_loop(m, index, 120)
        else:
            for i in range(300):
                m[-1 - index] = i

    run_together(work, 8)
    assert sum(m[account] for account in range(ACCOUNTS)) == ACCOUNTS * START
