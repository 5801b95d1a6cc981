"""Hash tables whose blocks reach a megabyte and more (they start on a large page) grow, shrink
back below that size and are destroyed, keeping exactly their keys; the ASan run tells a block
given back the wrong way."""
import pytest

from conftest import LEVELS, build

# Over 98k keys put more than 6144 in each of 16 partitions: blocks of 16384 slots, over a
# megabyte each.
KEY_COUNT = 110_000


@pytest.mark.parametrize("isolation,sharing", LEVELS)
def test_large_tables_grow_and_shrink_keeping_their_keys(isolation, sharing):
    m = build(("HashMap", isolation, sharing))
    keys = [(i * 0x9E3779B97F4A7C15) % (1 << 62) for i in range(KEY_COUNT)]
    m.update((k, i) for i, k in enumerate(keys))
    for i in range(0, KEY_COUNT, 997):
        assert m[keys[i]] == i
    kept = keys[:500]
    for k in keys[500:]:
        del m[k]
    # The next insertions rebuild the tables for what is left, below a megabyte.
    m.update((k, -1) for k in range(1, 65))
    assert len(m) == 564
    assert all(m[k] == i for i, k in enumerate(kept))
    assert all(m[k] == -1 for k in range(1, 65))
    assert keys[500] not in m and keys[-1] not in m
