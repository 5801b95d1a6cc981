"""Bank transfers between two containers from 8 barrier-started threads, retried on every
conflict: totals stay exact and no update is lost, at every level and sharing. Also one
Transaction shared by threads, and groups naming the same containers in opposite orders."""
import random

import pytest

import brivantile as b
from barrier_threads import THREADS, run_together
from conftest import LEVELS, configuration_id

ACCOUNTS = 8
START = 1000


@pytest.mark.threaded
@pytest.mark.parametrize("level", LEVELS, ids=configuration_id)
def test_transfers_between_two_containers_keep_totals(level):
    isolation, sharing = level
    checking = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    savings = b.HashMap(key=int, isolation=isolation, sharing=sharing)
    ledger = b.HashMap(key=int, value="object")  # one row per committed transfer
    for account in range(ACCOUNTS):
        checking[account] = START
        savings[account] = START
    rounds = 40
    conflicts = [0] * THREADS

    def worker(index):
        rng = random.Random(index)
        for round_ in range(rounds):
            source, target = rng.sample(range(ACCOUNTS), 2)
            amount = rng.randrange(1, 20)
            while True:
                # Opposite argument orders on alternate threads: the canonical order decides.
                stores = (checking, savings, ledger) if index % 2 else (ledger, savings, checking)
                t = b.transaction(*stores)
                views = dict(zip(map(id, stores), t.begin()))
                c, s, l = views[id(checking)], views[id(savings)], views[id(ledger)]
                try:
                    c.watch(source)
                    s.watch(target)
                    c[source] = c[source] - amount
                    s[target] = s[target] + amount
                    l[index * rounds + round_] = (source, target, amount)
                    t.stage()
                    t.commit()
                    break
                except b.ConflictError:
                    conflicts[index] += 1
                    t.reset()

    run_together(worker)
    assert sum(checking[a] for a in range(ACCOUNTS)) + sum(savings[a] for a in range(ACCOUNTS)) == 2 * ACCOUNTS * START
    assert len(ledger) == THREADS * rounds
    moved_out = [0] * ACCOUNTS
    moved_in = [0] * ACCOUNTS
    for key in range(THREADS * rounds):
        source, target, amount = ledger[key]
        moved_out[source] += amount
        moved_in[target] += amount
    assert [checking[a] for a in range(ACCOUNTS)] == [START - moved_out[a] for a in range(ACCOUNTS)]
    assert [savings[a] for a in range(ACCOUNTS)] == [START + moved_in[a] for a in range(ACCOUNTS)]


@pytest.mark.threaded
@pytest.mark.parametrize("value", ["scalar", "object"])
def test_one_transaction_shared_by_threads(value):
    m = b.SortedMap(key=int, value=value)
    t = m.transaction()
    (p,) = t.begin()
    per_thread = 50

    def worker(index):
        for i in range(per_thread):
            p[index * per_thread + i] = i
            assert p.get(index * per_thread + i) == i

    run_together(worker)
    with t:
        pass
    assert len(m) == THREADS * per_thread


@pytest.mark.threaded
def test_group_operations_race_participant_operations():
    a = b.SortedMap(key=int, isolation="snapshot", sharing="partitioned")
    c = b.HashMap(key=int, value="object")
    t = b.transaction(a, c)
    pa, pc = t.begin()

    def worker(index):
        for i in range(60):
            try:
                if index == 0:
                    t.stage() if i % 2 == 0 else t.rollback()
                elif index == 1:
                    t.reset()
                else:
                    pa[i] = i
                    pc[i] = [i]
                    pa.get(i)
            except b.StateError:
                pass

    run_together(worker, count=4)
    t.reset()
    t.__exit__(None, None, None)
