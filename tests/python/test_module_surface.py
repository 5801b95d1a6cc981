"""What `import brivantile` offers: attributes, version, exceptions, types and docstrings."""
import pathlib
import sys
import tomllib

import pytest

import brivantile


PUBLIC_ATTRIBUTES = {
    "BrivantileError", "ConflictError", "WriteConflictError", "ReadConflictError", "PhantomConflictError",
    "DuplicateKeyError", "StateError", "SortedMap", "SortedSet", "HashMap", "HashSet", "Transaction",
    "Participant", "transaction", "__version__",
}


def test_public_attributes_and_version():
    public = {name for name in dir(brivantile) if not name.startswith("_")} | {"__version__"}
    assert public == PUBLIC_ATTRIBUTES
    assert brivantile.__version__ == "0.2.0"
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert brivantile.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]
    assert brivantile.__doc__ == "Safer associative stores with DBMS-like transactions in Python."
    for hidden in ("_Cursor", "KeysView", "ValuesView", "ItemsView"):
        assert not hasattr(brivantile, hidden)


def test_importing_keeps_the_gil_disabled():
    assert sys._is_gil_enabled() is False


@pytest.mark.parametrize("name, bases", [
    ("BrivantileError", (Exception,)),
    ("ConflictError", (brivantile.BrivantileError, RuntimeError)),
    ("WriteConflictError", (brivantile.ConflictError,)),
    ("ReadConflictError", (brivantile.ConflictError,)),
    ("PhantomConflictError", (brivantile.ConflictError,)),
    ("DuplicateKeyError", (brivantile.BrivantileError, KeyError)),
    ("StateError", (brivantile.BrivantileError, RuntimeError)),
])
def test_exception_hierarchy_and_names(name, bases):
    exception = getattr(brivantile, name)
    assert exception.__bases__ == bases
    assert exception.__module__ == "brivantile"
    assert exception.__qualname__ == name
    assert f"{exception.__module__}.{exception.__qualname__}" == f"brivantile.{name}"
    assert exception.__doc__ is None


def test_the_specific_conflicts_are_conflicts_and_runtime_errors():
    for name in ("WriteConflictError", "ReadConflictError", "PhantomConflictError"):
        exception = getattr(brivantile, name)
        assert issubclass(exception, brivantile.ConflictError)
        assert issubclass(exception, brivantile.BrivantileError)
        assert issubclass(exception, RuntimeError)
    assert issubclass(brivantile.DuplicateKeyError, KeyError)
    assert not issubclass(brivantile.StateError, brivantile.ConflictError)


@pytest.mark.parametrize("name", ["SortedMap", "SortedSet", "HashMap", "HashSet", "Transaction", "Participant"])
def test_types_have_their_qualified_names(name):
    cls = getattr(brivantile, name)
    assert cls.__module__ == "brivantile"
    assert cls.__name__ == name
    assert repr(cls) == f"<class 'brivantile.{name}'>"


@pytest.mark.parametrize("name", ["Transaction", "Participant"])
def test_transaction_types_cannot_be_instantiated(name):
    cls = getattr(brivantile, name)
    with pytest.raises(TypeError, match=f"cannot create 'brivantile.{name}' instances"):
        cls()


@pytest.mark.parametrize("name", ["SortedMap", "SortedSet", "HashMap", "HashSet", "Transaction", "Participant"])
def test_no_type_can_be_subclassed(name):
    cls = getattr(brivantile, name)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", ["Transaction", "Participant"])
def test_transaction_types_are_immutable(name):
    cls = getattr(brivantile, name)
    with pytest.raises(TypeError, match="immutable"):
        cls.extra = 1


def test_container_types_are_mutable():
    # Their transaction() method is set on them at import; setting an attribute must work.
    brivantile.HashMap.extra_attribute = 1
    try:
        assert brivantile.HashMap.extra_attribute == 1
    finally:
        del brivantile.HashMap.extra_attribute


