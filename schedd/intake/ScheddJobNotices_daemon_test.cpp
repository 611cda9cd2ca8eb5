// The new-job notices against the real negotiator: a negotiator killed and
// started again while jobs are being submitted ends up with every job the
// schedd holds, those it had before, those submitted while it was down and
// those after.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs a real negotiator and schedd in a test cluster while a second thread submits jobs through
// the API. The main thread follows the submission count to time the kill and the restart, then
// joins the submitter before it checks anything. Both daemons are observed through their logs:
// start-up lines show when they are ready, and the negotiator's job lines after its last start
// show which jobs it holds.
const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

class NegotiatorRestartTest : public ::testing::Test {
  protected:
    // The order matters: the munge socket must exist before its path is set, and the config file
    // must be written before this process reads it. The test is itself the submitting client, so
    // it needs the config and environment too.
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "ScheddLog:\n" << schedd_log() << "\nCMLog:\n" << cm_log() << std::endl;
        }
        delete ApiProcess::theApiProcess;
        // The current config points at a member of this fixture, so it is cleared before the
        // fixture is destroyed.
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }

    std::string cm_log_file() const { return cluster.dir() + "/log/CMLog"; }
    std::string cm_log() const { return mztest::read_file(cm_log_file()); }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }
    // What the negotiator started last has logged.
    std::string last_cm_log() const {
        // The log keeps the lines of the killed negotiator as well. Cutting at the last start-up
        // line keeps a job that only the first one took from counting as held by the second.
        std::string text = cm_log();
        size_t at = text.rfind("MIROZ_NEGOTIATOR STARTING UP");
        return at == std::string::npos ? std::string() : text.substr(at);
    }

    mztest::Child *start_negotiator() {
        // Counted before the launch, because the log still holds earlier starts: on the restart
        // one line is already there and the wait is for a second.
        size_t starts = count_starts();
        mztest::Child *cm = cluster.start(negotiator_path, {"-f"});
        if (!cm) return nullptr;
        if (!mztest::wait_for([&] { return count_starts() > starts; }, 10000)) return nullptr;
        return cm;
    }
    size_t count_starts() const {
        std::string text = cm_log();
        size_t n = 0;
        for (size_t at = text.find("MIROZ_NEGOTIATOR STARTING UP"); at != std::string::npos;
             at = text.find("MIROZ_NEGOTIATOR STARTING UP", at + 1))
            n++;
        return n;
    }

    // The id of the submitted job, or "" with errors set.
    std::string submit(const std::string &file, std::string &errors) {
        // The submit call takes a non-const char pointer, so it gets a null-terminated copy of its
        // own.
        std::vector<char> name(file.begin(), file.end());
        name.push_back('\0');
        MzError *err = nullptr;
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        if (err) {
            string e;
            err->explain(1, e);
            errors = e.data();
            delete err;
        }
        // The id is copied out before jm is deleted, so the result does not depend on the job
        // outliving it.
        std::string id = rc == 0 && job ? job->id().data() : "";
        delete jm;
        return id;
    }

    mztest::TestCluster cluster;
    MzConfig config;
};

TEST_F(NegotiatorRestartTest, EveryJobReachesANegotiatorKilledAndStartedAgainDuringSubmissions) {
    mztest::Child *cm = start_negotiator();
    ASSERT_NE(nullptr, cm);
    mztest::Child *schedd = cluster.start(schedd_path, {"-f"});
    ASSERT_NE(nullptr, schedd);
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000))
        << schedd_log();
    std::string jcf = cluster.dir() + "/one.cmd";
    mztest::TestCluster::write_file(jcf, "# @ executable = /bin/true\n# @ queue\n");

    const int total = 24;
    // Guards ids and errors while the submitter runs; after the join they are read without it.
    std::mutex m;
    std::vector<std::string> ids;
    std::string errors;
    std::atomic<int> failed{0};
    std::thread submitter([&] {
        for (int i = 0; i < total; i++) {
            std::string e;
            std::string id = submit(jcf, e);
            std::lock_guard<std::mutex> l(m);
            if (id.empty()) {
                failed++;
                errors += e;
            } else {
                ids.push_back(id);
            }
        }
    });
    // Failures count as well, so a rejected submission cannot stall the waits below; it is
    // reported after the join.
    auto submitted = [&] {
        std::lock_guard<std::mutex> l(m);
        return int(ids.size()) + failed.load();
    };
    // Killed while jobs go in, and away while more go in.
    bool first = mztest::wait_for([&] { return submitted() >= 6; }, 60000);
    if (first) {
        // SIGKILL cannot be caught, so the negotiator gets no chance to shut down in order.
        kill(cm->pid(), SIGKILL);
        cm->wait_exit(5000);
    }
    bool second = first && mztest::wait_for([&] { return submitted() >= 14; }, 60000);
    mztest::Child *again = second ? start_negotiator() : nullptr;
    // Joined before any assertion that can return from the test: destroying a joinable thread ends
    // the process, and the thread uses locals of this function.
    submitter.join();
    ASSERT_TRUE(first && second) << "submissions did not go on";
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0, failed.load()) << errors;
    ASSERT_EQ(size_t(total), ids.size());

    // Every job the schedd acknowledged is held by the new negotiator:
    // taken in, or known already from a notice after its start.
    auto missing = [&] {
        std::string text = last_cm_log();
        std::vector<std::string> out;
        for (const std::string &id : ids)
            if (text.find("Job " + id + " added to jobpath.\n") == std::string::npos &&
                text.find("Job " + id + " already in jobpath Btree") == std::string::npos)
                out.push_back(id);
        return out;
    };
    bool all = mztest::wait_for([&] { return missing().empty(); }, 30000);
    std::string absent;
    for (const std::string &id : missing()) absent += id + " ";
    EXPECT_TRUE(all) << "not in the new negotiator: " << absent;
    // Nothing was given up on the way.
    EXPECT_EQ(std::string::npos, schedd_log().find("Giving up."));
    kill(schedd->pid(), SIGTERM);
    EXPECT_TRUE(schedd->wait_exit(10000));
}

}  // namespace
