#pragma once
// Sleepers held where a test needs them (Linux): a thread asleep on a lock, interrupted by a
// signal, either returns to its wait at once (kick) or stays in the handler until let go
// (park), still counted as a sleeper, as a thread that was woken and has not run yet. And a
// look at whether a thread sleeps in the kernel, so that a test can wait until a sleeper
// really sleeps before it makes the change that should wake it.

#if defined(__linux__)

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace tolvenmark::brivantile::testing {

// Whether thread `tid` of this process sleeps in the futex system call now.
inline bool asleep_in_futex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(file >> number) && number == SYS_futex;
}

inline pid_t this_thread_id() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Installs the handlers while it lives (they outlive it in a forked child): SIGUSR1 parks the
// thread it reaches until unpark(), SIGUSR2 only interrupts.
class sleeper_parking {
  public:
    sleeper_parking() noexcept {
        unpark_.store(false);
        parked_.store(0);
        struct sigaction park{}, kick{};
        park.sa_handler = &park_;
        kick.sa_handler = &kick_;
        sigemptyset(&park.sa_mask);
        sigemptyset(&kick.sa_mask);
        installed_ = sigaction(SIGUSR1, &park, &park_before_) == 0 && sigaction(SIGUSR2, &kick, &kick_before_) == 0;
    }
    ~sleeper_parking() {
        unpark();
        while (parked_.load() != 0) usleep(100);
        if (installed_) {
            sigaction(SIGUSR1, &park_before_, nullptr);
            sigaction(SIGUSR2, &kick_before_, nullptr);
        }
    }
    sleeper_parking(sleeper_parking const&) = delete;
    sleeper_parking& operator=(sleeper_parking const&) = delete;

    bool installed() const noexcept { return installed_; }
    // Interrupts `thread`'s sleep and keeps it in the handler until unpark(); answers once it
    // is there.
    void park(pthread_t thread) noexcept {
        int const before = parked_.load();
        pthread_kill(thread, SIGUSR1);
        while (parked_.load() == before) usleep(100);
    }
    // Lets every parked thread return to its wait.
    void unpark() noexcept { unpark_.store(true); }
    // Interrupts `thread`'s sleep; it returns to its wait and looks again.
    static void kick(pthread_t thread) noexcept { pthread_kill(thread, SIGUSR2); }

  private:
    static void park_(int) {
        parked_.fetch_add(1);
        while (!unpark_.load()) usleep(1000);
        parked_.fetch_sub(1);
    }
    static void kick_(int) {}

    static inline std::atomic<int> parked_{0};
    static inline std::atomic<bool> unpark_{false};
    struct sigaction park_before_{}, kick_before_{};
    bool installed_ = false;
};

} // namespace tolvenmark::brivantile::testing

#endif
