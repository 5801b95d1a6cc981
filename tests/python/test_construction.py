"""Building containers from their keywords: every refusal with its message, the order the
keywords are checked in, the read-only properties in every configuration, the hashed repr."""
import re
import sys

import pytest

import brivantile
from conftest import (CONFIGURATIONS, CONTAINER_NAMES, KEY_TYPES, MAP_NAMES, configuration_id,
                      delivered_isolation)


ISOLATION_NAMES = "'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable'"


class StrSubclass(str):
    pass


# (type name, positional arguments, keywords, exception, exact message); %s is the full type name.
REFUSALS = [
    # Positional arguments come first, before any keyword.
    ("HashMap", (1,), {"key": int}, TypeError, "%s() takes no positional arguments"),
    ("SortedSet", (int,), {}, TypeError, "%s() takes no positional arguments"),
    # An unknown keyword is refused during the walk, before the missing key is noticed.
    ("HashMap", (), {"foo": 1}, TypeError, "%s() got an unexpected keyword argument 'foo'"),
    ("SortedMap", (), {"key": "nonsense", "colour": 1}, TypeError,
     "%s() got an unexpected keyword argument 'colour'"),
    ("HashSet", (), {"Key": int}, TypeError, "%s() got an unexpected keyword argument 'Key'"),
    # The key is interpreted before the value, the isolation and the sharing.
    ("HashSet", (), {"value": None}, TypeError, "a key type is required, as key=int, 'uint', str or bytes"),
    ("HashMap", (), {"isolation": 1, "sharing": True}, TypeError,
     "a key type is required, as key=int, 'uint', str or bytes"),
    ("HashSet", (), {"key": int, "value": None}, TypeError, "%s() got an unexpected keyword argument 'value'"),
    ("SortedSet", (), {"key": int, "value": "scalar", "isolation": 1}, TypeError,
     "%s() got an unexpected keyword argument 'value'"),
    ("HashMap", (), {"key": bool}, TypeError, "bool is not a valid key type; store it as a value instead"),
    ("HashMap", (), {"key": float}, TypeError, "float is not a valid key type; store it as a value instead"),
    ("SortedMap", (), {"key": "bool"}, TypeError, "bool is not a valid key type; store it as a value instead"),
    ("SortedMap", (), {"key": "float"}, TypeError, "float is not a valid key type; store it as a value instead"),
    ("HashSet", (), {"key": "Int"}, ValueError, "unknown key type 'Int'; expected 'int', 'uint', 'str' or 'bytes'"),
    ("HashSet", (), {"key": " int"}, ValueError, "unknown key type ' int'; expected 'int', 'uint', 'str' or 'bytes'"),
    ("HashSet", (), {"key": ""}, ValueError, "unknown key type ''; expected 'int', 'uint', 'str' or 'bytes'"),
    ("HashSet", (), {"key": None}, TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"),
    ("HashSet", (), {"key": list}, TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"),
    ("HashSet", (), {"key": b"int"}, TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"),
    ("HashSet", (), {"key": StrSubclass}, TypeError,
     "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"),
    # Value mode (maps), then isolation, then sharing.
    ("HashMap", (), {"key": int, "value": dict, "isolation": 1}, TypeError,
     "value must be 'scalar', 'object', or the object type"),
    ("SortedMap", (), {"key": int, "value": "objects"}, ValueError, "unknown value mode; expected 'scalar' or 'object'"),
    ("SortedMap", (), {"key": int, "value": "Scalar"}, ValueError, "unknown value mode; expected 'scalar' or 'object'"),
    ("HashMap", (), {"key": int, "isolation": 1, "sharing": True}, TypeError,
     f"isolation must be {ISOLATION_NAMES}"),
    ("HashMap", (), {"key": int, "isolation": "read_committed"}, ValueError,
     f"isolation must be {ISOLATION_NAMES}, not 'read_committed'; a weaker level such as 'read_committed' is "
     "delivered by sharding rather than requested"),
    ("SortedSet", (), {"key": int, "isolation": "Snapshot", "sharing": "nope"}, ValueError,
     f"isolation must be {ISOLATION_NAMES}, not 'Snapshot'; a weaker level such as 'read_committed' is delivered "
     "by sharding rather than requested"),
    ("HashSet", (), {"key": int, "sharing": True}, TypeError, "sharing must be 'locked' or 'partitioned'"),
    ("HashSet", (), {"key": int, "sharing": b"locked"}, TypeError, "sharing must be 'locked' or 'partitioned'"),
    ("SortedMap", (), {"key": int, "sharing": "sharded"}, ValueError,
     "sharing must be 'locked' or 'partitioned', not 'sharded'"),
    ("SortedMap", (), {"key": int, "sharing": "locked "}, ValueError,
     "sharing must be 'locked' or 'partitioned', not 'locked '"),
]


@pytest.mark.parametrize("type_name, args, keywords, exception, message", REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_refusals_and_their_order(type_name, args, keywords, exception, message):
    cls = getattr(brivantile, type_name)
    with pytest.raises(exception) as raised:
        cls(*args, **keywords)
    assert type(raised.value) is exception
    assert str(raised.value) == message.replace("%s", f"brivantile.{type_name}")


def test_a_key_text_that_is_not_utf8_passes_the_host_error_on():
    with pytest.raises(UnicodeEncodeError):
        brivantile.HashMap(key="\udc80")


def test_lone_surrogates_in_choices_are_unknown_choices():
    with pytest.raises(ValueError, match="unknown value mode"):
        brivantile.HashMap(key=int, value="\udc80")
    with pytest.raises(ValueError) as raised:
        brivantile.HashMap(key=int, sharing="\udc80")
    assert str(raised.value) == "sharing must be 'locked' or 'partitioned', not '\\udc80'"


@pytest.mark.parametrize("type_name", CONTAINER_NAMES)
def test_keywords_are_keyword_only_and_key_is_required(type_name):
    cls = getattr(brivantile, type_name)
    with pytest.raises(TypeError, match=re.escape("a key type is required")):
        cls()
    with pytest.raises(TypeError, match="keyword"):
        cls(**{1: int})


@pytest.mark.parametrize("type_name, isolation, sharing", CONFIGURATIONS,
                         ids=[configuration_id(c) for c in CONFIGURATIONS])
@pytest.mark.parametrize("key_type", KEY_TYPES)
def test_properties_in_every_configuration(type_name, isolation, sharing, key_type):
    cls = getattr(brivantile, type_name)
    container = cls(key=key_type, isolation=isolation, sharing=sharing)
    assert container.key_type == key_type
    assert container.isolation == delivered_isolation(isolation, sharing)
    assert container.sharing == sharing
    if type_name in MAP_NAMES:
        assert container.value_mode == "scalar"
        assert cls(key=key_type, value="object", isolation=isolation, sharing=sharing).value_mode == "object"
    else:
        assert not hasattr(container, "value_mode")
    for name in ("key_type", "isolation", "sharing"):
        with pytest.raises(AttributeError):
            setattr(container, name, getattr(container, name))
        with pytest.raises(AttributeError):
            delattr(container, name)


@pytest.mark.parametrize("type_name", CONTAINER_NAMES)
def test_defaults_and_none(type_name):
    cls = getattr(brivantile, type_name)
    for container in (cls(key=int), cls(key=int, isolation=None, sharing=None)):
        assert (container.key_type, container.isolation, container.sharing) == (
            "int", "monotonic_atomic_view", "locked")


@pytest.mark.parametrize("choice, expected", [
    (int, "int"), (str, "str"), (bytes, "bytes"),
    ("int", "int"), ("uint", "uint"), ("str", "str"), ("bytes", "bytes"), (StrSubclass("uint"), "uint"),
])
def test_key_choices(choice, expected):
    assert brivantile.SortedSet(key=choice).key_type == expected


@pytest.mark.parametrize("choice, expected", [
    (None, "scalar"), ("scalar", "scalar"), ("object", "object"), (object, "object"),
    (StrSubclass("object"), "object"),
])
@pytest.mark.parametrize("type_name", MAP_NAMES)
def test_value_choices(type_name, choice, expected):
    assert getattr(brivantile, type_name)(key=int, value=choice).value_mode == expected


def test_choices_given_as_str_subclasses():
    m = brivantile.HashMap(key=int, isolation=StrSubclass("snapshot"), sharing=StrSubclass("partitioned"))
    assert (m.isolation, m.sharing) == ("snapshot", "partitioned")


@pytest.mark.parametrize("type_name", ["HashMap", "HashSet"])
@pytest.mark.parametrize("key_type", KEY_TYPES)
@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
def test_hashed_repr(type_name, key_type, sharing):
    container = getattr(brivantile, type_name)(key=key_type, sharing=sharing)
    assert repr(container) == f"{type_name}(key='{key_type}', 0 entries)"


@pytest.mark.parametrize("sharing", ["locked", "partitioned"])
@pytest.mark.parametrize("isolation", ["monotonic_atomic_view", "snapshot"])
def test_hashed_repr_counts_entries_sets_included(isolation, sharing):
    m = brivantile.HashMap(key=str, isolation=isolation, sharing=sharing)
    m["k"] = 1
    assert repr(m) == "HashMap(key='str', 1 entries)"
    s = brivantile.HashSet(key="uint", isolation=isolation, sharing=sharing)
    for member in range(20):
        s.add(member)
    s.add(3)
    assert repr(s) == "HashSet(key='uint', 20 entries)"


def mortal(text):
    """A copy of `text` that is neither interned nor immortal, so its count moves."""
    copy = "".join(list(text))
    assert not sys._is_immortal(copy)
    return copy


def references_of(objects):
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("type_name, isolation, sharing", CONFIGURATIONS,
                         ids=[configuration_id(c) for c in CONFIGURATIONS])
def test_construction_and_deallocation_balance_references(type_name, isolation, sharing):
    cls = getattr(brivantile, type_name)
    # The type itself is left out: the free-threaded interpreter counts a heap type's
    # references from its instances per thread, which sys.getrefcount does not show.
    keywords = {"key": mortal("bytes"), "isolation": mortal(isolation), "sharing": mortal(sharing)}
    if type_name in MAP_NAMES:
        keywords["value"] = mortal("object")
    before = references_of(keywords.values())
    for _ in range(50):
        container = cls(**keywords)
        del container
    assert references_of(keywords.values()) == before


@pytest.mark.parametrize("keywords", [
    {"key": "nonsense"}, {"key": "int", "value": "nonsense"}, {"key": "int", "isolation": "nonsense"},
    {"key": "int", "sharing": "nonsense"}, {"key": "int", "other": "nonsense"},
    {"key": "int", "value": StrSubclass("x"), "isolation": StrSubclass("y"), "sharing": StrSubclass("z")},
], ids=["key", "value", "isolation", "sharing", "unknown", "subclasses"])
def test_refused_constructions_balance_references(keywords):
    keywords = {name: mortal(text) if type(text) is str else text for name, text in keywords.items()}
    before = references_of(keywords.values())
    for _ in range(50):
        with pytest.raises((TypeError, ValueError)):
            brivantile.SortedMap(**keywords)
    assert references_of(keywords.values()) == before
