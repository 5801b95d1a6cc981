"""Every interpreter that imports the module gets its own module, types, exceptions and
ordinal counter, and runs with its own GIL disabled."""
import pytest

import brivantile

interpreters = pytest.importorskip("concurrent.interpreters")


def describe_own_module():
    """Runs inside a subinterpreter: what its brivantile is made of."""
    import sys

    import brivantile

    first = brivantile.HashMap(key=int)
    second = brivantile.SortedSet(key=str, sharing="partitioned")
    try:
        brivantile._testing_raise_for(1)
    except brivantile.StateError as error:
        raised = type(error) is brivantile.StateError and isinstance(error, brivantile.BrivantileError)
    return (id(brivantile), id(brivantile.HashMap), id(brivantile.BrivantileError), id(brivantile.StateError),
            brivantile._testing_ordinal(first), brivantile._testing_ordinal(second), repr(first), raised,
            sys._is_gil_enabled())


def own_identities():
    return (id(brivantile), id(brivantile.HashMap), id(brivantile.BrivantileError), id(brivantile.StateError))


def test_a_subinterpreter_gets_its_own_module_state():
    # Containers made here move this interpreter's counter, never the subinterpreter's.
    made_here = [brivantile.HashMap(key=int) for _ in range(3)]
    interpreter = interpreters.create()
    try:
        first = interpreter.call(describe_own_module)
        second = interpreter.call(describe_own_module)
    finally:
        interpreter.close()
    mine = own_identities()
    for identity_there, identity_here in zip(first[:4], mine):
        assert identity_there != identity_here
    assert first[4:] == (0, 1, "HashMap(key='int', 0 entries)", True, False)
    assert second[4:6] == (2, 3)  # the subinterpreter's counter went on from its own 2
    assert brivantile._testing_ordinal(brivantile.HashMap(key=int)) == brivantile._testing_ordinal(made_here[-1]) + 1


def test_two_subinterpreters_do_not_share_a_counter():
    interpreters_made = [interpreters.create() for _ in range(2)]
    try:
        ordinals = [interpreter.call(describe_own_module)[4:6] for interpreter in interpreters_made]
        identities = [interpreter.call(describe_own_module)[:4] for interpreter in interpreters_made]
    finally:
        for interpreter in interpreters_made:
            interpreter.close()
    assert ordinals == [(0, 1), (0, 1)]
    assert set(identities[0]).isdisjoint(identities[1])
