"""Transactions that write nothing, and a small mix that writes, on HashMaps of 1,000 keys.

Rows, per (isolation, sharing): `with c.transaction(): pass` (empty), a `with` block that reads
one key (read-only), both from 1 and 2 barrier-started threads, and the two-key transfers of
bench_python_transactions.py (the small mix). Each rate is printed beside a peer measured in
the same process, a dict behind one threading.Lock doing the same (nothing, one read, the
transfer), and as the ratio ours / dict+Lock, which is what to compare between builds.
`--quick` runs a short smoke pass.
"""
import argparse
import sys
import threading

import brivantile as b
from bench_python_transactions import brivantile_subject, dict_subject, transactions_per_second
from thread_crew import Crew

KEYS = 1000
THREAD_COUNTS = (1, 2)
CONFIGURATIONS = (
    ("snapshot", "partitioned"),
    ("serializable", "partitioned"),
    ("strict_serializable", "partitioned"),
    ("snapshot", "locked"),
)


def per_second(body, threads, per_thread):
    """Calls of `body(count)` from barrier-started threads, first start to last end."""
    with Crew(threads, lambda index: per_thread) as crew:
        return threads * per_thread / crew.time(body)


def ours(isolation, sharing, shape):
    m = b.HashMap(key=int, isolation=isolation, sharing=sharing)
    m.update({k: k for k in range(KEYS)})

    def empty(count):
        for _ in range(count):
            with m.transaction():
                pass

    def read_only(count):
        for i in range(count):
            with m.transaction() as (p,):
                p.get(i % KEYS)

    return empty if shape == "empty" else read_only


def peer(shape):
    lock = threading.Lock()
    d = {k: k for k in range(KEYS)}

    def empty(count):
        for _ in range(count):
            with lock:
                pass

    def read_only(count):
        for i in range(count):
            with lock:
                d.get(i % KEYS)

    return empty if shape == "empty" else read_only


def best_of(rounds, measure):
    return max(measure() for _ in range(rounds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke pass")
    arguments = parser.parse_args()
    per_thread = 2000 if arguments.quick else 40000
    mix_per_thread = 500 if arguments.quick else 5000
    rounds = 1 if arguments.quick else 3
    gil = "enabled" if sys._is_gil_enabled() else "disabled"
    print(f"Transactions that write nothing, and transfers (Python {sys.version.split()[0]}, GIL {gil}); "
          f"best of {rounds}")
    print(f"{'subject':48} {'threads':>7} {'tx/s':>10} {'peer/s':>10} {'/dict+Lock':>11}")
    for threads in THREAD_COUNTS:
        peers = {shape: best_of(rounds, lambda: per_second(peer(shape), threads, per_thread))
                 for shape in ("empty", "read-only")}
        dict_run, _ = dict_subject()
        peers["transfer"] = best_of(rounds, lambda: transactions_per_second(dict_run, threads, mix_per_thread))
        for isolation, sharing in CONFIGURATIONS:
            for shape in ("empty", "read-only", "transfer"):
                if shape == "transfer":
                    run, _ = brivantile_subject(isolation, sharing)
                    rate = best_of(rounds, lambda: transactions_per_second(run, threads, mix_per_thread))
                else:
                    body = ours(isolation, sharing, shape)
                    rate = best_of(rounds, lambda: per_second(body, threads, per_thread))
                label = f"{shape} {isolation} {sharing}"
                print(f"{label:48} {threads:7} {rate:10.0f} {peers[shape]:10.0f} {rate / peers[shape]:11.3f}",
                      flush=True)


if __name__ == "__main__":
    main()
