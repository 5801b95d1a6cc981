// The reader-writer spin lock and the striped lock built on it: the states of their words as
// readers and writers come and go, barrier-started races that check mutual exclusion and data
// visibility, that every thread put to sleep is woken, and that waits are bounded in the other
// side's phases (counted, never timed).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/striped_shared_mutex.hpp"

#include "support/progress_bound.hpp"

#if defined(__linux__)
#include <fstream>
#include <string>

#include <unistd.h>
#endif

namespace brv = tolvenmark::brivantile;
using lock_t = brv::spin_shared_mutex_t;
using namespace std::chrono_literals;
using brv::testing::hang_after_k;
using brv::testing::progress_clock;
using brv::testing::reaches;

namespace {

// Waits until the lock word shows `expected`; bounded (counted from the call, a wait for
// other threads' steps), like the waits below.
template <typename L>
bool word_reaches(L const& lock, std::uint32_t expected) {
    return reaches([&] { return lock.state() == expected; });
}

// Waits until `count` threads are asleep on the lock, counting from the last one that fell asleep.
template <typename L>
bool sleepers_reach(L const& lock, std::uint32_t count) {
    return reaches([&] { return lock.sleepers() == count; }, [&] { return lock.sleepers(); });
}

template <typename L>
bool sleepers_reach_at_least(L const& lock, std::uint32_t count) {
    return reaches([&] { return lock.sleepers() >= count; }, [&] { return lock.sleepers(); });
}

bool flag_reaches(std::atomic<bool> const& flag) {
    return reaches([&] { return flag.load(); });
}

// The sum of the counts that threads of a crew keep each on a line of its own (a count shared
// by all would put one more contended line in the race under test): their progress, for a
// wait's bound.
template <std::size_t threads_>
class crew_progress {
  public:
    void made(std::size_t thread) noexcept {
        counts_[thread].value.store(counts_[thread].value.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
    }
    std::uint64_t total() const noexcept {
        std::uint64_t sum = 0;
        for (auto const& count : counts_) sum += count.value.load(std::memory_order_relaxed);
        return sum;
    }

  private:
    struct alignas(64) count_t {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<count_t, threads_> counts_{};
};

struct crew_plan {
    int iterations;
    int write_one_in;
    int long_hold_one_in = 0;  // 0: no hold sleeps
    bool try_writes = false;   // every other write only tries the lock, and skips when refused
    bool sleeps = false;       // the crew starts against a held lock, released once a thread sleeps
};

struct crew_outcome {
    int violations;
    bool counters_equal;
    std::uint32_t most_asleep;  // the most threads seen asleep on the lock at once
};

// Eight barrier-started threads take the lock shared or (1 in write_one_in) exclusive. Writers keep
// two plain counters equal and count who is inside; readers check both under a shared hold. 1 in
// long_hold_one_in holds sleeps 100 us inside the lock. With `sleeps`, the crew starts while
// this thread holds the lock exclusively, which it lets go only once a crew thread sleeps, so
// the race runs with sleepers for certain. A watchdog aborts once the crew has made no
// iteration for hang_after_k: a thread that never wakes cannot be joined.
template <typename L>
crew_outcome run_mixed_crew(L& lock, crew_plan plan) {
    constexpr int threads = 8;
    std::uint64_t first = 0, second = 0;  // guarded by lock
    std::atomic<int> readers_inside{0}, writers_inside{0};
    std::atomic<int> violations{0}, finished{0};
    crew_progress<threads> iterations;
    std::barrier start(threads + 1);

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 random(t);
            start.arrive_and_wait();
            for (int i = 0; i < plan.iterations; ++i, iterations.made(static_cast<std::size_t>(t))) {
                bool long_hold = plan.long_hold_one_in != 0 && random() % plan.long_hold_one_in == 0;
                if (plan.try_writes && i % 2 == 0 && random() % plan.write_one_in == 0) {
                    if (!lock.try_lock()) continue;
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
                    ++first;
                    ++second;
                    writers_inside.fetch_sub(1);
                    lock.unlock();
                } else if (random() % plan.write_one_in == 0) {
                    brv::unique_lock<L> hold(lock);
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
                    ++first;
                    if (long_hold) std::this_thread::sleep_for(100us);
                    ++second;
                    writers_inside.fetch_sub(1);
                } else {
                    brv::shared_lock<L> hold(lock);
                    readers_inside.fetch_add(1);
                    if (writers_inside.load() != 0 || first != second) ++violations;
                    if (long_hold) std::this_thread::sleep_for(100us);
                    readers_inside.fetch_sub(1);
                }
            }
            ++finished;
        });
    }
    if (plan.sleeps) lock.lock();
    start.arrive_and_wait();
    std::uint32_t most_asleep = 0;
    if (plan.sleeps) {
        if (!sleepers_reach_at_least(lock, 1)) {
            std::fprintf(stderr, "no crew thread fell asleep on a held lock in %lld s\n",
                         static_cast<long long>(hang_after_k.count()));
            std::abort();
        }
        most_asleep = lock.sleepers();
        lock.unlock();
    }
    for (progress_clock clock; finished.load() < threads; std::this_thread::sleep_for(20us)) {
        most_asleep = std::max(most_asleep, lock.sleepers());
        if (clock.stalled(iterations.total())) {
            std::fprintf(stderr, "a waiter still waits: %llu of %d iterations made, none in the last %lld s: word %#x, %u asleep\n",
                         static_cast<unsigned long long>(iterations.total()), threads * plan.iterations,
                         static_cast<long long>(clock.limit().count()), lock.state(), lock.sleepers());
            std::abort();
        }
    }
    for (auto& thread : pool) thread.join();
    return {violations.load(), first == second, most_asleep};
}

} // namespace

