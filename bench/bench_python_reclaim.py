"""What ending many open transactions costs, and what one write costs among them.

Ending: K keys; T transactions open one after another, each reading and then followed by a
write of every key, so each key keeps a version per transaction; then the transactions end
oldest first, or in turns from both ends (mixed). Each row is timed once (setting it up takes
far longer than the ends), and the ratio column is the time over the row with a quarter of the
transactions: work that follows what the ends free stays near 4.

Writing: T transactions open as above over 4 keys; the time of one more write, against the
row with 200 open.
"""
import sys
import time

import brivantile as b

from python_timing import describe_interpreter


def opened(name, sharing, keys, count):
    m = getattr(b, name)(key=int, value="scalar", isolation="snapshot", sharing=sharing)
    for k in range(keys):
        m[k] = 0
    transactions = []
    for i in range(count):
        t = m.transaction()
        (p,) = t.begin()
        _ = p[0]
        transactions.append(t)
        for k in range(keys):
            m[k] = i + 1
    return m, transactions


def order(how, count):
    if how == "oldest":
        return list(range(count))
    ends, low, high = [], 0, count
    while low < high:
        ends.append(low)
        low += 1
        if low < high:
            high -= 1
            ends.append(high)
    return ends


def ending_seconds(name, sharing, how, keys, count):
    m, transactions = opened(name, sharing, keys, count)
    started = time.perf_counter()
    for i in order(how, count):
        transactions[i].__exit__(None, None, None)
    return time.perf_counter() - started


def write_seconds(name, count, writes=64):
    m, transactions = opened(name, "locked", 4, count)
    started = time.perf_counter()
    for i in range(writes):
        m[i % 4] = -i
    elapsed = time.perf_counter() - started
    for t in transactions:
        t.__exit__(None, None, None)
    return elapsed / writes


def main():
    quick = "--quick" in sys.argv
    counts = (200, 800) if quick else (400, 1600, 6400)
    print(describe_interpreter())
    print(f"{'ending':<34} {'T':>6} {'ms':>10} {'x(T/4)':>8}")
    for name, sharing, how, keys in (("HashMap", "locked", "oldest", 16), ("HashMap", "locked", "mixed", 16),
                                     ("SortedMap", "locked", "mixed", 64), ("SortedMap", "partitioned", "mixed", 64)):
        previous = None
        for count in counts:
            seconds = ending_seconds(name, sharing, how, keys, count)
            ratio = f"{seconds / previous:8.2f}" if previous else f"{'':>8}"
            print(f"{name + ' ' + sharing + ' ' + how + ' K' + str(keys):<34} {count:>6} {seconds * 1e3:>10.1f} {ratio}")
            previous = seconds
    print(f"\n{'a write among T open':<34} {'T':>6} {'us':>10} {'x(200)':>8}")
    for name in ("HashMap", "SortedMap"):
        first = None
        for count in (200, 800, 3200) if not quick else (200, 800):
            seconds = write_seconds(name, count)
            first = first or seconds
            print(f"{name + ' locked':<34} {count:>6} {seconds * 1e6:>10.1f} {seconds / first:8.2f}")


if __name__ == "__main__":
    main()
