#include "coremz/runtime/NotBuilt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"

namespace {
void first_site() { MZ_NOT_BUILT("first operation"); }
void second_site() { MZ_NOT_BUILT("second operation"); }

size_t count(const std::vector<std::string> &lines, const std::string &line) {
    size_t n = 0;
    for (const std::string &s : lines)
        if (s == line) ++n;
    return n;
}
}  // namespace

// Each call site logs once, at the level every log shows, from however many
// threads it is reached; another site logs its own line.
TEST(NotBuilt, LogsOncePerCallSiteFromManyThreads) {
    LogCapture log(D_ALWAYS);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 100; ++j) first_site();
        });
    for (std::thread &t : threads) t.join();
    second_site();
    second_site();

    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(count(lines, "first operation: not built yet\n"), 1u);
    EXPECT_EQ(count(lines, "second operation: not built yet\n"), 1u);
    EXPECT_EQ(lines.size(), 2u);
}
