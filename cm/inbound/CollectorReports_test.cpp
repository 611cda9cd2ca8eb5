// The collector port's reports on an in-process negotiator: the machine's
// local queue runs its transactions one at a time in order, the schedd's
// update is answered by its version, an update that does not decode
// changes nothing, power status texts, and the master's report with a
// missing value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/inbound/CollectorReports.h"
#include "coremz/api/MzClusterAuth.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/model/FairShare.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

using testing_util::eventually;

// Records when it ran; the first one takes its time.
class Probe : public OutboundTransAction {
  public:
    Probe(int n, int sleep_ms, std::vector<std::pair<int, char>> *log, std::mutex *m)
        : OutboundTransAction(20, MZ_SOCKET_STREAM), _n(n), _sleep(sleep_ms), _log(log), _m(m) {}
    void do_command() override {
        {
            std::lock_guard<std::mutex> l(*_m);
            _log->push_back({_n, 'b'});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(_sleep));
        std::lock_guard<std::mutex> l(*_m);
        _log->push_back({_n, 'e'});
    }

  private:
    int _n, _sleep;
    std::vector<std::pair<int, char>> *_log;
    std::mutex *_m;
};

class CollectorReportsTest : public NegotiatorFixture {
  protected:
    // The schedd's update of its machine as it writes it: one datum.
    static datum update_of(MzMachine *m) {
        datum block{nullptr, 0};
        MzStream out(&block, 0);
        out.setRouteFlag(SCHEDD_INFO_ROUTE_FLAG);
        Element::route_encode(out, m);
        out.endofrecord(1);
        return block;
    }
};

TEST_F(CollectorReportsTest, AMachinesLocalQueueRunsItsTransactionsOneAtATimeInOrder) {
    std::vector<std::pair<int, char>> seen;
    std::mutex m;
    schedd->local_queue.enQueue(new Probe(1, 150, &seen, &m));
    schedd->local_queue.enQueue(new Probe(2, 0, &seen, &m));
    schedd->local_queue.enQueue(new Probe(3, 0, &seen, &m));
    ASSERT_TRUE(eventually([&] { return schedd->local_queue.pending() == 0; }));
    std::lock_guard<std::mutex> l(m);
    std::vector<std::pair<int, char>> want{{1, 'b'}, {1, 'e'}, {2, 'b'},
                                           {2, 'e'}, {3, 'b'}, {3, 'e'}};
    EXPECT_EQ(want, seen);
}

TEST_F(CollectorReportsTest, TheScheddsUpdateIsAnsweredWithTheIntervalAboveVersion129Only) {
    FairShare::isOn = true;
    FairShare::fair_share_interval = 7;
    struct Case {
        int version;
        bool on;
        int want;  // the answer, or -1 for none
    } cases[] = {{130, true, 7}, {194, false, 0}, {129, true, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        FairShare::isOn = c.on;
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(a, b));
        b->setTimeout(300);
        MzStream server(a), client(b);
        MzMachine *m = new MzMachine(schedd->name());
        m->get_ref("test");
        datum block = update_of(m);
        m->rel_ref("test");
        client.encode();
        ASSERT_TRUE(client.route(block));
        ASSERT_TRUE(client.endofrecord(TRUE));
        free(block.dptr);
        server.decode();
        ASSERT_TRUE(server.skiprecord());
        server.setRouteFlag(19);
        server.setRemoteVersion(c.version);
        ScheddInfoInboundTransaction *tx = new ScheddInfoInboundTransaction(server, schedd);
        tx->get_ref("test");
        tx->do_command();
        EXPECT_EQ(1, tx->resultFlag());
        tx->rel_ref("test");
        client.decode();
        int got = -1;
        bool answered = client.skiprecord() && client.route(got);
        EXPECT_EQ(c.want >= 0, answered);
        if (c.want >= 0) {
            EXPECT_EQ(c.want, got);
        }
        ASSERT_TRUE(eventually([&] { return schedd->local_queue.pending() == 0; }));
    }
    FairShare::isOn = false;
    FairShare::fair_share_interval = 0;
}

TEST_F(CollectorReportsTest, AnUpdateThatDoesNotDecodeLeavesTheMachineAsItWas) {
    schedd->machine_lock.p();
    schedd->schedd_running = 3;
    int heard = schedd->last_heard;
    schedd->machine_lock.v();
    MzMachine *m = new MzMachine(schedd->name());
    m->get_ref("test");
    m->schedd_running = 9;
    datum whole = update_of(m);
    m->rel_ref("test");
    // Cut short: the machine's routing does not reach its end.
    datum cut{static_cast<char *>(malloc(whole.dsize / 2)), whole.dsize / 2};
    memcpy(cut.dptr, whole.dptr, cut.dsize);
    free(whole.dptr);
    LogCapture log(D_ALWAYS);
    schedd->local_queue.enQueue(new ScheddInfoLocalTransaction(19, schedd, cut));
    ASSERT_TRUE(eventually([&] { return schedd->local_queue.pending() == 0; }));
    schedd->machine_lock.p();
    EXPECT_EQ(3, schedd->schedd_running);
    EXPECT_EQ(heard, schedd->last_heard);
    schedd->machine_lock.v();
    bool logged = false;
    for (const std::string &l : log.lines()) logged |= l == "Cannot receive machine from schedd\n";
    EXPECT_TRUE(logged);
}

