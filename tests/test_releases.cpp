// The ledger that defers releasing Python references while store calls are under way,
// driven through counting reference hooks instead of an interpreter. Every release checks
// that its thread holds no (simulated) store lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/heap_exhaustion.hpp"
#include "support/within_a_minute.hpp"
#include "values/elements.hpp"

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

// A bracket inside another on the same thread may end under a group lock: what it recorded
// waits for the outermost bracket, and goes in recording order.
TEST_F(Releases, ReleasesWaitForTheOutermostBracketAndKeepTheirOrder) {
    fake_object first, second, third;
    releases_t ledger;
    value_variant_t a = stored(first, ledger), b = stored(second, ledger), c = stored(third, ledger);
    {
        brv::shared_lock outer(ledger);
        EXPECT_TRUE(ledger.armed());
        {
            brv::shared_lock inner(ledger);  // a slot called inside the outer call
            EXPECT_EQ(releases_t::brackets_open_here(), 2u);
            drop_under_lock(b);
            drop_under_lock(a);
        }
        EXPECT_EQ(releases_total, 0) << "released by an inner bracket";
        EXPECT_EQ(ledger.pending(), 2u);  // left for the outer bracket on the same ledger
        drop_under_lock(c);
        EXPECT_EQ(first.references, 2);
    }
    EXPECT_EQ(releases_t::brackets_open_here(), 0u);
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

// `count` objects, each held by a value of `ledger` in `store`.
struct held_objects {
    std::unique_ptr<fake_object[]> objects;
    std::vector<value_variant_t> store;

    held_objects(int count, releases_t& ledger) : objects(std::make_unique<fake_object[]>(count)) {
        for (int i = 0; i < count; ++i) store.push_back(stored(objects[i], ledger));
    }
};

TEST_F(Releases, MakeRoomCoversABulkDropOrFailsUnchanged) {
    constexpr int count = 100;
    releases_t ledger;
    held_objects held(count, ledger);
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
        held.store.clear();
        store_lock_held = false;
        EXPECT_EQ(ledger.pending(), std::uint64_t{count});
        EXPECT_EQ(ledger.withheld(), 0u);
    }
    EXPECT_EQ(releases_total, count);
    for (int i = 0; i < count; ++i) EXPECT_EQ(release_order[i], &held.objects[i]);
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

// The finalisers a call's release runs happen inside the release scope the store layer installs
// (stepped out of the call's marks), and in no other part of the call; a call with nothing to
// release leaves the scope alone.
TEST_F(Releases, FinalisersRunInsideTheReleaseScopeAlone) {
    static int scope_depth;
    static int scopes_entered;
    static void const* const token = &scope_depth;
    static constexpr brv::release_scope_hooks_t counting{
        []() noexcept -> void const* {
            ++scope_depth;
            ++scopes_entered;
            return token;
        },
        [](void const* marks) noexcept {
            EXPECT_EQ(marks, token);
            --scope_depth;
        }};
    scope_depth = 0;
    scopes_entered = 0;
    brv::install_release_scope_hooks(&counting);
    fake_object dropped;
    dropped.on_release = [](fake_object*) { EXPECT_EQ(scope_depth, 1) << "a finaliser ran outside the scope"; };
    releases_t ledger;
    value_variant_t slot = stored(dropped, ledger);
    {
        brv::shared_lock bracket(ledger);
    }
    EXPECT_EQ(scopes_entered, 0);
    {
        brv::shared_lock bracket(ledger);
        drop_under_lock(slot);
        EXPECT_EQ(scope_depth, 0);
    }
    EXPECT_EQ(scopes_entered, 1);
    EXPECT_EQ(scope_depth, 0);
    EXPECT_EQ(dropped.references, 1);
    brv::install_release_scope_hooks(nullptr);
}

// A forked child inherits the ledger with the counts of calls its parent's threads were making,
// and perhaps the guard one of them held. Until it adopts the ledger, a value dropped there is
// released at once, and a drain never waits for the guard: records behind a busy guard stay
// until a drain finds it free. A fork is simulated by counting one, as the child's handler does.
TEST_F(Releases, AForkedChildReleasesAtOnceAndWaitsForNoGuardUntilItAdoptsTheLedger) {
    fake_object converted, recorded, adopted;
    {
        releases_t ledger;
        value_variant_t after_the_fork = stored(converted, ledger);
        value_variant_t before_the_fork = stored(recorded, ledger);
        value_variant_t once_adopted = stored(adopted, ledger);
        std::atomic<int> step{0};
        std::thread parent_thread([&] {
            brv::shared_lock counted(ledger);  // a call of the parent's, counted at the fork
            step.store(1);
            step.wait(1);
        });
        brv::testing::within_a_minute([&] { return step.load() == 1; }, "the parent's thread to count its call");
        {
            brv::shared_lock bracket(ledger);  // the thread that forks, in a call
            drop_under_lock(before_the_fork);
            EXPECT_EQ(ledger.pending(), 1u);
            brv::note_fork_in_child();
            ledger.hold_guard_for_testing();  // as by a thread the child does not have
            EXPECT_TRUE(ledger.armed());
            EXPECT_FALSE(ledger.defers());
            after_the_fork = value_variant_t();  // a value the child's refused call converted
            EXPECT_EQ(converted.references, 1) << "dropped in the child, not released at once";
        }  // the drain finds the guard busy and leaves the record
        EXPECT_EQ(ledger.pending(), 1u);
        EXPECT_EQ(recorded.references, 2);
        ledger.release_guard_for_testing();
        step.store(2);
        step.notify_one();
        parent_thread.join();  // its count out drains, the guard free
        EXPECT_EQ(recorded.references, 1);
        EXPECT_FALSE(ledger.armed());
        ledger.adopt_after_fork();
        {
            brv::shared_lock bracket(ledger);
            EXPECT_TRUE(ledger.defers());
            drop_under_lock(once_adopted);
            EXPECT_EQ(adopted.references, 2);
        }
        EXPECT_EQ(adopted.references, 1);
    }
}

namespace {

// A forked child's exit code, or -1 once it has run for a minute (it is then killed): a child
// that hangs is the fault under test, and fails it rather than the whole run.
int exit_code_within_a_minute(pid_t child) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A container's end forking from the first finaliser its release runs, as C code may (a fork
// that stops no other thread): just before, a thread of the parent records a value of its own
// on the ledger and, in one case, holds on to the guard. The finaliser is a plain function,
// hence the state here.
struct end_that_forks_t {
    std::atomic<int> step{0};  // 1: the finaliser runs; 2: the parent thread is ready; 3: let go
    pid_t child = -1;          // fork()'s answer
};
end_that_forks_t end_that_forks;

void fork_from_the_end(fake_object*) {
    end_that_forks_t& at = end_that_forks;
    if (at.step.load() != 0) return;  // once
    at.step.store(1);
    brv::testing::within_a_minute([&] { return at.step.load() == 2; }, "the parent thread's record");
    at.child = fork();
    if (at.child == 0)
        brv::note_fork_in_child();  // as the child's fork handler does
    else
        at.step.store(3);
}

class ForkFromAnEnd : public Releases, public ::testing::WithParamInterface<bool> {};

} // namespace

// The child goes on with the end: it releases the values the end dropped, each once, then its
// ledger goes. That takes the guard as a drain does, only when free in a child that has not
// adopted the ledger: a guard held at the fork is held there for good, by a thread the child
// does not have, and the list behind it may be half-written, so the record that thread made
// stays unreleased (a leak in the child) rather than be waited for or released at a guess.
// With the guard free, the ledger's end releases that record too.
TEST_P(ForkFromAnEnd, TheChildsEndOfTheLedgerWaitsForNoGuardAParentThreadHeld) {
    bool const guard_held = GetParam();
    constexpr int count = 40;  // beyond a release's copy on the stack: the storage is taken too
    auto ledger = std::make_unique<releases_t>();
    held_objects held(count, *ledger);
    held.objects[0].on_release = &fork_from_the_end;
    fake_object recorded_by_the_parent;
    end_that_forks.step.store(0);
    end_that_forks.child = -1;
    std::thread parent_thread([&] {
        using brv::testing::within_a_minute;
        within_a_minute([] { return end_that_forks.step.load() == 1; }, "the end's first finaliser");
        recorded_by_the_parent.references.fetch_add(1);
        EXPECT_EQ(ledger->record(recorded_by_the_parent.as_python()), brv::success_k);
        if (guard_held) ledger->hold_guard_for_testing();
        end_that_forks.step.store(2);
        within_a_minute([] { return end_that_forks.step.load() == 3; }, "the fork");
        if (guard_held) ledger->release_guard_for_testing();
    });
    {
        brv::shared_lock bracket(*ledger);  // the store's destruction
        ASSERT_EQ(ledger->make_room(count), brv::success_k);
        store_lock_held = true;
        held.store.clear();
        store_lock_held = false;
    }
    if (end_that_forks.child == 0) {
        ledger.reset();  // the container's deallocation, past its store
        int wrong = 0;
        for (int i = 0; i < count; ++i) wrong |= (held.objects[i].references != 1) << 0;
        wrong |= (recorded_by_the_parent.references != (guard_held ? 2 : 1)) << 1;
        _exit(wrong);
    }
    parent_thread.join();  // out of the guard's unlock before the guard goes
    ledger.reset();
    for (int i = 0; i < count; ++i) EXPECT_EQ(held.objects[i].references, 1) << i;
    EXPECT_EQ(recorded_by_the_parent.references, 1);
    ASSERT_GT(end_that_forks.child, 0);
    int const answer = exit_code_within_a_minute(end_that_forks.child);
    ASSERT_NE(answer, -1) << "the child's end of the ledger waited for the guard a parent thread held";
    EXPECT_EQ(answer & 1, 0) << "a value the end dropped was not released exactly once in the child";
    EXPECT_EQ(answer & 2, 0) << "the parent thread's record was " << (guard_held ? "released" : "left")
                             << " in the child";
    EXPECT_EQ(answer & ~3, 0) << "the child ended by signal or with exit " << answer;
}

INSTANTIATE_TEST_SUITE_P(Releases, ForkFromAnEnd, ::testing::Values(true, false),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return info.param ? "GuardHeldAtTheFork" : "GuardFreeAtTheFork";
                         });

