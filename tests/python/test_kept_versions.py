"""When old object values kept for an open transaction are given back, counted by the values
still alive: while the transaction is open they all stay; once it has ended they are gone by
that end, in every sharing (and any left would go within 32 ends or writes); beside a
transaction held open, an end gives back what only it read; with threads committing while
others hold transactions open, nothing is left after the last end; reads give nothing
back."""
import gc
import threading
import weakref

import pytest

import brivantile
from barrier_threads import run_together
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
    the report stays open. Every map gives those back at the reader's end. Reads give
    nothing back."""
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
    assert left == 0
    del r
    report.__exit__(ReportDone, ReportDone(), None)


ROUNDS = 400
HELD_FOR = 25  # writer commits a reader stays open across
# (writers, readers): with 4 writers, commits of one key often publish back to back, so that a
# partitioned commit's prune comes after a later commit of its key has published.
SHAPES = [(2, 6), (4, 6)]
THREADED_CASES = [(c, shape) for c in MAPS for shape in SHAPES]


@pytest.mark.threaded
@pytest.mark.parametrize("configuration, shape", THREADED_CASES,
                         ids=[f"{configuration_id(c)}-{w}w{r}r" for c, (w, r) in THREADED_CASES])
def test_nothing_is_left_after_the_last_end_of_threads_committing_beside_open_readers(configuration, shape):
    """Writers commit one key each, again and again, while readers hold transactions open
    over the writers' keys across several of those commits; once every thread is done, no
    old value is left, without a further call."""
    writers, readers = shape
    m = build(configuration, value="object")
    for k in range(writers):
        m[k] = Value()
    refs = []
    refs_lock = threading.Lock()
    commits = [0] * writers
    writers_done = threading.Event()

    def write(index):
        for _ in range(ROUNDS):
            v = Value()
            with refs_lock:
                refs.append(weakref.ref(v))
            with m.transaction() as (t,):
                t[index] = v
            del v
            commits[index] += 1
        if sum(commits) == writers * ROUNDS:
            writers_done.set()

    def read(index):
        # As many transactions as the writers' commits allow, so that the last ends meet
        # the last commits.
        for _ in range(ROUNDS // HELD_FOR):
            seen = sum(commits)
            try:
                with m.transaction() as (t,):
                    for k in range(writers):
                        _ = t[k]
                    # held across a few commits (or until the writers are done)
                    while sum(commits) < seen + HELD_FOR and not writers_done.wait(0.0005):
                        pass
            except brivantile.ConflictError:
                pass

    run_together(lambda index: write(index) if index < writers else read(index), writers + readers)
    gc.collect()
    current = {id(m[k]) for k in range(writers)}
    left = [ref() for ref in refs if ref() is not None and id(ref()) not in current]
    assert not left, f"{len(left)} old values left after the last end"
