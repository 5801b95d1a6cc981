"""Which conversion failures `in`, `pop(key, default)` and a set's `discard` answer for, in
every configuration and for every key type. Only failures proving that the object can never
be a stored key are answered: a TypeError, an OverflowError or a UnicodeEncodeError for `in`
and `pop`, a TypeError alone for `discard`, which passes the others on. (A MemoryError, which
all three pass on, is tested with the set methods.)"""
import pytest

from store_cases import Token, each_map, each_set, each_store, key_of, make_store, unconvertible_keys


@each_store
def test_membership_answers_false_for_a_key_that_cannot_be_stored(case):
    store = make_store(case)
    present = key_of(case[3], 0)
    store.update({present: 1} if case[4] else [present])
    for key, _ in unconvertible_keys(case[3]):
        assert (key in store) is False, key
    assert len(store) == 1


@each_map
def test_pop_with_a_default_answers_it_for_a_key_that_cannot_be_stored(case):
    m = make_store(case)
    m[key_of(case[3], 0)] = 1
    default = Token("default")
    for key, raised in unconvertible_keys(case[3]):
        assert m.pop(key, default) is default, key
        with pytest.raises(raised):
            m.pop(key)  # without a default the conversion's error stands
    assert len(m) == 1


@each_set
def test_discard_passes_over_a_type_error_only(case):
    s = make_store(case)
    s.add(key_of(case[3], 0))
    for key, raised in unconvertible_keys(case[3]):
        if raised is TypeError:
            assert s.discard(key) is None
        else:
            with pytest.raises(raised):
                s.discard(key)
    assert len(s) == 1
