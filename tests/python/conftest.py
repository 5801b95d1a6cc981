"""Shared configuration tables of the module's tests, and the `threaded` marker.

Tests marked `threaded` start real threads against one container; the ThreadSanitizer run
selects them with `-m threaded`.
"""
import itertools
import threading

import pytest
import pytest_timeout

import brivantile


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "threaded: starts threads that race on shared containers (selected for the TSan run)")


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    """pytest-timeout's "thread" method (pyproject.toml), which names the test that overran
    before the stacks, where the main thread's stack is one of many."""
    if settings.method != "thread":
        return None

    def expire():
        capture = item.config.pluginmanager.getplugin("capturemanager")
        if capture:
            capture.suspend_global_capture(item)  # for the line; what it held is shown after it
        item.config.get_terminal_writer().line(
            f"\n{item.nodeid} still running after {settings.timeout:g} s: taken as hung, the run ends here")
        pytest_timeout.timeout_timer(item, settings)

    timer = threading.Timer(settings.timeout, expire)
    timer.name = f"timeout of {item.nodeid}"

    def cancel():
        timer.cancel()
        timer.join()

    item.cancel_timeout = cancel
    timer.start()
    return True


CONTAINER_NAMES = ("HashMap", "HashSet", "SortedMap", "SortedSet")
MAP_NAMES = ("HashMap", "SortedMap")
SET_NAMES = ("HashSet", "SortedSet")
ISOLATIONS = ("monotonic_atomic_view", "snapshot", "serializable", "strict_serializable")
SHARINGS = ("locked", "partitioned")
KEY_TYPES = ("int", "uint", "str", "bytes")

# The 32 store configurations: (type name, isolation, sharing).
CONFIGURATIONS = tuple(itertools.product(CONTAINER_NAMES, ISOLATIONS, SHARINGS))


# The 8 (isolation, sharing) pairs.
LEVELS = tuple(itertools.product(ISOLATIONS, SHARINGS))
# Those that record reads and windows, and so refuse phantoms.
SERIALIZABLE_LEVELS = tuple(level for level in LEVELS if "serializable" in level[0])

MAP_CONFIGURATIONS = tuple(c for c in CONFIGURATIONS if c[0] in MAP_NAMES)
# The 16 ordered ones.
SORTED_CONFIGURATIONS = tuple(c for c in CONFIGURATIONS if c[0].startswith("Sorted"))
SET_CONFIGURATIONS = tuple(c for c in CONFIGURATIONS if c[0] in SET_NAMES)


def configuration_id(configuration):
    return "-".join(str(part) for part in configuration)


def build(configuration, key="int", **keywords):
    """A new container of one configuration (type name, isolation, sharing)."""
    type_name, isolation, sharing = configuration
    return getattr(brivantile, type_name)(key=key, isolation=isolation, sharing=sharing, **keywords)


def holding(configuration, keys, key="int", **keywords):
    """A sorted container of the configuration holding `keys`; a map maps each key to itself."""
    c = build(configuration, key, **keywords)
    if configuration[0].endswith("Map"):
        c.update({k: k for k in keys})
    else:
        c.update(keys)
    return c


def delivered_isolation(isolation, sharing):
    """What the isolation property reports: a partitioned monotonic store reads committed."""
    if isolation == "monotonic_atomic_view" and sharing == "partitioned":
        return "read_committed"
    return isolation


def sample_keys(key_type):
    """A few distinct keys of each key type, extremes included."""
    return {
        "int": [0, -1, 2**63 - 1, -(2**63)],
        "uint": [0, 1, 2**64 - 1, 2**63],
        "str": ["", "a", "ключ", "a\x00b"],
        "bytes": [b"", b"\x00", b"\xff" * 3, b"ab"],
    }[key_type]


def ordered_keys(key_type):
    """Keys of each key type that a wrong order would mix up (sign, an int's one-digit form and
    the top bit of uint, code points beyond one UTF-8 byte, bytes above 0x7f, a prefix against
    its extensions), in ascending order: the order of Python's own comparison for every key
    type."""
    keys = {
        "int": [-(2**63), -(2**32), -(2**30), -(2**30) + 1, -1, 0, 1, 255, 2**30 - 1, 2**30, 2**62, 2**63 - 1],
        "uint": [0, 1, 2**31, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1],
        "str": ["", "A", "Z", "a", "a\x00", "aa", "ab", "b", "\xe9", "\u20ac", "\U0001f600"],
        "bytes": [b"", b"\x00", b"\x00\x00", b"\x01", b"\x7f", b"\x80", b"\x80\x00", b"\xff"],
    }[key_type]
    assert keys == sorted(keys)
    return keys
