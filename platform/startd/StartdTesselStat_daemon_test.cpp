// The workload statistics query against a startd in this process with the
// stand-in starter: mzq -w for a running step, for a step that does not run
// here, for an unreachable startd and without enforced consumables, each
// with its output and exit status; and the query's refusal of a connection
// without a credential.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/TesselStat.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Task.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/QueryParms.h"
#include "startd/Startd.h"
#include "startd/StartdSteps.h"
#include "startd/StartdTesselStat.h"
#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

// Programs from the build tree: the first goes into the configuration as STARTER, the second is
// run by the tests as a user would run it.
const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";
const std::string mzq_path = MIROZ_BINARY_DIR "/commands/mzq";

// The schedd the stand-in starter's statuses go to: takes them and
// answers each.
bool takeStatuses(MzStream &s) {
    // Reads the leading integer of each status and answers 1 whatever it was. The loop ends only
    // when a read or a write fails, as when the other side has closed the connection.
    for (;;) {
        s.decode();
        int code = 0;
        if (!s.skiprecord() || !s.route(code)) return true;
        s.encode();
        int one = 1;
        if (!s.route(one) || !s.endofrecord(1)) return true;
    }
}

// The central manager's answer to the job query of mzq -w: one job whose
// step runs on the machines named here.
struct RunningJob {
    std::string host;
    int number = 0;
    std::vector<std::string> machines;
};
// Set by a test before its listener starts and read by RunningJobAnswer when the query arrives.
RunningJob running_job;

// Builds the job anew for each query and sends it as one object followed by the integer 0, in one
// record. A request that cannot be read gets no answer.
class RunningJobAnswer : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        QueryParms p;
        _stream->decode();
        if (!p.route(*_stream)) return;
        Job *j = new Job();
        // Held until the job has been encoded, which is its last use here.
        j->get_ref("peer");
        j->schedd_host = running_job.host.c_str();
        j->number = running_job.number;
        Step *s = static_cast<Step *>(Step::allocate());
        s->state_code = Step::RUNNING;
        Node *n = new Node();
        Task *t = new Task();
        int id = 0;
        for (const std::string &m : running_job.machines) {
            TaskInstance *ti = new TaskInstance();
            // Ids follow the order of the names, 0 for the first machine, and the test expects
            // mzq's output in that same order.
            ti->task_id = id++;
            ti->machine_name = m.c_str();
            t->addInstance(ti);
        }
        n->addTask(t);
        s->addNode(n);
        j->addStep(s);
        // The second step is never set to RUNNING, so mzq has a step that it must leave out.
        Step *idle = static_cast<Step *>(Step::allocate());
        idle->number = 1;
        j->addStep(idle);
        _stream->encode();
        _stream->setRouteFlag(0x3100001f);
        Element::route_encode(*_stream, j);
        // The flag belongs to the job object; the closing integer goes out without it.
        _stream->setRouteFlag(0);
        j->rel_ref("peer");
        IntegerElement end(0);
        Element::route_encode(*_stream, &end);
        _stream->endofrecord(TRUE);
    }
};

class StartdTesselStatTest : public ::testing::Test {
  protected:
    // The order matters: the munge socket and the configuration must be in place before the startd
    // is created, and the schedd must listen before a step is started, since the starter reports
    // to it.
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // Chosen before config(), which writes it into the file.
        port = mztest::free_loopback_port();
        config(true);
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"), [](MzStream &s, bool) { return takeStatuses(s); });
        ASSERT_TRUE(schedd->ok());
        d = new Startd();
        std::string comm_dir = cluster.dir() + "/comm";
        std::vector<std::string> words{"Miroz_startd", "-f", "-c", comm_dir};
        std::vector<char *> argv;
        // The pointers refer to the strings in words, which is complete by now and stays unchanged
        // until initialize has returned. The closing null is not counted in the 4 passed.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_EQ(0, d->initialize(4, argv.data()));
        d->config();
        d->startThreads();
    }
    void TearDown() override {
        // Also runs when an assertion in SetUp failed before the startd was created, so d may be
        // null.
        if (d)
            for (const std::string &id : d->steps().ids()) d->steps().forget(string(id.c_str()));
        delete d;
        delete ApiProcess::theApiProcess;
        // The environment, the munge socket and the pending error are shared by the whole process
        // and would carry over into the next test.
        unsetenv("MIROZ_CONFIG");
        MzIdentity::setSocket(nullptr);
        delete MzError::takePending();
    }
    // Rewrites the whole file. A startd already running sees the change only after its own
    // config() is called. With enforced false the ENFORCED_CONSUMABLES line is left out
    // altogether.
    void config(bool enforced) {
        cluster.write_config(
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(port) + "\nSTARTER = " + fake_starter + "\n" +
            (enforced ? "ENFORCED_CONSUMABLES = ConsumableCpus\n" : ""));
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    }
    // A step started here; its id.
    std::string start(int number) {
        Job *job = new Job();
        job->get_ref("test");
        job->schedd_host = cluster.host().c_str();
        job->number = number;
        Step *st = new Step();
        st->addNode(new Node());
        job->addStep(st);
        // Copied out, because st belongs to the job and the test's reference to that job is
        // dropped below.
        std::string id = st->id().data();
        EXPECT_EQ(1, d->startStep(job, string(id.c_str()), int64_t(time(nullptr)),
                                  string(cluster.host().c_str())));
        job->rel_ref("test");
        // startStep can return before the starter has a pid, and until then a query would end with
        // NOT_RUNNING. The wait lasts at most 5 seconds, and the id is returned even if it runs
        // out.
        StartdStep s;
        EXPECT_TRUE(mztest::wait_for(
            [&] { return d->steps().find(string(id.c_str()), s) && s.starter > 0; }, 5000));
        return id;
    }
    // Runs the command as a separate process on the same configuration file, so it finds the ports
    // and the munge socket of this cluster.
    mztest::Outcome mzq(const std::vector<std::string> &args) {
        return mztest::run_command(mzq_path, args, cluster.config_file());
    }

    // Declared first and so destroyed last, after the schedd that listens on one of its ports.
    mztest::TestCluster cluster;
    int port = 0;
    std::unique_ptr<mztest::FakePeer> schedd;
    Startd *d = nullptr;
};

