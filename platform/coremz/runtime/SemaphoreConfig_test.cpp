/*
 * Checks the configuration lock's trace lines word for word with locking traces on, their absence
 * with the flag off, and that a destroyed lock stops being the process lock.
 */
#include "coremz/runtime/SemaphoreConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"

namespace {

// The macros pass this function's full signature as the caller, so its name, namespace and
// parameter type are part of the expected text in the first test.
void reconfigure(SemaphoreConfig &cfg) {
    MZ_CONFIG_WRITE_LOCK(cfg);
    MZ_CONFIG_UNLOCK(cfg);
}

TEST(SemaphoreConfig, TracesInItsOwnForm) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    SemaphoreConfig cfg;
    reconfigure(cfg);
    cfg.read_lock("void Worker::run()");
    // A second worker reads too (one thread takes no second read hold).
    std::thread([&cfg] { cfg.read_lock("void Worker::run()"); }).join();
    // One thread gives up both read holds, though another took the second: a plain hold has no
    // recorded owner. The count goes from 2 to 1 to 0, and the state stays "Shared Lock" until the
    // last release.
    cfg.unlock("void Worker::run()");
    cfg.unlock("void Worker::run()");
    // This is how GCC spells a function in an unnamed namespace; other compilers may write the
    // signature differently.
    const std::string sig = "void {anonymous}::reconfigure(SemaphoreConfig&)";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "LOCK: " + sig +
                      ": Attempting to lock Configuration for write, (Current state is Unlocked)\n",
                  sig + ": Got Configuration write lock, (Current state is Locked Exclusive)\n",
                  "LOCK: " + sig +
                      ": Unlocked Configuration, (Current state is Unlocked, remaining shared "
                      "locks = 0)\n",
                  "LOCK: void Worker::run(): Attempting to lock Configuration for read, (Current "
                  "state is Unlocked)\n",
                  "void Worker::run(): Got Configuration read lock, (Current state is Shared Lock, "
                  "shared locks = 1)\n",
                  "LOCK: void Worker::run(): Attempting to lock Configuration for read, (Current "
                  "state is Shared Lock)\n",
                  "void Worker::run(): Got Configuration read lock, (Current state is Shared Lock, "
                  "shared locks = 2)\n",
                  "LOCK: void Worker::run(): Unlocked Configuration, (Current state is Shared "
                  "Lock, remaining shared locks = 1)\n",
                  "LOCK: void Worker::run(): Unlocked Configuration, (Current state is Unlocked, "
                  "remaining shared locks = 0)\n",
              }));
}

TEST(SemaphoreConfig, SilentWithoutLockingAndForgetsItselfAsProcessLock) {
    LogCapture log(D_ALWAYS);
    {
        // The inner scope ends the lock's life before the last check. The destructor resets the
        // process pointer only while it still points to this lock.
        SemaphoreConfig cfg;
        SemaphoreConfig::set_process_lock(&cfg);
        EXPECT_EQ(SemaphoreConfig::process_lock(), &cfg);
        reconfigure(cfg);
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(SemaphoreConfig::process_lock(), nullptr) << "a destroyed lock is not left installed";
}

}  // namespace
