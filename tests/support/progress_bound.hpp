#pragma once
// A test's bound on a wait, made to find a hang and not a slow run: it counts from the last
// progress the wait can see (a read made, a waiter arrived, a thread started), not from the
// wait's start. A run slowed by load or by a sanitizer goes on for as long as it moves; one
// that stops moving for hang_after_k is a hang, and the failure says what it waited for and how
// far it had got. Where a whole program needs a limit, CTest's is that limit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvenmark::brivantile::testing {

// Far above the longest single step these waits have taken: under ThreadSanitizer, niced 10, on
// two cores beside four busy processes, the reads of the striped lock's reader bound among its
// writers came at most 0.48 s apart (in ten runs of 300 reads), while the whole test took a
// minute.
inline constexpr std::chrono::seconds hang_after_k{120};

// Every step that the waits below have seen, in the whole program: a wait that cannot see its
// test's progress itself (a thread parked in a signal handler while its test goes on) counts
// its bound from the last change of this one.
inline std::atomic<std::uint64_t> program_progress{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a signal handler reads it");

// Watches a measure of progress (a count that changes while the awaited work goes on) and
// answers whether it has stayed the same for the limit, counted from its last change (or from
// construction).
class progress_clock {
  public:
    explicit progress_clock(std::chrono::seconds limit = hang_after_k) noexcept : limit_(limit) {}

    bool stalled(std::uint64_t progress) noexcept {
        auto const now = std::chrono::steady_clock::now();
        if (progress != last_) {
            last_ = progress;
            since_ = now;
            program_progress.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        return now - since_ >= limit_;
    }
    std::chrono::seconds limit() const noexcept { return limit_; }

  private:
    std::chrono::seconds limit_;
    std::uint64_t last_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// Waits until `done()`; answers false once `progress()` has not changed for the limit. With no
// measure of progress the bound counts from the call: a wait for one step of another thread.
template <typename done_type_, typename progress_type_>
bool reaches(done_type_ done, progress_type_ progress) {
    progress_clock clock;
    while (!done()) {
        if (clock.stalled(progress())) return false;
        std::this_thread::yield();
    }
    return true;
}
template <typename done_type_>
bool reaches(done_type_ done) {
    return reaches(done, [] { return std::uint64_t{0}; });
}

// Ends the program (abort, with a message) when the steps a test counts stop for the limit:
// for waits that cannot be bounded where they happen (inside the lock under test, a join).
// `what` says what is waited for, `counted` what the count counts ("reads made"); `expected`
// (0: not known) how many steps make the whole. The message reads "watchdog: waiting for
// <what>: 157 of 300 reads made, none in the last 120 s".
class watchdog {
  public:
    explicit watchdog(char const* what, char const* counted, std::uint64_t expected = 0,
                      std::chrono::seconds limit = hang_after_k)
        : thread_([this, what, counted, expected, limit] {
              progress_clock clock(limit);
              while (!done_.load()) {
                  std::uint64_t const made = made_.load(std::memory_order_relaxed);
                  if (clock.stalled(made)) {
                      std::fprintf(stderr, "watchdog: waiting for %s: %llu", what, static_cast<unsigned long long>(made));
                      if (expected != 0) std::fprintf(stderr, " of %llu", static_cast<unsigned long long>(expected));
                      std::fprintf(stderr, " %s, none in the last %lld s\n", counted,
                                   static_cast<long long>(limit.count()));
                      std::abort();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~watchdog() {
        done_ = true;
        thread_.join();
    }
    watchdog(watchdog const&) = delete;
    watchdog& operator=(watchdog const&) = delete;

    // One step made: the bound counts from here.
    void step() noexcept {
        made_.fetch_add(1, std::memory_order_relaxed);
        program_progress.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t made() const noexcept { return made_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> made_{0};
    std::thread thread_;
};

} // namespace tolvenmark::brivantile::testing
