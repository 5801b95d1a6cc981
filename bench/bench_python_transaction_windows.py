"""Windows of keys inside a transaction, against sortedcontainers.SortedDict behind one
threading.Lock (the peer has no transactions: the lock is what keeps its window whole).

- scan: a transaction opened, 1,000 keys of a 100,000-key SortedMap scanned, the transaction
  reset; against list(irange(...)) of the same window under the lock.
- erase: a transaction opened, a window of 1,000 keys erased and committed, the keys written
  back the same way; against del of the same slice and its re-insertion under the lock.

The ratio is ours / peer: below 1 is faster than the peer. The scan's goal closes the output.
"""
import threading

from sortedcontainers import SortedDict

import brivantile as b
from python_timing import Subject, print_ratio_table, seconds_per_call

SIZE = 100_000
WINDOW = 1_000
LOWER = SIZE // 2
UPPER = LOWER + WINDOW
CONFIGURATIONS = (
    ("monotonic_atomic_view", "locked"),
    ("monotonic_atomic_view", "partitioned"),
    ("snapshot", "locked"),
    ("snapshot", "partitioned"),
    ("serializable", "locked"),
    ("serializable", "partitioned"),
    ("strict_serializable", "locked"),
    ("strict_serializable", "partitioned"),
)
# The most a transactional scan may take, as a ratio to the peer's, in any configuration.
SCAN_GOAL = 1.5


def filled_map(isolation, sharing):
    m = b.SortedMap(key=int, isolation=isolation, sharing=sharing)
    m.update({k: k for k in range(SIZE)})
    return m


def scan_subject(isolation, sharing):
    m = filled_map(isolation, sharing)
    t = m.transaction()

    def call():
        (p,) = t.begin()
        window = p.scan(LOWER, UPPER)
        t.reset()
        return window

    return Subject((isolation, sharing), call)


def erase_subject(isolation, sharing):
    m = filled_map(isolation, sharing)
    restored = {k: k for k in range(LOWER, UPPER)}

    def call():
        with m.transaction() as (p,):
            del p[LOWER:UPPER]
        with m.transaction() as (p,):
            p.update(restored)

    return Subject((isolation, sharing), call)


def peer():
    d = SortedDict((k, k) for k in range(SIZE))
    lock = threading.Lock()

    def scan():
        with lock:
            return [(k, d[k]) for k in d.irange(LOWER, UPPER, inclusive=(True, False))]

    def erase():
        with lock:
            del d.keys()[d.bisect_left(LOWER):d.bisect_left(UPPER)]
        with lock:
            d.update((k, k) for k in range(LOWER, UPPER))

    return scan, erase


def scan_goal() -> None:
    """The worst configuration's scan, timed against a fresh peer once more, and its verdict."""
    base = seconds_per_call(peer()[0])
    worst = max(seconds_per_call(scan_subject(*c).call) / base for c in CONFIGURATIONS)
    print(f"Goal: scan of {WINDOW} keys in a transaction, worst ratio {worst:.2f}, at most {SCAN_GOAL:g}:")
    print(f"  {'met' if worst <= SCAN_GOAL else 'NOT met'}")


def main() -> None:
    peer_scan, peer_erase = peer()
    print_ratio_table(f"scan of {WINDOW} keys inside a transaction, ratio to SortedDict.irange under a Lock",
                      ("isolation", "sharing"), Subject(("SortedDict.irange + Lock",), peer_scan),
                      [scan_subject(*c) for c in CONFIGURATIONS])
    print_ratio_table(f"erase of a {WINDOW}-key window committed and written back, ratio to a SortedDict slice "
                      "under a Lock", ("isolation", "sharing"), Subject(("del SortedDict slice + Lock",), peer_erase),
                      [erase_subject(*c) for c in CONFIGURATIONS])
    scan_goal()


if __name__ == "__main__":
    main()
