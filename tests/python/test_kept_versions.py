"""When old object values kept for an open transaction are given back, counted by the values
still alive: while the transaction is open they all stay; once it has ended they are gone by
that end, in every sharing (and any left would go within 32 ends or writes); beside a
transaction held open, an end gives back what only it read (a partitioned map's small
backlog waits for the writes of its partitions); reads give nothing back."""
import gc
import weakref

import pytest

from conftest import build, configuration_id

KEYS = 1000
CALLS = 32  # the README's bound on the writes or ends that give everything back

MAPS = [
    ("HashMap", "snapshot", "locked"),
    ("SortedMap", "serializable", "locked"),
    ("HashMap", "strict_serializable", "partitioned"),
    ("SortedMap", "snapshot", "partitioned"),
]


class Value:
    __slots__ = ("__weakref__",)


class ReportDone(Exception):
    """Ends the report's block: it read a key written since, which a serializable commit
    would refuse."""


def alive(refs):
    return sum(ref() is not None for ref in refs)


def overwritten_under_a_report(configuration):
    """A map of KEYS object values, every one overwritten while a transaction that read one
    of them stays open, then ended: answers the map and weak references to the old values."""
    m = build(configuration, value="object")
    old = [Value() for _ in range(KEYS)]
    refs = [weakref.ref(v) for v in old]
    for k, v in enumerate(old):
        m[k] = v
    del old, v
    with pytest.raises(ReportDone):
        with m.transaction() as (report,):
            _ = report[0]
            for k in range(KEYS):
                m[k] = Value()
            gc.collect()
            assert alive(refs) == KEYS  # the report may read any of them
            raise ReportDone
    return m, refs


# Every map by transaction ends; the locked ones by writes too (a partitioned map's write
# steps its own partition, and one write in 8 another).
CASES = [(c, "end") for c in MAPS] + [(c, "write") for c in MAPS if c[2] == "locked"]


@pytest.mark.parametrize("configuration, call", CASES, ids=[f"{configuration_id(c)}-{call}" for c, call in CASES])
def test_old_values_go_within_32_ends_or_writes_and_never_by_reads(configuration, call):
    m, refs = overwritten_under_a_report(configuration)
    left = alive(refs)
    for i in range(2 * KEYS):
        _ = m[i % KEYS]
    assert alive(refs) == left, "a read gave values back"
    calls = 0
    while alive(refs):
        assert calls < CALLS, f"{alive(refs)} old values alive after {calls} {call}s"
        if call == "end":
            with m.transaction() as (p,):
                _ = p[0]
        else:
            m[calls % KEYS] = m[calls % KEYS]
        calls += 1


@pytest.mark.parametrize("configuration", MAPS, ids=[configuration_id(c) for c in MAPS])
def test_old_values_are_gone_by_the_end_of_the_last_transaction(configuration):
    _m, refs = overwritten_under_a_report(configuration)
    gc.collect()
    assert alive(refs) == 0


@pytest.mark.parametrize("configuration", MAPS, ids=[configuration_id(c) for c in MAPS])
def test_beside_a_report_an_end_gives_back_what_it_alone_read_and_reads_nothing(configuration):
    """A reader opened after every key was written again reads a version nobody else does;
    the report stays open. A locked map gives those back at the reader's end; a partitioned
    one whose partitions hold no more old versions than twice their keys, at the writes of
    each partition. Reads give nothing back."""
    m = build(configuration, value="object")
    for k in range(KEYS):
        m[k] = Value()
    report = m.transaction()
    (r,) = report.__enter__()
    r[0]
    for k in range(KEYS):
        m[k] = Value()
    reader = m.transaction()
    (p,) = reader.__enter__()
    p[0]
    refs = []
    for k in range(KEYS):
        refs.append(weakref.ref(m[k]))
        m[k] = Value()
    del p
    reader.__exit__(ReportDone, ReportDone(), None)
    gc.collect()
    left = alive(refs)
    for i in range(2 * KEYS):
        m[i % KEYS]
    assert alive(refs) == left, "a read gave values back"
    if configuration[2] == "locked":
        assert left == 0
    else:
        assert left == KEYS  # each partition keeps one old version per key for the report: small
        for k in range(KEYS):
            m[k] = m[k]
        gc.collect()
        assert alive(refs) == 0
    del r
    report.__exit__(ReportDone, ReportDone(), None)
