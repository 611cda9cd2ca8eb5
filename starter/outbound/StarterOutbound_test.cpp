// The starter's outbound transactions against destinations that never
// answer: how often each is sent, what its retry hook tells the starter
// (given up on a port, or on a Unix-domain path with its count back at 0),
// and the hooks of their own (task status, start-up failure).
#include "starter/outbound/StarterOutbound.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/MachineQueue.h"
#include "starter/managers/JobMgr.h"
#include "starter/managers/SerialMgr.h"
#include "starter/daemon/Starter.h"
#include "starter/status/StarterStep.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

// Counts the remove orders instead of ending the step.
class CountingOrders : public StepOrders {
  public:
    CountingOrders(JobMgr &mgr, int &removes) : StepOrders(mgr), _removes(removes) {}
    void remove() override { ++_removes; }

  private:
    int &_removes;
};

class RemovingMgr : public SerialMgr {
  public:
    RemovingMgr() : SerialMgr(nullptr) {
        replaceOrders(std::make_unique<CountingOrders>(*this, removes));
    }
    int removes = 0;
};

// Sends tx on a queue to nowhere (a path without a socket, or a closed
// loopback port) and waits until the queue has given it up.
void send_nowhere(OutboundTransAction *tx, bool port) {
    static int closed_port = mztest::free_loopback_port();
    std::unique_ptr<mztest::TempDir> d(new mztest::TempDir("outbound"));
    std::string path = d->path() + "/no_socket";
    MachineQueue *q = port ? new MachineQueue("127.0.0.1", closed_port, MZ_SOCKET_STREAM)
                           : new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
    q->setRetryDelay(1);
    q->setConnectTimeout(1000);
    tx->get_ref("test");
    q->enQueue(tx, nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 10000));
    q->rel_ref("test");
}

int count_lines(LogCapture &log, const std::string &part) {
    int n = 0;
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

struct Case {
    const char *name;
    std::function<OutboundTransAction *()> make;
    int sends;  // in all, before it is given up
};

TEST(StarterOutboundTest, EachClassIsSentItsLimitPlusOneTimesThenTellsWhereItGaveUp) {
    Job *job = new Job();
    job->get_ref("test");
    StarterStep *step = new StarterStep();
    job->addStep(step);
    const Case cases[] = {
        {"AvailableStarter", [] { return new AvailableStarterOutboundTransaction(12); }, 4},
        {"SendJobStep",
         [job] { return new SendJobStepOutboundTransaction(job, "h.1.0", PEER_STARTD); }, 4},
        {"UserTasksTerminated", [] { return new UserTasksTerminatedOutboundTransaction("h.1.0"); },
         11},
        {"SwitchTableFailure", [] { return new SwitchTableFailureOutboundTransaction("en0", {}); },
         11},
        {"MpichReady", [] { return new MpichReadyOutboundTransaction("h.1.0", 4000); }, 5},
        {"MpichTerminateStep",
         [] { return new MpichTerminateStepOutboundTransaction("h.1.0", "gone"); }, 4},
        {"JobStatus",
         [step] { return new StarterStatusOutboundTransaction(step, step->statusRecord()); }, 4},
    };
    for (const Case &c : cases) {
        for (bool port : {false, true}) {
            LogCapture log(D_ALWAYS);
            Starter::return_code = 0;
            OutboundTransAction *tx = c.make();
            send_nowhere(tx, port);
            EXPECT_EQ(c.sends, count_lines(log, "outbound transaction failed, retry_count="))
                << c.name << (port ? " port" : " path");
            EXPECT_EQ(1, count_lines(log, "Failed to transmit")) << c.name;
            EXPECT_EQ(port ? 1 : 2, Starter::return_code) << c.name;
            int retries = -1;
            if (auto *s = dynamic_cast<StarterOutboundTransaction *>(tx)) retries = s->retries();
            if (auto *s = dynamic_cast<StarterStatusOutboundTransaction *>(tx))
                retries = s->retries();
            // On a path the count starts again for the send over the port.
            EXPECT_EQ(port ? c.sends : 0, retries) << c.name;
            tx->rel_ref("test");
        }
    }
    job->rel_ref("test");
    Starter::return_code = 0;
}

TEST(StarterOutboundTest, TaskStatusRetriesByItsCountWhateverTheExitStatusAndThenRemoves) {
    for (int exit_status : {0, 256, 9}) {
        LogCapture log(D_ALWAYS);
        RemovingMgr mgr;
        auto *tx = new SendTaskStatusOutboundTransaction(3, exit_status, 0,
                                                         [&mgr] { mgr.orders().remove(); });
        send_nowhere(tx, true);
        EXPECT_EQ(3, count_lines(log, "Task Status Outbound transaction failed")) << exit_status;
        EXPECT_EQ(1,
                  count_lines(log, "Failed to transmit Task Status outbound transaction to port"))
            << exit_status;
        EXPECT_EQ(1, mgr.removes) << exit_status;
        tx->rel_ref("test");
    }
}

TEST(StarterOutboundTest, AStartupFailureReportIsSentThreeTimesWithoutRetryLines) {
    LogCapture log(D_ALWAYS);
    Starter::return_code = 0;
    auto *tx = new StartupFailureOutboundTransaction(99, "cannot exec");
    send_nowhere(tx, false);
    EXPECT_EQ(0, tx->triesLeft());
    EXPECT_EQ(0, count_lines(log, "retry_count"));
    EXPECT_EQ(0, Starter::return_code);
    tx->rel_ref("test");
}

}  // namespace
