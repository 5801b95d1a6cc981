"""A transaction over several containers at the snapshot level or above reads them all at one
point, when it opens and again after a reset. Writers move one unit (or one set member)
between two containers in group commits while readers, in transactions of their own, look
at both: no reader commits a state in which the unit is in both containers or in neither. A
reader refused with ConflictError saw nothing it could keep and is not counted."""
import itertools
import threading
import time

import pytest

import brivantile as b
from barrier_threads import run_together
from conftest import MAP_NAMES, SHARINGS, build, configuration_id

SNAPSHOT_LEVELS = ("snapshot", "serializable", "strict_serializable")
WRITERS = 2
READERS = 2
READS = 80  # per reader, committed or refused, at least ...
MOVES = 20  # ... and on until the writers have committed this many moves between them ...
SECONDS = 10  # ... unless this much time has passed
START = 100


def case(first, second=None, bystander=False, value=None):
    """Two container configurations (the second the same as the first unless given), whether
    a monotonic map made between them joins every group, and the first one's value mode."""
    second = second or first
    name = configuration_id(first) if first == second else f"{configuration_id(first)}+{configuration_id(second)}"
    name += "+bystander" if bystander else ""
    name += f"+{value}" if value else ""
    return pytest.param(first, second, bystander, value, id=name)


# Pairs of one configuration (of sets: a HashSet and a SortedSet), then groups mixing levels
# with the snapshot container made first, so that it opens before the serializable one; one
# of them holds object values (read with the thread attached) and one has a monotonic
# bystander between the two.
MAP_CASES = [case((t, i, s)) for t in MAP_NAMES for i in SNAPSHOT_LEVELS for s in SHARINGS] + [
    case(("SortedMap", "snapshot", "locked"), ("HashMap", "serializable", "partitioned"), True, "object"),
    case(("HashMap", "snapshot", "partitioned"), ("SortedMap", "strict_serializable", "locked")),
]
SET_CASES = [case(("HashSet", i, s), ("SortedSet", i, s)) for i in SNAPSHOT_LEVELS for s in SHARINGS] + [
    case(("SortedSet", "snapshot", "partitioned"), ("HashSet", "serializable", "locked"), True),
]
PARAMETERS = "first_configuration, second_configuration, bystander, value"


def race(move, look):
    """WRITERS threads run `move` (a conflict is dropped) while READERS threads call `look`,
    each READS times at least and on until MOVES moves were committed and it kept a read (a
    writer may start late: a few hundred reads take milliseconds), for SECONDS at most;
    answers what the readers' committed transactions saw and how many moves were committed."""
    seen = []
    moves = [0] * WRITERS
    readers_left = [READERS]
    lock = threading.Lock()
    done = threading.Event()

    def work(index):
        if index < WRITERS:
            while not done.is_set():
                try:
                    move(index)
                    moves[index] += 1
                except b.ConflictError:
                    pass
            return
        mine = []
        deadline = time.monotonic() + SECONDS
        try:
            for round_ in itertools.count():
                if round_ >= READS and (sum(moves) >= MOVES and mine or time.monotonic() > deadline):
                    break
                try:
                    mine.append(look(round_))
                except b.ConflictError:
                    pass
        finally:
            with lock:
                seen.extend(mine)
                readers_left[0] -= 1
                if readers_left[0] == 0:
                    done.set()

    run_together(work, WRITERS + READERS)
    return seen, sum(moves)


def containers(first_configuration, second_configuration, bystander, value):
    """The two containers, made in order, and the tuple of the bystander made between them
    (empty without one)."""
    first = build(first_configuration, **({"value": value} if value else {}))
    extra = (b.HashMap(key=int),) if bystander else ()
    second = build(second_configuration)
    return first, second, extra