// Threads replace values of one shared "store" at once, each call in a bracket of its own;
// half the displaced values die under the store lock, half after it, inside the bracket.
struct replacement_race {
    static constexpr int threads = 4, iterations = 4000, slots = 8;
    static constexpr int objects_count = threads * iterations + slots;
    std::unique_ptr<fake_object[]> objects = std::make_unique<fake_object[]>(objects_count);
    std::vector<value_variant_t> store;

    explicit replacement_race(releases_t& ledger) {
        for (int i = 0; i < slots; ++i) store.push_back(stored(objects[threads * iterations + i], ledger));
    }

    // `after_call()` runs on the worker after each of its calls.
    template <typename after_type_>
    void run(releases_t& ledger, after_type_ after_call) {
        brv::spin_shared_mutex_t store_lock;
        std::barrier start(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < iterations; ++i) {
                    {
                        brv::shared_lock bracket(ledger);
                        value_variant_t incoming = stored(objects[t * iterations + i], ledger);
                        brv::unique_lock guard(store_lock);
                        store_lock_held = true;
                        value_variant_t& target = store[static_cast<std::size_t>((t + i) % slots)];
                        if (i % 2 == 0) {
                            target = value_variant_t();  // destroyed under the lock
                            target = std::move(incoming);
                        } else {
                            target = std::move(incoming);  // destroyed after the lock, in the bracket
                        }
                        store_lock_held = false;
                    }
                    after_call();
                }
            });
        }
        for (std::thread& worker : workers) worker.join();
    }
};