TEST_F(StartdTesselStatTest, MzqShowsTheFiguresOfARunningStep) {
    std::string id = start(7);
    std::string host = cluster.host();
    mztest::Outcome r = mzq({"-w", id, "-h", host});
    EXPECT_EQ(0, r.status) << r.out;
    std::string head =
        "===== Job Step " + id + " =====\n" + host + ":\n\tResource: CPU\n\t\tsnapshot: ";
    // Position 0 means that the output begins with the heading, with nothing printed before it.
    EXPECT_EQ(0u, r.out.find(head)) << r.out;
    // The numbers vary from run to run, so only the labels around them are looked for.
    for (const char *line : {"\n\t\ttotal: ", "\n\tResource: Real Memory\n\t\tsnapshot: ",
                             "\n\t\thigh water: ", "\n\tResource: Virtual Memory\n\t\tsnapshot: ",
                             "\n\tResource: Large Page Memory\n\t\tsnapshot: "})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;

    // A step that does not run here: the host line and the not-running
    // line, status 0.
    std::string other = cluster.host() + ".99.0";
    r = mzq({"-w", other, "-h", host});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(host + ":\n\tStep " + other + " is not currently running.\n", r.out);

    // A startd that cannot be reached: 2512-301 naming it and the host.
    r = mzq({"-w", id, "-h", "nosuchhost.invalid"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("mzq: 2512-301 An error occurred while receiving data from the "
                         "Miroz_startd daemon on host nosuchhost.invalid.\n"))
        << r.out;
}

TEST_F(StartdTesselStatTest, EveryMachineOfEveryRunningStepIsAsked) {
    std::string id = start(6);
    // Host and number match the step started above, so the id mzq gets from this job is the one
    // the startd runs. The name localhost leads to the same startd a second time.
    running_job = {cluster.host(), 6, {cluster.host(), "nosuchhost.invalid", "localhost"}};
    CommandTable table;
    table.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs", CommandDriver<RunningJobAnswer>::run);
    InetListenInfo tcp(cluster.port("NEGOTIATOR_PORT"));
    Listener listener(&table, nullptr);
    listener.setConnectionTimeout(5000);
    ASSERT_EQ(0, listener.startStream(&tcp, 1));
    // Without a step or a host mzq has to ask the central manager, whose part the listener above
    // plays.
    mztest::Outcome r = mzq({"-w"});
    // The first and the third machine give figures, the second cannot be
    // reached; the idle step is not listed.
    EXPECT_EQ(1, r.status) << r.out;
    size_t first = r.out.find(cluster.host() + ":\n\tResource: CPU\n");
    size_t failed = r.out.find(
        "mzq: 2512-301 An error occurred while receiving data from the "
        "Miroz_startd daemon on host nosuchhost.invalid.\n");
    size_t third = r.out.find("localhost:\n\tResource: CPU\n");
    EXPECT_EQ(0u, r.out.find("===== Job Step " + id + " =====\n")) << r.out;
    // A text that is missing gives npos, the largest value. That fails these two comparisons for
    // first and failed, but third would pass as npos and so has a check of its own.
    EXPECT_LT(first, failed) << r.out;
    EXPECT_LT(failed, third) << r.out;
    EXPECT_NE(std::string::npos, third) << r.out;
    // The first and the last heading are at the same place, so there is exactly one.
    EXPECT_EQ(r.out.find("===== Job Step"), r.out.rfind("===== Job Step")) << r.out;
}

TEST_F(StartdTesselStatTest, WithoutEnforcedConsumablesTheStartdSaysSo) {
    std::string id = start(8);
    // The step is started first and the startd then reads the new file, so the step is running
    // when the query is refused for want of enforced consumables.
    config(false);
    d->config();
    // The command says it before it asks; the startd answers code 3.
    mztest::Outcome r = mzq({"-w", id, "-h", cluster.host()});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("mzq: Consumable resources are not being enforced for this cluster.\n", r.out);
    // Asks through the library, since mzq stops at its own check and would not show what the
    // startd answers.
    MzQueryTesselStat q;
    // The step list takes writable, null-terminated strings and ends with a null pointer, hence
    // the copy of the id with its '\0'.
    std::vector<char> text(id.begin(), id.end());
    text.push_back('\0');
    char *steps[] = {text.data(), nullptr};
    q.setRequest(QUERY_STEPID, steps, ALL_DATA, 0);
    // Starting at -1 shows that getObjs itself set the count to 0.
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, q.getObjs(MZ_STARTD, "127.0.0.1", &count, &err));
    EXPECT_EQ(TesselStat::NOT_ENFORCED, err);
    EXPECT_EQ(0, count);
}

