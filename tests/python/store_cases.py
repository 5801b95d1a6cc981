"""The stores the point-operation tests run against, and the keys and values they write.

A case is (type name, isolation, sharing, key type, value mode): every one of the 32
configurations, maps once with scalar and once with object values, and the key type
rotating so that each kind meets all four key types across its configurations.
"""
import itertools

import pytest

import brivantile
from conftest import ISOLATIONS, KEY_TYPES, MAP_NAMES, SHARINGS

SETS = ("HashSet", "SortedSet")


def _cases():
    cases = []
    for type_name in MAP_NAMES + SETS:
        modes = ("scalar", "object") if type_name in MAP_NAMES else (None,)
        for index, (isolation, sharing, mode) in enumerate(itertools.product(ISOLATIONS, SHARINGS, modes)):
            key_type = KEY_TYPES[(index + index // 4) % len(KEY_TYPES)]
            cases.append((type_name, isolation, sharing, key_type, mode))
    return tuple(cases)


STORE_CASES = _cases()
MAP_CASES = tuple(case for case in STORE_CASES if case[0] in MAP_NAMES)
SET_CASES = tuple(case for case in STORE_CASES if case[0] in SETS)


def case_id(case):
    return "-".join(part for part in case if part)


each_store = pytest.mark.parametrize("case", STORE_CASES, ids=map(case_id, STORE_CASES))
each_map = pytest.mark.parametrize("case", MAP_CASES, ids=map(case_id, MAP_CASES))
each_set = pytest.mark.parametrize("case", SET_CASES, ids=map(case_id, SET_CASES))


def is_map(case):
    return case[4] is not None


def make_store(case):
    type_name, isolation, sharing, key_type, mode = case
    keywords = {"key": key_type, "isolation": isolation, "sharing": sharing}
    if mode:
        keywords["value"] = mode
    return getattr(brivantile, type_name)(**keywords)


def key_of(key_type, number):
    """A distinct key of `key_type` for every number >= 0, spread over the key space."""
    if key_type == "int":
        return number if number % 2 == 0 else -number
    if key_type == "uint":
        return 2**64 - 1 - number
    if key_type == "str":
        return f"ключ{number}" if number % 3 == 0 else f"k{number}"
    return b"k" + number.to_bytes(4, "big")


class Token:
    """An object value compared by identity, the way an object map hands it back."""

    __slots__ = ("label", "__weakref__")

    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return f"Token({self.label!r})"


def value_of(mode, *label):
    """A value unique to `label`: an int for a scalar map, a Token for an object map."""
    if mode == "object":
        return Token(label)
    return hash(label) & (2**62 - 1)


class IntSubclass(int):
    pass


class StrSubclass(str):
    pass


def unconvertible_keys(key_type):
    """(object, the exception its conversion raises) for a store of `key_type`."""
    rows = [(True, TypeError), (1.0, TypeError), (None, TypeError), (Token("key"), TypeError)]
    rows.append((1, TypeError) if key_type in ("str", "bytes") else ("1", TypeError))
    if key_type == "int":
        rows += [(2**63, OverflowError), (IntSubclass(-(2**63) - 1), OverflowError)]
    if key_type == "uint":
        rows += [(-1, OverflowError), (IntSubclass(2**64), OverflowError)]
    if key_type == "str":
        rows += [("\ud800", UnicodeEncodeError), (StrSubclass("a\udfffb"), UnicodeEncodeError),
                 (b"k", TypeError)]
    if key_type == "bytes":
        rows += [(bytearray(b"k"), TypeError), ("k", TypeError)]
    return rows
