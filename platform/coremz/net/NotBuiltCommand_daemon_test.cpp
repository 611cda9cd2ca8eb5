// The not-built driver on loopback: the request is answered at once and the
// connection goes on, the operation is logged as not built once per code,
// and the sender's filter still decides first.
#include "coremz/net/NotBuiltCommand.h"

#include "coremz/net/AllCommands.h"
#include "testing/WireServer.h"

using namespace wiretest;

namespace {

std::atomic<int> filtered{0};

// A base whose filter refuses every sender, answering the refusal itself.
class RefusedSender : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return 1; }
    int validateFailure() override {
        filtered++;
        answerRefused(*_stream);
        return 1;
    }
};

class NotBuiltTest : public WireTest {
  protected:
    void SetUp() override {
        WireTest::SetUp();
        table.registerCommand(MZ_CMD_PRIO, notBuiltDriver<InboundTransAction>());
        table.registerCommand(MZ_CMD_HOLD,
                              notBuiltDriver<InboundTransAction, NOT_BUILT_RELEASED>());
        table.registerCommand(MZ_CMD_ORDER_JOB, notBuiltDriver<RefusedSender>());
        ASSERT_EQ(0, listener->startStream(&tcp));
    }
    // Sends code with one int of payload; the int answered, or 1000.
    static int ask(MzStream &s, int code) {
        s.encode();
        int payload = 7;
        if (!(s.route(code) && s.route(payload) && s.endofrecord(TRUE))) return 1000;
        s.decode();
        int v = 1000;
        if (!(s.skiprecord() && s.route(v))) return 1000;
        return v;
    }
    static size_t lines_with(const std::vector<std::string> &lines, const std::string &a,
                             const std::string &b) {
        size_t n = 0;
        for (const std::string &l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) n++;
        return n;
    }

    InetListenInfo tcp{0};
};

TEST_F(NotBuiltTest, RequestsAreAnsweredAtOnceAndEachCodeIsLoggedOnce) {
    // Only what is logged whatever the debug flags say; later requests of a
    // code are logged under D_FULLDEBUG.
    LogCapture always(D_ALWAYS);
    std::unique_ptr<MzStream> c = connect_tcp(tcp.port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(sendIdentity(*c) && c->endofrecord(TRUE));
    // The payload of each request is skipped; the connection goes on.
    EXPECT_EQ(-1, ask(*c, MZ_CMD_PRIO));
    EXPECT_EQ(-1, ask(*c, MZ_CMD_PRIO));
    EXPECT_EQ(-1, ask(*c, MZ_CMD_HOLD));
    EXPECT_EQ(-1, ask(*c, MZ_CMD_ORDER_JOB));
    EXPECT_EQ(-1, ask(*c, MZ_CMD_PRIO));
    c->encode();
    int code = ADD_ONE, v = 41;
    ASSERT_TRUE(c->route(code) && c->route(v) && c->endofrecord(TRUE));
    c->decode();
    int answer = 0;
    ASSERT_TRUE(c->skiprecord() && c->route(answer));
    EXPECT_EQ(42, answer);

    std::vector<std::string> lines = always.lines();
    EXPECT_EQ(1u,
              lines_with(lines, "Prio (38) from wire-client.example", "not built yet; refused."));
    EXPECT_EQ(1u,
              lines_with(lines, "Hold (40) from wire-client.example", "not built yet; refused."));
    // The filter refused the sender before the handler ran.
    EXPECT_EQ(1, filtered.load());
    EXPECT_EQ(0u, lines_with(lines, "(42)", "not built yet"));
}

}  // namespace
