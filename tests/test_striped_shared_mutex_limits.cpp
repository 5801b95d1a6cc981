// The striped store lock at its limits, counted rather than timed: exclusion with more readers
// waiting than a phase may queue (through a narrow queue count), the writer phases inside one
// reader's wait among several writers and among a writer and a try_lock poller, and a refused
// try_lock, which must leave no phase and wake nobody.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "brivantile/striped_shared_mutex.hpp"

#include "support/parked_sleepers.hpp"
#include "support/progress_bound.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#endif

namespace brv = tolvenmark::brivantile;
using namespace std::chrono_literals;
using brv::testing::reaches;
using brv::testing::watchdog;

// A phase queues at most queue_limit_k readers; with two-bit counts that is 3. A writer holds the
// lock while barrier-started readers (below, at and past the limit) wait behind it, and a second
// writer waits in lock() or polls try_lock(). Once the first writer lets go, nobody may be
// inside with a writer: a count that wrapped would let the second writer in before the queued
// readers counted themselves, or readers in during its hold.
struct overflow_case {
    int readers;
    bool second_writer_tries;
};

class StripedSharedMutexQueueLimit : public ::testing::TestWithParam<overflow_case> {};

TEST_P(StripedSharedMutexQueueLimit, ExclusionHoldsWithMoreReadersWaitingThanAPhaseQueues) {
    using narrow_t = brv::striped_shared_mutex<2, 0, 8, 2>;  // readers queue at once, 3 a phase
    static_assert(narrow_t::queue_limit_k == 3);
    overflow_case const c = GetParam();
    watchdog guard("the readers and the second writer at the queue limit to get in", "let in",
                   static_cast<std::uint64_t>(c.readers) + 1);
    narrow_t lock;
    std::atomic<int> readers_inside{0}, writers_inside{0}, violations{0}, readers_done{0};
    std::atomic<std::uint32_t> most_queued{0};
    std::atomic<bool> second_done{false};
    std::barrier start(c.readers + 1);
    lock.lock();
    writers_inside = 1;
    std::vector<std::thread> readers;
    for (int t = 0; t < c.readers; ++t)
        readers.emplace_back([&] {
            start.arrive_and_wait();
            lock.lock_shared();
            readers_inside.fetch_add(1);
            if (writers_inside.load() != 0) ++violations;
            std::this_thread::yield();
            if (writers_inside.load() != 0) ++violations;
            readers_inside.fetch_sub(1);
            lock.unlock_shared();
            ++readers_done;
            guard.step();
        });
    start.arrive_and_wait();
    // Every reader waits: those with a place in the queue, and those past it, for the phase.
    ASSERT_TRUE(reaches([&] {
        most_queued = std::max(most_queued.load(), lock.queued());
        return lock.queued() == static_cast<std::uint32_t>(std::min(c.readers, 3)) &&
               lock.sleepers() == static_cast<std::uint32_t>(c.readers);
    })) << "queued " << lock.queued() << ", asleep " << lock.sleepers();
    std::thread second([&] {
        if (c.second_writer_tries) {
            while (!lock.try_lock()) std::this_thread::yield();
        } else {
            lock.lock();
        }
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
        std::this_thread::yield();
        if (readers_inside.load() != 0) ++violations;
        writers_inside.fetch_sub(1);
        lock.unlock();
        second_done = true;
        guard.step();
    });
    if (!c.second_writer_tries) {
        ASSERT_TRUE(reaches([&] { return lock.sleepers() == static_cast<std::uint32_t>(c.readers) + 1; }));
    }
    writers_inside = 0;
    lock.unlock();
    while (readers_done.load() < c.readers || !second_done.load()) {
        most_queued = std::max(most_queued.load(), lock.queued());
        std::this_thread::yield();
    }
    for (auto& reader : readers) reader.join();
    second.join();
    EXPECT_EQ(violations.load(), 0);
    // Readers waiting and readers let in are counted apart, each at most the limit.
    EXPECT_LE(most_queued.load(), 2 * narrow_t::queue_limit_k);
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.queued(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BelowAtAndPastTheLimit, StripedSharedMutexQueueLimit,
                         ::testing::Values(overflow_case{2, false}, overflow_case{3, false}, overflow_case{4, false},
                                           overflow_case{9, false}, overflow_case{4, true}, overflow_case{9, true}));

// Mixed barrier-started crews past the limit, with writers that loop and readers that queue at
// once: the queue fills again and again, and every lapse in exclusion breaks the invariant.
TEST(StripedSharedMutexQueueLimit, CrewsPastTheLimitKeepTheInvariant) {
    using narrow_t = brv::striped_shared_mutex<2, 0, 2, 1>;  // one reader a phase
    constexpr int readers = 6, writers = 2;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds = 300;
#else
    constexpr int rounds = 3000;
#endif
    watchdog guard("a crew past the queue limit to make its rounds", "rounds made",
                   std::uint64_t{readers + writers} * rounds);
    narrow_t lock;
    std::uint64_t first = 0, second = 0;  // guarded by lock
    std::atomic<int> readers_inside{0}, writers_inside{0}, violations{0};
    std::barrier start(readers + writers);
    std::vector<std::thread> pool;
    for (int t = 0; t < readers + writers; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i, guard.step()) {  // a refused try is a round made too
                if (t < writers) {
                    if (t == 1 && i % 2 == 0) {
                        if (!lock.try_lock()) continue;
                    } else {
                        lock.lock();
                    }
                    if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
                    ++first;
                    ++second;
                    writers_inside.fetch_sub(1);
                    lock.unlock();
                } else {
                    lock.lock_shared();
                    readers_inside.fetch_add(1);
                    if (writers_inside.load() != 0 || first != second) ++violations;
                    readers_inside.fetch_sub(1);
                    lock.unlock_shared();
                }
            }
        });
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.queued(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

// Writer holds that end inside one reader's wait: at most patience_k + 1, the writer the reader
// met included. Four writers alternate short holds and long ones, or one such writer runs beside
// a try_lock poller whose every success is a short hold. A long hold that begins while the reader
// is about to read notes how many holds had ended before it and lasts until the reader waits
// (queued() shows it), so the reader's first look meets that writer and it takes its place in
// that hold; the holds inside the read's wait are those that end from then until the reader is
// in, counted by the writers under the lock. A read whose reader took no place within the long
// hold (it was off its processor meanwhile) is left out. The writers stop once the reader has
// made its reads, or at a cap of holds (on a busy machine the reader may make few reads before
// it). A reader that stays shut out is one the watchdog catches: it counts from the last read
// made, since under a sanitizer beside load the reads come slowly but come.
struct bound_case {
    int writers;
    bool poller;
};

class StripedSharedMutexReaderBound : public ::testing::TestWithParam<bound_case> {};

TEST_P(StripedSharedMutexReaderBound, WriterHoldsInsideOneReadersWaitStayWithinTheBound) {
    using lock_t = brv::store_shared_mutex_t;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int reads_k = 300;
#else
    constexpr int reads_k = 3000;
#endif
    constexpr std::uint32_t holds_cap_k = 50'000'000;
    constexpr std::uint32_t unset_k = ~0u, missed_k = ~0u - 1;
    bound_case const c = GetParam();
    watchdog guard("a reader among looping writers to make its reads", "reads made", reads_k);
    lock_t lock;
    std::atomic<std::uint32_t> ended{0}, met_after{unset_k};
    std::atomic<bool> reading{false}, done{false};
    int counted = 0;
    std::uint32_t most_inside = 0;
    std::barrier start(c.writers + (c.poller ? 1 : 0) + 1);
    std::vector<std::thread> pool;
    for (int w = 0; w < c.writers; ++w)
        pool.emplace_back([&, w] {
            start.arrive_and_wait();
            for (std::uint32_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
                lock.lock();
                std::uint32_t expected = unset_k;
                if ((round + static_cast<std::uint32_t>(w)) % 2 == 0 && reading.load() &&
                    met_after.compare_exchange_strong(expected, ended.load())) {
                    // A long hold, until the reader waits behind it (bounded: else the read is not counted).
                    bool waits = false;
                    for (int spin = 0; spin < 1'000'000 && !waits && !done.load(std::memory_order_relaxed); ++spin) {
                        waits = lock.queued() != 0;
                        brv::cpu_relax();
                    }
                    if (!waits) met_after = missed_k;
                }
                if (ended.fetch_add(1) >= holds_cap_k) done = true;
                lock.unlock();
            }
        });
    if (c.poller)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load(std::memory_order_relaxed)) {
                if (!lock.try_lock()) continue;
                if (ended.fetch_add(1) >= holds_cap_k) done = true;
                lock.unlock();
            }
        });
    start.arrive_and_wait();
    for (int read = 0; read < reads_k && !done.load(); ++read) {
        met_after = unset_k;
        reading = true;
        while (met_after.load() == unset_k && !done.load()) std::this_thread::yield();  // a writer's long hold began
        lock.lock_shared();
        std::uint32_t const after = ended.load();
        lock.unlock_shared();
        reading = false;
        guard.step();
        std::uint32_t const met = met_after.load();
        if (met == unset_k || met == missed_k) continue;
        ++counted;
        most_inside = std::max(most_inside, after - met);
        std::this_thread::yield();
    }
    done = true;
    for (auto& thread : pool) thread.join();
    EXPECT_GT(counted, 0);
    EXPECT_LE(most_inside, static_cast<std::uint32_t>(lock_t::patience_k + 1));
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FourWritersOrAWriterAndAPoller, StripedSharedMutexReaderBound,
                         ::testing::Values(bound_case{4, false}, bound_case{1, true}));