#if defined(__linux__)
// Whether thread `tid` of this process is asleep in the kernel (state S in its stat line).
bool thread_asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t const after_name = line.rfind(')');
    return after_name != std::string::npos && after_name + 2 < line.size() && line[after_name + 2] == 'S';
}

// A waiter whose test depends on more than the word (a reader counting writer phases) must run
// that test at every wake-up, even when the word has come back to the value it slept on. The
// waiter sleeps; the word changes and comes back, the other condition is met, then the wake:
// a sleep that went back to sleep on finding the old value again would never return (the
// watchdog below turns that into a failure).
TEST(WaitOnWord, EveryWakeUpReturnsToTheWaitersTestThoughTheWordCameBack) {
    std::atomic<std::uint32_t> word{7}, sleepers{0}, other{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(gettid());
        brv::wait_on_word(word, sleepers, [&](std::uint32_t) { return other.load() != 0; });
        returned = true;
    });
    bool const asleep = reaches([&] { return sleepers.load() == 1 && tid.load() != 0 && thread_asleep(tid.load()); });
    other = 1;
    word.fetch_add(1);
    word.fetch_sub(1);
    brv::wake_word_sleepers(word, sleepers);
    bool const woke = flag_reaches(returned);
    if (!woke) {
        word.fetch_add(1);  // let the waiter go, so that it can be joined
        brv::wake_word_sleepers(word, sleepers);
    }
    waiter.join();
    ASSERT_TRUE(asleep) << "the waiter did not fall asleep in " << hang_after_k.count() << " s";
    EXPECT_TRUE(woke);
    EXPECT_EQ(sleepers.load(), 0u);
}

