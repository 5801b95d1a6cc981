"""A fork anywhere inside a method leaves the child's copy of the call refused, never waiting.

A method checks its container once at entry and may then run the caller's code (an iterator,
a value's or member's __eq__, an operand's __contains__ or __iter__, a limit's __index__)
before its next store call. When that code forks while a parent thread holds the store, the
child's thread is past the entry check: its next store call must raise the StateError that
names the fork rather than wait for the parent thread's lock, and the object values the call
converted are released there, whatever a parent thread left on the container's ledger of
releases.

And a thread running finalisers at the fork, any number of levels deep (each level a finaliser
run as a store call gives values back, writing the next map), is inside none of those calls: it
leaves no container refused, and the child's idle containers and its own, and its own
children's, work."""
import contextlib
import gc
import os
import random
import threading
import time

import pytest

import brivantile
from conftest import SHARINGS, build, holding
from test_forked_children import (ADDRESS_SANITIZED, HOLD_SECONDS, SANITIZED, WATCHDOG_SECONDS, CommitHeld,
                                  in_child, refused_for_the_fork, watched, write)

pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

STRESS_SECONDS = float(os.environ.get("BRIVANTILE_FORK_STRESS_SECONDS", "2" if SANITIZED else "4"))
# A commit of these keys holds a lock of every partition.
HELD_KEYS = range(10_000, 10_064)
KEYS = range(20)


class ForkInside:
    """Forks once, from the caller's code a method runs (which calls here()); with `held`, a
    parent thread holds the store (a CommitHeld over HELD_KEYS) from just before the fork; with
    `around`, the context it makes is entered just before the fork. The child carries on with
    the method, and run() reports how it ended there; the parent waits for that under the
    watchdog, leaves the context, lets the holder go, and its own call finishes."""

    def __init__(self, held=None, around=None):
        self.held = held
        self.around = around
        self.parent = os.getpid()
        self.answer = None
        self.writing = None

    def here(self):
        if self.answer is not None or self.writing is not None:
            return
        holder = CommitHeld(self.held, *HELD_KEYS) if self.held is not None else None
        # Left by the parent alone, and kept: the child's end must not run its exit either.
        self.context = context = self.around() if self.around is not None else contextlib.nullcontext()
        context.__enter__()
        reading, writing = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reading)
            self.writing = writing
            return
        os.close(writing)
        try:
            answer, code = watched(pid, reading)
            self.answer = "hung" if code is None else answer if code == 0 else f"exit {code}: {answer}"
        finally:
            context.__exit__(None, None, None)
            if holder is not None:
                holder.release()

    def run(self, call, then=None, tell=None):
        """How `call()` ended: 'returned', 'refused' (the fork's StateError) or what it raised.
        The child adds ' then ' and how a fresh `then()` ended, and what `tell()` answers,
        reports, and ends."""
        outcome = ended(call)
        if os.getpid() != self.parent:  # the child: report and end, never back into pytest
            if then is not None:
                outcome += " then " + ended(then)
            if tell is not None:
                outcome += " " + tell()
            os.write(self.writing, outcome.encode())
            os._exit(0)
        return outcome


def ended(call):
    try:
        return refused_for_the_fork(call)
    except BaseException as error:
        return f"raised {type(error).__name__}: {error}"


class ForkingEq:
    """A value or member equal to the integer `k`, whose equality forks."""

    def __init__(self, k, fork):
        self.k, self.fork = k, fork

    def __eq__(self, other):
        self.fork.here()
        return other == self.k

    def __hash__(self):
        return hash(self.k)


class ForkingSet(set):
    """A Python set whose membership test and iteration fork."""

    def __init__(self, members, fork):
        super().__init__(members)
        self.fork = fork

    def __contains__(self, member):
        self.fork.here()
        return super().__contains__(member)

    def __iter__(self):
        for member in list(super().__iter__()):
            self.fork.here()
            yield member


class ForkingIndex:
    def __init__(self, n, fork):
        self.n, self.fork = n, fork

    def __index__(self):
        self.fork.here()
        return self.n


def forking_items(fork, pairs):
    for k in range(100, 110):
        fork.here()
        yield (k, k) if pairs else k


def object_twin(fork):
    twin = brivantile.SortedMap(key=int, value="object")
    twin.update({k: ForkingEq(k, fork) for k in KEYS})
    return twin