// Writer holds that end from a reader's place until it is in: at most patience_k + 1, the one
// it took its place in included, whatever passed before its place. Holds of 100 ns with nobody
// waiting for anybody, so the reader's watch runs across many phases, and phases pass unseen
// when it is stalled or off its processor (so its places come late, which counts only up to
// the bound). Each hold's last step before its release looks whether the reader waits
// (queued(): the only reader, and inside a hold nobody is let in and uncounted) and if so counts
// itself for the reader's current wait (every later hold of that wait began after the place, so
// after the reader's reset of the count); a place taken after that look goes uncounted in that
// hold, so a wait's count is at most one short. Patterns: a writer and a try_lock poller, four
// writers, and sixteen writers and a poller (more threads than cores where CI runs). The run
// ends after a number of waits in a place, or after BRIVANTILE_TEST_SECONDS (default 2 s).
class StripedSharedMutexReaderBoundFromPlace : public ::testing::TestWithParam<bound_case> {};

TEST_P(StripedSharedMutexReaderBoundFromPlace, WriterHoldsAfterTheReadersPlaceStayWithinTheBound) {
    using lock_t = brv::store_shared_mutex_t;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr std::uint32_t waits_k = 300;
#else
    constexpr std::uint32_t waits_k = 3000;
#endif
    double seconds = 2.0;
    if (char const* text = std::getenv("BRIVANTILE_TEST_SECONDS")) seconds = std::max(0.1, std::atof(text));
    bound_case const c = GetParam();
    lock_t lock;
    std::atomic<std::uint32_t> after_place{0};
    std::atomic<bool> done{false};
    std::barrier start(c.writers + (c.poller ? 1 : 0) + 1);
    auto const busy = [](std::chrono::nanoseconds span) {
        for (auto const until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
        }
    };
    auto const hold = [&] {
        busy(100ns);
        if (lock.queued() != 0) after_place.fetch_add(1);
        lock.unlock();
    };
    std::vector<std::thread> pool;
    for (int w = 0; w < c.writers; ++w)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load(std::memory_order_relaxed)) {
                lock.lock();
                hold();
            }
        });
    if (c.poller)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            while (!done.load(std::memory_order_relaxed))
                if (lock.try_lock()) hold();
        });
    start.arrive_and_wait();
    ASSERT_TRUE(reaches([&] { return lock.phases() >= 2; })) << "the writers did not start within 30 s";
    std::uint32_t most = 0, waited = 0;
    long reads = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (; waited < waits_k && std::chrono::steady_clock::now() < deadline; ++reads) {
        after_place.store(0);
        lock.lock_shared();
        std::uint32_t const counted = after_place.load();
        lock.unlock_shared();
        most = std::max(most, counted);
        waited += counted != 0 ? 1 : 0;
        busy(500ns);  // a gap, in which the writers take the lock
    }
    done = true;
    for (auto& thread : pool) thread.join();
    std::printf("%ld reads, %u of them waited in a place, at most %u holds after it\n", reads, waited, most);
    EXPECT_GT(waited, 0u);
    EXPECT_LE(most, static_cast<std::uint32_t>(lock_t::patience_k + 1));
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.queued(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AWriterAndAPollerOrFourWritersOrMany, StripedSharedMutexReaderBoundFromPlace,
                         ::testing::Values(bound_case{1, true}, bound_case{4, false}, bound_case{16, true}));