TYPE_DOCSTRINGS = {
    "SortedMap": (
        "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered "
        "mapping whose writes can be grouped into transactions.\n\nKeys are homogeneous and their type is fixed at "
        "construction, which is what lets\nevery comparison skip type dispatch. Floats and booleans may be values "
        "but never\nkeys.\n\nArgs:\n  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'."
        "\n  value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n  isolation (str): One of "
        "the four levels the isolation property names.\n  sharing (str): 'locked' for one reader-writer lock, "
        "'partitioned' for\n    sixteen.\n\nRaises:\n  TypeError: If key is missing, or names float or bool.\n  "
        "ValueError: If key, value, isolation or sharing names an unknown choice.\n"),
    "SortedSet": (
        "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn ordered set whose writes can "
        "be grouped into transactions.\n\nMembers are homogeneous and their type is fixed at construction. Floats "
        "and\nbooleans are not valid members, for the same reason they are not valid keys.\n\nArgs:\n  key (type "
        "or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  isolation (str): One of the four "
        "levels the isolation property names.\n  sharing (str): 'locked' for one reader-writer lock, 'partitioned' "
        "for\n    sixteen.\n"),
    "HashMap": (
        "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered "
        "mapping whose writes can be grouped into transactions.\n\nPoint access only. The open-addressed core "
        "supplies no ordering, so this class has\nno iteration, no keys/values/items, no scan and no range erase. "
        "None gives an\nempty result: iter() and a for loop raise TypeError, as does deleting a slice,\nand the "
        "missing methods raise AttributeError. Use SortedMap when order or\nenumeration matters.\n\nArgs:\n  key "
        "(type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  value (str): 'scalar' to "
        "store copies, 'object' to hold arbitrary objects.\n  isolation (str): One of the four levels the "
        "isolation property names.\n  sharing (str): 'locked' for one reader-writer lock, 'partitioned' for\n    "
        "sixteen.\n"),
    "HashSet": (
        "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\nAn unordered set whose writes can "
        "be grouped into transactions.\n\nMembership and mutation only. The core supplies no ordering, so this "
        "class has no\niteration, no scan, no pop and none of the set algebra, each of which would have to\nwalk "
        "at least one side. None gives an empty result: iter() and a for loop raise\nTypeError, and the missing "
        "methods raise AttributeError. Use SortedSet when any\nof those matter.\n\nArgs:\n  key (type or str): One "
        "of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n  isolation (str): One of the four levels the "
        "isolation property names.\n  sharing (str): 'locked' for one reader-writer lock, 'partitioned' for\n    "
        "sixteen.\n"),
    "Transaction": (
        "A transaction of containers staged together and then published in turn.\n\nEither every store is "
        "published or none is: a body that raises resets each\nparticipant, and a stage that one refuses unwinds "
        "the rest. Publication itself\nwalks the containers in turn rather than moving them at one instant, so a "
        "thread\nreading two of them outside a transaction while a commit runs may find one a\nstep ahead. A "
        "transaction over several containers at the 'snapshot' level or\nabove reads them all from one consistent "
        "point, with all of another group's\nwrites or none of them; below that level (monotonic atomic view, "
        "read\ncommitted) it may still find one a step ahead. No transaction ever reads\nanother's uncommitted "
        "writes. What more is promised "
        "depends on the store: its\nisolation property reports the level, and below 'snapshot' a value already\n"
        "read may change underneath, so a read-modify-write needs watch() to be safe.\n\nDurability is "
        "memory-only: this is not a database and nothing survives the\nprocess.\n\nUsed as a context manager, the "
        "block is exactly begin(), the body, stage(),\ncommit(); an exception discards everything instead.\n"),
    "Participant": (
        "One container's slice of a transaction.\n\nReads see this transaction's own writes first, then committed "
        "data: below\n'snapshot' the newest commit, at 'snapshot' and above the transaction's point.\nNever "
        "another transaction's staged-but-uncommitted writes. Writes stay\ninvisible to every other reader until "
        "the transaction commits, and vanish if it does\nnot. A view stops working once its transaction finishes.\n"),
}


@pytest.mark.parametrize("name", sorted(TYPE_DOCSTRINGS))
def test_type_docstrings(name):
    assert getattr(brivantile, name).__doc__ == TYPE_DOCSTRINGS[name]


PROPERTY_DOCSTRINGS = {
    "value_mode": "'scalar' when values must be scalars, 'object' when any object is stored.",
    "key_type": "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'.",
    "sharing": ("How this store is shared between threads: 'locked' or 'partitioned'.\n\nWhat was asked for, unlike "
                "isolation, which reports what is delivered."),
    "isolation": (
        "What this store actually promises a reader, as Jepsen names it.\n\nFour levels may be asked for, in "
        "ascending strength: 'monotonic_atomic_view',\n'snapshot', 'serializable' and 'strict_serializable'. The "
        "last two both refuse a\nschedule no serial order explains; the stricter one additionally waits for every"
        "\nearlier commit to become visible, so a transaction opening after a commit returns\ncannot be ordered "
        "before it.\n\nThe effective level rather than the one asked for. A stamped store keeps its level\nacross "
        "partitions, since visibility there is a comparison against a stamp rather\nthan a lock somebody holds. A "
        "monotonic one sharded across partitions reports\n'read_committed', because a reader holding no stamp can "
        "catch a commit\nhalf-applied."),
}


