// The startd tests' stand-in starter when no step comes: it gives up and
// ends with status 4 while its listener still serves its socket, and the
// listener is stopped on the way out with its endpoint still there. Under
// the sanitizers an endpoint gone before its listener stops ends the
// process with a report instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"

namespace {

const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

// Runs the stand-in with args, its standard error into err_file; its exit
// status, or -1 when it did not end normally (a signal). pid is its pid.
int run_stand_in(const std::vector<std::string> &args, const std::string &err_file, pid_t &pid) {
    pid = fork();
    if (pid == 0) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0) _exit(120);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // Not the test's own cluster: the stand-in reads no configuration.
        unsetenv("MIROZ_CONFIG");
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(fake_starter.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(121);
    }
    if (pid < 0) return -2;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FakeStarterTest, GivingUpOnItsStepStopsTheListenerBeforeItsEndpointGoes) {
    // A bound on the whole test: the stand-in gives up after a second.
    alarm(120);
    struct Case {
        const char *name;
        std::vector<std::string> extra;
    } cases[] = {
        {"announced", {}},
        {"recovering", {"-s", "host.1.0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mztest::TestCluster cluster;
        std::string comm = cluster.dir() + "/comm_" + c.name;
        ASSERT_EQ(0, mkdir(comm.c_str(), 0700));
        // Nothing listens at the startd's socket: no step ever comes.
        mztest::TestCluster::write_file(comm + "/fake_starter.wait", "1000\n");
        std::vector<std::string> args = {"-p", "195", "-c", comm};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string err_file = cluster.dir() + "/stderr_" + c.name;

        pid_t pid = 0;
        int rc = run_stand_in(args, err_file, pid);
        std::string err = mztest::read_file(err_file);
        EXPECT_EQ(4, rc) << err;
        EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
        EXPECT_EQ(std::string::npos, err.find("AddressSanitizer")) << err;
        // It got as far as waiting for its step, with its socket served.
        std::string notes = mztest::read_file(comm + "/fake_starter." + std::to_string(pid));
        EXPECT_NE(std::string::npos, notes.find("\nno step\n")) << notes;
    }
    alarm(0);
}

}  // namespace
