// The schedd program, this process as its central manager and the real
// startd with the stand-in starter, on loopback: the central manager's
// start order goes down the fan-out tree, the startd's statuses come back,
// and the central manager hears JobStarted and JobCompleted (with the
// machine's exit status), in that order, each once; a machine whose startd
// cannot be reached ends in JobRejected.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "schedd/testing/ScheddDaemonFixture.h"

namespace {

class FanoutCMTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (!HasFatalFailure()) start_schedd();
    }
};

TEST_F(FanoutCMTest, ASerialStepRunsToCompletionAndTheCentralManagerHearsEachStage) {
    mztest::TestCluster::write_file(cluster.dir() + "/comm/fake_starter.complete", "5\n");
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(id, st));
    ASSERT_TRUE(mztest::wait_for([&] { return fake.codes(id).size() >= 2; }, 15000)) << logText();
    EXPECT_EQ((std::vector<int>{9, 10}), fake.codes(id));
    EXPECT_EQ(5, fake.last(id).completion);
    std::string text = logText();
    for (const char *state : {"READY", "RUNNING", "COMPLETED"})
        EXPECT_NE(std::string::npos, text.find("JOB_STATUS: Step " + id + " has current state ("))
            << state;
    EXPECT_NE(std::string::npos, text.find("is being updated to new state (COMPLETED)."));
}

TEST_F(FanoutCMTest, AMachineWhoseStartdCannotBeReachedRejectsTheStep) {
    // No startd listens.
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(id, st));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 11;
        },
        20000))
        << logText();
    EXPECT_EQ(cluster.host(), fake.last(id).machine);
    EXPECT_NE(std::string::npos,
              logText().find("The Schedd daemon forced this step into reject state. Hierarchical "
                             "Job Start error (cannot connect)"));
}

}  // namespace
