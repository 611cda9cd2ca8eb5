// The Zorbane machine query (code 150) asked of the running negotiator on
// an authenticated connection, with a simulator serving the machine: the
// whole machine with its job counts (three Zorbane steps, one of them
// running), named base partitions and all of them
// again, all partitions and named ones (an unknown name left out), the
// failure reply for other flags, for a request cut short and while
// Zorbane is not active and when the bridge fails; the query model loaded
// while the scheduler changes its virtual spaces.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/QueryZorbane.h"
#include "cm/testing/ZbSimFixture.h"

#include "coremz/api/MzQuery.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/MzError.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/runtime/Thread.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "zbridge/ZbSimMachine.h"
#include "util/VirtualSpaces.h"
#include "zbridge/ZbSimProcess.h"

namespace {

template <class T>
std::string ids(ContextList<T> &l) {
    std::string out;
    UiLink<T> *cur = nullptr;
    for (int i = 0; i < l.count(); i++) {
        T *e = l._list.next(cur);
        out += std::string(i ? " " : "") + e->id.data();
    }
    return out;
}

// The reply summed up: "0" (with its empty record), or "1 name=<machine>
// jobs=<n>/<running> bps=<ids> partitions=<ids>"; "no reply" when it does
// not come, "undecodable" when the machine cannot be read.
std::string ask(int port, int flags, std::vector<std::string> names, bool whole = true) {
    std::unique_ptr<MzStream> s;
    mztest::wait_for([&] { return (s = mztest::open_session(port, "", 30000)) != nullptr; }, 30000);
    if (!s) return "no connection";
    s->encode();
    int code = 150;
    QueryParms p;
    p.flags = flags;
    for (const std::string &n : names) p.partitions.insert(string(n.c_str()));
    bool sent = s->route(code);
    if (whole)
        sent = sent && p.route(*s);
    else
        sent = sent && s->route(flags);  // the first field only
    if (!(sent && s->endofrecord(TRUE))) return "not sent";
    s->decode();
    int v = -1;
    if (!s->skiprecord() || !s->route(v)) return "no reply";
    std::string out = std::to_string(v);
    if (v == 1) {
        ZbMachine m;
        // The negotiator writes the answer in the current form whatever it
        // knows of this host: it is read with no peer in the thread's record.
        Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
        Machine *was = record != nullptr ? record->current_machine : nullptr;
        if (record != nullptr) record->current_machine = nullptr;
        s->setRouteFlag(0x38000096);  // the form the machine is sent in
        const bool read = s->skiprecord() && m.routeFastPath(*s);
        s->setRouteFlag(0);
        if (record != nullptr) record->current_machine = was;
        if (!read) return out + " undecodable";
        out += std::string(" name=") + m.name.data() + " jobs=" + std::to_string(m.job_count) +
               "/" + std::to_string(m.running_job_count) + " bps=" + ids(m.bps) +
               " partitions=" + ids(m.partitions) + (m.last_update > 0 ? " stamped" : "");
    } else if (!s->skiprecord()) {
        out += " no empty record";
    }
    mztest::end_session(*s);
    return out;
}

std::string line(const char *id, const char *bp) {
    return std::string("partition id=") + id +
           " state=2 conn=0 desc=site small=0 owner=root bps=" + bp + " ionodesets=8\n";
}

class QueryZorbaneTest : public mztest::NegotiatorDaemonFixture {
  protected:
    std::string zorbane(const std::string &library, bool cycles = true) {
        // The backfill cycle loads the scheduling model, which the
        // partitions are read against.
        return std::string(cycles ? "SCHEDULER_TYPE = BACKFILL\n" : "") +
               "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
               "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PERF_DETAIL D_NEGOTIATE\nZORBANE_ENABLED = true\n"
               "ZORBANE_BRIDGE_LIBRARY = " +
               library + "\nZORBANE_BRIDGE_CONFIG = " + sim.config() + "\n";
    }
    int port() { return cluster.port("NEGOTIATOR_PORT"); }
    // A Zorbane job of this host with one step of size compute nodes.
    Job *zb_job(int number, int size) const {
        Job *j = new Job;
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->job_type = 4;
        st->editStepVars().zb_size = size;
        st->editStepVars().step_class = "small";
        st->editStepVars().wall_clock_limit._hard = 3600;
        Node *node = new Node;
        node->max_instances = 1;
        Task *t = new Task;
        t->num_tasks = 1;
        node->addTask(t);
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }
    std::string step(int number) const {
        return cluster.host() + "." + std::to_string(number) + ".0";
    }
    ZbSimProcess sim{zbsim::generate(2, 2, 1) + line("PA", "R000") + line("PB", "R100")};
};

TEST_F(QueryZorbaneTest, TheMachineItsBasePartitionsAndItsPartitions) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(ZbSimProcess::library()))) << out();
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
        << log();
    const std::string all_bps = "bps=R000 R100 R010 R110";
    const std::string whole = ask(port(), 1, {});
    EXPECT_EQ(0u, whole.find("1 name=ZB2x2x1 jobs=0/0 " + all_bps + " partitions= stamped"))
        << whole;
    EXPECT_EQ("1 name=ZB2x2x1 jobs=0/0 bps=R100 R010 partitions= stamped",
              ask(port(), 0x4000, {"R100", "R010"}));
    // The next query routes every base partition again, "ALL" in any case.
    EXPECT_EQ("1 name=ZB2x2x1 jobs=0/0 " + all_bps + " partitions= stamped",
              ask(port(), 0x4000, {}));
    EXPECT_EQ("1 name=ZB2x2x1 jobs=0/0 " + all_bps + " partitions= stamped",
              ask(port(), 0x4000, {"ALL"}));

    const std::string parts = ask(port(), 0x8000, {"all"});
    EXPECT_NE(std::string::npos, parts.find("partitions=PA PB")) << parts;
    EXPECT_EQ(0u, parts.find("1 name=ZB2x2x1 jobs=0/0 bps= ")) << parts;
    const std::string named = ask(port(), 0x8000, {"PB", "NOSUCH"});
    EXPECT_NE(std::string::npos, named.find("partitions=PB")) << named;
    EXPECT_EQ(std::string::npos, named.find("NOSUCH")) << named;

    EXPECT_EQ("0", ask(port(), 4, {}));
    EXPECT_EQ("0", ask(port(), 0x4000 | 0x8000, {}));
    // A request that cannot be decoded is answered with the failure reply.
    EXPECT_EQ("0", ask(port(), 1, {}, false));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Got Query Zorbane command", 30000));

    EXPECT_EQ(0, mztest::count_of(out(), "Sanitizer")) << out();
}

