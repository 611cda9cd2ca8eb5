// The schedd program, this process as its central manager and the real
// startd with the stand-in starter, on loopback: the central manager's
// orders that end a step (JobTerminate in its modes, JobRemove, JobNotRun,
// MachineFailure, preempt and resume) and what the central manager hears
// back; orders that cannot be read are answered -1 and change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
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

class JobEndTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (!HasFatalFailure()) start_schedd();
    }
};

TEST_F(JobEndTest, TerminateInRemoveModeRemovesARunningStepThroughItsStartd) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("alice");
                  int mode = 0;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " starting remove."));
    // The starter was told to remove the step (SIGINT) and reported it.
    EXPECT_TRUE(logHas("is being updated to new state (REMOVED)."));
}

TEST_F(JobEndTest, TerminateOfAnUnknownStepIsAnsweredAndReportedRemoved) {
    std::string id = "nosuchhost.99.0";
    EXPECT_EQ(1, order(133, [&](MzStream &s) {
                  string i(id.c_str()), user("bob");
                  int mode = 1;
                  return s.route(i) && s.route(user) && s.route(mode);
              }));
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.codes(id).empty(); }, 8000)) << logText();
    EXPECT_EQ(std::vector<int>{8}, fake.codes(id));
}

TEST_F(JobEndTest, TruncatedOrEmptyOrdersAreAnsweredMinusOneAndChangeNothing) {
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    struct Case {
        int code;
        std::function<int(MzStream &)> fill;
    };
    const Case cases[] = {
        // the terminate type is missing
        {133,
         [&](MzStream &s) {
             string i(id.c_str()), u("alice");
             return s.route(i) && s.route(u);
         }},
        // an empty step id
        {133,
         [&](MzStream &s) {
             string i, u("alice");
             int mode = 0;
             return s.route(i) && s.route(u) && s.route(mode);
         }},
        // the removal lacks the user name
        {6,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
        // the not-run order lacks its messages
        {65,
         [&](MzStream &s) {
             string i(id.c_str());
             return s.route(i);
         }},
    };
    for (const Case &c : cases) EXPECT_EQ(-1, order(c.code, c.fill)) << c.code;
    EXPECT_TRUE(fake.codes(id).empty());
    EXPECT_EQ(std::string::npos, logText().find("REMOVE_STEP: Step " + id + " starting remove."));
    EXPECT_EQ(std::string::npos, logText().find("state change"));
}

TEST_F(JobEndTest, NotRunEndsAnIdleStepWithTheNegotiatorsText) {
    start_startd();
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    EXPECT_EQ(1, order(65, [&](MzStream &s) {
                  string i(id.c_str()), text("No machine can run this step.\n");
                  return s.route(i) && s.route(text);
              }));
    ASSERT_TRUE(logHas("NOT_RUN: Marking step " + id + " \"not runnable\".")) << logText();
    EXPECT_TRUE(logHas("->Not Run(new)")) << logText();
    // The job's only step has ended: the job leaves the schedd.
    EXPECT_TRUE(logHas("stepsHaveTerminated: Every step of job")) << logText();
    // The negotiator decided it: it is not told again.
    EXPECT_TRUE(fake.codes(id).empty());
}

TEST_F(JobEndTest, RemoveRecordsTheCancellerAndRemovesTheStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(6, [&](MzStream &s) {
                  string i(id.c_str()), user("carol");
                  return s.route(i) && s.route(user);
              }));
    EXPECT_TRUE(logHas("REMOVE_STEP: Step " + id + " queueing remove."));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = fake.codes(id);
            return !c.empty() && c.back() == 8;
        },
        15000))
        << logText();
}

TEST_F(JobEndTest, MachineFailureOfTheStepsMachineEndsTheRunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    // A machine that is not the step's: -1, nothing changes.
    auto failure = [&](std::vector<std::string> names) {
        return order(2, [&, names](MzStream &s) {
            Element *e = Element::allocate_string(string(id.c_str()));
            int ok = Element::route_encode(s, e);
            e->deallocate();
            Vector<string> v(0, 5);
            for (const std::string &n : names) v.insert(string(n.c_str()));
            Element *a = Element::allocate_array(MZ_StringElement, &v);
            ok = ok && Element::route_encode(s, a);
            a->deallocate();
            return ok;
        });
    };
    EXPECT_EQ(-1, failure({cluster.host(), "elsewhere.example"}));
    EXPECT_EQ(1, failure({cluster.host()}));
    EXPECT_TRUE(logHas("MACH_FAILURE: Received 1 failed machines: " + cluster.host()));
    EXPECT_TRUE(logHas("(MACHINE_FAILED)")) << logText();
}

TEST_F(JobEndTest, PreemptThenResumeOfARunningStep) {
    std::string id = running();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i(id.c_str()), by("other.1.0");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(logHas("->Preempt Pending(new)")) << logText();
    EXPECT_TRUE(logHas("PREEMPT_JOB: Step " + id + " enqueued to Startd on")) << logText();
    EXPECT_EQ(1, order(96, [&](MzStream &s) {
                  string i(id.c_str());
                  return s.route(i);
              }));
    EXPECT_TRUE(logHas("->Resume Pending(new)")) << logText();
    EXPECT_TRUE(logHas("RESUME_JOB: Step " + id + " enqueued to Startd on")) << logText();
    // A preempt of an unknown step is answered and reported removed.
    EXPECT_EQ(1, order(95, [&](MzStream &s) {
                  string i("nosuchhost.7.0"), by("x");
                  return s.route(i) && s.route(by);
              }));
    EXPECT_TRUE(mztest::wait_for([&] { return !fake.codes("nosuchhost.7.0").empty(); }, 8000));
}

}  // namespace