// Every displaced reference is released exactly once, by the call that dropped it or one that
// left after it, never under the store lock.
TEST_F(Releases, ConcurrentReplacementsReleaseEveryReferenceOnce) {
    log_order = false;
    releases_t ledger;
    replacement_race race(ledger);
    race.run(ledger, [] {});
    EXPECT_FALSE(ledger.armed());
    race.store.clear();  // no call in flight: released at once
    for (int i = 0; i < race.objects_count; ++i) ASSERT_EQ(race.objects[i].references, 1) << i;
    EXPECT_EQ(releases_total, race.objects_count);
    EXPECT_EQ(ledger.withheld(), 0u);
}

namespace {

// Holds a bracket open on `ledger` from another thread until `close()`: a call that stays in
// flight.
class call_elsewhere {
  public:
    explicit call_elsewhere(releases_t& ledger) : thread_([this, &ledger] {
        brv::shared_lock bracket(ledger);
        opened_.store(true);
        closing_.wait(false);
    }) {
        brv::testing::within_a_minute([this] { return opened_.load(); }, "the call elsewhere to open its bracket");
    }
    ~call_elsewhere() { close(); }
    call_elsewhere(call_elsewhere const&) = delete;
    call_elsewhere& operator=(call_elsewhere const&) = delete;

