// The schedd's daemon object inside a unit test, with a spool of its own
// and nothing else (no listener, no central manager): the test stores and
// registers jobs straight into it; the spool and its configuration alone,
// for a test that makes its daemon in its own way. Also the letting go of
// the jobs a daemon's registry holds, which every such test does at its end.
#ifndef SCHEDD_TESTING_SPOOLSCHEDD_H
#define SCHEDD_TESTING_SPOOLSCHEDD_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/ScheddJob.h"
#include "testing/MzTestCluster.h"

namespace mztest {

// Every job of daemon's registry deleted (the trees let them go).
inline void delete_registered_jobs(QdDaemon &daemon) {
    std::vector<Job *> jobs;
    BT_Path::List path(0, 5);
    for (void *e = daemon.registry.ScheddJobTreePath.locate_first(path); e;
         e = daemon.registry.ScheddJobTreePath.locate_next(path))
        jobs.push_back(static_cast<ScheddJob *>(e)->job());
    for (Job *j : jobs) daemon.deleteJob(j);
}

// A spool folder of the test's own and a configuration naming it, made
// the process's configuration for the test.
class SpoolConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(spool().c_str(), 0700);
        configure();
    }
    void TearDown() override {
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }
    // The configuration written again, with extra after the spool, and read.
    void configure(const std::string &extra = "") {
        std::ofstream(dir.path() + "/config") << "SPOOL = " << spool() << "\n" << extra;
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzNetProcess::theConfig = &config;
    }
    std::string spool() const { return dir.path() + "/spool"; }

    mztest::TempDir dir;
    MzConfig config;
};

// Daemon is QdDaemon or a class derived from it.
template <class Daemon = QdDaemon>
class SpoolScheddOf : public SpoolConfigTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SpoolConfigTest::SetUp());
        ASSERT_EQ(0, daemon.createJobQueue());
    }
    void TearDown() override {
        daemon.workers.synchronize();
        delete_registered_jobs(daemon);
        SpoolConfigTest::TearDown();
    }

    Daemon daemon;
};

}  // namespace mztest

#endif
