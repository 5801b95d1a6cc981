"""Text and bytes keys looked up one after another on one thread, and on many at once.

A lookup (`m[k]`, `get`, `pop`, `discard`, `remove`) copies its key into a buffer the thread
keeps between lookups, or, in a hash container, reads the key's own bytes with their hash
worked out once for the partition and the probe; these tests change the key's length, its
type and the container between lookups, so a buffer that kept a former key's bytes, length
or type, or that threads shared, would answer wrongly, and store keys by one path and look
them up by the others, so a lookup hash that chose another partition or slot would miss.
"""
import pytest

import brivantile
from barrier_threads import run_together
from conftest import CONTAINER_NAMES, LEVELS, MAP_NAMES, SET_NAMES, build

# Lengths around the standard string's inline room (15), and past the longest run the
# buffer keeps (256), in an order that goes long, short, long.
LENGTHS = (300, 1, 16, 0, 15, 257, 2, 256, 40, 255, 3)


def text_key(length, salt=0):
    # Code points of one, two and three UTF-8 bytes, and a NUL.
    return "".join("aß\x00€"[(i + salt) % 4] for i in range(length))


def key_of(kind, length, salt=0, owner=""):
    text = owner + text_key(length, salt)
    return text if kind == "str" else text.encode()


def extended(kind, length):
    """The key of `length` with one more character: absent, its present prefix long."""
    return key_of(kind, length) + (b"x" if kind == "bytes" else "x")


def filled_pair(type_name, isolation, sharing):
    """A str and a bytes container of one configuration, each holding the keys of LENGTHS
    (a map maps each to its length)."""
    pair = {}
    for kind in ("str", "bytes"):
        c = build((type_name, isolation, sharing), key=kind)
        keys = [key_of(kind, length) for length in LENGTHS]
        c.update(zip(keys, LENGTHS) if type_name.endswith("Map") else keys)
        pair[kind] = c
    return pair


@pytest.mark.parametrize("isolation, sharing", LEVELS)
@pytest.mark.parametrize("map_name", MAP_NAMES)
def test_map_lookups_answer_by_the_whole_key(map_name, isolation, sharing):
    maps = filled_pair(map_name, isolation, sharing)
    for length in LENGTHS:
        # Alternate the two key types on one thread, and keys that share a prefix with a
        # present one or have its length with other characters.
        for kind, m in maps.items():
            assert m[key_of(kind, length)] == length
            assert m.get(extended(kind, length)) is None
            if length:
                assert m.get(key_of(kind, length - 1)) == (length - 1 if length - 1 in LENGTHS else None)
            assert m.get(key_of(kind, length, salt=1), "absent") == ("absent" if length else 0)
            with pytest.raises(KeyError):
                m[key_of(kind, length + 1000)]
    # A key of the other type is refused as before, by the same conversion.
    with pytest.raises(TypeError, match="this store takes str keys"):
        maps["str"][b"a"]
    with pytest.raises(TypeError, match="this store takes bytes keys"):
        maps["bytes"].get("a")
    with pytest.raises(UnicodeEncodeError):
        maps["str"]["\ud800"]
    for length in reversed(LENGTHS):
        for kind, m in maps.items():
            assert m.pop(key_of(kind, length)) == length
            assert m.pop(key_of(kind, length), None) is None
    assert len(maps["str"]) == len(maps["bytes"]) == 0


@pytest.mark.parametrize("isolation, sharing", LEVELS)
@pytest.mark.parametrize("set_name", SET_NAMES)
def test_set_removals_answer_by_the_whole_key(set_name, isolation, sharing):
    sets = filled_pair(set_name, isolation, sharing)
    for length in LENGTHS:
        for kind, s in sets.items():
            s.discard(extended(kind, length))
            with pytest.raises(KeyError):
                s.remove(key_of(kind, length, salt=1) if length else key_of(kind, 5000))
            s.remove(key_of(kind, length))
            assert key_of(kind, length) not in s
    assert len(sets["str"]) == len(sets["bytes"]) == 0


class Text(str):
    """A str subclass: looked up by its text, as its base would be."""