# (name, container type names, the call on `c` holding KEYS, with `fork` its ForkInside).
CALLS = [
    ("update(gen) of pairs", ("HashMap", "SortedMap"), lambda c, fork: c.update(forking_items(fork, True))),
    ("update(gen) of members", ("HashSet", "SortedSet"), lambda c, fork: c.update(forking_items(fork, False))),
    ("== dict, a value's __eq__", ("SortedMap",), lambda c, fork: c == {k: ForkingEq(k, fork) for k in KEYS}),
    ("== SortedMap, a value's __eq__", ("SortedMap",), lambda c, fork: c == object_twin(fork)),
    ("<= set, a member's __eq__", ("SortedSet",), lambda c, fork: c <= {ForkingEq(k, fork) for k in KEYS}),
    ("< set, its __contains__", ("SortedSet",), lambda c, fork: c < ForkingSet(range(30), fork)),
    ("<= set, its __contains__", ("SortedSet",), lambda c, fork: c <= ForkingSet(KEYS, fork)),
    (">= set, its __iter__", ("SortedSet",), lambda c, fork: c >= ForkingSet(range(10), fork)),
    ("== set, its __iter__", ("SortedSet",), lambda c, fork: c == ForkingSet(KEYS, fork)),
    ("intersection, its __contains__", ("SortedSet",), lambda c, fork: c.intersection(ForkingSet(KEYS, fork))),
    ("union, its __contains__", ("SortedSet",), lambda c, fork: c.union(ForkingSet(range(5), fork))),
    ("isdisjoint(gen)", ("SortedSet",), lambda c, fork: c.isdisjoint(forking_items(fork, False))),
    ("scan(limit=__index__)", ("SortedMap", "SortedSet"), lambda c, fork: c.scan(0, 10, limit=ForkingIndex(5, fork))),
]
CASES = [(name, type_name, call) for name, type_names, call in CALLS for type_name in type_names]


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("name, type_name, call", CASES, ids=[f"{case[1]} {case[0]}" for case in CASES])
def test_a_fork_in_the_callers_code_leaves_the_call_refused_in_the_child(name, type_name, call, sharing):
    c = holding((type_name, "snapshot", sharing), KEYS)
    fork = ForkInside(held=c)
    outcome = fork.run(lambda: call(c, fork))
    assert fork.answer == "refused", fork.answer
    assert outcome == "returned"


