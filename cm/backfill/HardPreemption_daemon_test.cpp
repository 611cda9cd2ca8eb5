// The negotiator program under the backfill scheduler with preemption on,
// on loopback: a step of a class that may suspend class small arrives while
// a step of class small runs on the only starter of the only machine. Its
// schedd (the test) receives the preempt order (95) for the running step,
// reports it preempted (98), and then receives the start order for the new
// step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::exchange;

// The start orders ("start <step>") and preempt orders ("preempt <step>")
// the schedd port received, in the order they came.
std::vector<std::string> orders(mztest::FakeScheddPort &schedd) {
    std::vector<std::string> out;
    for (const auto &o : schedd.orders())
        if (o.code == 3 || o.code == 95)
            out.push_back((o.code == 3 ? "start " : "preempt ") + o.items[0]);
    return out;
}

class PreemptionDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    bool logged(const std::string &text, int ms = 20000) const {
        return cluster.wait_for_log(log_file(), text, ms);
    }
    int port() { return cluster.port("NEGOTIATOR_PORT"); }

    Job *job_of_class(int number, const char *cls) {
        Job *j = small_serial_job(number, 3600);
        UiLink<Step> *cur = nullptr;
        static_cast<JobStep *>(j->steps._list.next(cur))->editStepVars().step_class = cls;
        return j;
    }
    // The schedd reports the step started at its dispatch time.
    int started(const std::string &id) {
        const std::string mark = "step " + id + " dispatch time is ";
        if (!logged(mark)) return INT_MIN;
        const std::string text = log();
        const int dispatched = atoi(text.c_str() + text.find(mark) + mark.size());
        return exchange(port(), 9, [&](MzStream &s) {
            string sid = id.c_str();
            int t = dispatched;
            return s.route(sid) && s.route(t);
        });
    }
};

TEST_F(PreemptionDaemonTest, ARunningStepIsSuspendedForAStepOfAPreemptingClass) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr, start_negotiator("SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\n"
                                        "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
                                        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n",
                                        "  class = small big\n"
                                        "  max_starters = 1\n"
                                        "default: type = class\nsmall: type = class\n"
                                        "big: type = class\n"
                                        "  preempt_class = small enough suspend\n"))
        << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(logged("Startd update from " + host));

    const std::string low = host + ".1.0", high = host + ".2.0";
    ASSERT_EQ(1, send_jobs({job_of_class(1, "small")}));
    ASSERT_TRUE(mztest::wait_for([&] { return !orders(schedd).empty(); }, 20000));
    ASSERT_EQ(orders(schedd), std::vector<std::string>{"start " + low});
    ASSERT_EQ(1, started(low));
    ASSERT_TRUE(
        logged("MZ: Step " + low + ": state change Pending(old)->Starting(cur)->Running(new)\n"));

    ASSERT_EQ(1, send_jobs({job_of_class(2, "big")}));
    EXPECT_TRUE(logged("BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog\n"));
    EXPECT_TRUE(
        logged("BF PR: PREEMPT. |P_s|=1, preempt=1, binary search=1, minimization=0, "
               "savings=0\n"));
    ASSERT_TRUE(mztest::wait_for([&] { return orders(schedd).size() >= 2; }, 20000));
    EXPECT_EQ(orders(schedd)[1], "preempt " + low);
    EXPECT_TRUE(logged("->Preempt Pending(new)\n"));

    // The schedd reports the step preempted: the waiting step starts.
    ASSERT_EQ(1, exchange(port(), 98, [&](MzStream &s) {
                  string sid = low.c_str();
                  return s.route(sid) != 0;
              }));
    EXPECT_TRUE(logged("MZ: Step " + low + ": Preempted from Schedd\n"));
    ASSERT_TRUE(mztest::wait_for([&] { return orders(schedd).size() >= 3; }, 20000));
    EXPECT_EQ(orders(schedd),
              (std::vector<std::string>{"start " + low, "preempt " + low, "start " + high}));
}

}  // namespace
