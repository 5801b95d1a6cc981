"""Two-key read-modify-write transactions (a transfer between two of 1,000 accounts) from 1, 2,
4 and 8 barrier-started threads: brivantile transactions against sqlite3 (one shared-cache
in-memory database, a connection per thread, BEGIN IMMEDIATE, retried while locked) and
against a dict behind one threading.Lock (no isolation from readers, no retries).

Prints transactions per second and the ratios ours / sqlite3 and ours / dict+Lock, then
whether the goals hold: at 8 threads at least 20x sqlite3 and 0.5x dict+Lock, at 1 thread at
least 1x sqlite3; and the group overhead: at 1 thread twice the ratio to dict+Lock measured
before it was cut (the partitioned snapshot store at least 0.12x), at 8 threads no lower.

Then writes under many open snapshot transactions: L = 200 and 800 transactions opened one
after another on a locked snapshot map, 4 keys rewritten after each opens, so that each key
keeps a version for every one of them; then the cost of one more write of those keys with all
L open, and of ending the L transactions (each a `with` block's exit, oldest first). Goals:
with 800 open a write costs at most 4x what it costs with 200, and under 50 us; ending 800
takes under 0.5 s in all.

Then ending T open snapshot transactions, oldest first, over K keys each rewritten after every
one opens: SortedMap locked with 64 keys at T = 200 and 800, HashMap partitioned with 4 keys at
T = 400 and 1,600. An end should cost what it frees (K versions here), not what stays kept.
Goals: ending 800 over 64 keys at most 6x ending 200 (4x is linear) and under 0.25 s.
`--quick` runs a short smoke pass.
"""
import argparse
import random
import sqlite3
import sys
import threading
import time

import brivantile as b
from thread_crew import Crew

ACCOUNTS = 1000
START = 1_000_000
THREAD_COUNTS = (1, 2, 4, 8)
CONFIGURATIONS = (
    ("monotonic_atomic_view", "partitioned"),
    ("snapshot", "partitioned"),
    ("serializable", "partitioned"),
    ("snapshot", "locked"),
)

# Ours / dict+Lock before the group overhead was cut (one full run, by thread count): the
# group-overhead goals are measured against them.
GROUP_RATIOS_BEFORE = {
    ("monotonic_atomic_view", "partitioned"): {1: 0.077, 8: 0.58},
    ("snapshot", "partitioned"): {1: 0.056, 8: 0.21},
    ("serializable", "partitioned"): {1: 0.051, 8: 0.17},
    ("snapshot", "locked"): {1: 0.166, 8: 0.41},
}


def transfers(seed, count):
    """Each thread's own (source, target, amount) triples, made in that thread."""
    rng = random.Random(seed)
    return [(*rng.sample(range(ACCOUNTS), 2), rng.randrange(1, 100)) for _ in range(count)]


def brivantile_subject(isolation, sharing):
    m = b.HashMap(key=int, isolation=isolation, sharing=sharing)
    m.update({account: START for account in range(ACCOUNTS)})
    conflict = b.ConflictError

    def run(work):
        for source, target, amount in work:
            t = m.transaction()
            (p,) = t.begin()
            while True:
                try:
                    p.watch(source)
                    p.watch(target)
                    p[source] = p[source] - amount
                    p[target] = p[target] + amount
                    t.stage()
                    t.commit()
                    break
                except conflict:
                    t.reset()

    def total():
        return sum(m[account] for account in range(ACCOUNTS))

    return run, total


def sqlite_subject(name):
    uri = f"file:{name}?mode=memory&cache=shared"
    keeper = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
    keeper.execute("CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance INTEGER)")
    keeper.executemany("INSERT INTO accounts VALUES (?, ?)", [(a, START) for a in range(ACCOUNTS)])
    local = threading.local()

    def run(work):
        connection = getattr(local, "connection", None)
        if connection is None:
            connection = local.connection = sqlite3.connect(uri, uri=True, isolation_level=None)
        execute = connection.execute
        for source, target, amount in work:
            while True:
                try:
                    execute("BEGIN IMMEDIATE")
                except sqlite3.OperationalError:
                    continue  # locked by another connection: try again
                try:
                    (balance,) = execute("SELECT balance FROM accounts WHERE id = ?", (source,)).fetchone()
                    execute("UPDATE accounts SET balance = ? WHERE id = ?", (balance - amount, source))
                    (balance,) = execute("SELECT balance FROM accounts WHERE id = ?", (target,)).fetchone()
                    execute("UPDATE accounts SET balance = ? WHERE id = ?", (balance + amount, target))
                    execute("COMMIT")
                    break
                except sqlite3.OperationalError:
                    execute("ROLLBACK")

    def total():
        return keeper.execute("SELECT SUM(balance) FROM accounts").fetchone()[0]

    return run, total, keeper


