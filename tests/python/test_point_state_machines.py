"""Each container kind driven by random sequences of its point methods and batches, checked
step by step against a dict or a set holding what it should hold."""
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule, run_state_machine_as_test

from store_cases import MAP_CASES, SET_CASES, Token, case_id, key_of, make_store, unconvertible_keys

# A small key pool, so that hits, misses, replacements and re-insertions all happen often.
KEY_POOL = 10
# Bounded on purpose: the whole suite also runs under ASan, within CI's time budget.
SETTINGS = settings(max_examples=25, stateful_step_count=40, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow])

# Two configurations of each kind per isolation level: both sharings, all four key types,
# and for maps both value modes.
MAP_SAMPLE = [case for index, case in enumerate(MAP_CASES) if index % 4 in (0, 3)]
SET_SAMPLE = list(SET_CASES)

SCALARS = st.one_of(st.integers(-2**63, 2**64 - 1), st.floats(allow_nan=False), st.booleans(),
                    st.text(max_size=4), st.binary(max_size=4))
OBJECTS = st.one_of(SCALARS, st.builds(Token, st.integers(0, 3)), st.tuples(st.integers()), st.none())
indices = st.integers(0, KEY_POOL - 1)


def assert_same_value(got, expected):
    """Scalars come back as new objects of their base type; any other object as itself."""
    if type(expected) in (int, float, bool, str, bytes):
        assert type(got) is type(expected) and got == expected, (got, expected)
    else:
        assert got is expected, (got, expected)


class Bad:
    """An object no store takes as a key, nor a scalar map as a value, nor anyone as a pair."""


class StoreMachine(RuleBasedStateMachine):
    """What maps and sets share: the model, keys, `in`, `len` and `clear`."""

    def __init__(self, case):
        super().__init__()
        self.case = case
        self.store = make_store(case)
        self.key_type = case[3]
        self.keys = [key_of(self.key_type, n) for n in range(KEY_POOL)]

    @rule(n=indices)
    def contains(self, n):
        assert (self.keys[n] in self.store) == (self.keys[n] in self.model)

    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()

    @invariant()
    def same_length(self):
        assert len(self.store) == len(self.model)


