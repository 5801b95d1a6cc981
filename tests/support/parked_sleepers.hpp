#pragma once
// Sleepers held where a test needs them (Linux): a thread asleep on a lock, interrupted by a
// signal, either returns to its wait at once (kick) or stays in the handler until let go
// (park), still counted as a sleeper, as a thread that was woken and has not run yet. And a
// look at whether a thread sleeps in the kernel, so that a test can wait until a sleeper
// really sleeps before it makes the change that should wake it.
//
// A signal can miss the sleep it was sent to end. ThreadSanitizer runs a handler at once only
// inside a blocking call it intercepts; elsewhere the handler waits for the thread's next
// instrumented step. The futex call is not intercepted, so a signal that comes between a
// sleeper's last look at its word and that call waits all through the sleep. A further signal
// ends the sleep (the handlers are installed without SA_RESTART, so the call returns EINTR) and
// the sleeper's look at its word then runs the waiting handler: park() and kick_until() send
// again until the thread is where they want it. Every wait here fails the program with a
// message instead of hanging: a wait for one thread after a minute, kick_until() once the
// threads it kicks have stopped making progress for hang_after_k.

#if defined(__linux__)

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/progress_bound.hpp"
#include "support/within_a_minute.hpp"

namespace tolvenmark::brivantile::testing {

// Whether thread `tid` of this process sleeps in the futex system call now.
inline bool asleep_in_futex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == SYS_futex;
}

inline pid_t this_thread_id() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Installs the handlers while it lives (they outlive it in a forked child): SIGUSR1 parks the
// thread it reaches until unpark(), SIGUSR2 only interrupts. Every thread it signalled must
// have ended before it goes: a kick sent again may still be on its way.
class sleeper_parking {
  public:
    sleeper_parking() noexcept {
        for (auto& slot : parked_) slot.store(pthread_t{});
        struct sigaction park{}, kick{};
        park.sa_handler = &park_;
        kick.sa_handler = &kick_;
        sigemptyset(&park.sa_mask);
        sigemptyset(&kick.sa_mask);
        installed_ = sigaction(SIGUSR1, &park, &park_before_) == 0 && sigaction(SIGUSR2, &kick, &kick_before_) == 0;
    }
    ~sleeper_parking() {
        unpark();
        within_a_minute([] { return parked_count() == 0; }, "the parked threads to leave the signal handler");
        if (installed_) {
            sigaction(SIGUSR1, &park_before_, nullptr);
            sigaction(SIGUSR2, &kick_before_, nullptr);
        }
    }
    sleeper_parking(sleeper_parking const&) = delete;
    sleeper_parking& operator=(sleeper_parking const&) = delete;

    bool installed() const noexcept { return installed_; }
    // Interrupts `thread`'s sleep and keeps it in the handler until unpark(); answers once it
    // is there. The park signal goes once (a second one could park the thread again after
    // unpark()); while the thread has not come, kicks follow every 10 ms or so.
    void park(pthread_t thread) {
        within_a_minute([&] { return !parked(thread); }, "a thread let go to leave the handler before its next park");
        pthread_kill(thread, SIGUSR1);
        int looks = 0;
        within_a_minute(
            [&] {
                if (parked(thread)) return true;
                if (++looks % 100 == 0) kick(thread);
                return false;
            },
            "a thread sent the park signal to reach its handler");
    }
    // Lets every parked thread return to its wait.
    void unpark() noexcept { released_.fetch_add(1); }
    // Interrupts `thread`'s sleep; it returns to its wait and looks again.
    static void kick(pthread_t thread) noexcept { pthread_kill(thread, SIGUSR2); }
    // Kicks every one of `threads` (std::thread) until `done()`, again every 10 ms or so: a
    // crowd of thousands takes a while to go through, so the bound counts from the last change
    // of `progress()` (how many are through).
    template <typename threads_type_, typename done_type_, typename progress_type_>
    static void kick_until(threads_type_& threads, done_type_ done, progress_type_ progress, char const* what) {
        int looks = 0;
        progress_clock clock;
        for (; !done(); std::this_thread::sleep_for(std::chrono::microseconds(100))) {
            if (clock.stalled(progress())) {
                std::fprintf(stderr, "no progress in %lld s: %s\n", static_cast<long long>(clock.limit().count()), what);
                std::abort();
            }
            if (looks++ % 100 == 0)
                for (auto& thread : threads) kick(thread.native_handle());
        }
    }

  private:
    // More than any test parks at once.
    static constexpr std::size_t slots_k = 64;
    // A parked thread nobody lets go (a test that joins it before unpark()) fails the program
    // once nothing has moved for hang_after_k: a park may last through a long phase of its test
    // (a crowd of thousands started beside it), so the bound counts from the last step any
    // watched wait of the program has seen (program_progress).
    static constexpr std::chrono::seconds longest_park_k = hang_after_k;
    static_assert(longest_park_k == std::chrono::seconds(120), "the handler's message says 120 s");

    static bool parked(pthread_t thread) noexcept {
        for (auto const& slot : parked_)
            if (pthread_equal(slot.load(), thread)) return true;
        return false;
    }
    static int parked_count() noexcept {
        int count = 0;
        for (auto const& slot : parked_) count += pthread_equal(slot.load(), pthread_t{}) ? 0 : 1;
        return count;
    }
    static void park_(int) {
        int const interrupted_errno = errno;
        // The round is read before the thread shows as parked: an unpark() after park()
        // answered is one this thread waits for.
        unsigned const round = released_.load();
        pthread_t const self = pthread_self();
        std::atomic<pthread_t>* mine = nullptr;
        for (auto& slot : parked_) {
            pthread_t empty{};
            if (slot.compare_exchange_strong(empty, self)) {
                mine = &slot;
                break;
            }
        }
        if (mine == nullptr) fail_("more threads parked at once than sleeper_parking has slots for\n");
        std::uint64_t progress = program_progress.load(std::memory_order_relaxed);
        auto since = std::chrono::steady_clock::now();
        while (released_.load() == round) {
            auto const now = std::chrono::steady_clock::now();
            if (std::uint64_t const seen = program_progress.load(std::memory_order_relaxed); seen != progress) {
                progress = seen;
                since = now;
            } else if (now - since > longest_park_k) {
                fail_("a parked thread was never let go, and its test made no progress for 120 s\n");
            }
            usleep(1000);
        }
        mine->store(pthread_t{});
        errno = interrupted_errno;
    }
    static void kick_(int) {}
    template <std::size_t size_>
    [[noreturn]] static void fail_(char const (&message)[size_]) {
        (void)!write(STDERR_FILENO, message, size_ - 1);
        abort();
    }

    static inline std::array<std::atomic<pthread_t>, slots_k> parked_{};
    static inline std::atomic<unsigned> released_{0};
    struct sigaction park_before_{}, kick_before_{};
    bool installed_ = false;
};

} // namespace tolvenmark::brivantile::testing

#endif