#if defined(__linux__)
// A reader stalled while it watches (parked in a signal handler) misses the phases that pass
// meanwhile; it then takes its place with an age past its bound, and the next release must let
// it in. Ages are kept modulo 256: one that met the writer 255 phases before its place, taken at
// that age, would come round to 0 at the next release and wait patience_k + 1 more. Patience
// 100 makes the watch long, so that the signal finds the reader in it (a signal that finds it
// elsewhere leaves a round that counts from its place all the same, or, if the reader is
// counted on its stripe or placed by then, one left out). The holder then makes 255 phases
// (release, try_lock), lets the reader go, and releases and takes the lock again until the
// reader, inside, has read the phase count.
TEST(StripedSharedMutexReaderBound, AReaderPlacedFarPastItsBoundGoesInAtTheNextRelease) {
    using lock_t = brv::striped_shared_mutex<8, 100>;
    constexpr int rounds_k = 8;
    constexpr std::uint32_t unseen_k = 255;
    watchdog guard("a reader placed past its bound to go in", "rounds made", rounds_k);
    brv::testing::sleeper_parking parking;
    ASSERT_TRUE(parking.installed());
    lock_t lock;
    std::atomic<int> round_begun{-1}, calling{-1}, read_in{-1};
    std::atomic<std::uint32_t> phases_inside{0};
    std::thread reader([&] {
        for (int round = 0; round < rounds_k; ++round) {
            while (round_begun.load() != round) std::this_thread::yield();
            calling.store(round);
            lock.lock_shared();
            phases_inside.store(lock.phases());
            lock.unlock_shared();
            read_in.store(round);
        }
    });
    int counted = 0, next_release = 0;
    std::uint32_t most = 0;
    for (int round = 0; round < rounds_k; ++round, guard.step()) {
        lock.lock();
        round_begun.store(round);
        // The signal comes a few microseconds after its call, in its watch, which lasts far longer.
        while (calling.load() != round) std::this_thread::yield();
        bool missed = lock.queued() != 0;  // placed already
        if (!missed) {
            parking.park(reader.native_handle());
            for (std::uint32_t phase = 0; phase < unseen_k && !missed; ++phase) {
                lock.unlock();
                missed = !lock.try_lock();  // the reader counted on its stripe: a round left out
            }
        }
        parking.unpark();
        if (missed) {
            if (lock.state() < lock_t::writer_held_k) lock.lock();
        } else {
            ASSERT_TRUE(reaches([&] { return lock.queued() != 0; })) << "the reader took no place";
        }
        std::uint32_t const placed = lock.phases();
        for (int release = 0; read_in.load() != round && release < 1000; ++release) {
            lock.unlock();
            lock.lock();
        }
        lock.unlock();
        ASSERT_TRUE(reaches([&] { return read_in.load() == round; }));
        if (missed) continue;
        std::uint32_t const after = (phases_inside.load() - placed) % lock_t::phases_modulo_k;
        ++counted;
        next_release += after == 1 ? 1 : 0;
        most = std::max(most, after);
    }
    reader.join();
    std::printf("%d rounds counted, %d let in at the release after the place, at most %u phases after it\n", counted,
                next_release, most);
    EXPECT_LE(most, static_cast<std::uint32_t>(lock_t::patience_k + 1));
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.queued(), 0u);
}
#endif

