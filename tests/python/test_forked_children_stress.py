"""Forks at random moments while threads run the public methods of every container kind, at every
level, locked and partitioned: each child uses every container it inherited from threads of its
own, under a watchdog, and none may hang or die. A container is either let through (its calls
return) or refused with the StateError naming the fork; both are counted.

The run lasts BRIVANTILE_FORK_STRESS_SECONDS (short by default, for CI); a longer run by hand
prints its counts with `-s`."""
import itertools
import os
import random
import signal
import threading
import time

import pytest

import brivantile
from conftest import CONFIGURATIONS, build
from test_forked_children import ADDRESS_SANITIZED, CHILD_STARTS_THREADS, SANITIZED, refused_for_the_fork

pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")

STRESS_SECONDS = float(os.environ.get("BRIVANTILE_FORK_STRESS_SECONDS", "2" if SANITIZED else "4"))
WATCHDOG_SECONDS = 60
KEYS = 256
PARENT_THREADS = 4
CHILD_THREADS = 3


def is_set(c):
    return type(c).__name__.endswith("Set")


def is_sorted(c):
    return type(c).__name__.startswith("Sorted")


def some_keys(rng, most):
    return [rng.randrange(KEYS) for _ in range(rng.randrange(1, most))]


def map_call(c, other, rng):
    k = rng.randrange(KEYS)
    calls = [
        lambda: c.__setitem__(k, k),
        lambda: c[k],
        lambda: c.__delitem__(k),
        lambda: k in c,
        lambda: len(c),
        lambda: c.get(k),
        lambda: c.pop(k, None),
        lambda: c.setdefault(k, k),
        lambda: c.update({key: key for key in some_keys(rng, 300)}),
        lambda: rng.random() < 0.05 and c.clear(),
        lambda: map_transaction(c, k, rng),
        lambda: group_transaction(c, other, k),
    ]
    if is_sorted(c):
        calls += [
            lambda: list(itertools.islice(c, 20)),
            lambda: list(itertools.islice(c.items(), 20)),
            lambda: list(itertools.islice(c.values(), 20)),
            lambda: c.scan(k, k + 40, limit=20),
            lambda: c.popmin(),
            lambda: c.__delitem__(slice(k, k + 3)),
            lambda: c == other,
        ]
    rng.choice(calls)()


def map_transaction(c, k, rng):
    with c.transaction() as (p,):
        p.get(k)
        p[k + 1] = k
        if rng.random() < 0.5:
            p.update({k + 2: k, k + 3: k})
        if is_sorted(c):
            p.scan(k, k + 10)


def set_call(c, other, rng):
    k = rng.randrange(KEYS)
    calls = [
        lambda: c.add(k),
        lambda: c.discard(k),
        lambda: c.remove(k),
        lambda: k in c,
        lambda: len(c),
        lambda: c.update(some_keys(rng, 300)),
        lambda: rng.random() < 0.05 and c.clear(),
        lambda: set_transaction(c, k),
        lambda: group_transaction(c, other, k),
    ]
    if is_sorted(c):
        calls += [
            lambda: list(itertools.islice(c, 20)),
            lambda: c.scan(k, k + 40, limit=20),
            lambda: c.popmin(),
            lambda: c.__delitem__(slice(k, k + 3)),
            lambda: c.union(other),
            lambda: c.intersection(set(some_keys(rng, 50))),
            lambda: c.difference(other),
            lambda: c.symmetric_difference(other),
            lambda: c.isdisjoint(other),
            lambda: c <= other,
            lambda: c == other,
        ]
    rng.choice(calls)()


def set_transaction(c, k):
    with c.transaction() as (p,):
        p.add(k)
        p.discard(k + 1)
        _ = k + 2 in p


def group_transaction(c, other, k):
    with brivantile.transaction(c, other) as (p, q):
        if is_set(c):
            p.add(k)
            q.discard(k)
        else:
            p[k] = k
            q.get(k)


def one_call(c, other, rng):
    """One random call; the refusals the README documents pass (a clear while a transaction
    over the container is open raises StateError at snapshot and above)."""
    try:
        (set_call if is_set(c) else map_call)(c, other, rng)
    except (KeyError, brivantile.ConflictError):
        pass
    except brivantile.StateError as error:
        if "forked" in str(error):
            raise


