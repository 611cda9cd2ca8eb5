// The schedd program's link to the central manager: the machine update on
// every interval tick, and at once toward the central manager that a
// change notice names, when the configuration knows it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>

#include "coremz/CommandTable.h"
#include "coremz/Element.h"
#include "coremz/ListenInfo.h"
#include "coremz/Listener.h"
#include "coremz/MachineQueue.h"
#include "coremz/MzIdentity.h"
#include "coremz/MzMachine.h"
#include "coremz/MzStream.h"
#include "coremz/OutboundTransAction.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// Passed to route_decode as its callback; it hands back the element it was given, whatever its
// type.
Element *accept_any(Element *e) { return e; }

// The fake collector: decodes each machine update and answers with a
// fair-share interval of 0.
std::atomic<int> updates{0};
// Guards the two values below, which the listener's handler writes while the test body reads them.
std::mutex seen_mutex;
std::string seen_machine;
int seen_state = -1;
// Stores the name and state before it raises the count, so a test that has waited for the count
// finds them filled. The count also rises when the block did not decode or the answer failed.
int take_update(MzStream &s, Machine *, void *) {
    s.decode();
    datum block{nullptr, 0};
    if (!s.route(block)) return 0;
    {
        MzStream in(&block, 1);
        // The flag must equal the one the schedd encodes the record with.
        in.setRouteFlag(0x23000013);
        Element *e = nullptr;
        if (Element::route_decode(in, e, &accept_any)) {
            if (MzMachine *m = dynamic_cast<MzMachine *>(e)) {
                std::lock_guard<std::mutex> l(seen_mutex);
                seen_machine = m->name().data();
                seen_state = m->schedd_state;
            }
            Element::discard(e);
        }
    }
    free(block.dptr);
    s.encode();
    int interval = 0;
    int ok = s.route(interval) && s.endofrecord(1);
    updates++;
    return ok;
}

// Code 67 with a central manager's name.
class Notify : public OutboundTransAction {
  public:
    explicit Notify(const char *name) : OutboundTransAction(67, MZ_SOCKET_STREAM), _name(name) {}
    // Sends the name and reads no answer, so a test must look at the log or the update count to
    // see what the notice did.
    void do_command() override { _result = _stream->route(_name) && _stream->endofrecord(1); }
    int reInit(int) override { return 0; }

  private:
    string _name;
};

class CmLinkDaemonTest : public ::testing::Test {
  protected:
    // The collector listens before any test starts the schedd, so even the first update finds it.
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(19, "ScheddInfo", &take_update);
        collector = new Listener(&table);
        info.port = cluster.port("NEGOTIATOR_UPDATE_PORT");
        ASSERT_EQ(0, collector->startStream(&info, 1));
        // The counter outlives a single test, so each test must start it from 0.
        updates = 0;
    }
    void TearDown() override {
        // The schedd is killed first, so it sends no more updates while the collector is being
        // stopped and deleted.
        if (child && child->running()) kill(child->pid(), SIGKILL);
        collector->stop();
        delete collector;
        MzIdentity::setSocket(nullptr);
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    // Appends the test's own settings to the configuration and returns only once the schedd has
    // logged its timer setup, so a notice is not sent to a program that is still starting.
    void start(const std::string &extra) {
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD\n" + extra);
        child = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, child);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            << mztest::read_file(log());
    }
    // Waits up to 5 seconds for the queue to empty before it drops the queue. A timeout is not
    // reported here; the caller's own checks show it.
    void notify(const char *name) {
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(new Notify(name), nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 5000);
        q->rel_ref("test");
    }

    mztest::TestCluster cluster;
    CommandTable table;
    Listener *collector = nullptr;
    InetListenInfo info;
    mztest::Child *child = nullptr;
};

TEST_F(CmLinkDaemonTest, EveryTickSendsTheMachineUpdate) {
    start("SCHEDD_INTERVAL = 1\n");
    // Two updates are required, since a single one would not prove that the timer repeats.
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() >= 2; }, 8000))
        << mztest::read_file(log());
    std::lock_guard<std::mutex> l(seen_mutex);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(host, seen_machine);
    EXPECT_EQ(0, seen_state);
}

TEST_F(CmLinkDaemonTest, AChangeNoticeSendsTheUpdateToAConfiguredCentralManagerOnly) {
    start("SCHEDD_INTERVAL = 300\nCENTRAL_MANAGERS = " + cluster.host() + " 127.0.0.1\n");
    notify("cm.invalid");
    ASSERT_TRUE(cluster.wait_for_log(log(), "CM_NOTIFY: cm.invalid is not a central manager", 5000))
        << mztest::read_file(log());
    // The log line shows that the refusal has already happened, so a count of 0 means the refused
    // name caused no update.
    EXPECT_EQ(0, updates.load());
    notify("127.0.0.1");
    EXPECT_TRUE(mztest::wait_for([] { return updates.load() == 1; }, 5000))
        << mztest::read_file(log());
    EXPECT_NE(std::string::npos,
              mztest::read_file(log()).find("CM_NOTIFY: Received new central manager 127.0.0.1."));
}

}  // namespace