// A try_lock refused by readers inside changes nothing: no phase, no wake, the same state.
TEST(StripedSharedMutexTryLock, ARefusalLeavesNoPhaseAndNoWake) {
    brv::store_shared_mutex_t lock;
    lock.lock();
    lock.unlock();
    std::uint32_t const phases = lock.phases(), wakes = lock.wakes();
    lock.lock_shared();
    std::size_t other_stripe = 0;
    std::thread other([&] { other_stripe = lock.lock_shared_on_stripe(); });
    other.join();  // its hold stays
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(lock.try_lock());
    EXPECT_EQ(lock.phases(), phases);
    EXPECT_EQ(lock.wakes(), wakes);
    EXPECT_EQ(lock.state(), 2u);
    lock.unlock_shared();
    lock.unlock_shared_on(other_stripe);
    EXPECT_EQ(lock.state(), 0u);
}

// A poller and readers race: however the poller's attempts fall between the readers' holds
// (including after the readers' pass of its first look, when it has taken the gate and must give
// it back), each phase is one of its successes, and only its successes end phases.
TEST(StripedSharedMutexTryLock, OnlySuccessfulAttemptsEndPhases) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int attempts_k = 20000;
#else
    constexpr int attempts_k = 400000;
#endif
    constexpr int readers = 3;
    watchdog guard("readers beside a try_lock poller to end", "attempts made", attempts_k);
    brv::store_shared_mutex_t lock;
    std::uint32_t const phases_before = lock.phases();
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0}, writers_inside{0};
    std::barrier start(readers + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < readers; ++t)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            while (!stop.load(std::memory_order_relaxed)) {
                lock.lock_shared();
                if (writers_inside.load() != 0) ++violations;
                lock.unlock_shared();
            }
        });
    std::uint32_t successes = 0, refusals = 0;
    start.arrive_and_wait();
    for (int i = 0; i < attempts_k; ++i, guard.step()) {
        if (!lock.try_lock()) {
            ++refusals;
            continue;
        }
        writers_inside = 1;
        writers_inside = 0;
        lock.unlock();
        ++successes;
    }
    stop = true;
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(refusals, 0u);
    // The lock counts phases modulo phases_modulo_k.
    EXPECT_EQ((lock.phases() - phases_before) % brv::store_shared_mutex_t::phases_modulo_k,
              successes % brv::store_shared_mutex_t::phases_modulo_k);
    EXPECT_EQ(lock.state(), 0u);
    EXPECT_EQ(lock.queued(), 0u);
    EXPECT_EQ(lock.sleepers(), 0u);
}