// The job counts: three Zorbane steps come in, one of them fits the
// machine and is started (its schedd reports it running), the two asking
// more than the machine holds stay idle.
TEST_F(QueryZorbaneTest, TheJobCountsCountEveryZorbaneStepAndTheRunningOne) {
    ASSERT_TRUE(sim.ok());
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(ZbSimProcess::library()),
                                        "  class = small(2)\n"
                                        "default: type = class\nsmall: type = class\n"))
        << out();
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
        << log();
    ASSERT_EQ(1, idle_startd_update()) << log();
    ASSERT_EQ(1, send_jobs({zb_job(1, 512), zb_job(2, 8192), zb_job(3, 8192)})) << log();
    const std::string id = step(1);
    ASSERT_TRUE(mztest::wait_for([&] { return schedd.count(3) > 0; }, 60000)) << log();
    EXPECT_EQ(std::vector<std::string>{id}, schedd.started());
    std::smatch m;
    const std::string text = log();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("step " + id + " dispatch time is (\\d+)")))
        << text;
    const int dispatched = std::stoi(m[1]);
    // A loaded sanitizer run is given a minute for the answer, as the other
    // negotiator tests give theirs.
    EXPECT_EQ(1, mztest::exchange(
                     port(), 9,
                     [&](MzStream &s) {
                         string sid = id.c_str();
                         int t = dispatched;
                         return s.route(sid) && s.route(t);
                     },
                     "", 60000, 30000));
    std::string whole;
    EXPECT_TRUE(mztest::wait_for(
        [&] { return (whole = ask(port(), 1, {})).find(" jobs=3/1 ") != std::string::npos; },
        30000))
        << whole << "\n"
        << log();
    EXPECT_EQ(0, mztest::count_of(out(), "Sanitizer")) << out();
}

