// The queue toward a peer cluster's negotiator held back and let go: a
// cluster without a queue logs and does nothing, one with a queue blocks
// it and unblocks it, what was queued staying queued.
#include <gtest/gtest.h>

#include <string>

#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"
#include "testing/LogCapture.h"

namespace {

ClusterCmQueue *made = nullptr;

class Nothing : public OutboundTransAction {
  public:
    Nothing() : OutboundTransAction(MZ_CMD_REMOTE_MAIL, MZ_SOCKET_STREAM) {}
    void do_command() override { _result = 1; }
    int reInit(int) override { return 1; }  // kept until the queue goes
};

TEST(ClusterCmQueue, DrainAndUnblockTheNegotiatorQueueOfAPeerCluster) {
    auto *saved = MzMCluster::make_cm_queue;
    MzMCluster::make_cm_queue = [](const MzMCluster &c) -> MzClusterCmQueue * {
        made = new ClusterCmQueue(c);
        return made;
    };
    {
        LogCapture log(D_ALWAYS);
        MzMCluster none("north");
        EXPECT_FALSE(none.drainNegotiator());
        EXPECT_FALSE(none.unBlockNegotiator());
        EXPECT_EQ(nullptr, made);
        std::string text;
        for (const std::string &l : log.lines()) text += l;
        EXPECT_NE(std::string::npos,
                  text.find("for cluster north, to drain negotiator transactions. There is "
                            "likely to be an error in the MZ configuration. The function call "
                            "is bypassed."))
            << text;
        EXPECT_NE(std::string::npos, text.find("for cluster north, to unblock negotiator"));
    }
    MzMCluster east("east");
    east.cm_hosts.insert(string("127.0.0.1"));
    east.cm_port = 1;  // nothing answers there: what is queued stays
    Nothing *tx = new Nothing();
    tx->get_ref("test");
    // A hold asked before anything was queued makes the queue: what comes
    // next waits too.
    EXPECT_TRUE(east.drainNegotiator());
    ASSERT_NE(nullptr, made);
    EXPECT_NE(0, made->queue()->blocked());
    ASSERT_EQ(1, east.queueCM(tx));
    EXPECT_NE(0, made->queue()->blocked());
    EXPECT_EQ(1, made->queue()->pending());
    EXPECT_TRUE(east.unBlockNegotiator());
    EXPECT_EQ(0, made->queue()->blocked());
    EXPECT_TRUE(east.drainNegotiator());
    EXPECT_NE(0, made->queue()->blocked());
    EXPECT_TRUE(east.unBlockNegotiator());
    tx->rel_ref("test");
    MzMCluster::make_cm_queue = saved;
}

}  // namespace
