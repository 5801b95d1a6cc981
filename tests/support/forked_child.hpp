#pragma once
// A forked child's answer, its exit code, waited for a minute at the most: a child that hangs
// (on a lock a thread of the parent left taken, say) is killed and the test fails, instead of
// hanging with it.

#if defined(__linux__)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace tolvenmark::brivantile::testing {

// The exit code of `child`, or -1: no child (fork failed), a child that did not exit (a
// signal ended it), or one still running after 60 s, which is then killed.
inline int exit_code_of(pid_t child) {
    if (child < 0) return -1;
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "a forked child still runs after 60 s: killed\n");
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tolvenmark::brivantile::testing

#endif
