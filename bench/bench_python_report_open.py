"""Short transactions beside one held open (a report), and what each costs.

1,000 keys; one transaction begun that reads one key and stays open; then K keys each
inserted by one transaction and erased by another, timed per transaction. Every erased key
keeps a tombstone for the open transaction (the evidence its commit needs that the key
changed), which no other end frees. Also: read-only transactions beside the same open one
after K direct inserts and erases; the first of them takes the one lap over the container
that those writes pay for (their ends call no lap), and is shown apart. The goal: per
transaction at the largest K at most 2x the cost at the smallest.
"""
import sys
import time

import brivantile as b

from python_timing import describe_interpreter


def with_report(name, sharing):
    m = getattr(b, name)(key=int, value="scalar", isolation="snapshot", sharing=sharing)
    for k in range(1000):
        m[k] = k
    report = m.transaction()
    (p,) = report.begin()
    _ = p[0]
    return m, report


def churn_us(name, sharing, count):
    m, report = with_report(name, sharing)
    started = time.perf_counter()
    for k in range(1000, 1000 + count):
        with m.transaction() as (p,):
            p[k] = k
        with m.transaction() as (p,):
            del p[k]
    elapsed = time.perf_counter() - started
    report.__exit__(None, None, None)
    return elapsed * 1e6 / (2 * count), None


def reader_us(name, sharing, count, readers=2000):
    m, report = with_report(name, sharing)
    for k in range(1000, 1000 + count):
        m[k] = k
        del m[k]
    started = time.perf_counter()
    with m.transaction() as (p,):
        _ = p[0]
    first_us = (time.perf_counter() - started) * 1e6
    started = time.perf_counter()
    for i in range(readers):
        with m.transaction() as (p,):
            _ = p[i % 1000]
    elapsed = time.perf_counter() - started
    report.__exit__(None, None, None)
    return elapsed * 1e6 / readers, first_us


def main():
    quick = "--quick" in sys.argv
    print(describe_interpreter())
    print(f"{'beside one held open':<52} {'K':>8} {'us/txn':>9} {'x(first)':>9} {'met':>5}")
    rows = (
        ("HashMap", "locked", churn_us, (1000, 10000, 100000)),
        ("SortedMap", "partitioned", churn_us, (1000, 4000, 16000)),
        ("HashMap", "locked", reader_us, (1000, 10000, 100000)),
        ("SortedMap", "partitioned", reader_us, (1000, 10000, 100000)),
    )
    failed = False
    for name, sharing, measure, counts in rows:
        if quick:
            counts = counts[:2]
        what = "insert, erase" if measure is churn_us else "read-only after direct churn"
        first = None
        for count in counts:
            us, lap_us = measure(name, sharing, count)
            first = first or us
            ratio = us / first
            met = "yes" if ratio <= 2.0 else "no"
            failed = failed or (count == counts[-1] and ratio > 2.0)
            lap = f"  (first end {lap_us:.0f} us)" if lap_us is not None else ""
            print(f"{name + ' ' + sharing + ', ' + what:<52} {count:>8} {us:>9.2f} {ratio:>9.2f} {met:>5}{lap}")
    if failed:
        print("goal missed: a transaction at the largest K costs more than 2x the smallest")


if __name__ == "__main__":
    main()
