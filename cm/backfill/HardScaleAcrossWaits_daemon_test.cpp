// The main cluster's cycle keeps its machines and queues ("serverpath",
// "Update Queues") across its scale-across waits, which give up the
// process-wide control. A report that comes meanwhile and takes one of
// them runs with the control: the running main (east) with its local
// (west) up, a scale-across step distributed and never arriving at west
// (so that each cycle waits for it up to the time-out), and the step's
// schedd's shut-down notice arriving during that wait. (With a schedd's
// notice that waited for the queues with the control, the cycle never got
// its control back once its wait was over.) The wait ends at its
// timer, the cycle ends, and the notice is served after it: the
// negotiator does not stop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cm/testing/ScaleAcrossSites.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"

namespace {

// A schedd's shut-down notice (24): nothing but the end of the record.
class ShutdownNoticeOut : public OutboundTransAction {
  public:
    explicit ShutdownNoticeOut(std::atomic<int> *done)
        : OutboundTransAction(MZ_CMD_SCHEDD_SHUTDOWN, MZ_SOCKET_STREAM), _done(done) {}
    void do_command() override { _result = _stream->endofrecord(1); }
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::atomic<int> *_done;
};

// East, the main, and west, its local.
class ScaleAcrossWaitsTest : public mztest::ScaleAcrossSites {
  protected:
    bool send_shutdown_notice() {
        std::atomic<int> done{0};
        MachineQueue *q = new MachineQueue("localhost", sites[0].cluster->port("NEGOTIATOR_PORT"),
                                           MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new ShutdownNoticeOut(&done), nullptr);
        bool sent = mztest::wait_for([&] { return done.load() != 0; }, 10000);
        q->rel_ref("test");
        return sent;
    }
};

TEST_F(ScaleAcrossWaitsTest, AScheddShutDownDuringTheDistributionWaitLeavesTheCyclesGoingOn) {
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    const std::string waiting = "SA: wait(), waiting for a post() to " + id;
    const std::string timed_out = "SA: Distribute: step " + id + " timeout waiting for StepArrived";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    // The job never arrives at west: the cycle waits for it up to the
    // time-out. During the wait the step's schedd says it shuts down.
    ASSERT_TRUE(says(0, waiting)) << logs();
    ASSERT_EQ(0, count(0, timed_out)) << logs();
    ASSERT_TRUE(send_shutdown_notice()) << logs();
    ASSERT_TRUE(says(0, "@@@ ScheddShutdown machine ")) << logs();
    // The wait ends at its timer, its cycle ends, and another one starts.
    ASSERT_TRUE(says(0, timed_out, 3 * kTimeout * 1000)) << logs();
    const int cycles = count(0, "Cycle ");
    EXPECT_TRUE(mztest::wait_for([&] { return count(0, "Cycle ") > cycles + 1; }, 60000)) << logs();
}

}  // namespace