// The bound the header keeps: at most usable_processors() permits at once, a permit asked for
// later counts only once taken, and a waiter refused one sleeps after its first pauses instead
// of spinning on.
TEST(WaitOnWord, AtMostUsableProcessorsWaitersSpinPastTheirFirstPauses) {
    std::vector<std::optional<brv::spin_permit>> held(static_cast<std::size_t>(brv::usable_processors()));
    for (auto& permit : held) ASSERT_TRUE(permit.emplace());
    brv::spin_permit later{brv::spin_permit::later};
    EXPECT_FALSE(later);
    EXPECT_FALSE(brv::spin_permit{});

    std::atomic<std::uint32_t> word{0}, sleepers{0};
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(gettid());
        brv::wait_on_word(word, sleepers, [](std::uint32_t seen) { return seen != 0; });
    });
    bool const asleep = reaches([&] { return sleepers.load() == 1 && tid.load() != 0 && thread_asleep(tid.load()); });
    EXPECT_TRUE(asleep) << "a waiter refused a permit did not sleep in " << hang_after_k.count() << " s";
    EXPECT_FALSE(later.take());  // the sleeper holds none

    held.back().reset();
    EXPECT_TRUE(later.take());
    EXPECT_FALSE(brv::spin_permit{});
    later.give_back();
    EXPECT_TRUE(brv::spin_permit{});

    word = 1;
    brv::wake_word_sleepers(word, sleepers);
    waiter.join();
}
#endif

TEST(SpinSharedMutex, FreeLockIsTakenWithoutAnnouncing) {
    lock_t lock;
    EXPECT_EQ(lock.state(), 0u);
    lock.lock();
    EXPECT_EQ(lock.state(), lock_t::writer_held_k);
    lock.unlock();
    EXPECT_EQ(lock.state(), 0u);
    lock.lock_shared();
    lock.lock_shared();
    EXPECT_EQ(lock.state(), 2u);
    lock.unlock_shared();
    EXPECT_EQ(lock.state(), 1u);
    lock.unlock_shared();
    EXPECT_EQ(lock.state(), 0u);
}

// try_lock takes only a free word: not one held by a reader or a writer, nor one a writer has
// announced itself on, and it never changes a word it does not take.
TEST(SpinSharedMutex, TryLockTakesOnlyAFreeWord) {
    lock_t lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(lock.state(), lock_t::writer_held_k);
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    lock.lock_shared();
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(lock.state(), 1u);
    lock.unlock_shared();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_EQ(lock.state(), 0u);
}

// Two readers hold it; an announced writer keeps a third reader out; the last reader lets the
// writer in, and the writer's unlock lets the third reader in.
TEST(SpinSharedMutex, AnnouncedWriterIsPreferredOverNewReaders) {
    lock_t lock;
    lock.lock_shared();
    lock.lock_shared();

    std::atomic<bool> writer_in{false}, writer_may_leave{false}, reader_in{false};
    std::thread writer([&] {
        lock.lock();
        writer_in = true;
        while (!writer_may_leave.load()) std::this_thread::yield();
        lock.unlock();
    });
    ASSERT_TRUE(word_reaches(lock, lock_t::one_writer_waiting_k | 2u));

    std::thread reader([&] {
        lock.lock_shared();
        reader_in = true;
        lock.unlock_shared();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(reader_in.load());
    EXPECT_EQ(lock.state(), lock_t::one_writer_waiting_k | 2u);

    lock.unlock_shared();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(writer_in.load());
    EXPECT_EQ(lock.state(), lock_t::one_writer_waiting_k | 1u);

    lock.unlock_shared();
    ASSERT_TRUE(flag_reaches(writer_in));
    EXPECT_EQ(lock.state(), lock_t::writer_held_k);
    EXPECT_FALSE(reader_in.load());

    writer_may_leave = true;
    ASSERT_TRUE(flag_reaches(reader_in));
    writer.join();
    reader.join();
    EXPECT_EQ(lock.state(), 0u);
}

TEST(SpinSharedMutex, WaitingWriterTakesOverFromTheHolder) {
    lock_t lock;
    lock.lock();
    std::atomic<bool> second_in{false}, second_may_leave{false};
    std::thread second([&] {
        lock.lock();
        second_in = true;
        while (!second_may_leave.load()) std::this_thread::yield();
        lock.unlock();
    });
    ASSERT_TRUE(word_reaches(lock, lock_t::writer_held_k | lock_t::one_writer_waiting_k));
    lock.unlock();
    ASSERT_TRUE(flag_reaches(second_in));
    EXPECT_EQ(lock.state(), lock_t::writer_held_k);  // the waiting unit became the held bit
    second_may_leave = true;
    second.join();
    EXPECT_EQ(lock.state(), 0u);
}

// Any lapse in exclusion shows as a broken invariant (and as a race under TSan).
TEST(SpinSharedMutex, BarrierStartedReadersAndWritersKeepTheInvariant) {
    lock_t lock;
    crew_outcome outcome = run_mixed_crew(lock, {.iterations = 20000, .write_one_in = 10});
    EXPECT_EQ(outcome.violations, 0);
    EXPECT_TRUE(outcome.counters_equal);
    EXPECT_EQ(lock.state(), 0u);
}

// Writers only: every increment of a plain counter survives.
TEST(SpinSharedMutex, BarrierStartedWritersLoseNoUpdate) {
    constexpr int threads = 8;
    constexpr int iterations = 20000;
    lock_t lock;
    std::uint64_t counter = 0;
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < iterations; ++i) {
                brv::unique_lock<lock_t> hold(lock);
                ++counter;
            }
        });
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(counter, std::uint64_t{threads} * iterations);
    EXPECT_EQ(lock.state(), 0u);
}

