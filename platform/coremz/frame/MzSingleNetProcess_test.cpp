// The single-threaded frame: its main runs the dispatcher, and signals reach
// the hooks on the dispatcher thread, between the other callbacks.
#include "coremz/frame/MzSingleNetProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/NetProcessHelpers.h"
#include "coremz/frame/SingleThread.h"
#include "testing/MzTestCluster.h"

namespace {

// Each hook writes a line to _fd, which the parent test reads back, and says whether it ran on the
// thread that entered startThreads.
class TestStarter : public MzSingleNetProcess {
  public:
    explicit TestStarter(int fd) : MzSingleNetProcess(2), _fd(fd) {}

    void startThreads() override {
        // Set before the base call, which serves the dispatcher and comes back only once that
        // ends: on_loop() needs _loop by the first signal.
        _loop = std::this_thread::get_id();
        // A timer on the same loop notes that the dispatcher serves.
        SingleThread::addTimer(10, [this] { ForkedChild::note(_fd, "ready"); });
        MzSingleNetProcess::startThreads();
        ForkedChild::note(_fd, "dispatcher returned");
    }
    // The base handler is not called, so a hang-up leaves its note and the loop goes on.
    void handleSighup() override {
        ForkedChild::note(_fd, on_loop() ? "sighup on loop" : "sighup elsewhere");
    }
    void handleSigterm() override {
        ForkedChild::note(_fd, on_loop() ? "sigterm on loop" : "sigterm elsewhere");
        // Ends the dispatcher, which lets startThreads and then main return.
        MzSingleNetProcess::handleSigterm();
    }

  private:
    bool on_loop() const { return std::this_thread::get_id() == _loop; }
    int _fd;
    std::thread::id _loop;
};

TEST(MzSingleNetProcessTest, SignalsRunOnTheDispatcherAndSigtermEndsMain) {
    mztest::TempDir dir("mzsingle");
    std::string cfg = dir.path() + "/Miroz_config";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(cfg) << "MIROZ_BASE = " << dir.path() << "\n";
    ForkedChild child;
    ASSERT_TRUE(child.start([&](int fd) {
        setenv("MIROZ_CONFIG", cfg.c_str(), 1);
        TestStarter s(fd);
        const char *argv[] = {"Miroz_starter", nullptr};
        int rc = s.main(1, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    ASSERT_TRUE(child.wait_for_text("ready", 5000)) << child.output();
    kill(child.pid(), SIGHUP);
    // Waiting for this note before SIGTERM fixes the order of the two; signals pending together
    // could be handled either way round.
    ASSERT_TRUE(child.wait_for_text("sighup", 5000)) << child.output();
    kill(child.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The exact match also shows that each hook ran once.
    EXPECT_EQ(child.output(),
              "ready\nsighup on loop\nsigterm on loop\ndispatcher returned\nmain returned 0\n");
}

}  // namespace
