"""Scans of short text keys and values read ahead in full runs: the windows below end
inside, on and just past the runs a scan reads under one hold, and repeat so that a later
scan reads into the buffers an earlier one left behind."""
import brivantile
import pytest

RUN = 1024  # the most a scan reads under one hold
KEYS = [f"k{i:06d}" for i in range(2 * RUN + 300)]

WINDOWS = [
    # (start index, stop index, limit)
    (0, None, None),
    (0, None, RUN - 1),
    (0, None, RUN),
    (0, None, RUN + 1),
    (5, RUN + 5, None),
    (5, 2 * RUN + 6, 2 * RUN),
    (RUN, None, 7),
]


@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_text_scans_over_full_runs_match_the_model(sharing, isolation):
    texts = brivantile.SortedMap(key=str, value="scalar", isolation=isolation, sharing=sharing)
    texts.update({k: k.upper() for k in KEYS})
    names = brivantile.SortedSet(key=str, isolation=isolation, sharing=sharing)
    names.update(KEYS)
    for _ in range(2):
        for first, last, limit in WINDOWS:
            start = KEYS[first]
            stop = KEYS[last] if last is not None else None
            inside = KEYS[first:last][:limit]
            assert texts.scan(start, stop, limit=limit) == [(k, k.upper()) for k in inside]
            assert names.scan(start, stop, limit=limit) == inside
