"""What a map keeps beside a report held open, counted by the old object values still alive:
those the report reads stay, and what only the transactions that came and went beside it
read goes with their ends, whatever order they end in, while the report keeps a tombstone of
every key erased since it began."""
import gc
import os
import random
import weakref

import pytest

from conftest import build, configuration_id

KEYS = 1000
SLACK = 64
ROUNDS = int(os.environ.get("BRIVANTILE_REPORT_ROUNDS", "60"))

MAPS = [
    ("HashMap", "snapshot", "locked"),
    ("SortedMap", "snapshot", "locked"),
    ("HashMap", "serializable", "partitioned"),
    ("SortedMap", "strict_serializable", "partitioned"),
]
IDS = [configuration_id(c) for c in MAPS]


class Value:
    __slots__ = ("__weakref__",)


def alive(refs):
    return sum(ref() is not None for ref in refs)


class Discarded(Exception):
    """Ends a transaction's block, discarding it: a serializable report that read a key
    written since would be refused at its commit."""


def opened(m):
    """A transaction over `m` begun as a block is, and its participant."""
    transaction = m.transaction()
    (participant,) = transaction.__enter__()
    return transaction, participant


def finish(transaction):
    """Ends the block: the transaction is finished, its snapshot given up."""
    assert transaction.__exit__(Discarded, Discarded(), None) is not True


def filled(configuration):
    """A map of KEYS fresh values, and weak references to them."""
    m = build(configuration, value="object")
    refs = []
    for k in range(KEYS):
        v = Value()
        refs.append(weakref.ref(v))
        m[k] = v
    return m, refs


def rewrite_all(m):
    refs = []
    for k in range(KEYS):
        v = Value()
        refs.append(weakref.ref(v))
        m[k] = v
    return refs


@pytest.mark.parametrize("configuration", MAPS, ids=IDS)
def test_short_transactions_beside_a_report_give_back_what_they_alone_read(configuration):
    m, read_by_report = filled(configuration)
    report, r = opened(m)
    _ = r[0]
    unread = []  # values of rounds before the last: read by nobody once their round ended
    current = read_by_report
    churn = KEYS
    for round_ in range(ROUNDS):
        short, p = opened(m)
        _ = p[round_ % KEYS]
        if current is not read_by_report:
            unread.extend(current)
        current = rewrite_all(m)
        for k in range(churn, churn + 2 * KEYS):
            v = Value()
            unread.append(weakref.ref(v))
            m[k] = v
            del m[k]
        del v
        churn += 2 * KEYS
        del p
        finish(short)
        gc.collect()
        left = alive(unread)
        assert left <= 2 * KEYS + SLACK, f"round {round_}: {left} old values nobody reads alive"
        unread = [ref for ref in unread if ref() is not None]
    assert alive(read_by_report) == KEYS  # what the report reads stays
    assert r[0] is read_by_report[0]()
    del r
    finish(report)


ORDERS = ["newest_first", "oldest_first", "random"]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("configuration", MAPS, ids=IDS)
@pytest.mark.parametrize("readers", [8, 64])
def test_readers_ending_in_any_order_beside_a_report_give_back_what_they_read(configuration, readers, order):
    m, read_by_report = filled(configuration)
    report, r = opened(m)
    _ = r[0]
    unread = []
    open_readers = []
    for _round in range(readers):
        unread.extend(rewrite_all(m))
        t, p = opened(m)
        _ = p[0]
        open_readers.append(t)
    del p, t
    # The values the last rewrite made are the map's current ones: not old.
    current = unread[-KEYS:]
    unread = unread[:-KEYS]
    if order == "newest_first":
        open_readers.reverse()
    elif order == "random":
        random.Random(readers).shuffle(open_readers)
    for t in open_readers:
        finish(t)
    open_readers.clear()
    gc.collect()
    ends = 0
    while alive(unread) > 2 * KEYS + SLACK:
        assert ends < 32, f"{alive(unread)} old values nobody reads alive after {ends} ends"
        with m.transaction() as (p,):
            _ = p[ends % KEYS]
        ends += 1
    assert alive(read_by_report) == KEYS
    assert alive(current) == KEYS
    del r
    finish(report)
