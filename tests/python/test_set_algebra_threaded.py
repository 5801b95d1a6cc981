"""Comparisons and set algebra of sorted sets while other threads write them: a set compared
with itself, a subset relation that holds at every instant, and pairs combined in opposite
orders by several threads at once (which must not deadlock)."""
import pytest

import brivantile
from barrier_threads import run_together
from conftest import LEVELS

ROUNDS = 200


def filled(isolation, sharing, members=range(32)):
    s = brivantile.SortedSet(key=int, isolation=isolation, sharing=sharing)
    s.update(members)
    return s


@pytest.mark.threaded
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_a_set_against_itself_while_others_write(isolation, sharing):
    s = filled(isolation, sharing)

    def work(index):
        for round_ in range(ROUNDS):
            if index % 2:
                member = 100 + (round_ * 7 + index) % 50
                s.add(member)
                s.discard(member - 3)
            else:
                assert s == s and s <= s and s >= s
                assert not (s != s or s < s or s > s)
                assert len(s.difference(s)) == 0 and len(s.symmetric_difference(s)) == 0
                assert len(s.union(s)) >= 32 and s.intersection(s) >= set(range(32))

    run_together(work, count=4)


@pytest.mark.threaded
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_a_subset_at_every_instant_is_always_found_one(isolation, sharing):
    # Writers keep small <= big at every instant: a member enters big before small and
    # leaves small before big. The store-to-store road reads both, sizes included, under their
    # locks at once, so no reader may see the relation broken, nor big within small and larger
    # than it (sizes read at other moments than the walk would call big a proper subset).
    small = filled(isolation, sharing, range(8))
    big = filled(isolation, sharing, range(8))  # equal sizes: a size read out of step would refuse

    def work(index):
        for round_ in range(2 * ROUNDS):
            if index % 2:
                member = 1000 + index * 1000 + round_ % 64
                big.add(member)
                small.add(member)
                small.discard(member)
                big.discard(member)
            else:
                assert small <= big and big >= small
                assert not (big < small) and not (small > big)
                assert len(small.difference(big)) == 0
                assert small.intersection(big) >= set(range(8)) and not small.isdisjoint(big)

    run_together(work, count=8)


@pytest.mark.threaded
@pytest.mark.parametrize("isolation, sharing", (("monotonic_atomic_view", "locked"), ("snapshot", "partitioned")),
                         ids=["locked", "partitioned"])
def test_one_pair_in_opposite_orders_while_writers_wait(isolation, sharing):
    a = filled(isolation, sharing, range(0, 64, 2))
    b = filled(isolation, sharing, range(0, 64, 3))

    def work(index):
        first, second = (a, b) if index % 2 else (b, a)
        for round_ in range(ROUNDS):
            if index >= 6:
                target = a if round_ % 2 else b
                target.add(200 + round_ % 20)
                target.discard(200 + (round_ + 10) % 20)
                continue
            first <= second
            second >= first
            first.isdisjoint(second)
            first.union(second)
            first.symmetric_difference(second)
            first.intersection(second)

    run_together(work, count=8)


@pytest.mark.threaded
@pytest.mark.parametrize("isolation, sharing", LEVELS, ids=["-".join(level) for level in LEVELS])
def test_results_made_while_others_write_are_whole_and_ordinary(isolation, sharing):
    # Writers move members outside a fixed core of both operands; readers combine the pair
    # store to store and against a Python set. Every result holds the core's share, nothing
    # the operands never held, comes out in order with its length, and takes writes of its own.
    a = filled(isolation, sharing, range(0, 64))
    b = filled(isolation, sharing, range(32, 96))
    plain = set(range(32, 96))
    ever_a = set(range(0, 64)) | set(range(500, 540))
    ever_b = set(range(32, 96)) | set(range(600, 640))

    def work(index):
        for round_ in range(ROUNDS // 2):
            if index < 2:
                target, base = (a, 500) if index == 0 else (b, 600)
                target.add(base + round_ % 40)
                target.discard(base + (round_ + 20) % 40)
                continue
            other = b if index % 2 else plain
            union = a.union(other)
            inter = a.intersection(other)
            diff = a.difference(other)
            members = list(union)
            assert members == sorted(members) and len(members) == len(union)
            assert set(range(0, 96)) <= set(members) <= ever_a | ever_b
            assert set(range(32, 64)) <= set(inter) <= set(range(32, 64))
            assert set(range(0, 32)) <= set(diff) <= ever_a - set(range(32, 96))
            inter.add(-1)
            inter.discard(40)
            assert -1 in inter and 40 not in inter

    run_together(work, count=6)
