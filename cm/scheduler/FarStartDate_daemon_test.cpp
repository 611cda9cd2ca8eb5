// A start date past 2038 against the negotiator program: the step waits
// Deferred in date order behind an earlier one (which is released at its
// date), is not released early, and its removal by its schedd (the test)
// takes it out of the deferred queue with the negotiator still up.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class FarStartDateDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << out() << log();
        NegotiatorDaemonFixture::TearDown();
    }
    std::string step_id(int number) const {
        return cluster.host() + "." + std::to_string(number) + ".0";
    }
    // One transaction, tried again while the daemon's listeners come up,
    // with a generous read bound: the int answered, INT_MIN when none came.
    int call(int code, const std::function<bool(MzStream &)> &write) {
        return mztest::exchange(port, code, write, "", 60000, 30000);
    }
    // A job of one step starting at start_date, from this host's schedd.
    int send_job(int number, int64_t start_date) {
        Job *job = new Job;
        job->schedd_host = cluster.host().c_str();
        job->submit_host = job->schedd_host;
        job->number = number;
        job->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        job->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->editStepVars().step_class = "small";
        st->editStepVars().start_date = start_date;
        Node *node = new Node;
        node->max_instances = 1;
        st->addNode(node);
        job->addStep(st);
        job->get_ref("test");
        int answer = call(7, [&](MzStream &s) {
            Element *e = job;
            if (!Element::route_encode(s, e)) return false;
            Element *end = Element::allocate_int(9);
            bool ok = Element::route_encode(s, end);
            end->deallocate();
            return ok;
        });
        job->rel_ref("test");
        return answer;
    }
    int port = -1;
};

TEST_F(FarStartDateDaemonTest, AStartDatePast2038WaitsDeferredAndIsRemovedCleanly) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *negotiator = start_negotiator(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDULER_TYPE = API\n", "small: type = class\n");
    ASSERT_NE(nullptr, negotiator);
    port = cluster.port("NEGOTIATOR_PORT");

    // Past what 32 bits hold (early 2039), and in two seconds.
    const int64_t far = int64_t(INT32_MAX) + 30LL * 86400;
    ASSERT_EQ(1, send_job(1, far));
    ASSERT_EQ(1, send_job(2, int64_t(time(nullptr)) + 2));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Step " + step_id(1) + " enqueued DEFERRED,start time " + std::to_string(far),
        30000));
    // The near one is released at its date; the far one stays.
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Released step " + step_id(2) + "\n", 30000));
    EXPECT_EQ(0, mztest::count_of(log(), "Released step " + step_id(1) + "\n"));

    // Its schedd removes it.
    int answer = call(8, [&](MzStream &s) {
        string sid = step_id(1).c_str();
        int dispatched = 0;
        return s.route(sid) && s.route(dispatched);
    });
    EXPECT_EQ(1, answer);
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "MZ: Step " + step_id(1) + ": Removed from Schedd",
                                     30000));
    EXPECT_TRUE(negotiator->running());
    EXPECT_EQ(0, mztest::count_of(log(), "EXCEPTION"));
}

}  // namespace