// A writer holds the lock long enough for a reader and a second writer to fall asleep; its
// release wakes the writer, whose release wakes the reader, and nobody is left counted asleep.
TEST(SpinSharedMutex, SleepersAreCountedAndWokenByTheRelease) {
    lock_t lock;
    lock.lock();
    std::atomic<bool> reader_in{false}, writer_in{false};
    std::thread reader([&] {
        brv::shared_lock<lock_t> hold(lock);
        reader_in = true;
    });
    std::thread writer([&] {
        brv::unique_lock<lock_t> hold(lock);
        writer_in = true;
    });
    ASSERT_TRUE(sleepers_reach(lock, 2u));
    lock.unlock();
    ASSERT_TRUE(flag_reaches(writer_in));
    ASSERT_TRUE(flag_reaches(reader_in));
    reader.join();
    writer.join();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// Holders that now and then sleep inside the lock push the others past spinning into sleep, over
// and over, while short holds keep releases racing with threads about to fall asleep. A lost
// wake-up leaves a thread asleep for good, which the crew's watchdog turns into a failure.
TEST(SpinSharedMutex, BarrierStartedSleepersAreAlwaysWoken) {
    lock_t lock;
    crew_outcome outcome =
        run_mixed_crew(lock, {.iterations = 3000, .write_one_in = 4, .long_hold_one_in = 16, .sleeps = true});
    EXPECT_EQ(outcome.violations, 0);
    EXPECT_TRUE(outcome.counters_equal);
    EXPECT_GT(outcome.most_asleep, 0u);
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// ---------------------------------------------------------------------------------------
// The striped lock. One stripe makes every thread count on the same line; eight spread them.

template <typename L>
class StripedSharedMutex : public ::testing::Test {};
using striped_locks = ::testing::Types<brv::striped_shared_mutex<1>, brv::partition_shared_mutex_t,
                                       brv::store_shared_mutex_t>;
TYPED_TEST_SUITE(StripedSharedMutex, striped_locks);

// Readers count on stripes and leave the gate alone; state() adds them to the gate's word.
// try_lock fails on a reader inside and leaves nothing behind.
TYPED_TEST(StripedSharedMutex, ReadersAreCountedAndTryLockNeedsThemGone) {
    TypeParam lock;
    EXPECT_EQ(lock.state(), 0u);
    lock.lock();
    EXPECT_EQ(lock.state(), TypeParam::writer_held_k);
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    lock.lock_shared();
    lock.lock_shared();
    EXPECT_EQ(lock.state(), 2u);
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(lock.state(), 2u);
    lock.unlock_shared();
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(lock.state(), TypeParam::writer_held_k);
    lock.unlock();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// A reader inside; a writer takes the gate and, once it has spun and yielded, sleeps on the
// reader's stripe; a new reader waits at the gate. The old reader's release wakes the writer,
// and the writer's release lets the new reader in.
TYPED_TEST(StripedSharedMutex, WriterWaitsOnlyForReadersAlreadyInside) {
    TypeParam lock;
    lock.lock_shared();
    std::atomic<bool> writer_in{false}, writer_may_leave{false}, reader_in{false};
    std::thread writer([&] {
        lock.lock();
        writer_in = true;
        while (!writer_may_leave.load()) std::this_thread::yield();
        lock.unlock();
    });
    ASSERT_TRUE(word_reaches(lock, TypeParam::writer_held_k | 1u));
    ASSERT_TRUE(sleepers_reach(lock, 1u));

    std::thread reader([&] {
        brv::shared_lock<TypeParam> hold(lock);
        reader_in = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(reader_in.load());
    EXPECT_FALSE(writer_in.load());

    lock.unlock_shared();
    ASSERT_TRUE(flag_reaches(writer_in));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(reader_in.load());

    writer_may_leave = true;
    ASSERT_TRUE(flag_reaches(reader_in));
    writer.join();
    reader.join();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// Readers that meet a writer step back through the gate while writers (some only trying) take
// it and drain the stripes: any lapse in exclusion breaks the invariant (and races under TSan),
// and long holds push writers to sleep on stripes, where a lost wake-up trips the watchdog.
TYPED_TEST(StripedSharedMutex, BarrierStartedReadersAndWritersKeepTheInvariant) {
    for (crew_plan const& plan :
         {crew_plan{.iterations = 20000, .write_one_in = 10, .try_writes = true},
          crew_plan{.iterations = 20000, .write_one_in = 2},
          crew_plan{.iterations = 3000, .write_one_in = 4, .long_hold_one_in = 16, .sleeps = true}}) {
        TypeParam lock;
        crew_outcome outcome = run_mixed_crew(lock, plan);
        EXPECT_EQ(outcome.violations, 0);
        EXPECT_TRUE(outcome.counters_equal);
        if (plan.sleeps) {
            EXPECT_GT(outcome.most_asleep, 0u);
        }
        EXPECT_EQ(lock.state(), 0u);
        EXPECT_EQ(lock.sleepers(), 0u);
    }
}

// Readers whose holds overlap (each holds the lock a while and takes it again as soon as it lets
// go, so some reader is always inside) must not keep writers out: a writer waits only for the
// readers inside when it arrives. A lock that let readers in past a waiting writer would leave
// the writers short of their rounds when the readers stop, once the writers have made no write
// for hang_after_k (a slow write beside load is still one made). Meanwhile the usual
// invariant: readers see both counters equal and no writer, writers see nobody else inside.
TYPED_TEST(StripedSharedMutex, BarrierStartedWritersGetInPastAStreamOfReaders) {
    constexpr int readers = 6, writers = 2;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int writer_rounds = 100;
#else
    constexpr int writer_rounds = 500;
#endif
    TypeParam lock;
    std::uint64_t first = 0, second = 0;  // guarded by lock
    std::atomic<int> readers_inside{0}, writers_inside{0}, violations{0}, writers_done{0};
    std::atomic<std::int64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<bool> stop{false};
    std::barrier start(readers + writers);
    std::vector<std::thread> pool;
    for (int t = 0; t < readers; ++t)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            std::int64_t mine = 0;
            // At least one read, however soon the writers are done.
            do {
                brv::shared_lock<TypeParam> hold(lock);
                readers_inside.fetch_add(1);
                if (writers_inside.load() != 0 || first != second) ++violations;
                std::this_thread::sleep_for(20us);
                readers_inside.fetch_sub(1);
                ++mine;
            } while (!stop.load(std::memory_order_relaxed));
            reads += mine;
        });
    for (int t = 0; t < writers; ++t)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < writer_rounds && !stop.load(std::memory_order_relaxed); ++round) {
                brv::unique_lock<TypeParam> hold(lock);
                if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
                ++first;
                ++second;
                writers_inside.fetch_sub(1);
                writes.fetch_add(1, std::memory_order_relaxed);
            }
            ++writers_done;
        });
    // Until the writers are done, or have made no write for hang_after_k (shut out).
    for (progress_clock clock; writers_done.load() < writers && !clock.stalled(writes.load(std::memory_order_relaxed));)
        std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, std::uint64_t{writers} * writer_rounds);  // no writer was shut out
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// Threads started together take consecutive ordinals, so eight of them use eight stripes.
TEST(StripedSharedMutex, ThreadsStartedTogetherTakeDistinctStripes) {
    constexpr int threads = 8;
    std::vector<std::uint32_t> ordinals(threads);
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            ordinals[t] = brv::thread_stripe_ordinal() % 8;
            EXPECT_EQ(brv::thread_stripe_ordinal() % 8, ordinals[t]);  // fixed for the thread
        });
    for (auto& thread : pool) thread.join();
    std::sort(ordinals.begin(), ordinals.end());
    EXPECT_EQ(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
}