def containers():
    """Every configuration twice (a call may name two of one configuration), and maps of
    object values at the partitioned multiversion levels."""
    made = [build(configuration) for configuration in CONFIGURATIONS for _ in range(2)]
    made += [build((name, isolation, "partitioned"), value="object")
             for name in ("HashMap", "SortedMap") for isolation in ("snapshot", "strict_serializable") for _ in range(2)]
    return made


def partner(made, i):
    """A container of the same configuration as made[i], for the calls over two."""
    c = made[i]
    return next(o for o in made if o is not c and type(o) is type(c) and o.isolation == c.isolation
                and o.sharing == c.sharing and getattr(o, "value_mode", None) == getattr(c, "value_mode", None))


def own_keys_transaction(c, k):
    """A transaction that reads and writes only keys no other thread of the child touches."""
    with c.transaction() as (p,):
        p.get(k)
        p[k + 1] = k


def child_uses(made):
    """Each container used once from the child's threads: '<let through> <refused>', or what
    went wrong."""
    outcomes = [set() for _ in made]
    problems = []

    def use(n):
        for i, c in enumerate(made):
            k = KEYS + 10 * n  # apart from the other threads' keys
            if is_set(c):
                calls = (lambda: c.add(k), lambda: k in c, lambda: set_transaction(c, k))
            else:
                calls = (lambda: c.update({k: k, k + 1: k}), lambda: c.get(k), lambda: own_keys_transaction(c, k))
            for call in calls:
                try:
                    outcomes[i].add(refused_for_the_fork(call))
                except BaseException as error:
                    problems.append(f"{type(error).__name__}: {error}")

    if CHILD_STARTS_THREADS:
        workers = [threading.Thread(target=use, args=(n,)) for n in range(CHILD_THREADS)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    else:
        use(0)
    if problems:
        return problems[0]
    if any(len(seen) != 1 or not seen <= {"returned", "refused"} for seen in outcomes):
        return f"mixed or wrong outcomes: {outcomes}"
    refused = sum(seen == {"refused"} for seen in outcomes)
    return f"{len(made) - refused} {refused}"


def watched_child(body):
    """('answer', text), ('hung', None) or ('crashed', signal number)."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        answer = "no answer"
        try:
            os.close(reading)
            answer = body()
        except BaseException as error:
            answer = f"raised {type(error).__name__}: {error}"
        finally:
            os.write(writing, answer.encode())
            os._exit(0)
    os.close(writing)
    deadline = time.monotonic() + WATCHDOG_SECONDS
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(reading)
            return "hung", None
        time.sleep(0.002)
    with os.fdopen(reading, "rb") as pipe:
        answer = pipe.read().decode()
    if os.WIFSIGNALED(status):
        return "crashed", os.WTERMSIG(status)
    return "answer", answer


@pytest.mark.threaded
@pytest.mark.skipif(ADDRESS_SANITIZED, reason="the AddressSanitizer allocator's lock does not survive a fork")
def test_children_forked_at_random_moments_never_hang_or_die():
    made = containers()
    partners = [partner(made, i) for i in range(len(made))]
    stop = threading.Event()
    errors = []

    def parent_thread(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                i = rng.randrange(len(made))
                one_call(made[i], partners[i], rng)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=parent_thread, args=(seed,), daemon=True) for seed in range(PARENT_THREADS)]
    for thread in threads:
        thread.start()
    counts = dict(children=0, let_through=0, refused=0, children_let_through=0, hung=0, crashed=0)
    wrong = []
    rng = random.Random(1)
    try:
        deadline = time.monotonic() + STRESS_SECONDS
        while time.monotonic() < deadline and not errors:
            time.sleep(rng.random() * 0.003)
            kind, answer = watched_child(lambda: child_uses(made))
            counts["children"] += 1
            if kind != "answer":
                counts[kind] += 1
                continue
            try:
                let_through, refused = map(int, answer.split())
            except ValueError:
                wrong.append(answer)
                continue
            counts["let_through"] += let_through
            counts["refused"] += refused
            counts["children_let_through"] += let_through != 0
    finally:
        stop.set()
        for thread in threads:
            thread.join(WATCHDOG_SECONDS)
    print(f"\nforked children: {counts}")
    assert not errors, errors[0]
    assert not any(thread.is_alive() for thread in threads)
    assert counts["hung"] == 0 and counts["crashed"] == 0, counts
    assert not wrong, wrong[:3]
    assert counts["children"] > 0
