"""A group over one container commits in one call. What it publishes, and what a refusal at
commit leaves: nothing published, the group still staged (refused again, rolled back, reset
and committed after all), in every map configuration."""
import pytest

import brivantile as b
from conftest import MAP_CONFIGURATIONS, build, configuration_id


def contents(m, keys=range(1, 5)):
    return {key: m[key] for key in keys if key in m}


@pytest.mark.parametrize("configuration", MAP_CONFIGURATIONS, ids=configuration_id)
def test_a_refused_lone_commit_publishes_nothing_and_leaves_the_group_staged(configuration):
    m = build(configuration)
    m.update({1: 10, 2: 20, 4: 40})
    t = m.transaction()
    (p,) = t.begin()
    p.watch(1)
    p[1] = p[1] + 1
    p[2] = 0
    p[3] = 30
    del p[4]
    t.stage()
    m[1] = 11  # published over the watch while the group sits staged
    for _ in range(2):  # refused, and refused again: still staged
        with pytest.raises(b.ConflictError):
            t.commit()
        assert contents(m) == {1: 11, 2: 20, 4: 40}
    with pytest.raises(b.StateError, match=r"stage\(\) requires an open transaction"):
        t.stage()
    t.rollback()
    assert contents(m) == {1: 11, 2: 20, 4: 40}
    t.reset()
    p.watch(1)
    p[1] = p[1] + 1
    p[3] = 30
    t.stage()
    t.commit()
    assert contents(m) == {1: 12, 2: 20, 3: 30, 4: 40}
    with pytest.raises(b.StateError, match=r"commit\(\) requires a staged transaction"):
        t.commit()
    with pytest.raises(b.StateError, match="this transaction has already finished"):
        t.begin()
    with pytest.raises(b.StateError, match="this transaction is no longer active"):
        p[1] = 0
    assert contents(m) == {1: 12, 2: 20, 3: 30, 4: 40}