    void close() {
        if (!thread_.joinable()) return;
        closing_.store(true);
        closing_.notify_all();
        thread_.join();
    }

  private:
    std::atomic<bool> opened_{false};
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

} // namespace

// A group counts in on each participant's ledger, calls slots that count in again under its
// lock, and counts out of the ledgers in the order it counted in: only the last count-out
// leaves the thread with no lock, and it releases what every ledger recorded, even a ledger
// already destroyed. A group of many participants names only the innermost few brackets.
TEST_F(Releases, NestedBracketsOverSeveralLedgersReleaseAtTheOutermost) {
    for (std::size_t participants : {2, 12}) {
        release_order.clear();
        releases_total = 0;
        std::vector<fake_object> objects(participants);
        std::vector<releases_t> ledgers(participants);
        std::vector<value_variant_t> values;
        for (std::size_t i = 0; i < participants; ++i) values.push_back(stored(objects[i], ledgers[i]));
        fake_object of_gone;
        auto gone = std::make_unique<releases_t>();
        value_variant_t in_gone = stored(of_gone, *gone);
        for (releases_t& ledger : ledgers) ledger.lock_shared();  // before the group lock
        {
            brv::shared_lock bracket(*gone);
            drop_under_lock(in_gone);
        }
        gone.reset();  // a ledger that handed its records over may go before they are released
        for (std::size_t i = 0; i < participants; ++i) {
            brv::shared_lock bracket(ledgers[i]);  // a slot under the group lock
            drop_under_lock(values[i]);
        }
        for (std::size_t i = 0; i + 1 < participants; ++i) {
            ledgers[i].unlock_shared();
            EXPECT_EQ(ledgers[i].pending(), 0u) << "records stayed with a ledger the thread has left";
        }
        EXPECT_EQ(releases_t::brackets_open_here(), 1u);
        EXPECT_EQ(releases_total, 0) << "released while the thread was still inside a bracket";
        ledgers.back().unlock_shared();
        std::vector<fake_object*> expected{&of_gone};  // each once; no order between ledgers
        for (fake_object& object : objects) expected.push_back(&object);
        std::sort(expected.begin(), expected.end());
        std::sort(release_order.begin(), release_order.end());
        EXPECT_EQ(release_order, expected) << participants;
        for (fake_object& object : objects) EXPECT_EQ(object.references, 1);
        EXPECT_EQ(of_gone.references, 1);
    }
}

// A finaliser run by the thread's handed references opens brackets of its own, nested ones
// too: they hand over and release again without losing or repeating a reference.
TEST_F(Releases, AFinaliserOfAHandedReferenceMayNestBracketsAgain) {
    static releases_t* outer_ledger;
    static releases_t* inner_ledger;
    static value_variant_t* dropped_by_finaliser;
    fake_object handed, nested;
    releases_t a, b;
    value_variant_t first = stored(handed, b), second = stored(nested, b);
    outer_ledger = &a;
    inner_ledger = &b;
    dropped_by_finaliser = &second;
    handed.on_release = [](fake_object*) {
        EXPECT_FALSE(store_lock_held);
        EXPECT_EQ(releases_t::brackets_open_here(), 0u);
        brv::shared_lock outer(*outer_ledger);
        brv::shared_lock inner(*inner_ledger);
        drop_under_lock(*dropped_by_finaliser);
    };
    {
        brv::shared_lock outer(a);
        brv::shared_lock inner(b);
        drop_under_lock(first);
    }
    EXPECT_EQ(release_order, (std::vector<fake_object*>{&handed, &nested}));
    EXPECT_EQ(handed.references + nested.references, 2);
}

// When the thread's own list cannot grow, an inner bracket leaves the records with their
// ledger: still not released under the lock, and released by that ledger's next outermost
// count-out. A thread of its own, so that no storage kept by earlier tests hides the failure.
TEST_F(Releases, RecordsTheThreadCannotTakeStayWithTheirLedger) {
    log_order = false;
    fake_object object;
    releases_t a, b;
    value_variant_t value = stored(object, a);
    std::thread([&] {
        brv::shared_lock outer(b);
        a.lock_shared();
        drop_under_lock(value);
        {
            brv::testing::heap_exhausted exhausted;
            a.unlock_shared();
        }
        EXPECT_EQ(a.pending(), 1u);
    }).join();
    EXPECT_EQ(releases_total, 0);
    EXPECT_EQ(a.pending(), 1u);
    { brv::shared_lock next_call(a); }
    EXPECT_EQ(releases_total, 1);
    EXPECT_EQ(object.references, 1);
}

// A long backlog drained while a call is in flight is copied out, leaving the storage and its
// room to the call in flight; with no memory for the copy the oldest go, a batch at a time,
// and the room stays all the same.
TEST_F(Releases, ABacklogDrainedWhileACallIsInFlightLeavesTheStorage) {
    constexpr int count = 100;
    releases_t ledger;
    held_objects held(count, ledger);
    call_elsewhere in_flight(ledger);
    ledger.lock_shared();
    ASSERT_EQ(ledger.make_room(count), brv::success_k);
    store_lock_held = true;  // a clear
    held.store.clear();
    store_lock_held = false;
    std::uint64_t const room = ledger.room();
    {
        brv::testing::heap_exhausted exhausted;
        ledger.unlock_shared();
    }
    EXPECT_EQ(releases_total, 32);
    EXPECT_EQ(ledger.pending(), std::uint64_t{count - 32});
    EXPECT_GE(ledger.room(), room + 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(release_order[i], &held.objects[i]);
    { brv::shared_lock next_call(ledger); }  // memory to be had: the rest goes at once
    EXPECT_EQ(releases_total, count);
    EXPECT_GE(ledger.room(), room + count) << "the storage left with the records";
    for (int i = 0; i < count; ++i) EXPECT_EQ(release_order[i], &held.objects[i]);
    in_flight.close();
}

// Barrier-started writers on one "store" while another call stays in flight the whole time,
// so the container is never idle: each displaced reference is released within a call or two
// of its drop, the backlog never piles up, and nothing is released under the store lock.
TEST_F(Releases, ReleasesKeepUpWhileCallsAlwaysOverlap) {
    log_order = false;
    constexpr std::uint64_t backlog_bound = 2 * replacement_race::threads + 32;
    releases_t ledger;
    replacement_race race(ledger);
    call_elsewhere in_flight(ledger);
    std::atomic<std::uint64_t> largest_backlog{0};
    race.run(ledger, [&] {
        std::uint64_t const backlog = ledger.pending();
        std::uint64_t seen = largest_backlog.load();
        while (backlog > seen && !largest_backlog.compare_exchange_weak(seen, backlog)) {}
    });
    ASSERT_TRUE(ledger.armed()) << "the call in flight ended early";
    EXPECT_LE(largest_backlog.load(), backlog_bound);
    EXPECT_EQ(ledger.pending(), 0u) << "records left behind with a call still in flight";
    // Every displaced value is gone already; only the ones in the store are held.
    int held = 0;
    for (int i = 0; i < race.objects_count; ++i) held += race.objects[i].references.load() - 1;
    EXPECT_EQ(held, race.slots);
    EXPECT_EQ(releases_total, race.objects_count - race.slots);
    in_flight.close();
    race.store.clear();
    for (int i = 0; i < race.objects_count; ++i) ASSERT_EQ(race.objects[i].references, 1) << i;
    EXPECT_EQ(releases_total, race.objects_count);
    EXPECT_EQ(ledger.withheld(), 0u);
}
