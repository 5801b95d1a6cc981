"""A Participant of a sorted container driven by random writes, erasures, slice deletions,
scans and point reads, checked step by step against a sorted model of the transaction's
view; what each commit publishes is checked against the model too."""
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from store_cases import STORE_CASES, case_id, is_map, key_of, make_store

KEY_POOL = 12
SETTINGS = settings(max_examples=20, stateful_step_count=40, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])

# Sorted cases only: every isolation level and sharing, each key type, both kinds.
SORTED_CASES = [case for case in STORE_CASES if case[0].startswith("Sorted")]
SAMPLE = [case for index, case in enumerate(SORTED_CASES) if index % 3 == 0 or (case[3] == "uint" and index % 2)]

indices = st.integers(0, KEY_POOL - 1)
bounds = st.one_of(st.none(), indices)


class ParticipantMachine(RuleBasedStateMachine):
    def __init__(self, case):
        super().__init__()
        self.is_map = is_map(case)
        self.store = make_store(case)
        # Python orders int, text (by code point, as UTF-8 bytes do) and bytes as the store does.
        self.keys = [key_of(case[3], n) for n in range(KEY_POOL)]
        self.published = {}
        self.open()

    def open(self):
        self.transaction = self.store.transaction()
        (self.p,) = self.transaction.begin()
        self.view = dict(self.published)

    def window(self, start, stop):
        lower = None if start is None else self.keys[start]
        upper = None if stop is None else self.keys[stop]
        return lower, upper, [k for k in sorted(self.view)
                              if (lower is None or k >= lower) and (upper is None or k < upper)]

    @rule(n=indices, value=st.integers(0, 99))
    def write(self, n, value):
        key = self.keys[n]
        if self.is_map:
            self.p[key] = value
        else:
            self.p.add(key)
            value = None
        self.view[key] = value

    @rule(n=indices)
    def discard(self, n):
        key = self.keys[n]
        assert self.p.discard(key) == (key in self.view)
        self.view.pop(key, None)

    @rule(start=bounds, stop=bounds)
    def delete_slice(self, start, stop):
        lower, upper, erased = self.window(start, stop)
        del self.p[lower:upper]
        for key in erased:
            del self.view[key]

    @rule(start=bounds, stop=bounds, limit=st.one_of(st.none(), st.integers(0, KEY_POOL + 1)))
    def scan(self, start, stop, limit):
        lower, upper, keys = self.window(start, stop)
        if limit is not None:
            keys = keys[:limit]
        expected = [(k, self.view[k]) for k in keys] if self.is_map else keys
        assert self.p.scan(lower, upper, limit=limit) == expected

    @rule(n=indices)
    def read(self, n):
        key = self.keys[n]
        assert (key in self.p) == (key in self.view)
        if self.is_map:
            assert self.p.get(key) == self.view.get(key)

    @rule()
    def commit(self):
        self.transaction.stage()
        self.transaction.commit()
        self.published = dict(self.view)
        self.open()

    @rule()
    def reset(self):
        self.transaction.reset()
        self.view = dict(self.published)

    @invariant()
    def published_unchanged_until_commit(self):
        assert len(self.store) == len(self.published)
        for key in self.keys:
            assert (key in self.store) == (key in self.published)
            if self.is_map and key in self.published:
                assert self.store[key] == self.published[key]


@pytest.mark.parametrize("case", SAMPLE, ids=map(case_id, SAMPLE))
def test_a_participant_behaves_like_a_sorted_model(case):
    run_state_machine_as_test(lambda: ParticipantMachine(case), settings=SETTINGS)
