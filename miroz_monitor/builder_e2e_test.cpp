// A job composed in the builder and saved as a job command file is what
// mzsubmit takes: on the shared cluster it is listed by mzq while held,
// runs once released and completes with its output written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"
#include "testing/HostCluster.h"

namespace {

class BuilderJob : public mztest::ClusterTest {};

TEST_F(BuilderJob, ASavedJobIsSubmittedListedAndCompletes) {
    mztest::HostCluster &c = *cluster;
    std::string home = c.home("mzuser1");
    std::string script = c.write_file("mzuser1", "built.sh", "#!/bin/sh\necho built-$1\n", 0755);

    std::vector<std::string> seen;
    static std::vector<std::string> *log = nullptr;
    log = &seen;
    DebugFlags = D_ALWAYS | D_NOHEADER;
    ExternDprintfRoutine = [](const char *text) { log->push_back(text); };
    builder_steps_init();
    fresh_procs();
    cmdSetJobName("fromthebuilder");
    cmdSetExecutable(script.c_str());
    cmdSetParameters("ok");
    cmdSetStdin("/dev/null");
    cmdSetStdout((home + "/built.out").c_str());
    cmdSetStderr((home + "/built.err").c_str());
    BuilderProcs->initialdir = home;
    cmdSetWallClockLimit("00:05:00");
    cmdSetHold("user");
    cmdSetNotification(3);
    std::string file = home + "/built.cmd";
    ASSERT_TRUE(cmdSaveJob(file, 0));
    ExternDprintfRoutine = nullptr;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("File " + file + " was written.\n", seen.back());
    struct stat st;
    ASSERT_EQ(0, stat(home.c_str(), &st));
    ASSERT_EQ(0, chown(file.c_str(), st.st_uid, st.st_gid));

    mztest::Outcome out;
    std::string job = c.submit("mzuser1", file, &out);
    ASSERT_NE("", job) << out.out;
    // Held as the file asks: mzq lists the step in the user hold state.
    std::string listing;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            mztest::Outcome q = c.run("mzuser1", "cm", "mzq");
            listing = q.out;
            size_t at = q.out.find(job + ".0");
            return at != std::string::npos &&
                   q.out.substr(at, q.out.find('\n', at) - at).find(" H ") != std::string::npos;
        },
        60000))
        << listing;
    mztest::Outcome r = c.run("mzuser1", "cm", "mzhold", {"-r", job + ".0"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state);
    EXPECT_EQ("built-ok\n", mztest::read_file(home + "/built.out"));
}

}  // namespace