@pytest.mark.threaded
@pytest.mark.skipif(ADDRESS_SANITIZED, reason="the AddressSanitizer allocator's lock does not survive a fork")
def test_forks_at_random_points_of_calls_among_writing_threads_never_hang():
    """Parent threads write batches while the main thread's update(gen) or comparison forks at
    a random step of the caller's code (or just after the call): in each child the call and a
    fresh write each return or raise the fork's StateError, and none hangs."""
    containers = [holding(configuration, KEYS) for configuration in (
        ("HashMap", "snapshot", "locked"), ("SortedMap", "snapshot", "partitioned"),
        ("HashSet", "serializable", "partitioned"), ("SortedSet", "snapshot", "locked"),
        ("SortedMap", "monotonic_atomic_view", "locked"), ("SortedSet", "strict_serializable", "partitioned"))]
    stop = threading.Event()
    errors = []

    def writer(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                c = rng.choice(containers)
                start = 100_000 * (seed + 1) + rng.randrange(1000)  # apart from every other thread's keys
                batch = range(start, start + 300)
                c.update(batch if type(c).__name__.endswith("Set") else dict.fromkeys(batch, 0))
        except BaseException as error:
            errors.append(error)

    def random_call(c, fork, rng):
        """A call on `c` whose caller code forks at a random step of it."""
        at = rng.randrange(1, 25)
        steps = [0]

        def step():
            steps[0] += 1
            if steps[0] == at:
                fork.here()

        def members():
            for k in range(2000, 2020):
                step()
                yield k

        class Eq(ForkingEq):
            def __eq__(self, other):
                step()
                return other == self.k

        class Probe(ForkingSet):
            def __contains__(self, member):
                step()
                return set.__contains__(self, member)

            def __iter__(self):
                for member in list(set.__iter__(self)):
                    step()
                    yield member

        name = type(c).__name__
        made = [lambda: c.update(members()) if name.endswith("Set") else c.update((k, k) for k in members())]
        if name == "SortedMap":
            made.append(lambda: c == {k: Eq(k, fork) for k in KEYS})
        if name == "SortedSet":
            made += [lambda: c <= Probe(KEYS, fork), lambda: c == Probe(KEYS, fork), lambda: c.isdisjoint(members())]
        return rng.choice(made)

    threads = [threading.Thread(target=writer, args=(seed,), daemon=True) for seed in range(3)]
    for thread in threads:
        thread.start()
    counts = {}
    wrong = []
    rng = random.Random(2)
    try:
        deadline = time.monotonic() + STRESS_SECONDS
        while time.monotonic() < deadline and not errors:
            c = rng.choice(containers)
            fork = ForkInside()
            call = random_call(c, fork, rng)

            def forking_call():
                call()
                fork.here()  # forks here when the call's own code did not

            outcome = fork.run(forking_call, then=lambda: write(c, 3000))
            if outcome != "returned":
                wrong.append(f"parent: {outcome}")
            first, _, again = (fork.answer or "").partition(" then ")
            if first in ("returned", "refused") and again in ("returned", "refused"):
                counts[fork.answer] = counts.get(fork.answer, 0) + 1
            else:
                wrong.append(fork.answer)
    finally:
        stop.set()
        for thread in threads:
            thread.join(WATCHDOG_SECONDS)
    print(f"\nforked mid-call: {counts}")
    assert not errors, errors[0]
    assert not any(thread.is_alive() for thread in threads), "a writer never stopped"
    assert not wrong, wrong[:3]
    assert counts


class Counted:
    """An object value whose end counts itself in `ended` (a one-element list), after forking
    through `fork` when given one."""

    def __init__(self, ended, fork=None):
        self.ended, self.fork = ended, fork

    def __del__(self):
        if self.fork is not None:
            self.fork.here()
        self.ended[0] += 1


VALUES = 50


@contextlib.contextmanager
def ledger_left_at_fork(c, guard):
    """A parent thread counted in on object map `c`'s ledger: a participant's read waiting
    (detached) for its transaction's lock, which a CommitHeld keeps. With `guard`, the ledger's
    guard held too, as a thread recording a dropped value holds it for a moment: a fork from C
    code does not stop the other threads. The collector stays off meanwhile: it would walk
    `c`'s values under the store lock the held commit keeps."""
    collecting = gc.isenabled()
    gc.disable()
    holder = CommitHeld(c, HELD_KEYS[0])
    waiter = threading.Thread(target=lambda: holder.participant.get(0), daemon=True)
    waiter.start()
    try:
        deadline = time.monotonic() + WATCHDOG_SECONDS
        while brivantile._testing_calls_in_flight(c) == 0:
            assert time.monotonic() < deadline, "the waiter never counted in"
            time.sleep(0.001)
        if guard:
            brivantile._testing_hold_ledger_guard(c)
        try:
            yield
        finally:
            if guard:
                brivantile._testing_release_ledger_guard(c)
    finally:
        holder.release()
        waiter.join(WATCHDOG_SECONDS)
        assert not waiter.is_alive(), "the waiter never got the lock"
        if collecting:
            gc.enable()


@contextlib.contextmanager
def ledger_guard_held(ledger):
    """The guard of `ledger`, a map or a handle on its ledger (_testing_ledger), held."""
    brivantile._testing_hold_ledger_guard(ledger)
    try:
        yield
    finally:
        brivantile._testing_release_ledger_guard(ledger)


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("left", ["nothing", "a counted call", "a counted call and the guard"])
def test_the_values_a_call_refused_in_the_child_converted_are_released_there(sharing, left):
    """update(gen) forks once its generator has handed out 50 pairs of object values; in the
    child the call is refused at its store call and drops the values it converted: each is
    released there, with nothing waited for, whatever a parent thread left on the map's ledger."""
    c = brivantile.HashMap(key=int, value="object", isolation="snapshot", sharing=sharing)
    c[0] = None
    ended = [0]
    around = None if left == "nothing" else lambda: ledger_left_at_fork(c, guard=left.endswith("guard"))
    fork = ForkInside(around=around)

    def pairs():
        for k in range(VALUES):
            yield k, Counted(ended)
        fork.here()

    outcome = fork.run(lambda: c.update(pairs()), tell=lambda: f"{ended[0]} ended")
    assert fork.answer == f"refused {VALUES} ended", fork.answer
    assert outcome == "returned" and len(c) == VALUES and ended[0] == 0


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("end", ["clear()", "del"])
def test_a_fork_from_a_finaliser_goes_on_releasing_past_a_guard_held_at_the_fork(end, sharing):
    """clear(), or the map's own end as its last reference goes, drops more values than a
    release copies onto the stack, so it takes the ledger's storage and gives it back once they
    are released; the first finaliser forks while the ledger's guard shows a holder. The child
    releases the rest and returns without the guard (the storage goes to the heap). After
    clear() its next call refuses the map, whose guard is held; after the end the ledger goes
    too, waiting for no guard, and a new map works."""
    maps = [brivantile.HashMap(key=int, value="object", isolation="snapshot", sharing=sharing)]
    ledger = brivantile._testing_ledger(maps[0])  # no reference: the map's end runs under it
    ended = [0]
    fork = ForkInside(around=lambda: ledger_guard_held(ledger))
    maps[0].update((k, Counted(ended, fork)) for k in range(VALUES))
    if end == "clear()":
        c = maps[0]
        call, then, after = c.clear, lambda: c.__setitem__(0, None), "refused"
    else:
        call, then, after = maps.clear, lambda: write(build(("HashMap", "snapshot", sharing)), 0), "returned"
    outcome = fork.run(call, then=then, tell=lambda: f"{ended[0]} ended")
    assert fork.answer == f"returned then {after} {VALUES} ended", fork.answer
    assert outcome == "returned" and ended[0] == VALUES
    assert all(len(c) == 0 for c in maps)


class Descend:
    """A value whose end writes over the value of the next map, whose end does the same, down
    to the last, whose end parks its thread: each level a store call, made by a finaliser the
    call before runs as it gives its old value back. A thread its test never lets go clears
    `parked` as it leaves."""

    def __init__(self, maps, level, parked, go):
        self.maps, self.level, self.parked, self.go = maps, level, parked, go

    def __del__(self):
        if self.level + 1 < len(self.maps):
            self.maps[self.level + 1][0] = None
        else:
            self.parked.set()
            if not self.go.wait(HOLD_SECONDS):
                self.parked.clear()


def usable_and_refused(inside, idle, own):
    """'<refused maps> <idle works> <own works>' as this process finds them."""
    refused = sum(refused_for_the_fork(lambda: inside_map.get(0)) == "refused" for inside_map in inside)
    works = [refused_for_the_fork(lambda: (write(c, 7), 7 in c)) == "returned" for c in (idle, own)]
    return f"{refused} {works[0]} {works[1]}"


@pytest.mark.threaded
@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("depth", range(1, 9))
def test_a_thread_any_depth_in_finalisers_of_store_calls_leaves_no_container_refused(depth, sharing):
    """In the child, and in the child's own child, the maps whose calls ran the parked thread's
    finalisers work: each call was over, its locks gone, before it gave its values back. So do a
    container no thread was using, and one the child made."""
    maps = [brivantile.HashMap(key=int, value="object", isolation="snapshot", sharing=sharing)
            for _ in range(depth)]
    idle = build(("SortedMap", "snapshot", "partitioned"))
    write(idle, 1)
    parked, go = threading.Event(), threading.Event()

    def descend():
        for level, m in enumerate(maps):  # made on this thread, so their ends run here
            m[0] = Descend(maps, level, parked, go)
        maps[0][0] = None

    thread = threading.Thread(target=descend, daemon=True)
    thread.start()
    try:
        assert parked.wait(WATCHDOG_SECONDS), "the thread never reached the last level"

        def child():
            own = build(("HashMap", "snapshot", "locked"))
            here = usable_and_refused(maps, idle, own)
            grandchild = in_child(lambda: usable_and_refused(maps, idle, own))
            return f"{here} / {grandchild}"

        answer = in_child(child)
    finally:
        go.set()
        thread.join(WATCHDOG_SECONDS)
    assert not thread.is_alive()
    assert parked.is_set(), f"the test kept the thread parked over {HOLD_SECONDS} s"
    assert answer == "0 True True / 0 True True"
    assert all(m.get(0) is None for m in maps)