// The data-access query of kind ZORBANE, as the status commands use it.
TEST_F(QueryZorbaneTest, TheDataAccessQueryDecodesTheMachineAndItsLists) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(ZbSimProcess::library()))) << out();
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
        << log();
    setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    setenv("MZ_CLUSTER_LIST", "", 1);
    struct Case {
        int flags;
        std::vector<std::string> names;
        const char *bps, *partitions;
    } cases[] = {
        {QUERY_ALL, {}, "R000 R100 R010 R110", ""},
        {QUERY_ZB_BASE_PARTITIONS, {"R010"}, "R010", ""},
        {QUERY_ZB_PARTITIONS, {"all"}, "", "PA PB"},
        {QUERY_ZB_PARTITIONS, {"PB", "NOSUCH"}, "", "PB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        void *q = mz_query(ZORBANE);
        ASSERT_NE(nullptr, q);
        std::vector<char *> list;
        for (const std::string &n : c.names) list.push_back(const_cast<char *>(n.c_str()));
        list.push_back(nullptr);
        ASSERT_EQ(0, mz_set_request(q, c.flags, c.names.empty() ? nullptr : list.data(), 0));
        int count = 0, err = 0;
        auto *m = static_cast<ZbMachine *>(mz_get_objs(q, MZ_CM, nullptr, &count, &err));
        ASSERT_EQ(0, err);
        ASSERT_EQ(1, count);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ("ZB2x2x1", std::string(m->name.data()));
        EXPECT_EQ(c.bps, ids(m->bps));
        EXPECT_EQ(c.partitions, ids(m->partitions));
        mz_deallocate(q);
    }
    // A selection the negotiator does not serve: refused, no machine.
    void *q = mz_query(ZORBANE);
    ASSERT_EQ(-1, mz_set_request(q, QUERY_ZB_BASE_PARTITIONS, nullptr, 0));
    ASSERT_EQ(-1, mz_set_request(q, QUERY_ZB_PARTITIONS, nullptr, 0));
    char user[] = "x";
    char *users[] = {user, nullptr};
    ASSERT_EQ(0, mz_set_request(q, QUERY_USER, users, 0));
    int count = 0, err = 0;
    EXPECT_EQ(nullptr, mz_get_objs(q, MZ_CM, nullptr, &count, &err));
    EXPECT_EQ(int(MZQ_NONE_MATCHED), err);
    mz_deallocate(q);
    delete MzError::takePending();
    delete ApiProcess::theApiProcess;
    ApiProcess::theApiProcess = nullptr;
    unsetenv("MIROZ_CONFIG");
    unsetenv("MZ_CLUSTER_LIST");
}

TEST_F(QueryZorbaneTest, ABridgeThatFailsGivesTheFailureReply) {
    ASSERT_TRUE(sim.ok());
    // No scheduling cycle reads the machine: the query alone does.
    ASSERT_NE(nullptr, start_negotiator(zorbane(ZbSimProcess::library(), false))) << out();
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "MZ: ZB: the bridge ", 30000)) << log();
    ASSERT_EQ(0, sim.ctl("fail rm_get_ZB 1"));
    EXPECT_EQ("0", ask(port(), 1, {}));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "virtual void QueryZorbane::do_command(): ERROR loading ZbMachine", 30000));
    // The failed read made Zorbane inactive until a cycle start loads it
    // again: the queries meanwhile say so.
    EXPECT_EQ("0", ask(port(), 1, {}));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(),
        "virtual void QueryZorbane::do_command(): Zorbane is not enabled or is not active", 30000));
}

TEST_F(QueryZorbaneTest, WhileZorbaneIsNotActiveTheFailureReplyIsSent) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(sim.base + "/no-such-libmzzbridge.so"))) << out();
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "MZ: ZB: the bridge could not be loaded", 30000))
        << log();
    EXPECT_EQ("0", ask(port(), 1, {}));
    EXPECT_EQ("0", ask(port(), 0x8000, {"all"}));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(),
        "virtual void QueryZorbane::do_command(): Zorbane is not enabled or is not active", 30000));
}

// The query builds its model on a listener thread without the process-wide
// control while the cycle adds and drops virtual spaces of the scheduler's
// table: the model's amounts must never read that table (the thread
// sanitizer reports the race if they do).
TEST(QueryModelTest, TheQueryModelLoadsBesideACycleChangingTheVirtualSpaces) {
    cmZbTestMachine t{zbsim::generate(2, 2, 1)};
    ASSERT_TRUE(t.sim.ok());
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread cycle([&] {
        while (!stop.load()) {
            VirtualSpaces *vs = virtual_spaces();
            for (int i = 1; i < 6; i++) {
                vs->times.insert(100 * i);
                vs->order.insert(i);
                vs->count++;
            }
            vs->last_index = vs->count - 1;
            vs->reset(0);
            rounds++;
        }
    });
    mztest::wait_for([&] { return rounds.load() > 0; }, 10000);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        std::unique_ptr<cmZbMachine> model(new cmZbMachine());
        EXPECT_EQ(0, QueryZorbane::load_model(t.manager, model.get()));
        EXPECT_EQ(4, model->bps.count());
        // Loaded again over the model just built.
        EXPECT_EQ(0, QueryZorbane::load_model(t.manager, model.get()));
    }
    stop = true;
    cycle.join();
    EXPECT_EQ(1, virtual_spaces()->count);
}

}  // namespace