def many_keys(kind, count=1200):
    """Distinct keys of every length to past the longest kept run (256), with non-ASCII text,
    NULs and shared prefixes, enough to fill every partition and make probe runs long."""
    keys = [key_of(kind, index % 300, salt=index // 300, owner=f"{index}:") for index in range(count)]
    assert len(set(keys)) == count
    return keys


@pytest.mark.parametrize("isolation, sharing", LEVELS)
@pytest.mark.parametrize("kind", ("str", "bytes"))
def test_hash_map_paths_to_a_key_agree(kind, isolation, sharing):
    m = build(("HashMap", isolation, sharing), key=kind)
    keys = many_keys(kind)
    # Stored three ways: a batch, item assignment, setdefault.
    third = len(keys) // 3
    m.update((k, i) for i, k in enumerate(keys[:third]))
    for i, k in enumerate(keys[third:2 * third], third):
        m[k] = i
    for i, k in enumerate(keys[2 * third:], 2 * third):
        assert m.setdefault(k, i) == i
    for i, k in enumerate(keys):
        probe = Text(k) if kind == "str" and i % 2 else k
        assert m[probe] == i and m.get(probe) == i and probe in m
        assert m.get(k + (b"\x00" if kind == "bytes" else "\x00")) is None
    # Removed by pop and del, every other key; the rest stay, found by every path.
    for i, k in enumerate(keys):
        if i % 2 == 0:
            assert m.pop(k) == i
        elif i % 3 == 0:
            del m[k]
    assert m.pop(keys[0], "gone") == "gone"
    remaining = {k: i for i, k in enumerate(keys) if i % 2 and i % 3}
    assert len(m) == len(remaining)
    assert [m.get(k) for k in keys] == [remaining.get(k) for k in keys]


@pytest.mark.parametrize("isolation, sharing", LEVELS)
@pytest.mark.parametrize("kind", ("str", "bytes"))
def test_hash_set_paths_to_a_key_agree(kind, isolation, sharing):
    s = build(("HashSet", isolation, sharing), key=kind)
    keys = many_keys(kind)
    s.update(keys[::2])
    for k in keys[1::2]:
        s.add(k)
    for i, k in enumerate(keys):
        if i % 3 == 0:
            s.remove(Text(k) if kind == "str" else k)
        elif i % 3 == 1:
            s.discard(k)
    s.discard(keys[0])
    with pytest.raises(KeyError):
        s.remove(keys[1])
    assert len(s) == len(keys[2::3])
    assert [k in s for k in keys] == [i % 3 == 2 for i in range(len(keys))]


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", ("locked", "partitioned"))
def test_threads_looking_up_at_once_each_get_their_own_answers(sharing):
    # Each thread looks up its own keys, of lengths and types it changes every step, in maps
    # all threads share: a buffer shared between threads would hand one thread another's key.
    maps = {kind: brivantile.HashMap(key=kind, sharing=sharing) for kind in ("str", "bytes")}
    threads = 8
    for kind, m in maps.items():
        m.update((key_of(kind, length, owner=f"{index}|"), index * 1000 + length)
                 for index in range(threads) for length in LENGTHS)
    rounds = 300

    def work(index):
        for step in range(rounds):
            length = LENGTHS[(step + index) % len(LENGTHS)]
            kind = ("str", "bytes")[(step + index) % 2]
            assert maps[kind][key_of(kind, length, owner=f"{index}|")] == index * 1000 + length

    run_together(work, threads)


def around_inline_limit(kind):
    """Keys of 28 to 35 UTF-8 bytes, around the 31 a key keeps inline, some of them ending in
    a character whose bytes straddle the limit, and keys that differ only past byte 31."""
    texts = ["k" * n for n in range(28, 36)]
    texts += ["k" * n + end for n in (28, 29, 30, 31) for end in ("ß", "€", "\x00")]
    texts += ["k" * 31 + tail for tail in ("a", "b", "ab")]
    return texts if kind == "str" else [t.encode() for t in texts]


@pytest.mark.parametrize("configuration", [(name, isolation, sharing) for name in CONTAINER_NAMES
                                           for isolation in ("monotonic_atomic_view", "snapshot")
                                           for sharing in ("locked", "partitioned")],
                         ids=lambda c: "-".join(c))
@pytest.mark.parametrize("kind", ("str", "bytes"))
def test_keys_and_values_round_the_inline_limit_come_back_whole(configuration, kind):
    c = build(configuration, key=kind)
    keys = around_inline_limit(kind)
    is_map = configuration[0].endswith("Map")
    # A map's values are texts of the same lengths, each the next key's.
    texts = around_inline_limit("str")
    values = {k: texts[(i + 1) % len(keys)] for i, k in enumerate(keys)}
    for k in keys[::2]:
        if is_map:
            c[k] = values[k]
        else:
            c.add(k)
    c.update({k: values[k] for k in keys[1::2]} if is_map else keys[1::2])
    assert len(c) == len(keys) and all(k in c for k in keys)
    if configuration[0].startswith("Sorted"):
        assert list(c) == sorted(keys)
        if is_map:
            assert list(c.items()) == sorted(values.items())
    elif is_map:
        assert all(c[k] == values[k] for k in keys)
    # Removed one in three; keys that share 31 bytes with a removed one stay.
    for k in keys[::3]:
        if is_map:
            assert c.pop(k) == values[k]
        else:
            c.remove(k)
    assert [k in c for k in keys] == [i % 3 != 0 for i in range(len(keys))]
    if is_map:
        assert all(c.get(k) == values[k] for k in keys[1::3])
