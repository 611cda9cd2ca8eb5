// Bounded waiting for tests: polls a condition until it holds or a deadline
// passes. Tests use it instead of fixed sleeps so that they stay fast on an
// idle machine and still pass on a loaded one.
#ifndef TESTING_EVENTUALLY_H
#define TESTING_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace testing_util {

inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace testing_util

#endif
