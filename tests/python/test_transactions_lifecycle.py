"""The life cycle of a Transaction and its Participants: every method in every state, with
the exact StateError texts, in the 8 isolation x sharing configurations; argument checks and
their order; participants in argument order over canonical commit order."""

import pytest

import brivantile as b
from conftest import LEVELS, configuration_id


@pytest.fixture(params=LEVELS, ids=configuration_id)
def level(request):
    return request.param


def sorted_map(level, **keywords):
    isolation, sharing = level
    return b.SortedMap(key=int, isolation=isolation, sharing=sharing, **keywords)


def group_in(state, level):
    """A map, a Transaction over it in `state` and its participant."""
    m = sorted_map(level)
    m[0] = 0
    t = m.transaction()
    (p,) = t.begin()
    p[1] = 10
    if state in ("staged", "finished"):
        t.stage()
    if state == "finished":
        t.commit()
    return m, t, p


NOT_ACTIVE = "this transaction is no longer active"
NOT_PERMITTED = "operation not permitted in this transaction state"

# method -> {state: None (succeeds) or the StateError text}
GROUP_TABLE = {
    "begin": {"open": None, "staged": None, "finished": "this transaction has already finished"},
    "__enter__": {"open": None, "staged": None, "finished": "this transaction has already finished"},
    "stage": {"open": None, "staged": "stage() requires an open transaction",
              "finished": "stage() requires an open transaction"},
    "commit": {"open": "commit() requires a staged transaction", "staged": None,
               "finished": "commit() requires a staged transaction"},
    "rollback": {"open": "rollback() requires a staged transaction", "staged": None,
                 "finished": "rollback() requires a staged transaction"},
    "reset": {"open": None, "staged": None, "finished": "reset() requires a transaction that has not finished"},
    "clean __exit__": {"open": None, "staged": None, "finished": "this transaction has already finished"},
}

# the state after a successful call
NEXT_STATE = {"begin": None, "__enter__": None, "stage": "staged", "commit": "finished", "rollback": "open",
              "reset": "open", "clean __exit__": "finished"}


def state_of(t):
    """open, staged or finished, read through what each state refuses."""
    try:
        t.begin()
    except b.StateError:
        return "finished"
    try:
        t.rollback()
    except b.StateError:
        return "open"
    t.stage()
    return "staged"


@pytest.mark.parametrize("state", ["open", "staged", "finished"])
@pytest.mark.parametrize("name", list(GROUP_TABLE))
def test_group_method_in_each_state(level, name, state):
    m, t, p = group_in(state, level)
    call = (lambda: t.__exit__(None, None, None)) if name == "clean __exit__" else getattr(t, name)
    refusal = GROUP_TABLE[name][state]
    if refusal is None:
        result = call()
        if name in ("begin", "__enter__"):
            assert result == (p,) and result is t.begin()
        elif name == "clean __exit__":
            assert result is False
        else:
            assert result is None
        expected = NEXT_STATE[name] or state
    else:
        with pytest.raises(b.StateError) as raised:
            call()
        assert str(raised.value) == refusal
        expected = state
    assert state_of(t) == expected


@pytest.mark.parametrize("state", ["open", "staged", "finished"])
def test_exit_with_an_exception_finishes_from_any_state(level, state):
    m, t, p = group_in(state, level)
    assert t.__exit__(KeyError, KeyError("x"), None) is False
    assert state_of(t) == "finished"
    assert m.get(1) == (10 if state == "finished" else None)


# Participant operations: (name, call, is_a_write)
PARTICIPANT_OPERATIONS = [
    ("in", lambda p: 1 in p, False),
    ("get", lambda p: p.get(1), False),
    ("subscript", lambda p: p[0], False),
    ("watch", lambda p: p.watch(1), False),
    ("assign", lambda p: p.__setitem__(2, 20), True),
    ("delete", lambda p: p.__delitem__(1), True),
    ("discard", lambda p: p.discard(1), True),
    ("update", lambda p: p.update({3: 30}), True),
]


@pytest.mark.parametrize("state", ["open", "staged", "finished"])
@pytest.mark.parametrize("name,call,writes", PARTICIPANT_OPERATIONS, ids=[o[0] for o in PARTICIPANT_OPERATIONS])
def test_participant_operation_in_each_state(level, name, call, writes, state):
    m, t, p = group_in(state, level)
    if state == "finished":
        with pytest.raises(b.StateError, match=f"^{NOT_ACTIVE}$"):
            call(p)
    elif state == "staged" and writes:
        with pytest.raises(b.StateError, match=f"^{NOT_PERMITTED}$"):
            call(p)
        t.commit()  # the staged transaction is as it was: only key 1 lands
        assert m.get(1) == 10 and m.get(2) is None and m.get(3) is None
    else:
        call(p)


