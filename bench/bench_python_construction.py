"""Building and dropping an empty container, in each of the 32 store configurations,
against building and dropping an empty dict().

The call timed is the constructor with its keywords; the new container is dropped at once,
so its deallocation is timed too. Keys are ints: the key type only selects a table of key
operations, the store built is the same for every key type.
"""
import functools
import itertools

import brivantile
from python_timing import Subject, print_ratio_table

CONTAINER_TYPES = (brivantile.HashMap, brivantile.HashSet, brivantile.SortedMap, brivantile.SortedSet)
ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")


def configurations() -> list[Subject]:
    return [
        Subject((kind.__name__, isolation, sharing),
                functools.partial(kind, key=int, isolation=isolation, sharing=sharing))
        for kind, isolation, sharing in itertools.product(CONTAINER_TYPES, ISOLATIONS, SHARINGS)
    ]


def main() -> None:
    print_ratio_table("construction and deallocation, ratio to dict()",
                      ("type", "isolation", "sharing"),
                      Subject(("dict()",), dict), configurations())


if __name__ == "__main__":
    main()
