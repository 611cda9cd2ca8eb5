// The virtual addresses of a parallel Quiescor-checkpoint step through the
// schedd program, with this process as its central manager and the
// simulated virtual-IP server on loopback (a pool for each of two
// networks): the step on two machines takes its addresses at its first
// start and the schedd writes the
// virtual-address file into its checkpoint directory (a link planted there
// is not followed); its end gives the addresses back; a restart from the
// checkpoint takes the file's addresses again; a bad file, or a step whose
// checkpointing is off, is rejected with the line among its messages.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/MzAdapter.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/net/HarvaneVipClient.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/ScheddDaemonFixture.h"
#include "vipserver/VipServerProcess.h"

namespace {

namespace fs = std::filesystem;

// This machine's startd takes the start orders (103) and the clean-up
// orders, answering 1.
int take_message(MzStream &s, Machine *, void *) {
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

class VipStepTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_GT(server.port(), 0);
        startd_table.registerCommand(103, "HierarchicalMessage", &take_message);
        startd_listener = std::make_unique<Listener>(&startd_table);
        startd_listener->setConnectionTimeout(5000);
        startd_info = std::make_unique<InetListenInfo>(startd_port);
        ASSERT_EQ(0, startd_listener->startStream(startd_info.get(), 1));
        ckpt = cluster.dir() + "/ckpt";
        schedd_debug = "D_SCHEDD D_FULLDEBUG D_CKPT";
        // A removal waits two seconds for the machines before it forces
        // the end.
        start_schedd("QUIESCOR_VIPSERVER_PORT = " + std::to_string(server.port()) +
                     "\nQUIESCOR_VIPSERVER_HOSTS = ethA:127.0.0.1 "
                     "ethB:127.0.0.1\nSTARTER_TERMINATE_WAIT = 1\n");
    }
    void TearDown() override {
        stop_schedd();
        startd_listener.reset();
        mztest::ScheddDaemonFixture::TearDown();
    }

    // The negotiator's copy of a parallel Quiescor step of job on this
    // machine and another: its master on this one, then one task instance
    // on each machine with one adapter of the step's network (and, with
    // second_network, one of network ethB).
    QdStep *quiescor_step(Job *job, bool restart, int checkpoint = StepVars::CHECKPOINT_YES,
                          bool second_network = false) {
        QdStep *st = dispatched(job, 1700000000);
        if (!st) return nullptr;
        MzMachine *other = new MzMachine(string("other.invalid"));
        other->get_ref("test");
        machines.push_back(other);
        st->addMachine(*other, 0);
        st->physnet = string("ethA");
        StepVars &v = st->editStepVars();
        v.checkpoint = checkpoint;
        v.ckpt_dir = string(ckpt.c_str());
        v.ckpt_file = string("sub");
        v.flags |= StepVars::FLAG_QUIESCOR_CKPT;
        if (restart)
            v.flags |= StepVars::FLAG_RESTART_FROM_CKPT;
        else
            v.flags &= ~StepVars::FLAG_RESTART_FROM_CKPT;
        UiLink<Node> *nc = nullptr;
        Node *n = st->nodes._list.next(nc);
        if (!n) return nullptr;
        UiLink<Task> *tc = nullptr;
        int id = 0;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (t->parallel_type == Task::MASTER) {
                TaskInstance *ti = new TaskInstance();
                ti->task_id = -1;
                ti->machine_name = cluster.host().c_str();
                t->addInstance(ti);
                continue;
            }
            for (const char *m : {cluster.host().c_str(), "other.invalid"}) {
                TaskInstance *ti = new TaskInstance();
                ti->task_id = id++;
                ti->machine_name = m;
                MzAdapterUsage *u = new MzAdapterUsage();
                u->adapter_name = "en0";
                ti->adapter_usages.insert_last(u);
                if (second_network) {
                    // An interface of its own, on a network of its own.
                    MzAdapterUsage *ib = new MzAdapterUsage();
                    ib->adapter_name = "ib0";
                    ib->instances = 1;
                    ib->interface_netmask = "255.255.0.0";
                    ib->physnet = "ethB";
                    ti->adapter_usages.insert_last(ib);
                }
                t->addInstance(ti);
            }
        }
        return st;
    }
    Job *parallel_job() {
        return submit(
            "# @ job_type = parallel\n# @ node = 2\n# @ executable = /bin/true\n"
            "# @ queue\n");
    }
    std::string file() const { return ckpt + "/sub/.ckpt_vip.dat"; }
    // Whether another step may take the addresses now (they are free).
    bool free_for_another(const std::vector<std::string> &addresses,
                          const std::string &network = "ethA") {
        HarvaneVipClient c("127.0.0.1", server.port(), network);
        std::string why;
        if (c.use(addresses, "elsewhere.1.0", why) != 0) return false;
        c.release(addresses, why);
        return true;
    }

    VipServerProcess server{
        {"ethA=255.255.255.0=10.9.1.1-10.9.1.6", "ethB=255.255.0.0=10.8.1.1-10.8.1.4"}};
    CommandTable startd_table;
    std::unique_ptr<Listener> startd_listener;
    std::unique_ptr<InetListenInfo> startd_info;
    std::string ckpt;
};

