#pragma once
// A test's wait for another thread to reach a state: the test fails (abort, with what it
// waited for) instead of hanging when the state does not come in 60 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvenmark::brivantile::testing {

template <typename condition_type_>
void within_a_minute(condition_type_&& condition, char const* what) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "still waiting after 60 s: %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace tolvenmark::brivantile::testing