TEST_F(StartdTesselStatTest, AnUnauthenticatedRequestIsRefused) {
    std::string id = start(9);
    // A command whose munged cannot be reached sends no credential: its
    // connection is refused before any figure is read.
    std::string text = mztest::read_file(cluster.config_file());
    size_t at = text.find("MUNGE_SOCKET = ");
    // Must stop the test here: npos + 15 wraps round to 14, and the insert would land inside some
    // other line.
    ASSERT_NE(std::string::npos, at);
    // 15 is the length of "MUNGE_SOCKET = ", so the text goes in front of the old path: with the
    // directory /a, a value /a/m becomes /a/nowhere/a/m, which does not exist.
    text.insert(at + 15, cluster.dir() + "/nowhere");
    // A second file, so that the startd keeps its working configuration and only the command lacks
    // a credential.
    std::string no_munge = cluster.dir() + "/no_munge.cfg";
    mztest::TestCluster::write_file(no_munge, text);
    mztest::Outcome r = mztest::run_command(mzq_path, {"-w", id, "-h", cluster.host()}, no_munge);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2512-301")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Resource: CPU")) << r.out;
    // The startd writes its log independently of the command's exit, so the line is waited for.
    // Its wording is not that of do_command, which logs "is not authenticated".
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return mztest::read_file(cluster.dir() + "/log/StartLog")
                       .find("refused: it carries no valid credential") != std::string::npos;
        },
        3000))
        << r.out << mztest::read_file(cluster.dir() + "/log/StartLog");
}

TEST(StartdTesselFigures, ProcessesOfTheSessionAreCounted) {
    // This process's own session holds at least this test.
    TesselStat t;
    // tesselFigures leaves the session's leader out, so a test process that leads its own session
    // would not be counted; -1 is passed in that case. The checks below are bounds that also hold
    // when nothing is found.
    tesselFigures(getsid(0) == getpid() ? -1 : getsid(0), int64_t(time(nullptr)) - 10, t);
    EXPECT_GE(t.virtual_snapshot, 0);
    EXPECT_GE(t.real_high_water, t.real_snapshot);
    EXPECT_GE(t.virtual_high_water, t.virtual_snapshot);
    TesselStat none;
    // A start time of now normally leaves no elapsed time, the case in which the CPU share must
    // not be divided.
    tesselFigures(-1, int64_t(time(nullptr)), none);
    EXPECT_EQ(0, none.cpu_total);
    EXPECT_EQ(0, none.real_snapshot);
}

// The machine report gives memory in megabytes and swap space in kilobytes,
// as requirements such as (Memory > 999999999) read them.
TEST_F(StartdTesselStatTest, TheMachineReportGivesMemoryInMegabytes) {
    struct sysinfo si;
    ASSERT_EQ(0, sysinfo(&si));
    // Sizes from sysinfo are counted in mem_unit bytes; a unit of 0 is taken as single bytes.
    const int64_t unit = si.mem_unit ? int64_t(si.mem_unit) : 1;
    // For example 4194304 units of 4096 bytes make 16384 MB. The product is formed in 64 bits
    // before the division, so no part of a unit is lost.
    const int64_t total_mb = int64_t(si.totalram) * unit / (1024 * 1024);
    MzMachine *m = d->machineRecord();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->real_memory, total_mb);
    EXPECT_EQ(m->total_real_memory, total_mb);
    // Free memory changes between the two readings, so only its upper bound can be tested.
    EXPECT_LE(m->free_real_memory, total_mb);
    EXPECT_LE(m->swap_space, int64_t(si.totalswap) * unit / 1024);
    // machineRecord hands out a reference that the caller gives back, under the label naming that
    // method.
    m->rel_ref("MzMachine *Startd::machineRecord()");
}

}  // namespace
