"""The set methods (add, discard, remove, update), len, in and clear of sets in every
configuration and key type, with their refusals and exact messages, and the slice deletion of
SortedSet."""
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import brivantile
from conftest import KEY_TYPES, SET_CONFIGURATIONS, build, configuration_id, sample_keys


SET_IDS = [configuration_id(c) for c in SET_CONFIGURATIONS]


@pytest.fixture(params=SET_CONFIGURATIONS, ids=SET_IDS)
def configuration(request):
    return request.param


@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_members_come_and_go(configuration, key_type):
    s = build(configuration, key_type)
    keys = sample_keys(key_type)
    assert len(s) == 0 and not s
    for key in keys:
        assert s.add(key) is None
    s.add(keys[0])  # present already: a write, the size unchanged
    assert len(s) == len(keys)
    assert all(key in s for key in keys)
    assert s.discard(keys[0]) is None
    assert s.discard(keys[0]) is None  # absent: nothing said
    assert s.remove(keys[1]) is None
    assert [key in s for key in keys] == [False, False, True, True]
    s.update(keys[:2] + keys[:1])
    assert len(s) == len(keys)
    assert s.clear() is None
    assert len(s) == 0 and not any(key in s for key in keys)
    s.update(keys)  # usable again after a clear
    assert len(s) == len(keys)


