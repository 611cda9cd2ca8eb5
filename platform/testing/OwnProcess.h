// A case that needs what only a fresh process has (a process-wide service
// that a test run before it in the same program may have started) runs in
// a process of its own: MZ_IN_OWN_PROCESS(statements) runs the statements
// (in a lambda that takes everything by reference; they may hold commas)
// as a death test of the thread-safe style, which starts the test program
// anew for this test alone. The child exits with the test's result and
// writes its failures to its standard error, the only output the parent
// shows.
#ifndef TESTING_OWNPROCESS_H
#define TESTING_OWNPROCESS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace mztest {

// In the child: the failures so far on standard error, and the status to
// exit with (0 when the test has not failed).
inline int own_process_status() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 1;
    const ::testing::TestResult *r = info->result();
    for (int i = 0; i < r->total_part_count(); i++) {
        const ::testing::TestPartResult &p = r->GetTestPartResult(i);
        if (p.failed())
            fprintf(stderr, "%s:%d: %s\n", p.file_name() ? p.file_name() : "?", p.line_number(),
                    p.summary());
    }
    return r->Failed() ? 1 : 0;
}

// In the child: runs body, then ends the process with the test's result.
template <class F>
[[noreturn]] void run_and_exit(F body) {
    body();
    exit(own_process_status());
}

}  // namespace mztest

#define MZ_IN_OWN_PROCESS(...)                                                                  \
    do {                                                                                        \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
        EXPECT_EXIT(::mztest::run_and_exit([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), \
                    "");                                                                        \
    } while (0)

#endif