#if defined(__linux__)
// How many more threads the machine would start, and what bounds it: the least of the kernel's
// limits (threads-max, and pid_max, since every thread takes an id) and this user's process
// limit, less the threads that run now (the fourth field of /proc/loadavg counts every thread
// of the machine, the user's own among them).
struct thread_room {
    long free = -1;  // -1: no limit could be read
    long limit = 0;
    long running = 0;
    char const* bound = "";
};

long number_in(char const* path) {
    std::ifstream file(path);
    long number = -1;
    return file >> number ? number : -1;
}

thread_room machine_thread_room() {
    thread_room room;
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen, entities;
    if (loadavg >> one >> five >> fifteen >> entities)
        if (std::size_t const slash = entities.find('/'); slash != std::string::npos)
            room.running = std::atol(entities.c_str() + slash + 1);
    auto const consider = [&](char const* bound, long limit) {
        if (limit <= 0 || (room.free >= 0 && limit - room.running >= room.free)) return;
        room.free = limit - room.running;
        room.limit = limit;
        room.bound = bound;
    };
    consider("kernel.pid_max", number_in("/proc/sys/kernel/pid_max"));
    consider("kernel.threads-max", number_in("/proc/sys/kernel/threads-max"));
    if (rlimit processes{}; getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY)
        consider("RLIMIT_NPROC", static_cast<long>(processes.rlim_cur));
    return room;
}

