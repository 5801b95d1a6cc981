// The ledger that defers releasing Python references while store calls are under way,
// driven through counting reference hooks instead of an interpreter. Every release checks
// that its thread holds no (simulated) store lock.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "elements.hpp"
#include "support/heap_exhaustion.hpp"

namespace brv = tolvenmark::brivantile;
using brv::object_t;
using brv::releases_t;
using brv::value_variant_t;

namespace {

struct fake_object {
    std::atomic<int> references{1};  // the test's own
    // Run on the release that brings the count to the test's own one, like a finaliser.
    void (*on_release)(fake_object*) = nullptr;
    PyObject* as_python() { return reinterpret_cast<PyObject*>(this); }
};
fake_object* fake(PyObject* object) { return reinterpret_cast<fake_object*>(object); }

thread_local bool store_lock_held = false;           // set while the test "holds a store lock"
std::atomic<std::int64_t> releases_under_a_lock{0};  // the rule broken
std::atomic<std::int64_t> releases_total{0};
std::vector<fake_object*> release_order;             // single-threaded tests only
bool log_order = false;

struct hooks {
    static void take(PyObject* object) noexcept { fake(object)->references.fetch_add(1, std::memory_order_relaxed); }
    static void release(PyObject* object) noexcept {
        if (store_lock_held) releases_under_a_lock.fetch_add(1, std::memory_order_relaxed);
        releases_total.fetch_add(1, std::memory_order_relaxed);
        if (log_order) release_order.push_back(fake(object));
        fake_object* released = fake(object);
        int left = released->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 1 && released->on_release) released->on_release(released);
    }
    static constexpr brv::reference_hooks_t table{&take, &release};
};

class Releases : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = brv::install_reference_hooks(&hooks::table);
        releases_under_a_lock = 0;
        releases_total = 0;
        release_order.clear();
        release_order.reserve(1024);  // the log must not allocate while the heap is exhausted
        log_order = true;
    }
    void TearDown() override {
        log_order = false;
        EXPECT_EQ(releases_under_a_lock.load(), 0) << "a reference was released under a store lock";
        brv::install_reference_hooks(previous_);
    }

    brv::reference_hooks_t const* previous_ = nullptr;
};

// A value of `ledger` held by a "store": one strong reference besides the test's own.
value_variant_t stored(fake_object& object, releases_t& ledger) {
    return value_variant_t(object_t(object.as_python(), &ledger));
}

// Destroys a value as a store does under its lock.
void drop_under_lock(value_variant_t& value) {
    store_lock_held = true;
    value = value_variant_t();
    store_lock_held = false;
}

} // namespace

TEST_F(Releases, WithNoCallInFlightAReferenceIsReleasedAtOnce) {
    fake_object object;
    releases_t ledger;
    value_variant_t with_ledger = stored(object, ledger);
    value_variant_t without_ledger(object_t(object.as_python(), nullptr));
    EXPECT_EQ(object.references, 3);
    with_ledger = value_variant_t();
    without_ledger = value_variant_t();
    EXPECT_EQ(object.references, 1);
    EXPECT_EQ(ledger.pending(), 0u);
}

TEST_F(Releases, ReleasesWaitForTheLastCallOutAndKeepTheirOrder) {
    fake_object first, second, third;
    releases_t ledger;
    value_variant_t a = stored(first, ledger), b = stored(second, ledger), c = stored(third, ledger);
    {
        brv::shared_lock outer(ledger);
        EXPECT_TRUE(ledger.armed());
        {
            brv::shared_lock inner(ledger);  // a second call on the container
            drop_under_lock(b);
            drop_under_lock(a);
        }
        EXPECT_EQ(releases_total, 0) << "released while another call was in flight";
        EXPECT_EQ(ledger.pending(), 2u);
        drop_under_lock(c);
        EXPECT_EQ(first.references, 2);
    }
    EXPECT_FALSE(ledger.armed());
    EXPECT_EQ(release_order, (std::vector<fake_object*>{&second, &first, &third}));
    EXPECT_EQ(ledger.pending(), 0u);
    EXPECT_EQ(first.references + second.references + third.references, 3);
}