@pytest.mark.parametrize("type_name", ["SortedMap", "SortedSet", "HashMap", "HashSet"])
def test_property_docstrings(type_name):
    cls = getattr(brivantile, type_name)
    expected = dict(PROPERTY_DOCSTRINGS)
    if type_name.endswith("Set"):
        del expected["value_mode"]
        assert not hasattr(cls, "value_mode")
    for name, doc in expected.items():
        assert getattr(cls, name).__doc__ == doc


# What a participant reads, and what staging does and does not reserve, by level.
METHOD_DOCSTRINGS = {
    "Participant.discard": (
        "discard(key, /)\n\nRemove a key if it is there, reporting whether it was.\n\n`del participant[key]` "
        "removes it too; this is the form that answers.\n\nReturns:\n  bool: True when the key was present, so a "
        "caller need not look first.\n\nThe removal is invisible outside the transaction until commit, and is "
        "undone by\nreset() or by the block raising (rollback() keeps it pending).\n\nRaises:\n  TypeError: If key "
        "is not of this store's key type.\n  StateError: If the transaction has already finished.\n"),
    "Participant.get": (
        "get(key, default=None, /)\n\nValue for a key inside this transaction, or default when the key is absent.\n"
        "\nReads this transaction's own uncommitted writes first. It does NOT see writes\nanother transaction has "
        "staged but not committed, so a read is never dirty.\n\nOtherwise, below the 'snapshot' level it reads the "
        "newest commit, so a repeated\nread may return another value when a write from elsewhere commits in "
        "between.\nCall watch(key) to make the transaction refuse to stage or commit if that\nhappens. At "
        "'snapshot' and above it reads as of the transaction's point, taken\nwhen the transaction was made and "
        "again at each reset(), so a repeated read\nreturns the same value.\n\nRaises:\n  TypeError: If key is not "
        "of this store's key type, or this is a set.\n  StateError: If the transaction has already finished.\n"),
    "Participant.update": (
        'update(other, /)\n\nApply every pair of a mapping to this participant.\n\nEach pair is written as p[key] '
        '= value writes it: invisible until the\ntransaction commits, and published with the rest of it or not at '
        'all. A mapping\nis read through items(), or through keys() and __getitem__ when it has no\nitems(). Every '
        'key and value is converted before anything is written, so a\nbad argument applies nothing and the '
        'transaction stays as it was.\n\nRaises:\n  TypeError: If other is not a mapping (a list of pairs is not), '
        'a key or\n    value in it is not one this store can hold, or this is a set.\n  ValueError: If an item of '
        'other is not a pair.\n  StateError: If the transaction is staged or has already finished.\n'),
    "Transaction.stage": (
        "stage()\n\nValidate the transaction and reserve its writes. Nothing becomes visible.\n\nThis is the first "
        "of the two phases. It checks every watch and, at 'snapshot'\nand above, that no other commit since the "
        "transaction's point wrote a key it\nwrote (at the serializable levels, nor a key it read or a window it "
        "scanned).\nIt then places the writes in the stores as invisible versions, so commit()\nneeds no more "
        "memory. It reserves no key: another transaction may still write\nand stage the same keys, and commit() "
        "checks everything again. At 'snapshot'\nand above, of two transactions that wrote one key and both "
        "staged, the first\nto commit wins and the other's commit() is refused with WriteConflictError.\nBelow "
        "'snapshot' only a watched key refuses: two writers of one key both\ncommit, and the later commit holds.\n"
        "\nA partial stage is never observable: if one participant refuses, every other is\nunwound before this "
        "returns.\n\nRaises:\n  ConflictError: If a watched key was published over or, at 'snapshot' and\n    "
        "above, another commit since the transaction's point wrote a key it wrote\n    (WriteConflictError) or, "
        "serializable, read or scanned.\n  StateError: If the transaction is not open - already staged, or "
        "finished.\n"),
}


@pytest.mark.parametrize("name", sorted(METHOD_DOCSTRINGS))
def test_method_docstrings(name):
    type_name, method = name.split(".")
    assert getattr(getattr(brivantile, type_name), method).__doc__ == METHOD_DOCSTRINGS[name]


def test_participant_add_docstring_names_what_exists():
    assert brivantile.Participant.add.__doc__ == (
        "add(member, /)\n\nInsert one member into a set participant, invisibly until the transaction commits.\n\n"
        "Idempotent, and subject to the same visibility rule as item assignment.\n\nRaises:\n  TypeError: If this "
        "participant is a map, which needs a value.\n  StateError: If the transaction has already finished.\n")
    assert hasattr(brivantile.Participant, "__setitem__") and not hasattr(brivantile.Participant, "upsert")