// The machine's turn for a crowd of threads, held while one runs: CTest runs the crowd alone
// among its own tests, but two test runs side by side (two checkouts) each have their own
// CTest, and two crowds at once took every thread id a machine with pid_max 32,768 had. A lock
// on a file all of them open; a turn held for hang_after_k is one whose holder hung.
class crowd_turn {
  public:
    crowd_turn() {
        std::string const path = (std::filesystem::temp_directory_path() / "brivantile-thread-crowd.lock").string();
        file_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        taken_ = file_ < 0 || brv::testing::reaches([&] {
            if (flock(file_, LOCK_EX | LOCK_NB) == 0) return true;
            std::this_thread::sleep_for(10ms);
            return false;
        });
    }
    ~crowd_turn() {
        if (file_ >= 0) close(file_);  // gives the lock up
    }
    crowd_turn(crowd_turn const&) = delete;
    crowd_turn& operator=(crowd_turn const&) = delete;

    bool taken() const noexcept { return taken_; }

  private:
    int file_ = -1;
    bool taken_ = false;
};

// Small stacks for every thread started while it lives: a crowd of 16,385 threads then takes a
// few gigabytes of address space and a few hundred megabytes of memory.
class small_default_stacks {
  public:
    small_default_stacks() noexcept {
        pthread_getattr_default_np(&defaults_);
        pthread_attr_init(&small_);
        pthread_attr_setstacksize(&small_, 256 * 1024);
        pthread_setattr_default_np(&small_);
    }
    ~small_default_stacks() {
        pthread_setattr_default_np(&defaults_);
        pthread_attr_destroy(&small_);
        pthread_attr_destroy(&defaults_);
    }
    small_default_stacks(small_default_stacks const&) = delete;
    small_default_stacks& operator=(small_default_stacks const&) = delete;

  private:
    pthread_attr_t defaults_{}, small_{};
};