// The ledger of a container that can hold no object counts no call: a bracket leaves no
// trace that the threads calling the container would share.
TEST_F(Releases, ALedgerThatCountsNothingIsNeverArmed) {
    releases_t ledger(releases_t::counts_nothing_t{});
    EXPECT_FALSE(ledger.counts_calls());
    EXPECT_TRUE(releases_t().counts_calls());
    {
        brv::shared_lock outer(ledger);
        brv::shared_lock inner(ledger);
        EXPECT_FALSE(ledger.armed());
        EXPECT_EQ(ledger.calls_in_flight(), 0u);
        EXPECT_EQ(ledger.room(), 0u);
    }
    EXPECT_EQ(ledger.calls_in_flight(), 0u);
}

// A value swapped out of the store and destroyed after the lock, still inside the bracket,
// is recorded too: the release waits for the call to count out.
TEST_F(Releases, SpentElementsInsideTheBracketAreRecorded) {
    fake_object old_object, new_object;
    releases_t ledger;
    value_variant_t slot = stored(old_object, ledger);
    {
        brv::shared_lock bracket(ledger);
        value_variant_t incoming = stored(new_object, ledger);
        store_lock_held = true;
        slot = std::move(incoming);  // swap: the old reference leaves with `incoming`
        store_lock_held = false;
        EXPECT_EQ(std::get<object_t>(incoming.value).held, old_object.as_python());
        incoming = value_variant_t();
        EXPECT_EQ(old_object.references, 2);
    }
    EXPECT_EQ(old_object.references, 1);
    EXPECT_EQ(new_object.references, 2);
}

// The rule that mends "release at once when the list cannot grow": counting a call in
// makes room first, so a point write's drop under a store lock is recorded even when the
// heap is exhausted by then.
TEST_F(Releases, CountingInMakesRoomSoAPointDropNeverFails) {
    fake_object objects[3];
    releases_t ledger;
    value_variant_t values[3] = {stored(objects[0], ledger), stored(objects[1], ledger), stored(objects[2], ledger)};
    {
        brv::shared_lock first_call(ledger);
        brv::shared_lock second_call(ledger);
        brv::shared_lock third_call(ledger);
        EXPECT_GE(ledger.room(), 3u);
        brv::testing::heap_exhausted exhausted;
        for (value_variant_t& value : values) drop_under_lock(value);
        EXPECT_EQ(ledger.pending(), 3u);
        EXPECT_EQ(ledger.withheld(), 0u);
        EXPECT_EQ(releases_total, 0);
    }
    EXPECT_EQ(releases_total, 3);
    for (fake_object& object : objects) EXPECT_EQ(object.references, 1);
}