INT_SET_REFUSALS = [
    # (member, exception, exact message); the member is refused by add and remove alike.
    (True, TypeError, "bool is not a valid key; this store takes int keys, and bool may only be a value"),
    (1.5, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
    (1.0, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
    ("a", TypeError, "str is not a valid key; this store takes int keys"),
    (None, TypeError, "NoneType is not a valid key; this store takes int keys"),
    (1 << 63, OverflowError, "key does not fit a signed 64-bit integer"),
    (-(1 << 63) - 1, OverflowError, "key does not fit a signed 64-bit integer"),
]


@pytest.mark.parametrize("member, exception, message", INT_SET_REFUSALS)
@pytest.mark.parametrize("type_name", ["HashSet", "SortedSet"])
def test_refused_members(type_name, member, exception, message):
    s = getattr(brivantile, type_name)(key=int)
    s.add(1)
    for method in (s.add, s.remove):
        with pytest.raises(exception) as raised:
            method(member)
        assert type(raised.value) is exception and str(raised.value) == message
    assert member not in s  # never an exception from `in`
    if exception is TypeError:
        assert s.discard(member) is None
    else:
        with pytest.raises(OverflowError, match=message):
            s.discard(member)
    assert len(s) == 1


@pytest.mark.parametrize("key_type, member, exception, message", [
    ("uint", -1, OverflowError, "key does not fit an unsigned 64-bit integer"),
    ("uint", 1 << 64, OverflowError, "key does not fit an unsigned 64-bit integer"),
    ("str", b"a", TypeError, "bytes is not a valid key; this store takes str keys"),
    ("bytes", bytearray(b"a"), TypeError, "bytearray is not a valid key; this store takes bytes keys"),
    ("bytes", "a", TypeError, "str is not a valid key; this store takes bytes keys"),
])
def test_refusals_of_the_other_key_types(key_type, member, exception, message):
    s = brivantile.HashSet(key=key_type)
    with pytest.raises(exception, match=f"^{message}$"):
        s.add(member)
    assert member not in s


def test_text_that_cannot_be_encoded_is_never_a_member():
    s = brivantile.SortedSet(key=str)
    s.add("a")
    lone = "\ud800"
    assert lone not in s
    with pytest.raises(UnicodeEncodeError):
        s.add(lone)
    with pytest.raises(UnicodeEncodeError):
        s.discard(lone)  # only a TypeError is ignored


def test_remove_of_an_absent_member_raises_key_error_with_that_very_object():
    s = brivantile.HashSet(key=int, sharing="partitioned")
    member = 10**12 + 7  # not a cached small int: identity means the caller's object
    with pytest.raises(KeyError) as raised:
        s.remove(member)
    assert type(raised.value) is KeyError and raised.value.args[0] is member
    key = ("not", "a", "key")
    with pytest.raises(TypeError, match="^tuple is not a valid key; this store takes int keys$"):
        s.remove(key)


def test_members_come_back_as_the_base_type():
    class Text(str):
        pass

    s = brivantile.SortedSet(key=str)
    s.add(Text("x"))
    assert "x" in s and Text("x") in s


def test_update_lands_whole_or_not_at_all(configuration):
    s = build(configuration)
    s.add(100)
    with pytest.raises(TypeError, match="^str is not a valid key; this store takes int keys$"):
        s.update([1, "a", 2])
    with pytest.raises(OverflowError):
        s.update(range(2**63 - 3, 2**63 + 1))
    assert len(s) == 1 and 1 not in s
    s.update([])
    s.update(())
    s.update(x for x in range(3))
    s.update([3, 3])
    s.update({4: "keys of a dict", 5: None})
    assert len(s) == 7 and all(member in s for member in (0, 1, 2, 3, 4, 5, 100))


@pytest.mark.parametrize("other", [5, None, 1.5])
def test_update_of_a_non_iterable(other):
    s = brivantile.SortedSet(key=int)
    with pytest.raises(TypeError) as raised:
        s.update(other)
    assert str(raised.value) == "update() needs an iterable of members"


def test_update_passes_on_what_iterating_raised_and_applies_nothing():
    def members():
        yield 1
        raise LookupError("from the iterable")

    s = brivantile.HashSet(key=int)
    with pytest.raises(LookupError, match="from the iterable"):
        s.update(members())
    assert len(s) == 0


def test_update_releases_every_sequence_it_takes():
    member = 10**15 + 3
    s = brivantile.SortedSet(key=int)
    before = sys.getrefcount(member)
    s.update([member] * 50)
    s.update(tuple([member] * 50))
    s.update(iter([member] * 50))
    with pytest.raises(TypeError):
        s.update([member] * 50 + ["bad"])
    assert sys.getrefcount(member) == before
    assert len(s) == 1


@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_sorted_set_slice_deletion(isolation, sharing):
    s = brivantile.SortedSet(key=int, isolation=isolation, sharing=sharing)

    def refill():
        s.update(range(10))

    cases = [(slice(2, 5), [0, 1, 5, 6, 7, 8, 9]), (slice(None, 3), list(range(3, 10))),
             (slice(7, None), list(range(7))), (slice(None, None), []), (slice(5, 5), list(range(10))),
             (slice(8, 2), list(range(10))), (slice(-5, 100), [])]
    for window, left in cases:
        refill()
        del s[window]
        assert [member for member in range(10) if member in s] == left, window
        assert len(s) == len(left)


def test_sorted_set_subscript_refusals():
    s = brivantile.SortedSet(key=int)
    s.update(range(5))
    with pytest.raises(ValueError, match="^a step has no meaning over a range of keys$"):
        del s[1:3:1]
    with pytest.raises(TypeError, match="^a slice of this store cannot be assigned to$"):
        s[1:3] = [1]
    with pytest.raises(TypeError, match="^a set is subscripted only by a slice, to erase a window$"):
        del s[1]
    with pytest.raises(TypeError, match="^str is not a valid key; this store takes int keys$"):
        del s["a":]
    with pytest.raises(TypeError):
        s[1:3]  # no item read at all
    assert len(s) == 5


def test_set_methods_have_their_docstrings():
    assert brivantile.HashSet.add.__doc__ == (
        "add(member, /)\n\nInsert a member. Adding one that is already present does nothing.\n\nRaises:\n"
        "  TypeError: If member is not of this set's key type.\n")
    assert brivantile.SortedSet.discard.__doc__ == (
        "discard(member, /)\n\nRemove a member if present, and say nothing if not.\n")
    assert brivantile.HashSet.remove.__doc__ == (
        "remove(member, /)\n\nRemove a member.\n\nRaises:\n  KeyError: If the member is absent.\n")
    assert brivantile.SortedSet.update.__doc__ == (
        "update(other, /)\n\nAdd every member of an iterable.\n\nThe batch lands as one unit: the store stages it "
        "and commits it once, so a\nfailure part-way leaves nothing applied. This is stronger than set, which\nadds "
        "members one at a time.\n\nRaises:\n  TypeError: If other is not iterable, or a member of it is not of "
        "this\n    set's key type.\n  WriteConflictError: If the set is partitioned at isolation 'snapshot' or\n    "
        "stronger and another writer commits one of its members meanwhile. Nothing\n    is applied then, so "
        "retrying the update is safe.\n")
    assert brivantile.HashSet.clear.__doc__ == "clear()\n\nRemove every entry. The key type stays as it was.\n"


# The sanitizers' allocators reserve shadow memory and end the process when a limit on the
# address space refuses them, rather than failing the allocation.
SANITIZED = ("san" in os.environ.get("LD_PRELOAD", "")
             or "sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""))


@pytest.mark.skipif(SANITIZED, reason="an address-space limit ends a sanitized process")
def test_a_memory_failure_in_the_conversion_is_never_taken_for_an_answer():
    # A key that cannot be copied for want of memory might still be stored: `in`, discard
    # and pop with a default must say so rather than answer False, None or the default.
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource, brivantile
        big = "x" * (256 << 20)
        s = brivantile.HashSet(key=str)
        m = brivantile.SortedMap(key=str)
        s.add(big)  # stored before the limit: the answers below would be wrong, not just unsure
        m[big] = 1
        with open("/proc/self/status") as status:
            mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = mapped * 1024 + (64 << 20)  # room for small things, not for a copy of `big`
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for use in (lambda: big in s, lambda: s.discard(big), lambda: m.pop(big, "default"),
                    lambda: big in m):
            try:
                use()
            except MemoryError:
                print("MemoryError")
        print(len(s), len(m))  # pop removed nothing
    """)], capture_output=True, text=True, timeout=120)
    assert completed.stdout.split() == ["MemoryError"] * 4 + ["1", "1"], completed.stderr