// A reader that finds the queue full waits without a place for the phase to end, and every
// release wakes it, whatever became of the readers with a place. Forced here: a writer holds
// the gate, a second writer sleeps waiting for it, the queue fills with readers and one more
// reader sleeps without a place. The release frees the gate and wakes the second writer,
// which a signal parks before it runs (still counted asleep), so that release wakes no reader
// with a place (too young to be let in, and a writer woken). Those readers, kicked by a
// signal, let themselves in at the free gate, and the queue is empty when the second writer
// goes in and lets go: no later release sees a reader waiting, and the reader without a
// place must still get in. With the default patience, as the shipped lock has: a queue of
// 16,383, so a crowd of threads, which runs only where the machine has ample room for it (a
// quarter of its limit still free once the crowd is up) and one crowd at a time. A step that
// fails (a thread the machine refuses, a wait that stops moving) lets the threads started go
// and joins them before the test fails with its reason.
template <typename lock_type_>
void a_reader_past_a_full_queue_gets_in() {
    using namespace tolvenmark::brivantile::testing;
    constexpr int placed_k = static_cast<int>(lock_type_::queue_limit_k);
    constexpr int threads_k = placed_k + 2;  // the second writer, the readers with a place, the last reader
    bool const crowd = placed_k > 64;
#if defined(__SANITIZE_THREAD__)
    if (crowd) GTEST_SKIP() << "ThreadSanitizer's thread start refuses the crowd's small stacks";
#endif
    std::optional<crowd_turn> turn;
    std::optional<small_default_stacks> stacks;
    if (crowd) {
        turn.emplace();
        if (!turn->taken())
            GTEST_SKIP() << "another program's crowd of threads has held the machine's turn for "
                         << hang_after_k.count() << " s";
        thread_room const room = machine_thread_room();
        if (room.free >= 0 && threads_k > room.free - room.limit / 4)
            GTEST_SKIP() << "a crowd of " << threads_k << " threads would leave " << room.free - threads_k
                         << " free of the " << room.limit << " that " << room.bound << " allows (" << room.running
                         << " run now): less than a quarter for the rest of the machine";
        stacks.emplace();
    }
    watchdog guard("a crowd of readers past a full queue to start and go in", "threads started or through",
                   2 * threads_k);
    sleeper_parking parking;
    ASSERT_TRUE(parking.installed());
    auto lock = std::make_unique<lock_type_>();
    std::string failure;  // the first step that failed
    int started = 0;
    auto const start = [&](std::vector<std::thread>& threads, auto body) {
        if (!failure.empty()) return;
        try {
            threads.emplace_back(std::move(body));
        } catch (std::system_error const& error) {
            failure = "thread " + std::to_string(started + 1) + " of " + std::to_string(threads_k) +
                      " could not be started: " + error.what();
            return;
        }
        ++started;
        guard.step();
    };
    // Waits until `done()` while `progress()` moves; `why()` is the failure otherwise.
    auto const wait_until = [&](auto done, auto progress, auto why) {
        if (failure.empty() && !reaches(done, progress)) failure = why();
    };
    lock->lock();
    std::vector<std::thread> second, placed, last;
    start(second, [&] {
        lock->lock();
        lock->unlock();
        guard.step();
    });
    auto const asleep = [&] { return lock->sleepers(); };
    wait_until([&] { return asleep() == 1; }, asleep,
               [] { return std::string("the second writer did not sleep on the held lock"); });
    if (failure.empty()) parking.park(second.back().native_handle());
    std::atomic<int> placed_in{0};
    for (int r = 0; r < placed_k; ++r)
        start(placed, [&] {
            lock->lock_shared();
            lock->unlock_shared();
            ++placed_in;
            guard.step();
        });
    auto const queued = [&] { return lock->queued(); };
    wait_until([&] { return queued() == static_cast<std::uint32_t>(placed_k); }, queued, [&] {
        return "the queue did not fill: " + std::to_string(queued()) + " of " + std::to_string(placed_k) + " queued";
    });
    std::atomic<pid_t> last_tid{0};
    std::atomic<bool> last_in{false};
    start(last, [&] {
        last_tid = this_thread_id();
        lock->lock_shared();
        lock->unlock_shared();
        last_in = true;
        guard.step();
    });
    // Every thread counted asleep, the last reader in the kernel's sleep.
    auto const last_asleep = [&] { return last_tid.load() != 0 && asleep_in_futex(last_tid.load()); };
    wait_until([&] { return asleep() == static_cast<std::uint32_t>(threads_k) && last_asleep(); }, asleep, [&] {
        return "asleep " + std::to_string(asleep()) + " of " + std::to_string(threads_k) +
               (last_asleep() ? "" : ", the last reader not in the kernel's sleep");
    });
    // The release; after a failed step it lets go whatever was started all the same.
    lock->unlock();
    sleeper_parking::kick_until(
        placed, [&] { return placed_in.load() == static_cast<int>(placed.size()); }, [&] { return placed_in.load(); },
        "the kicked readers to go in");
    parking.unpark();
    for (auto* threads : {&second, &last, &placed})  // the watchdog fails the program if one never gets in
        for (auto& thread : *threads) thread.join();
    if (!failure.empty()) FAIL() << failure;
    EXPECT_TRUE(last_in.load());
    EXPECT_EQ(lock->state(), 0u);
    EXPECT_EQ(lock->queued(), 0u);
    EXPECT_EQ(lock->sleepers(), 0u);
}

TEST(StripedSharedMutexQueueLimit, AReaderPastAFullQueueGetsInWithOneQueueBit) {
    a_reader_past_a_full_queue_gets_in<brv::striped_shared_mutex<2, 4, 8, 1>>();
}
TEST(StripedSharedMutexQueueLimit, AReaderPastAFullQueueGetsInWithTwoQueueBits) {
    a_reader_past_a_full_queue_gets_in<brv::striped_shared_mutex<2, 4, 8, 2>>();
}
TEST(StripedSharedMutexQueueLimit, AReaderPastAFullQueueGetsInWithThreeQueueBits) {
    a_reader_past_a_full_queue_gets_in<brv::striped_shared_mutex<2, 4, 8, 3>>();
}
TEST(StripedSharedMutexQueueLimit, AReaderPastTheShippedLocksFullQueueGetsIn) {
    a_reader_past_a_full_queue_gets_in<brv::store_shared_mutex_t>();
}
#endif