// The queue alone: readers that queue behind the first writer they meet (no patience).
template <typename L>
class StripedSharedMutexQueue : public ::testing::Test {};
using queueing_locks = ::testing::Types<brv::striped_shared_mutex<1, 0>, brv::striped_shared_mutex<4, 0>>;
TYPED_TEST_SUITE(StripedSharedMutexQueue, queueing_locks);

// A writer holds the lock; a reader queues behind it and a second writer waits for the gate.
// When the first writer leaves, the queued reader goes in before the second writer, which
// takes the gate but waits for that reader to leave: each side waits one phase of the other.
TYPED_TEST(StripedSharedMutexQueue, ReaderQueuedBehindAWriterGoesInBeforeTheNextWriter) {
    TypeParam lock;
    lock.lock();
    std::atomic<bool> reader_in{false}, reader_may_leave{false}, writer_in{false};
    std::thread reader([&] {
        brv::shared_lock<TypeParam> hold(lock);
        reader_in = true;
        while (!reader_may_leave.load()) std::this_thread::yield();
    });
    (void)reaches([&] { return lock.queued() == 1; });
    ASSERT_EQ(lock.queued(), 1u);
    std::thread writer([&] {
        brv::unique_lock<TypeParam> hold(lock);
        writer_in = true;
    });
    ASSERT_TRUE(sleepers_reach(lock, 2u));  // both asleep on the gate
    EXPECT_FALSE(reader_in.load());

    lock.unlock();
    ASSERT_TRUE(flag_reaches(reader_in));
    ASSERT_TRUE(word_reaches(lock, TypeParam::writer_held_k | 1u));  // the writer waits for it
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(writer_in.load());
    EXPECT_EQ(lock.queued(), 0u);

    reader_may_leave = true;
    ASSERT_TRUE(flag_reaches(writer_in));
    reader.join();
    writer.join();
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// Writers that never pause (each takes the lock again as soon as it lets go, some only trying)
// must not keep readers out: each reader has a fixed number of reads to finish. A lock that
// let no reader past a writer holding or awaiting it would leave the readers waiting for as
// long as the writers loop; once the readers have made no read for hang_after_k the writers
// stop, so the test fails instead of hanging. Meanwhile the usual invariant: readers see both counters equal and no writer,
// writers see nobody else inside. Run with patient readers and with readers that queue at once.
template <typename L>
class StripedSharedMutexFairness : public ::testing::Test {};
using fairness_locks = ::testing::Types<brv::partition_shared_mutex_t, brv::store_shared_mutex_t,
                                        brv::striped_shared_mutex<1, 0>, brv::striped_shared_mutex<4, 0>>;
TYPED_TEST_SUITE(StripedSharedMutexFairness, fairness_locks);

TYPED_TEST(StripedSharedMutexFairness, BarrierStartedReadersFinishAmongWritersThatNeverPause) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int reads_each = 300;
#else
    constexpr int reads_each = 3000;
#endif
    struct case_t {
        int readers, writers;
        bool try_writes;  // every other writer only tries the lock, and skips when refused
    };
    for (case_t const& c : {case_t{1, 7, false}, case_t{3, 5, true}}) {
        TypeParam lock;
        std::uint64_t first = 0, second = 0;  // guarded by lock
        std::atomic<int> readers_inside{0}, writers_inside{0}, violations{0}, readers_done{0};
        std::atomic<std::int64_t> writes{0};
        std::atomic<std::uint64_t> reads{0};
        std::atomic<bool> stop{false};
        std::barrier start(c.readers + c.writers);
        std::vector<std::thread> pool;
        for (int t = 0; t < c.readers; ++t)
            pool.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < reads_each; ++i) {
                    brv::shared_lock<TypeParam> hold(lock);
                    readers_inside.fetch_add(1);
                    if (writers_inside.load() != 0 || first != second) ++violations;
                    readers_inside.fetch_sub(1);
                    reads.fetch_add(1, std::memory_order_relaxed);
                }
                ++readers_done;
            });
        for (int t = 0; t < c.writers; ++t)
            pool.emplace_back([&, t] {
                bool const tries = c.try_writes && t % 2 == 1;
                std::int64_t mine = 0;
                start.arrive_and_wait();
                // At least one write by each writer that waits, however soon the readers are done.
                do {
                    if (tries) {
                        if (!lock.try_lock()) continue;
                    } else {
                        lock.lock();
                    }
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
                    ++first;
                    ++second;
                    writers_inside.fetch_sub(1);
                    lock.unlock();
                    ++mine;
                } while (!stop.load(std::memory_order_relaxed));
                writes += mine;
            });
        // Until the readers are done, or have made no read for hang_after_k (shut out).
        for (progress_clock clock; readers_done.load() < c.readers && !clock.stalled(reads.load(std::memory_order_relaxed));)
            std::this_thread::sleep_for(1ms);
        int const finished = readers_done.load();
        stop = true;
        for (auto& thread : pool) thread.join();
        EXPECT_EQ(finished, c.readers) << "readers shut out among " << c.writers << " writers: " << reads.load() << " of "
                                       << c.readers * reads_each << " reads made, none in the last "
                                       << hang_after_k.count() << " s";
        EXPECT_EQ(violations.load(), 0);
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, static_cast<std::uint64_t>(writes.load()));
        EXPECT_GT(writes.load(), 0);
        EXPECT_EQ(lock.state(), 0u);
        EXPECT_EQ(lock.queued(), 0u);
        EXPECT_EQ(lock.sleepers(), 0u);
    }
}