class MapMachine(StoreMachine):
    def __init__(self, case):
        super().__init__(case)
        self.model = {}
        self.values = OBJECTS if case[4] == "object" else SCALARS
        self.sorted = case[0] == "SortedMap"

    def draw_value(self, data):
        return data.draw(self.values, label="value")

    @rule(n=indices, data=st.data())
    def assign(self, n, data):
        value = self.draw_value(data)
        self.store[self.keys[n]] = value
        self.model[self.keys[n]] = value

    @rule(n=indices)
    def read(self, n):
        key = self.keys[n]
        if key in self.model:
            assert_same_value(self.store[key], self.model[key])
            assert_same_value(self.store.get(key), self.model[key])
        else:
            with pytest.raises(KeyError) as raised:
                self.store[key]
            assert raised.value.args[0] is key
            default = Token("default")
            assert self.store.get(key) is None and self.store.get(key, default) is default

    @rule(n=indices)
    def delete(self, n):
        key = self.keys[n]
        if key in self.model:
            del self.store[key]
            del self.model[key]
        else:
            with pytest.raises(KeyError) as raised:
                del self.store[key]
            assert raised.value.args[0] is key

    @rule(n=indices, with_default=st.booleans())
    def pop(self, n, with_default):
        key = self.keys[n]
        default = Token("default")
        if key in self.model:
            expected = self.model.pop(key)
            assert_same_value(self.store.pop(key, default) if with_default else self.store.pop(key), expected)
        elif with_default:
            assert self.store.pop(key, default) is default
        else:
            with pytest.raises(KeyError) as raised:
                self.store.pop(key)
            assert raised.value.args[0] is key

    @rule(n=indices, data=st.data())
    def setdefault(self, n, data):
        value = self.draw_value(data)
        assert_same_value(self.store.setdefault(self.keys[n], value), self.model.setdefault(self.keys[n], value))

    @rule(pairs=st.lists(st.tuples(indices, st.integers(0, 2**32)), max_size=8),
          form=st.sampled_from(["list", "dict", "generator", "lists"]), data=st.data())
    def update(self, pairs, form, data):
        batch = [(self.keys[n], self.draw_value(data) if salt % 3 else salt) for n, salt in pairs]
        if form == "dict":
            batch = dict(batch)
            self.store.update(batch)
        elif form == "generator":
            self.store.update(pair for pair in batch)
        elif form == "lists":
            self.store.update([list(pair) for pair in batch])
        else:
            self.store.update(batch)
        self.model.update(batch)  # a key named twice keeps its later value in both

    def spoilers(self):
        """Elements that fail to convert, each with what it raises."""
        spoilers = {f"key {key!r}": ((key, 0), raised) for key, raised in unconvertible_keys(self.key_type)}
        spoilers.update({
            "value out of range": ((self.keys[0], 2**64), OverflowError),
            "short pair": ((self.keys[0],), ValueError),
            "long pair": ((self.keys[0], 0, 0), ValueError),
            "not a pair": (Bad(), TypeError),
        })
        if self.values is SCALARS:
            spoilers["object value"] = ((self.keys[0], Bad()), TypeError)
        return spoilers

    @rule(pairs=st.lists(st.tuples(indices, st.integers(0, 2**32)), max_size=6), data=st.data())
    def update_that_fails(self, pairs, data):
        spoilers = self.spoilers()
        spoiler, raised = spoilers[data.draw(st.sampled_from(sorted(spoilers)), label="spoiler")]
        batch = [(self.keys[n], salt) for n, salt in pairs]
        batch.insert(data.draw(st.integers(0, len(batch)), label="position"), spoiler)
        with pytest.raises(raised):
            self.store.update(batch)
        self.check_contents()  # nothing of the batch was applied

    @invariant()
    def sorted_maps_equal_their_model(self):
        if self.sorted:
            assert self.store == self.model and not (self.store != self.model)
            if self.model:
                changed = dict(self.model)
                key = next(iter(changed))
                changed[key] = Token("other")
                assert self.store != changed and not (self.store == changed)

    def check_contents(self):
        assert len(self.store) == len(self.model)
        for key in self.keys:
            if key in self.model:
                assert_same_value(self.store[key], self.model[key])
            else:
                assert key not in self.store

    def teardown(self):
        self.check_contents()


class SetMachine(StoreMachine):
    def __init__(self, case):
        super().__init__(case)
        self.model = set()

    @rule(n=indices)
    def add(self, n):
        self.store.add(self.keys[n])
        self.model.add(self.keys[n])

    @rule(n=indices)
    def discard(self, n):
        self.store.discard(self.keys[n])
        self.model.discard(self.keys[n])

    @rule(n=indices)
    def remove(self, n):
        key = self.keys[n]
        if key in self.model:
            self.store.remove(key)
            self.model.remove(key)
        else:
            with pytest.raises(KeyError) as raised:
                self.store.remove(key)
            assert raised.value.args[0] is key

    @rule(members=st.lists(indices, max_size=8), form=st.sampled_from(["list", "tuple", "generator", "set"]))
    def update(self, members, form):
        batch = [self.keys[n] for n in members]
        source = {"list": batch, "tuple": tuple(batch), "generator": (m for m in batch), "set": set(batch)}[form]
        self.store.update(source)
        self.model.update(batch)

    @rule(members=st.lists(indices, max_size=6), data=st.data())
    def update_that_fails(self, members, data):
        spoiler, raised = data.draw(st.sampled_from(unconvertible_keys(self.key_type)), label="spoiler")
        batch = [self.keys[n] for n in members]
        batch.insert(data.draw(st.integers(0, len(batch)), label="position"), spoiler)
        with pytest.raises(raised):
            self.store.update(batch)
        self.check_contents()

    def check_contents(self):
        assert len(self.store) == len(self.model)
        for key in self.keys:
            assert (key in self.store) == (key in self.model)

    def teardown(self):
        self.check_contents()


@pytest.mark.parametrize("case", MAP_SAMPLE, ids=map(case_id, MAP_SAMPLE))
def test_a_map_behaves_like_a_dict(case):
    run_state_machine_as_test(lambda: MapMachine(case), settings=SETTINGS)


@pytest.mark.parametrize("case", SET_SAMPLE, ids=map(case_id, SET_SAMPLE))
def test_a_set_behaves_like_a_set(case):
    run_state_machine_as_test(lambda: SetMachine(case), settings=SETTINGS)
