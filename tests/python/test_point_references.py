"""Reference counts of keys, values and defaults across the point methods and batches, in
every configuration: every reference a container takes is given back exactly once, whether
the method succeeds, misses or is refused."""
import sys

from store_cases import each_map, each_set, key_of, make_store


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def fresh_key(case, number):
    """A key object made at run time, so neither immortal nor interned (int keys this far
    from zero are outside the interpreter's small-int cache)."""
    key = key_of(case[3], number + 1000)
    if isinstance(key, str):
        return "".join(list(key))
    return bytes(bytearray(key)) if isinstance(key, bytes) else key


class Value:
    """An object value; in a scalar map it is refused, so it must come back untouched."""


def expect_raise(exception, operation):
    try:
        operation()
    except exception:
        return
    raise AssertionError(f"{operation} did not raise {exception.__name__}")


@each_map
def test_map_methods_balance_references(case):
    m, objects = make_store(case), case[4] == "object"
    key, other_key = fresh_key(case, 1), fresh_key(case, 2)
    first, second = Value(), Value()
    counted = [key, other_key, first, second]
    before = counts(counted)

    def held(*extra):
        """Asserts each counted object is held `extra` more times than at the start."""
        assert [now - then for now, then in zip(counts(counted), before)] == list(extra), extra

    if objects:
        m[key] = first
        held(0, 0, 1, 0)
        m[key], m.get(key), key in m, m.get(other_key, second), m.pop(other_key, second)
        held(0, 0, 1, 0)
        m[key] = first  # the same object again: still held once, and alive
        held(0, 0, 1, 0)
        assert m.setdefault(key, second) is first
        held(0, 0, 1, 0)
        m[key] = second  # replaced
        held(0, 0, 0, 1)
        m.update([(key, first), (other_key, second)])
        held(0, 0, 1, 1)
        m.update({key: 5, other_key: "text"})
        held(0, 0, 0, 0)
        assert m.setdefault(other_key, first) == "text"
        assert m.setdefault(fresh_key(case, 3), first) is first
        held(0, 0, 1, 0)
        del m[key]
        assert m.pop(other_key) == "text"
        assert m.pop(fresh_key(case, 3)) is first
        held(0, 0, 0, 0)
        m.update((pair for pair in [(key, first), (other_key, first)]))
        held(0, 0, 2, 0)
        m.clear()
        held(0, 0, 0, 0)
    else:
        # A scalar map refuses object values; the refused value is not kept.
        expect_raise(TypeError, lambda: m.__setitem__(key, first))
        expect_raise(TypeError, lambda: m.setdefault(key, first))
        expect_raise(TypeError, lambda: m.update([(key, 1), (other_key, first)]))
        m[key] = 1.5
        assert m.setdefault(key, 2) == 1.5 and m.pop(key, first) == 1.5 and m.pop(key, first) is first
        held(0, 0, 0, 0)
    # Misses and refusals keep nothing of the key or of the default.
    expect_raise(KeyError, lambda: m[key])
    expect_raise(KeyError, lambda: m.__delitem__(key))
    expect_raise(KeyError, lambda: m.pop(key))
    assert m.get(key, first) is first and m.pop(key, second) is second
    expect_raise(TypeError, lambda: m.setdefault(1.5, first))
    expect_raise(TypeError, lambda: m.__setitem__(1.5, first))
    expect_raise((TypeError, OverflowError), lambda: m.update([(key, first), (2**64, second)]))
    held(0, 0, 0, 0)
    assert len(m) == 0


@each_set
def test_set_methods_balance_references(case):
    s = make_store(case)
    member, other = fresh_key(case, 1), fresh_key(case, 2)
    before = counts([member, other])
    s.add(member)
    s.add(member)
    member in s, other in s
    s.discard(other)
    s.update([member, other])
    s.remove(other)
    expect_raise(KeyError, lambda: s.remove(other))
    expect_raise(TypeError, lambda: s.update([member, other, 1.5]))
    s.discard(member)
    s.update(m for m in (member, other))
    s.clear()
    assert counts([member, other]) == before