TEST_F(VipStepTest, TheFirstStartWritesTheFileAsTheOwnerAndTheEndGivesTheAddressesBack) {
    Job *job = parallel_job();
    ASSERT_NE(nullptr, job);
    QdStep *st = quiescor_step(job, false, StepVars::CHECKPOINT_YES, true);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    // A link planted where the file goes is replaced, never written through.
    fs::create_directories(ckpt + "/sub");
    std::string victim = cluster.dir() + "/victim";
    mztest::TestCluster::write_file(victim, "kept\n");
    ASSERT_EQ(0, symlink(victim.c_str(), file().c_str()));

    std::string reason;
    ASSERT_EQ(1, start_with_reason(id, st, reason)) << reason << logText();
    // Two machines: the step's network gives one address each for the
    // partition managers and the last of the three for the step's master,
    // ethB one per machine; each machine's adapters get the machine's
    // address of their network.
    EXPECT_EQ(
        "MZ_API_VERSION::version=340\n"
        "STEP_TARN::virtual_ip=10.9.1.3\n"
        "STEP::step_zpx_count=2\n"
        "STEP_ZPX::virtual_ip=10.9.1.1:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=0:task_instance_adapter_count=2\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.1.1\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.1.1\n"
        "STEP_ZPX::virtual_ip=10.9.1.2:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=1:task_instance_adapter_count=2\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.1.2\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.8.1.2\n",
        mztest::read_file(file()));
    struct stat sb;
    ASSERT_EQ(0, lstat(file().c_str(), &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    struct passwd *owner = getpwnam(st->ownerName().data());
    ASSERT_NE(nullptr, owner);
    EXPECT_EQ(owner->pw_uid, sb.st_uid);
    EXPECT_EQ("kept\n", mztest::read_file(victim));
    EXPECT_TRUE(logHas("CKPT: addQuiescorVirtualInfo: " + id +
                       ": Got 3 virtual addresses for network ethA."));
    // Each server call is timed in the log.
    EXPECT_TRUE(logHas(" before status.") && logHas(" before get.") && logHas(" after get."));
    // While the step holds them nobody else can have them.
    EXPECT_FALSE(free_for_another({"10.9.1.1"}));
    EXPECT_FALSE(free_for_another({"10.9.1.3"}));
    EXPECT_FALSE(free_for_another({"10.8.1.2"}, "ethB"));

    // Its end (a removal the machines do not answer, forced after the
    // wait) gives all three back.
    EXPECT_EQ(1, order(6, [&](MzStream &s) {
                  string i(id.c_str()), user("carol");
                  return s.route(i) && s.route(user);
              }));
    ASSERT_TRUE(
        logHas("CKPT: releaseVirtualAddresses: " + id + ": Released 3 addresses on network ethA."))
        << logText();
    EXPECT_TRUE(
        logHas("CKPT: releaseVirtualAddresses: " + id + ": Released 2 addresses on network ethB."));
    EXPECT_TRUE(free_for_another({"10.9.1.1", "10.9.1.2", "10.9.1.3"}));
    EXPECT_TRUE(free_for_another({"10.8.1.1", "10.8.1.2"}, "ethB"));
    EXPECT_TRUE(logHas(" after release."));
    // Once only.
    EXPECT_EQ(1u, logCount("Released 3 addresses"));
}

// A restart from the checkpoint reads the file the first start left: a
// file that does not fit the step rejects it (the step is Idle again, the
// reason among its messages and in the answer, nothing taken); one that
// fits gives the step its addresses again.
TEST_F(VipStepTest, ARestartTakesTheFilesAddressesAgainAndAFileThatDoesNotFitRejectsTheStep) {
    const std::string head = "MZ_API_VERSION::version=340\nSTEP_TARN::virtual_ip=10.9.1.6\n";
    const std::string machine1 =
        "STEP_ZPX::virtual_ip=10.9.1.4:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=0:task_instance_adapter_count=1\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.1.4\n";
    const std::string machine2 =
        "STEP_ZPX::virtual_ip=10.9.1.5:task_instance_count=1\n"
        "TASK_INSTANCE::task_id=1:task_instance_adapter_count=1\n"
        "TASK_INSTANCE_ADAPTER::virtual_ip=10.9.1.5\n";
    const std::string good = head + "STEP::step_zpx_count=2\n" + machine1 + machine2;
    struct Case {
        const char *what;
        std::string text;  // "": no file
        bool restart;
        int checkpoint;
        const char *logged;
    } cases[] = {
        {"another version", "MZ_API_VERSION::version=341\n", true, StepVars::CHECKPOINT_YES,
         "was created with MZ_API_VERSION 341.  This Schedd is running 340."},
        {"more machines than the step's", head + "STEP::step_zpx_count=3\n" + machine1 + machine2,
         true, StepVars::CHECKPOINT_YES, "has zpx count of 3, but this job step has 2 machines."},
        {"an adapter record missing",
         head + "STEP::step_zpx_count=2\n" + machine1 +
             "STEP_ZPX::virtual_ip=10.9.1.5:task_instance_count=1\n"
             "TASK_INSTANCE::task_id=1:task_instance_adapter_count=1\n",
         true, StepVars::CHECKPOINT_YES, "Error reading line from file"},
        {"no file", "", true, StepVars::CHECKPOINT_YES, "Unable to open file"},
        {"checkpointing off", good, false, StepVars::CHECKPOINT_NO,
         "Checkpointing is not enabled for the step."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = parallel_job();
        ASSERT_NE(nullptr, job);
        fs::remove_all(ckpt);
        if (!c.text.empty()) {
            fs::create_directories(ckpt + "/sub");
            mztest::TestCluster::write_file(file(), c.text);
        }
        QdStep *st = quiescor_step(job, c.restart, c.checkpoint);
        ASSERT_NE(nullptr, st);
        std::string id = st->id().data();
        int rejected = int(fake.reports_of(11).size());
        std::string reason;
        EXPECT_EQ(-1, start_with_reason(id, st, reason)) << logText();
        std::string line = std::string("QdDaemon::initiateStepStart: ") + id +
                           ": Errors encountered while adding Quiescor virtual IP addresses to "
                           "job step" +
                           (c.restart ? " on restart from a checkpoint." : ".");
        EXPECT_EQ(line + "\n", reason);
        EXPECT_TRUE(logHas(c.logged)) << logText();
        EXPECT_TRUE(mztest::wait_for(
            [&] { return int(fake.reports_of(11).size()) == rejected + 1; }, 8000));
        EXPECT_TRUE(free_for_another({"10.9.1.4", "10.9.1.5", "10.9.1.6"}));
    }
    fs::remove_all(ckpt);
    fs::create_directories(ckpt + "/sub");
    mztest::TestCluster::write_file(file(), good);
    Job *job = parallel_job();
    ASSERT_NE(nullptr, job);
    QdStep *st = quiescor_step(job, true);
    std::string id = st ? st->id().data() : "";
    ASSERT_NE(nullptr, st);
    std::string reason;
    ASSERT_EQ(1, start_with_reason(id, st, reason)) << reason << logText();
    EXPECT_TRUE(logHas("CKPT: addQuiescorVirtualRestartInfo: " + id +
                       ": Re-using addresses on network ethA on restart."));
    EXPECT_FALSE(free_for_another({"10.9.1.4"}));
    EXPECT_FALSE(free_for_another({"10.9.1.6"}));
    // The file is left as it was.
    EXPECT_EQ(good, mztest::read_file(file()));
}

}  // namespace
