"""A sorted container driven by random writes, windows, slice deletions, popmin and walks,
checked after every step against a plain dict kept in key order, in each sorted
configuration."""
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from conftest import SORTED_CONFIGURATIONS, build, configuration_id

keys = st.integers(min_value=-40, max_value=40)
bounds = st.none() | keys


class OrderedModel(RuleBasedStateMachine):
    configuration = None  # set by each generated test class

    @initialize()
    def start(self):
        self.container = build(self.configuration)
        self.is_map = self.configuration[0] == "SortedMap"
        self.model = {}
        self.walk = None
        self.walked = []  # what the open walk handed out so far
        self.ended = False
        self.may_end = False

    def expected(self, low=None, high=None):
        return [(key, self.model[key]) if self.is_map else key for key in sorted(self.model)
                if (low is None or key >= low) and (high is None or key < high)]

    @rule(key=keys, value=st.integers(min_value=-(2**63), max_value=2**63 - 1))
    def write(self, key, value):
        if self.is_map:
            self.container[key] = value
        else:
            self.container.add(key)
            value = None
        self.model[key] = value

    @rule(key=keys)
    def remove(self, key):
        if self.is_map:
            self.container.pop(key, None)
        else:
            self.container.discard(key)
        self.model.pop(key, None)

    @rule(low=bounds, high=bounds)
    def delete_slice(self, low, high):
        del self.container[low:high]
        for key in [k for k in self.model if (low is None or k >= low) and (high is None or k < high)]:
            del self.model[key]

    @rule()
    def popmin(self):
        if not self.model:
            with pytest.raises(KeyError):
                self.container.popmin()
            return
        smallest = min(self.model)
        assert self.container.popmin() == ((smallest, self.model.pop(smallest)) if self.is_map else smallest)
        self.model.pop(smallest, None)

    @rule(low=bounds, high=bounds, limit=st.none() | st.integers(min_value=0, max_value=5))
    def scan(self, low, high, limit):
        window = self.expected(low, high)
        assert self.container.scan(low, high, limit=limit) == (window if limit is None else window[:limit])

    def nothing_above_the_walk(self):
        return not [key for key in self.model if not self.walked or key > self.walked[-1]]

    @rule()
    def open_walk(self):
        self.walk = iter(self.container)
        self.walked = []
        self.ended = False
        # A partitioned walk seeds its fronts now and ends for good once none holds a key.
        self.may_end = self.nothing_above_the_walk()

    @rule()
    def step_walk(self):
        # Each step hands out the smallest key above the last one handed out, as the store
        # holds it at that step; an ended walk stays ended.
        if self.walk is None:
            return
        got = next(self.walk, None)
        if self.ended:
            assert got is None
            return
        above = sorted(key for key in self.model if not self.walked or key > self.walked[-1])
        if got is None:
            self.ended = True
            assert not above or (self.configuration[2] == "partitioned" and self.may_end)
            return
        assert above and got == above[0]
        self.walked.append(got)
        self.may_end = self.nothing_above_the_walk()

    @invariant()
    def agrees(self):
        if not hasattr(self, "container"):
            return
        assert len(self.container) == len(self.model)
        assert list(self.container) == sorted(self.model)


def model_test(configuration):
    machine = type(f"Model_{configuration_id(configuration)}", (OrderedModel,), {"configuration": configuration})
    machine.TestCase.settings = settings(max_examples=25, stateful_step_count=40, deadline=None,
                                         suppress_health_check=[HealthCheck.too_slow])
    return machine.TestCase


for _configuration in SORTED_CONFIGURATIONS:
    _case = model_test(_configuration)
    globals()[f"TestOrderedModel_{configuration_id(_configuration).replace('-', '_')}"] = _case
del _configuration, _case