TEST_F(CollectorReportsTest, PowerModeTexts) {
    const std::pair<int, const char *> cases[] = {{1, "normal"},
                                                  {2, "saving"},
                                                  {4, "turbo"},
                                                  {8, "normal to power saving"},
                                                  {16, "power saving to normal"},
                                                  {0, "unknown"},
                                                  {3, "unknown"},
                                                  {17, "unknown"},
                                                  {-1, "unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.second, PowerStatusInfoInboundTransaction::modeText(c.first)) << c.first;
}

TEST_F(CollectorReportsTest, TheMastersReportStoresWhatItCouldReadAndMinusOneForTheRest) {
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        int startd = 1;
        out.route(startd);
        out.endofrecord(1);
    }
    MzStream in(&block, 1);
    in.setRouteFlag(169);
    SendCMDaemonsRunsHereInboundTransaction *tx =
        new SendCMDaemonsRunsHereInboundTransaction(in, schedd);
    tx->get_ref("test");
    tx->do_command();
    tx->rel_ref("test");
    free(block.dptr);
    EXPECT_EQ(1, schedd->startd_runs_here);
    EXPECT_EQ(-1, schedd->schedd_runs_here);
}

// West, a local of east's scale-across set, read as the negotiator reads
// its configuration at start-up; east's schedd runs on this host (by its loopback name, which needs
// no name service).
class RemoteScheddResetTest : public CollectorReportsTest {
  protected:
    void SetUp() override {
        CollectorReportsTest::SetUp();
        write("Miroz_config",
              "ADMIN_FILE = " + dir + "/admin\nLOGDIR = " + dir + "\nMIROZ_BASE = " + dir + "\n");
        MzError *err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(dir + "/security", "west", &err));
        delete err;
        write("admin",
              "east: type = cluster\n\tcentral_managers = eastcm\n\tinbound_hosts = localhost\n"
              "\tmain_scale_across_cluster = true\n"
              "west: type = cluster\n\tlocal = true\n\tallow_scale_across_jobs = true\n");
        setenv("MIROZ_CONFIG", (dir + "/Miroz_config").c_str(), 1);
        negotiator->init_params();
    }
    void TearDown() override {
        // The requests queued to a made machine never reach it here.
        if (Machine *m = Machine::find_machine("localhost")) {
            if (cmMachine *c = dynamic_cast<cmMachine *>(m); c && c->schedd_queue) {
                c->machine_lock.p();
                c->state_flags &= ~cmMachine::SCHEDD_UP;
                c->machine_lock.v();
                // Giving an order up may queue the next one (the request
                // for the jobs, then the queue's re-enabling).
                bool idle = false;
                for (int k = 0; k < 100 && !idle; k++) {
                    c->schedd_queue->cancelTransactions();
                    idle = c->schedd_queue->waitIdle(100);
                }
                EXPECT_TRUE(idle);
            }
            Machine::remove_machine(m);
            m->rel_ref("test");
        }
        // So do the machines the configuration entered.
        StanzaSet set = negotiator->cm_config->select_tree(STANZA_MACHINE);
        for (int i = 0; i < set.count(); i++) {
            if (set[i] == nullptr || set[i]->is_default()) continue;
            if (Machine *m = Machine::find_machine(set[i]->name().data())) {
                Machine::remove_machine(m);
                m->rel_ref("test");
            }
        }
        unsetenv("MIROZ_CONFIG");
        CollectorReportsTest::TearDown();
    }
    // A remote reset (180) from host, as the collector port's listener
    // hands it over when host has no machine record: a plain machine.
    void reset_from(const char *host) {
        datum block{nullptr, 0};
        MzStream s(&block, 0);
        Machine *peer = new Machine(string(host));
        peer->get_ref("test");
        struct Reset : ScheddResetCommand {
            Reset(MzStream &stream, Machine *m) : ScheddResetCommand(stream, m) {
                _command = MZ_CMD_REMOTE_SCHEDD_RESET;
            }
        };
        Reset *tx = new Reset(s, peer);
        tx->get_ref("test");
        tx->do_command();
        EXPECT_EQ(1, tx->resultFlag());
        tx->rel_ref("test");
        peer->rel_ref("test");
    }
};

// The main's schedd may reset a local before any of its jobs made its
// machine there: the machine is made and asked for the jobs meant for this
// cluster. A host that is no schedd of the main gets nothing made, and the
// drop is logged.
TEST_F(RemoteScheddResetTest, TheMainsScheddWithoutARecordIsAskedForItsJobsAnyOtherHostIsLogged) {
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(nullptr, Machine::find_machine("localhost"));
    reset_from("localhost");
    Machine *m = Machine::find_machine("localhost");
    ASSERT_NE(nullptr, m) << "the main's schedd was made a machine";
    cmMachine *made = dynamic_cast<cmMachine *>(m);
    ASSERT_NE(nullptr, made);
    made->machine_lock.p();
    const int flags = made->state_flags;
    made->machine_lock.v();
    EXPECT_NE(0, flags & cmMachine::RESEND_ACTIVE) << "181 and 182 are on their way";
    EXPECT_NE(nullptr, made->schedd_queue);
    m->rel_ref("test");

    reset_from("elsewhere");
    EXPECT_EQ(nullptr, Machine::find_machine("elsewhere"));
    bool logged = false;
    for (const std::string &l : log.lines())
        logged = logged || l.find("RemoteSendAllJobsCmd command from elsewhere discarded") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