// One writer alternates two holds: a long one, which lasts until the reader is asleep on the
// lock, and a short one. Two releases bring the gate's bits back to what they were, so a
// reader that counted the writer's phases by those bits, or slept until the word differed
// from the value it slept on, would miss both and wait for as long as the writer goes on.
// Each read starts during a long hold (so the reader's first look meets a writer) and counts
// the writer's holds that end while it waits: at most `patience_k` + 1. The writer stops
// after a cap of holds, or once the reader has made no read for hang_after_k (the watchdogs of
// a reader that never gets in).
TYPED_TEST(StripedSharedMutexFairness, AReaderWaitsAtMostPatiencePlusOneWriterPhasesWhateverTheHolds) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int reads_k = 30;
#else
    constexpr int reads_k = 200;
#endif
    constexpr std::uint32_t holds_cap_k = 200000;
    TypeParam lock;
    std::atomic<std::uint32_t> ended{0}, most_inside{0}, reads{0};
    std::atomic<bool> reader_done{false}, writer_done{false}, in_long_hold{false};
    bool stalled = false;  // written by the writer, read after its join
    std::thread reader([&] {
        for (int read = 0; read < reads_k && !writer_done.load(); ++read, reads.fetch_add(1)) {
            while (!in_long_hold.load() && !writer_done.load()) std::this_thread::yield();
            std::uint32_t const before = ended.load();
            lock.lock_shared();
            std::uint32_t const inside = ended.load() - before;
            lock.unlock_shared();
            if (inside > most_inside.load()) most_inside.store(inside);
        }
        reader_done = true;
    });
    std::thread writer([&] {
        progress_clock clock;
        std::uint32_t round = 0;
        for (; !reader_done.load() && round < holds_cap_k && !(stalled = clock.stalled(reads.load())); ++round) {
            lock.lock();
            if (round % 2 == 0) {
                in_long_hold = true;
                while (lock.sleepers() == 0 && !reader_done.load() && !(stalled = clock.stalled(reads.load())))
                    std::this_thread::yield();
                in_long_hold = false;
            }
            ended.fetch_add(1);
            lock.unlock();
        }
        writer_done = true;
    });
    reader.join();
    writer.join();
    EXPECT_LE(most_inside.load(), static_cast<std::uint32_t>(TypeParam::patience_k + 1));
    EXPECT_LT(ended.load(), holds_cap_k) << "the reader was still shut out when the writer stopped";
    EXPECT_FALSE(stalled) << "the reader made no read for " << hang_after_k.count() << " s: " << reads.load() << " of "
                          << reads_k << " made";
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// A writer that has waited past its patience announces itself as heir, and the release hands
// it the gate: it is the next owner, though other writers wait for the gate as well. The
// holder lets phases pass (letting go and taking the lock again) until the waiter announces
// itself (should the waiter slip in between, it goes round again); then three more writers
// fall asleep on the gate, and the holder lets go. Holds are numbered under the lock.
TYPED_TEST(StripedSharedMutexFairness, AWriterPastItsPatienceIsTheNextOwner) {
    TypeParam lock;
    std::uint32_t holds = 0;  // guarded by lock
    bool handing_over = false;  // guarded by lock
    std::atomic<std::uint32_t> heir_hold{~0u};
    std::atomic<bool> stop{false};
    std::uint32_t const served_before = lock.heirs_served();
    lock.lock();
    std::thread heir([&] {
        for (bool done = false; !done;) {
            lock.lock();
            std::uint32_t const mine = holds++;
            done = handing_over;
            if (done) heir_hold = mine;
            lock.unlock();
        }
    });
    for (progress_clock clock; !lock.heir_waiting() && !clock.stalled(0);) {  // bounded from here
        ++holds;
        lock.unlock();
        lock.lock();
    }
    bool const announced = lock.heir_waiting();
    handing_over = true;
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t)
        others.emplace_back([&] {
            while (!stop.load()) {
                lock.lock();
                ++holds;
                lock.unlock();
            }
        });
    bool const asleep = sleepers_reach_at_least(lock, 4u);  // the heir and the three, on the gate
    std::uint32_t const next = ++holds;
    lock.unlock();
    heir.join();
    stop = true;
    for (auto& thread : others) thread.join();
    ASSERT_TRUE(announced) << "no waiter announced itself in " << hang_after_k.count() << " s";
    ASSERT_TRUE(asleep);
    EXPECT_EQ(heir_hold.load(), next);
    EXPECT_GE(lock.heirs_served() - served_before, 1u);
    EXPECT_FALSE(lock.heir_waiting());
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}