def dict_subject():
    d = {account: START for account in range(ACCOUNTS)}
    lock = threading.Lock()

    def run(work):
        for source, target, amount in work:
            with lock:
                d[source] = d[source] - amount
                d[target] = d[target] + amount

    return run, lambda: sum(d.values())


def transactions_per_second(run, threads, per_thread):
    """From the first thread's start to the last one's end; the work is built in each thread."""
    with Crew(threads, lambda index: transfers(index, per_thread)) as crew:
        return threads * per_thread / crew.time(run)


def best_of(rounds, measure):
    return max(measure() for _ in range(rounds))


OPEN_COUNTS = (200, 800)
REWRITTEN_KEYS = 4
OPEN_KINDS = ("SortedMap", "HashMap")


def open_under_rewrites(kind, sharing, keys, open_count):
    """A snapshot container of `keys` keys with `open_count` transactions open, each opened
    before a rewrite of every key, so that each key keeps a version for every one of them."""
    m = getattr(b, kind)(key=int, isolation="snapshot", sharing=sharing)
    m.update({k: 0 for k in range(keys)})
    opened = []
    for i in range(open_count):
        t = m.transaction()
        t.__enter__()
        opened.append(t)
        for k in range(keys):
            m[k] = i
    return m, opened


def writes_under_open_transactions(kind, open_count, writes):
    """Seconds per write with `open_count` transactions open at different points, and
    seconds to end them all."""
    m, opened = open_under_rewrites(kind, "locked", REWRITTEN_KEYS, open_count)
    value = open_count
    start = time.perf_counter()
    for i in range(writes // REWRITTEN_KEYS):
        for k in range(REWRITTEN_KEYS):
            m[k] = value + i
    per_write = (time.perf_counter() - start) / (writes // REWRITTEN_KEYS * REWRITTEN_KEYS)
    start = time.perf_counter()
    for t in opened:
        t.__exit__(None, None, None)
    ending = time.perf_counter() - start
    assert m.transaction().begin()[0][0] == value + writes // REWRITTEN_KEYS - 1
    return per_write, ending


def open_transactions_rows(quick, goals):
    writes = 200 if quick else 2000
    rounds = 1 if quick else 3
    print(f"Writes of {REWRITTEN_KEYS} keys under L open snapshot transactions (locked), "
          f"best of {rounds}; {writes} writes timed")
    print(f"{'subject':40} {'L':>7} {'us/write':>10} {'end all (s)':>12}")
    for kind in OPEN_KINDS:
        measured = {}
        for open_count in OPEN_COUNTS:
            runs = [writes_under_open_transactions(kind, open_count, writes) for _ in range(rounds)]
            per_write = min(run[0] for run in runs)
            ending = min(run[1] for run in runs)
            measured[open_count] = (per_write, ending)
            print(f"{kind + ' snapshot locked':40} {open_count:7} {per_write * 1e6:10.1f} {ending:12.3f}",
                  flush=True)
        low, high = OPEN_COUNTS
        goals.append((f"{kind}, a write with {high} open: <= 4x with {low}",
                      measured[high][0] <= 4 * measured[low][0]))
        goals.append((f"{kind}, a write with {high} open: < 50 us", measured[high][0] < 50e-6))
        goals.append((f"{kind}, ending {high} open: < 0.5 s in all", measured[high][1] < 0.5))


ENDING_SUBJECTS = (("SortedMap", "locked", 64, (200, 800)), ("HashMap", "partitioned", 4, (400, 1600)))


def ending_open_transactions(kind, sharing, keys, open_count):
    """Seconds to end `open_count` transactions, oldest first (see open_under_rewrites): each
    end frees one version of each key."""
    m, opened = open_under_rewrites(kind, sharing, keys, open_count)
    start = time.perf_counter()
    for t in opened:
        t.__exit__(None, None, None)
    ending = time.perf_counter() - start
    assert m[keys - 1] == open_count - 1
    return ending


def ending_rows(quick, goals):
    rounds = 1 if quick else 3
    print(f"Ending T open snapshot transactions, oldest first, over K keys rewritten after each "
          f"opens; best of {rounds}")
    print(f"{'subject':40} {'K':>4} {'T':>7} {'end all (s)':>12} {'ratio':>7}")
    for kind, sharing, keys, counts in ENDING_SUBJECTS:
        measured = {}
        for open_count in counts:
            measured[open_count] = min(ending_open_transactions(kind, sharing, keys, open_count)
                                       for _ in range(rounds))
            ratio = measured[open_count] / measured[counts[0]]
            print(f"{kind + ' snapshot ' + sharing:40} {keys:4} {open_count:7} {measured[open_count]:12.3f} "
                  f"{ratio:7.2f}", flush=True)
        if keys == 64:
            low, high = counts
            label = f"{kind} {sharing}, ending {high} over {keys} keys"
            goals.append((f"{label}: <= 6x ending {low}", measured[high] <= 6 * measured[low]))
            goals.append((f"{label}: < 0.25 s", measured[high] < 0.25))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke pass")
    parser.add_argument("--open-only", action="store_true",
                        help="only the writes under open transactions and the ends of many")
    arguments = parser.parse_args()
    quick = arguments.quick
    per_thread = 500 if quick else 5000
    rounds = 1 if quick else 3
    gil = "enabled" if sys._is_gil_enabled() else "disabled"
    print(f"Transfers between two of {ACCOUNTS} accounts (Python {sys.version.split()[0]}, GIL {gil}); "
          f"best of {rounds} rounds of {per_thread} per thread")
    print(f"{'subject':40} {'threads':>7} {'tx/s':>10} {'/sqlite3':>9} {'/dict+Lock':>11}")
    goals = []
    for threads in () if arguments.open_only else THREAD_COUNTS:
        sqlite_run, sqlite_total, keeper = sqlite_subject(f"bench{threads}")
        sqlite_rate = best_of(rounds, lambda: transactions_per_second(sqlite_run, threads, per_thread))
        assert sqlite_total() == ACCOUNTS * START
        keeper.close()
        dict_run, dict_total = dict_subject()
        dict_rate = best_of(rounds, lambda: transactions_per_second(dict_run, threads, per_thread))
        assert dict_total() == ACCOUNTS * START
        print(f"{'sqlite3 shared-cache memory':40} {threads:7} {sqlite_rate:10.0f}")
        print(f"{'dict + threading.Lock':40} {threads:7} {dict_rate:10.0f}")
        for isolation, sharing in CONFIGURATIONS:
            run, total = brivantile_subject(isolation, sharing)
            rate = best_of(rounds, lambda: transactions_per_second(run, threads, per_thread))
            assert total() == ACCOUNTS * START, "a transfer was lost or applied twice"
            label = f"HashMap {isolation} {sharing}"
            print(f"{label:40} {threads:7} {rate:10.0f} {rate / sqlite_rate:9.2f} {rate / dict_rate:11.2f}",
                  flush=True)
            if threads == 8:
                goals.append((f"{label}, 8 threads: >= 20x sqlite3", rate >= 20 * sqlite_rate))
                goals.append((f"{label}, 8 threads: >= 0.5x dict+Lock", rate >= 0.5 * dict_rate))
            if threads == 8:
                floor = GROUP_RATIOS_BEFORE[(isolation, sharing)][8]
                goals.append((f"{label}, 8 threads: >= {floor:.2f}x dict+Lock (no lower than before)",
                              rate >= floor * dict_rate))
            if threads == 1:
                goals.append((f"{label}, 1 thread: >= 1x sqlite3", rate >= sqlite_rate))
                # Group overhead: twice the transfers of before, and the partitioned snapshot
                # store at 400k/s against 3.3M/s of dict+Lock.
                floor = max(2 * GROUP_RATIOS_BEFORE[(isolation, sharing)][1],
                            0.12 if (isolation, sharing) == ("snapshot", "partitioned") else 0)
                goals.append((f"{label}, 1 thread: >= {floor:.2f}x dict+Lock (group overhead)",
                              rate >= floor * dict_rate))
    open_transactions_rows(quick, goals)
    ending_rows(quick, goals)
    print("goals:")
    for text, met in goals:
        print(f"  {'met    ' if met else 'NOT met'} {text}")


if __name__ == "__main__":
    main()