def read_in_one_transaction(first, second, extra, round_, read):
    """`read(p, q)` on the two containers' views inside one transaction, answered once the
    transaction has committed. The containers are named in either order on alternate rounds;
    on every other pair of rounds the transaction reads once, is reset and reads again."""
    stores = (first, *extra, second) if round_ % 2 else (second, *extra, first)
    t = b.transaction(*stores)
    # By identity: two SortedMaps with equal contents compare equal.
    view_of = {id(store): view for store, view in zip(stores, t.begin())}
    p, q = view_of[id(first)], view_of[id(second)]
    if round_ % 4 >= 2:
        read(p, q)
        t.reset()
    outcome = read(p, q)
    t.stage()
    t.commit()
    return outcome


@pytest.mark.threaded
@pytest.mark.parametrize(PARAMETERS, MAP_CASES)
def test_readers_of_two_maps_never_commit_a_torn_transfer(first_configuration, second_configuration, bystander,
                                                          value):
    first, second, extra = containers(first_configuration, second_configuration, bystander, value)
    first[0] = second[0] = START
    for other in extra:
        other[0] = 0

    def move(index):
        # Writer 0 moves a unit from the first map to the second, writer 1 back.
        with b.transaction(first, *extra, second) as (p, *others, q):
            source, target = (p, q) if index == 0 else (q, p)
            source[0] = source[0] - 1
            target[0] = target[0] + 1
            for other in others:
                other[0] = other[0] + 1

    def look(round_):
        return read_in_one_transaction(first, second, extra, round_, lambda p, q: p[0] + q[0])

    seen, moves = race(move, look)
    assert moves > 0
    assert seen, "every reader was refused"
    torn = [total for total in seen if total != 2 * START]
    assert not torn, f"{len(torn)} of {len(seen)} committed reads saw a transfer half done: {sorted(set(torn))}"
    assert first[0] + second[0] == 2 * START


@pytest.mark.threaded
@pytest.mark.parametrize(PARAMETERS, SET_CASES)
def test_readers_of_two_sets_find_a_moving_member_in_exactly_one(first_configuration, second_configuration,
                                                                 bystander, value):
    first, second, extra = containers(first_configuration, second_configuration, bystander, value)
    member = 7
    first.update([1, 2, 3, member])
    second.update([11, 12])

    def move(index):
        with b.transaction(first, *extra, second) as (p, *_, q):
            source, target = (p, q) if member in p else (q, p)
            source.discard(member)
            target.add(member)

    def look(round_):
        return read_in_one_transaction(first, second, extra, round_, lambda p, q: (member in p) + (member in q))

    seen, moves = race(move, look)
    assert moves > 0
    assert seen, "every reader was refused"
    torn = [count for count in seen if count != 1]
    assert not torn, f"{len(torn)} of {len(seen)} committed reads found the member in {sorted(set(torn))} sets"
    assert (member in first) + (member in second) == 1


def test_commit_docstring_promises_all_or_nothing_and_one_point_for_readers():
    assert b.Transaction.commit.__doc__ == (
        "commit()\n\nPublish every staged change, one container at a time.\n\nNot a snapshot across containers. "
        "Each is applied in turn, so a thread reading\ntwo of them outside a transaction while this runs may find "
        "one a step ahead of\nthe other. A transaction over them at the 'snapshot' level or above reads them\nall "
        "from one consistent point, before this commit or after it; below that\nlevel it may still find one a step "
        "ahead. Readers are never\nblocked while this runs.\n\nEvery participant is prepared before any is "
        "published, so a commit publishes\nevery container or none. Preparing checks again what stage() checked: "
        "staging\nreserved no key, so another transaction may have committed over this one's\nkeys since. A "
        "watched key published over refuses the commit, and at 'snapshot'\nand above the first of two transactions "
        "that wrote one key to commit wins:\nthe second is refused with WriteConflictError (at the serializable "
        "levels a\ncommit over a key it read or a window it scanned refuses it too). A refusal\npublishes nothing "
        "and leaves each one staged, so the group stays staged rather\nthan finished and can still be unwound.\n\n"
        "Raises:\n  StateError: If the transaction was not staged first.\n  ConflictError: If a watched key was "
        "published over while the group sat\n    staged, or at 'snapshot' and above another transaction committed "
        "first over\n    a key this one wrote (WriteConflictError), read or scanned.\n")