TEST_F(Releases, MakeRoomCoversABulkDropOrFailsUnchanged) {
    constexpr int count = 100;
    auto objects = std::make_unique<fake_object[]>(count);
    releases_t ledger;
    std::vector<value_variant_t> store;
    for (int i = 0; i < count; ++i) store.push_back(stored(objects[i], ledger));
    {
        brv::shared_lock bracket(ledger);
        {
            brv::testing::heap_exhausted exhausted;
            std::uint64_t room = ledger.room();
            EXPECT_EQ(ledger.make_room(count), brv::out_of_memory_heap_k);
            EXPECT_EQ(ledger.room(), room);
            EXPECT_EQ(ledger.pending(), 0u);
        }
        ASSERT_EQ(ledger.make_room(count), brv::success_k);
        brv::testing::heap_exhausted exhausted;
        store_lock_held = true;  // a clear: every value goes under the lock
        store.clear();
        store_lock_held = false;
        EXPECT_EQ(ledger.pending(), std::uint64_t{count});
        EXPECT_EQ(ledger.withheld(), 0u);
    }
    EXPECT_EQ(releases_total, count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(release_order[i], &objects[i]);
}

// Dropping more than the room made, with the heap exhausted: the extra reference is neither
// recorded nor released; it is withheld (leaked) rather than released under the lock.
TEST_F(Releases, BeyondTheRoomAReferenceIsWithheldNotReleased) {
    fake_object kept, extra;
    releases_t ledger;
    value_variant_t first = stored(kept, ledger), second = stored(extra, ledger);
    std::vector<std::unique_ptr<fake_object>> fillers;  // outlive the bracket that releases them
    {
        brv::shared_lock bracket(ledger);
        std::uint64_t room = ledger.room();
        ASSERT_GE(room, 1u);
        std::vector<value_variant_t> filler_values;
        for (std::uint64_t i = 1; i < room; ++i) {
            fillers.push_back(std::make_unique<fake_object>());
            filler_values.push_back(stored(*fillers.back(), ledger));
        }
        brv::testing::heap_exhausted exhausted;
        for (value_variant_t& value : filler_values) drop_under_lock(value);
        drop_under_lock(first);
        EXPECT_EQ(ledger.room(), 0u);
        drop_under_lock(second);
        EXPECT_EQ(ledger.withheld(), 1u);
        EXPECT_EQ(ledger.pending(), room);
    }
    EXPECT_EQ(kept.references, 1);
    EXPECT_EQ(extra.references, 2) << "a withheld reference must never be released";
}

// A thread outside any call that saw a stale count leaves its record behind; the ledger's
// destruction releases it.
TEST_F(Releases, StaleRecordsAreReleasedWhenTheLedgerGoes) {
    fake_object object;
    {
        releases_t ledger;
        brv::object_t::give_back(nullptr, &ledger);  // nothing to give back
        object.references.fetch_add(1);
        ASSERT_EQ(ledger.record(object.as_python()), brv::success_k);
        EXPECT_EQ(ledger.pending(), 1u);
    }
    EXPECT_EQ(object.references, 1);
}

// A finaliser that writes into the same container runs after the lock is gone and with no
// ledger guard held, so it can open its own bracket and drop another value; that one is
// released when the finaliser's own call counts out.
TEST_F(Releases, AFinaliserMayCallBackIntoTheContainer) {
    static releases_t* ledger_of_finaliser;
    static value_variant_t* slot_of_finaliser;
    fake_object replaced, reentrant;
    releases_t ledger;
    value_variant_t slot = stored(replaced, ledger);
    value_variant_t other = stored(reentrant, ledger);
    ledger_of_finaliser = &ledger;
    slot_of_finaliser = &other;
    replaced.on_release = [](fake_object*) {
        EXPECT_FALSE(store_lock_held);
        brv::shared_lock bracket(*ledger_of_finaliser);
        drop_under_lock(*slot_of_finaliser);
    };
    {
        brv::shared_lock bracket(ledger);
        drop_under_lock(slot);
    }
    EXPECT_EQ(replaced.references, 1);
    EXPECT_EQ(reentrant.references, 1);
    EXPECT_EQ(release_order, (std::vector<fake_object*>{&replaced, &reentrant}));
    EXPECT_EQ(ledger.pending(), 0u);
}

// Threads replace values of one shared "store" at once. Every displaced reference is
// released exactly once, by whichever call left last, never under the store lock.
TEST_F(Releases, ConcurrentReplacementsReleaseEveryReferenceOnce) {
    log_order = false;
    constexpr int threads = 4, iterations = 4000, slots = 8;
    constexpr int objects_count = threads * iterations + slots;
    auto objects = std::make_unique<fake_object[]>(objects_count);
    releases_t ledger;
    brv::spin_shared_mutex_t store_lock;
    std::vector<value_variant_t> store;
    for (int i = 0; i < slots; ++i) store.push_back(stored(objects[threads * iterations + i], ledger));
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < iterations; ++i) {
                brv::shared_lock bracket(ledger);
                value_variant_t incoming = stored(objects[t * iterations + i], ledger);
                {
                    brv::unique_lock guard(store_lock);
                    store_lock_held = true;
                    value_variant_t& target = store[static_cast<std::size_t>((t + i) % slots)];
                    if (i % 2 == 0) {
                        target = std::move(incoming);  // displaced value destroyed after the lock
                    } else {
                        target = value_variant_t();    // displaced value destroyed under the lock
                        target = std::move(incoming);
                    }
                    store_lock_held = false;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_FALSE(ledger.armed());
    store.clear();  // no call in flight: released at once
    for (int i = 0; i < objects_count; ++i) ASSERT_EQ(objects[i].references, 1) << i;
    EXPECT_EQ(releases_total, objects_count);
    EXPECT_EQ(ledger.withheld(), 0u);
}