def test_set_participant_add_refused_while_staged_on_every_sharing(level):
    isolation, sharing = level
    s = b.HashSet(key=int, isolation=isolation, sharing=sharing)
    first = sorted_map(level)
    t = b.transaction(first, s)
    pf, ps = t.begin()
    pf[1] = 1  # only the first container was touched before the stage
    t.stage()
    with pytest.raises(b.StateError, match=f"^{NOT_PERMITTED}$"):
        ps.add(5)
    t.commit()
    assert 5 not in s and first[1] == 1


def test_argument_checks_and_their_order():
    m = b.SortedMap(key=int)
    with pytest.raises(TypeError, match=r"^transaction\(\) needs at least one store$"):
        b.transaction()
    with pytest.raises(TypeError):
        b.transaction(stores=m)
    with pytest.raises(ValueError, match=r"^transaction\(\) cannot take the same container twice$"):
        b.transaction(m, m)
    with pytest.raises(TypeError, match=r"^transaction\(\) takes a Brivantile container, not int$"):
        b.transaction(m, 5)
    with pytest.raises(TypeError, match="not int"):
        b.transaction(5, m, m)
    with pytest.raises(ValueError):
        b.transaction(m, m, 5)
    with pytest.raises(TypeError):
        b.Transaction()
    with pytest.raises(TypeError):
        b.Participant()


def test_participants_follow_arguments_while_commits_follow_ordinals():
    older = b.SortedMap(key=int)
    newer = b.HashSet(key=str, isolation="serializable", sharing="partitioned")
    t = b.transaction(newer, older)
    pn, po = t.begin()
    pn.add("x")
    po[1] = 1
    with pytest.raises(TypeError, match="is a set, which has no values"):
        pn["x"]
    with pytest.raises(TypeError, match="is a map; assign a value"):
        po.add(1)
    t.stage()
    t.commit()
    assert "x" in newer and older[1] == 1


def test_mixed_kinds_key_types_levels_and_sharings_commit_together():
    containers = [
        b.SortedMap(key=int, value="object"),
        b.HashMap(key=bytes, isolation="snapshot", sharing="partitioned"),
        b.SortedSet(key=str, isolation="strict_serializable"),
        b.HashSet(key="uint", isolation="serializable", sharing="partitioned"),
    ]
    with b.transaction(*containers) as (a, h, s, u):
        a[1] = ["held"]
        h[b"k"] = 2.5
        s.add("word")
        u.add(2**64 - 1)
    assert containers[0][1] == ["held"] and containers[1][b"k"] == 2.5
    assert "word" in containers[2] and 2**64 - 1 in containers[3]


def test_participant_reads_see_own_writes_and_keys_of_wrong_type_answer_false():
    m = b.SortedMap(key=int)
    m[1] = 1
    t = m.transaction()
    (p,) = t.begin()
    del p[1]
    p[2] = 2
    assert 1 not in p and 2 in p and p.get(1, "d") == "d"
    assert 1 in m and 2 not in m
    assert 1.0 not in p and "x" not in p and 2**70 not in p
    with pytest.raises(KeyError) as raised:
        p[7]
    assert raised.value.args == (7,)
    with pytest.raises(KeyError):
        del p[7]
    assert p.discard(2) is True and p.discard(2) is False
    with pytest.raises(TypeError, match="get"):
        p.get()
    with pytest.raises(TypeError, match="get"):
        p.get(1, 2, 3)
    with pytest.raises(TypeError):
        p.get(1.5)
    t.reset()
    t.__exit__(None, None, None)
    assert 1.0 not in p  # conversion comes before the finished test


def test_update_converts_everything_before_writing():
    m = b.SortedMap(key=int)
    t = m.transaction()
    (p,) = t.begin()
    with pytest.raises(ValueError, match=r"^update\(\) needs pairs, got a sequence of length 3$"):
        p.update(_Items())
    assert p.get(1) is None and p.get(2) is None
    with pytest.raises(TypeError):
        p.update({1: 1, "x": 2})
    assert p.get(1) is None
    with pytest.raises(TypeError, match=r"^update\(\) needs a mapping$"):
        p.update(5)
    p.update({1: 1, 2: 2})
    t.stage()
    t.commit()
    assert m[1] == 1 and m[2] == 2
    assert p.update({}) is None  # finished, but nothing to write


class _Items:
    def items(self):
        return [(1, 10), (2, 20), (3, 30, 0)]


def test_slices_of_participants():
    h = b.HashMap(key=int)
    s = b.SortedMap(key=int)
    ph, ps = b.transaction(h, s).begin()
    with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be sliced$"):
        del ph[1:2]
    with pytest.raises(TypeError, match="^this participant has no ordering, so it cannot be sliced$"):
        ph[1:2] = 1
    with pytest.raises(TypeError, match="^a slice of this participant cannot be assigned to$"):
        ps[1:2] = 1

