"""The one mapping from outcome codes to exceptions."""
import pytest

import brivantile


STATUSES = [
    # (status, exception, message without a key)
    (-5, brivantile.PhantomConflictError, "a window this transaction read gained or lost a member"),
    (-4, brivantile.ReadConflictError, "a key this transaction read was published over"),
    (-3, brivantile.WriteConflictError, "a key this transaction wrote was published over"),
    (-2, brivantile.ConflictError, "a watched key changed since this transaction began"),
    (1, brivantile.StateError, "operation not permitted in this transaction state"),
    (2, KeyError, "key not found"),
    (11, brivantile.BrivantileError, "the operation gave up rather than block"),
    (17, brivantile.DuplicateKeyError, "key already exists"),
    (22, ValueError, "invalid argument"),
    (28, brivantile.BrivantileError, "the table's probe sequence is full and it could not grow"),
    (-1, brivantile.BrivantileError, "operation failed with status unknown_k"),
    (5, brivantile.BrivantileError, "operation failed with status unrecognized"),
    (-6, brivantile.StateError,
     "this container was in use by another thread when the process forked; it cannot be used in the child"),
    (-7, brivantile.BrivantileError, "operation failed with status unrecognized"),
    (2**31 - 1, brivantile.BrivantileError, "operation failed with status unrecognized"),
]


@pytest.mark.parametrize("status, exception, message", STATUSES)
def test_each_status_and_its_message(status, exception, message):
    with pytest.raises(exception) as raised:
        brivantile._testing_raise_for(status)
    assert type(raised.value) is exception
    assert raised.value.args == (message,)


def test_success_raises_nothing():
    assert brivantile._testing_raise_for(0) is None


def test_out_of_memory_is_the_hosts_memory_error():
    with pytest.raises(MemoryError) as raised:
        brivantile._testing_raise_for(12)
    assert type(raised.value) is MemoryError


@pytest.mark.parametrize("status, exception", [(2, KeyError), (17, brivantile.DuplicateKeyError)])
@pytest.mark.parametrize("key", [5, "k", b"k", (1, 2), 2**70])
def test_a_key_failure_carries_the_callers_own_key(status, exception, key):
    with pytest.raises(exception) as raised:
        brivantile._testing_raise_for(status, key)
    assert len(raised.value.args) == 1
    assert raised.value.args[0] is key


def test_other_statuses_ignore_the_key():
    with pytest.raises(brivantile.StateError) as raised:
        brivantile._testing_raise_for(1, "k")
    assert raised.value.args == ("operation not permitted in this transaction state",)
