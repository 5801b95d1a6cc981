"""A forked child never waits for a thread the fork left behind. A container that another
thread was inside at the fork (a lock held or a reader counted, a commit stamp drawn and not
published) raises StateError at every use in the child, and so do a transaction or a walk over
it; an idle container works in the child as before, and the parent's containers are untouched.

Each child runs under a watchdog: the parent waits for it a bounded time, kills it and fails
rather than hang. Python warns that forking a threaded process may deadlock the child; these
tests fork one on purpose, so the warning is silenced here. The tests with threads also run
under the ThreadSanitizer interpreter, which forks a threaded process soundly (the child
starts no thread), with smaller batches: every commit takes far longer there."""
import gc
import os
import sysconfig
import threading
import time

import pytest

import brivantile
from conftest import CONFIGURATIONS, CONTAINER_NAMES, MAP_NAMES, build, configuration_id

pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

SANITIZED = ("san" in os.environ.get("LD_PRELOAD", "")
             or "sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""))
# The AddressSanitizer runtime's allocator keeps its lock across a fork: a child forked while a
# parent thread was inside malloc waits for it in the sanitizer, whatever the module does. A test
# whose parent threads allocate at the fork runs plain and under ThreadSanitizer only.
ADDRESS_SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# A ThreadSanitizer child of a threaded process must start no thread.
CHILD_STARTS_THREADS = "thread-sanitizer" not in (sysconfig.get_config_var("CONFIG_ARGS") or "")
WATCHDOG_SECONDS = 60
# The longest a helper thread waits for its test to let it go: longer than the test's own waits.
HOLD_SECONDS = 4 * WATCHDOG_SECONDS
FORKS_PER_RACE = 6 if SANITIZED else 12
BATCH = 10_000 if SANITIZED else 100_000


def is_set(c):
    return type(c).__name__.endswith("Set")


def write(c, key, into=None):
    """Adds `key` to `c`, or maps it to itself, directly or `into` a participant over `c`."""
    target = c if into is None else into
    if is_set(c):
        target.add(key)
    else:
        target[key] = key


def in_child(body):
    """Forks; the child runs `body()` and reports its answer (a short text) through a pipe.
    The parent answers it, or fails once the watchdog's time has passed, having killed the
    child: a child that hangs is the fault under test."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = "no answer"
        try:
            os.close(reading)
            answer = body()
        except BaseException as error:  # reported to the parent, never to pytest's own frames
            answer = f"raised {type(error).__name__}: {error}"
        finally:
            os.write(writing, answer.encode())
            os._exit(0)
    os.close(writing)
    answer, code = watched(pid, reading)
    if code is None:
        pytest.fail("a forked child hung")
    assert code == 0, answer
    return answer


def watched(pid, reading):
    """What child `pid` wrote to `reading` and its exit code, or (None, None) once the
    watchdog's time has passed, the child killed."""
    deadline = time.monotonic() + WATCHDOG_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(reading)
            return None, None
        time.sleep(0.002)
    with os.fdopen(reading, "rb") as pipe:
        return pipe.read().decode(), os.waitstatus_to_exitcode(status)


def refused_for_the_fork(call):
    """'refused' when `call()` raises the StateError that names the fork, else what it did."""
    try:
        call()
    except brivantile.StateError as error:
        return "refused" if "forked" in str(error) else f"StateError: {error}"
    return "returned"


def transaction_commits(c, key):
    with c.transaction() as (p,):
        write(c, key, into=p)


def idle_container_works(configuration):
    """A container made before the fork and never touched by another thread: every kind of
    call works in the child. Answers 'ok', or what went wrong."""
    c = build(configuration)
    write(c, 1)
    return c


def exercise_idle(c):
    write(c, 2)
    transaction_commits(c, 3)
    if 3 not in c or len(c) != 3:
        return f"idle container holds {len(c)} keys"
    if type(c).__name__.startswith("Sorted") and list(c) != [1, 2, 3]:
        return f"idle container walks {list(c)}"
    return "ok"


class CommitHeld:
    """A thread provably inside a commit on `c` that writes `keys` (the first step of a staged
    transaction's commit taken, its locks held), until release()."""

    def __init__(self, c, *keys):
        self.transaction = c.transaction()
        (p,) = self.transaction.begin()
        self.participant = p  # begin() waits for the transaction's lock, which the holder keeps
        for key in keys:
            write(c, key, into=p)
        self.transaction.stage()
        self.held = threading.Event()
        self.go = threading.Event()
        self.let_go_early = False
        self.thread = threading.Thread(target=self.hold, daemon=True)
        self.thread.start()
        assert self.held.wait(WATCHDOG_SECONDS), "the holder never took the commit"

    def hold(self):
        brivantile._testing_hold_commit(self.transaction)
        self.held.set()
        self.let_go_early = not self.go.wait(HOLD_SECONDS)
        brivantile._testing_release_commit(self.transaction)

    def release(self):
        self.go.set()
        self.thread.join(WATCHDOG_SECONDS)
        assert not self.thread.is_alive(), "the holder never let go"
        assert not self.let_go_early, f"the test kept the commit held over {HOLD_SECONDS} s"


@pytest.mark.threaded
@pytest.mark.parametrize("configuration", CONFIGURATIONS, ids=configuration_id)
def test_a_container_inside_a_commit_at_the_fork_refuses_every_use_in_the_child(configuration):
    busy = build(configuration)
    write(busy, 1)
    walk = iter(busy) if configuration[0].startswith("Sorted") else None
    idle = idle_container_works(configuration)
    holder = CommitHeld(busy, 2)

    def child():
        answers = [
            refused_for_the_fork(lambda: write(busy, 3)),
            refused_for_the_fork(lambda: 1 in busy),
            refused_for_the_fork(lambda: len(busy)),
            refused_for_the_fork(busy.transaction),
            refused_for_the_fork(lambda: brivantile.transaction(idle, busy)),
            refused_for_the_fork(holder.transaction.commit),
            refused_for_the_fork(holder.transaction.begin),
        ]
        if walk is not None:
            answers.append(refused_for_the_fork(lambda: next(walk)))
        if any(answer != "refused" for answer in answers):
            return f"busy container: {answers}"
        return exercise_idle(idle)

    try:
        answer = in_child(child)
    finally:
        holder.release()
    assert answer == "ok"
    # The parent's containers are untouched: the held commit goes through once let go.
    holder.transaction.commit()
    write(busy, 3)
    assert all(k in busy for k in (1, 2, 3))


@pytest.mark.threaded
@pytest.mark.parametrize("configuration", CONFIGURATIONS[::5], ids=configuration_id)
def test_a_refused_container_can_be_dropped_and_collected_in_the_child(configuration):
    busy = build(configuration)
    holder = CommitHeld(busy, 1)
    transaction = holder.transaction

    def child():
        nonlocal busy
        first = refused_for_the_fork(lambda: write(busy, 2))
        busy = None
        holder.transaction = None
        gc.collect()
        return first

    try:
        answer = in_child(child)
    finally:
        holder.transaction = transaction
        holder.release()
    assert answer == "refused"


def test_a_child_of_an_idle_process_uses_every_container():
    """Forked with no other thread running: nothing was in use, so nothing is refused, and a
    walk and a transaction opened before the fork go on in the child."""
    maps = [build(configuration) for configuration in CONFIGURATIONS]
    for c in maps:
        write(c, 1)
    sorted_one = next(c for c in maps if type(c).__name__ == "SortedMap")
    walk = iter(sorted_one)
    open_transaction = maps[0].transaction()
    (p,) = open_transaction.begin()
    write(maps[0], 5, into=p)

    def child():
        for c in maps:
            answer = exercise_idle(c)
            if answer != "ok":
                return answer
        if next(walk) != 1:
            return "the walk lost its place"
        open_transaction.stage()
        open_transaction.commit()
        return "ok" if 5 in maps[0] else "the transaction's write is missing"

    assert in_child(child) == "ok"


# (configuration, value mode): maps of object values also count their calls on their ledger,
# and the collector walks them under their locks.
RACING = tuple(((name, isolation, "partitioned"), "scalar")
               for name in CONTAINER_NAMES for isolation in ("snapshot", "strict_serializable")) + tuple(
    ((name, "snapshot", "partitioned"), "object") for name in ("HashMap", "SortedMap"))


@pytest.mark.threaded
@pytest.mark.skipif(ADDRESS_SANITIZED, reason="the AddressSanitizer allocator's lock does not survive a fork")
@pytest.mark.parametrize("configuration, values", RACING, ids=lambda case: configuration_id(case)
                         if isinstance(case, tuple) else case)
def test_a_child_forked_while_another_thread_commits_batches_never_hangs(configuration, values):
    """Forks land wherever they land in a loop of big batches: each child's write, transaction,
    walk and collection over that container return, or raise the StateError naming the fork.
    After each batch the main thread counts up to a number that doubles from fork to fork
    before it forks, so the forks spread from the batch's conversion into its commit."""
    c = build(configuration) if values == "scalar" else build(configuration, value=values)
    batches = [range(k * BATCH, (k + 1) * BATCH) if is_set(c) else dict.fromkeys(range(k * BATCH, (k + 1) * BATCH), 0)
               for k in range(2)]
    stop = threading.Event()
    committed = [0]
    errors = []

    def committer():
        try:
            while not stop.is_set():
                c.update(batches[committed[0] % 2])
                committed[0] += 1
        except BaseException as error:
            errors.append(error)

    thread = threading.Thread(target=committer, daemon=True)
    thread.start()

    def child():
        outcomes = [refused_for_the_fork(lambda: write(c, -1)),
                    refused_for_the_fork(lambda: transaction_commits(c, -2))]
        if configuration[0].startswith("Sorted"):
            outcomes.append(refused_for_the_fork(lambda: next(iter(c))))
        gc.collect()
        if not all(outcome in ("returned", "refused") for outcome in outcomes):
            return f"{outcomes}"
        # A refusal is for good; a container found idle stays usable.
        again = refused_for_the_fork(lambda: write(c, -3))
        return "ok" if again == outcomes[0] else f"{outcomes[0]} then {again}"

    try:
        for fork in range(FORKS_PER_RACE):
            seen = committed[0]
            deadline = time.monotonic() + WATCHDOG_SECONDS
            while committed[0] == seen and not errors:
                assert time.monotonic() < deadline, "the committer stopped"
            for _ in range(1000 << fork):
                pass
            assert in_child(child) == "ok"
    finally:
        stop.set()
        thread.join(WATCHDOG_SECONDS)
    assert not thread.is_alive()
    assert not errors


def uses_from_threads(c, threads):
    """What `threads` threads (none under ThreadSanitizer: the caller alone) met using map `c`:
    each writes a batch, reads, and commits a transaction; the answers, deduplicated."""
    answers = set()

    def use(n):
        for call in (lambda: c.update({1000 + n: n, 2000 + n: n}), lambda: c.get(1000 + n),
                     lambda: transaction_commits(c, 3000 + n)):
            answers.add(refused_for_the_fork(call))

    if not CHILD_STARTS_THREADS:
        use(0)
        return answers
    workers = [threading.Thread(target=use, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return answers


PARKING_KEY = -7


@pytest.mark.threaded
@pytest.mark.parametrize("type_name, isolation", [(name, isolation) for name in MAP_NAMES
                                                  for isolation in ("snapshot", "serializable", "strict_serializable")])
def test_a_child_forked_while_a_thread_is_inside_a_partitioned_update_refuses_the_map(type_name, isolation):
    """A thread parked inside update() on a partitioned map, past its batch's private transaction
    and snapshot (which hold no lock), leaves the map refused in the child: the child's own
    threads, whose stacks may be the parked thread's, are refused rather than meet its lease.
    Forked again once the thread is out of the call, the child gets a working map."""
    c = brivantile._testing_parking_map(getattr(brivantile, type_name), isolation, PARKING_KEY)
    c.update({k: k for k in range(100)})
    inside = threading.Thread(target=lambda: c.update({1: 1, 2: 2, PARKING_KEY: 0}), daemon=True)
    inside.start()
    try:
        deadline = time.monotonic() + WATCHDOG_SECONDS
        while brivantile._testing_parked() == 0:
            assert time.monotonic() < deadline, "the writer never reached the parking key"
            time.sleep(0.001)
        answers = in_child(lambda: f"{sorted(uses_from_threads(c, 4))}")
    finally:
        brivantile._testing_unpark()
        inside.join(WATCHDOG_SECONDS)
    assert not inside.is_alive()
    assert answers == "['refused']"
    assert c[PARKING_KEY] == 0

    assert in_child(lambda: f"{sorted(uses_from_threads(c, 4))} {c.get(1000)}") == "['returned'] 0"
