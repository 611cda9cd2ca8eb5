// A checkpoint ordered from another cluster: home (a schedd of its own, its
// central manager played by this process) forwards the request of a user
// waiting here to east, a whole cluster on this machine (negotiator,
// schedd, startd, the step's starter with a fake checkpoint program),
// whose schedd serves other clusters and holds the job. The link between
// the clusters is TLS; the user's side is the core's checkpoint call for
// another cluster, run in this process on a thread whose identity is
// "nobody", the job's owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/ApiClient.h"
#include "coremz/api/MzCkpt.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/NegotiatorPeers.h"

namespace {

namespace fs = std::filesystem;
using mztest_remote::Side;

const std::string bin = MIROZ_BINARY_DIR;
const std::string negotiator_path = bin + "/cm/Miroz_negotiator";
const std::string startd_path = bin + "/platform/startd/Miroz_startd";
const std::string starter_path = bin + "/starter/Miroz_starter";
const std::string checkpriv_path = bin + "/auxiliary/mzcheckpriv";
const std::string fake_starter_path = bin + "/platform/startd/startd_fake_starter";

// The fake checkpoint program: records its arguments, waits while "slow"
// is in the checkpoint directory, writes the image and a good header with
// a message.
const char *fake_ckpt_starter =
    "#!/bin/sh\n"
    "dir=$(dirname \"$1\")\n"
    "echo \"$1 $2 $3 $4\" >> \"$dir/args\"\n"
    "i=0; while [ $i -lt 600 ] && [ -e \"$dir/slow\" ]; do sleep 0.1; i=$((i+1)); done\n"
    "echo image > \"$1\"\n"
    "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n"
    "printf 'saved'\n";

// What the checkpoint call for another cluster gave.
struct CallOutcome {
    int rc = 1000;
    std::string text;
};

class RemoteCkptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the startd and the starter run as root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody to own the job";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        // One MUNGE daemon for both clusters; between them only the
        // link's TLS identities count.
        ASSERT_TRUE(home.cluster.start_munge());
        // The configuration the listeners of this process read; home's is
        // installed over it for the users' side and this one put back at
        // the end.
        saved_config = MzConfig::current();
        home.serve_cm();
        MzIdentity::setSocket(home.cluster.munge_socket().c_str());
        MzError *err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(home.keys(), "home", &err));
        delete err;
        err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(east.keys(), "east", &err));
        delete err;
        fs::copy_file(east.keys() + "/cluster_key.pub", home.keys() + "/authorized_keys/east.pub");
        fs::copy_file(home.keys() + "/cluster_key.pub", east.keys() + "/authorized_keys/home.pub");
        home_port = mztest::free_loopback_port();
        east_port = mztest::free_loopback_port();
        startd_port = mztest::free_loopback_port();
        for (Side *s : {&home, &east}) chmod(s->cluster.dir().c_str(), 0755);
        // The programs both schedds and the startd run.
        bindir = east.cluster.dir() + "/bin";
        fs::create_directories(bindir);
        for (const auto &[from, name] : std::vector<std::pair<std::string, std::string>>{
                 {starter_path, "Miroz_starter"},
                 {checkpriv_path, "mzcheckpriv"},
                 {bin + "/schedd/mzremoteorder", "mzremoteorder"},
                 {bin + "/schedd/mzremotequery", "mzremotequery"},
                 {bin + "/auxiliary/mzuserproxy", "mzuserproxy"}})
            fs::create_symlink(from, bindir + "/" + name);
        chmod(bindir.c_str(), 0755);
        std::string tools = east.cluster.dir() + "/ckpt_tools";
        fs::create_directories(tools);
        mztest::TestCluster::write_file(tools + "/mzckptstarter", fake_ckpt_starter);
        chmod((tools + "/mzckptstarter").c_str(), 0755);
        chmod((east.cluster.dir() + "/execute").c_str(), 01777);
        jobdir = east.cluster.dir() + "/jobs";
        fs::create_directories(jobdir);
        ASSERT_EQ(0, chown(jobdir.c_str(), uid, gid));
        ckptdir = jobdir + "/ckpt";
        fs::create_directories(ckptdir);
        chmod(ckptdir.c_str(), 0777);
        keep = jobdir + "/keep";
        mztest::TestCluster::write_file(keep, "");
        configure(tools);
    }
    void TearDown() override {
        unlink(keep.c_str());
        for (mztest::Child *c : {east_startd, east.schedd, east_negotiator})
            if (c != nullptr && c->running()) {
                kill(c->pid(), SIGTERM);
                EXPECT_TRUE(c->wait_exit(30000));
            }
        home.stop();
        if (HasFailure()) std::cerr << logs() << std::endl;
        home.cm.reset();
        MzIdentity::setSocket(nullptr);
        if (saved_config != nullptr) MzConfig::setCurrent(saved_config);
        unsetenv("MIROZ_CONFIG");
        if (saved_alloc) Step::_allocFcn = saved_alloc;
    }

    void configure(const std::string &tools) {
        const std::string host = home.cluster.host();
        const std::string debug =
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER D_CKPT\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nBIN = " +
            bindir + "\n";
        home.cluster.write_config(
            debug, "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                       "\n\toutbound_hosts = " + host +
                       "\n\tsecure_schedd_port = " + std::to_string(home_port) +
                       "\neast: type = cluster\n\tcentral_managers = " + host +
                       "\n\tinbound_hosts = " + host +
                       "\n\tsecure_schedd_port = " + std::to_string(east_port) + "\n");
        // east's machine runs jobs; "unreached.invalid" is a machine of its
        // configuration whose schedd nobody can reach.
        east.cluster.write_config(
            debug + "MUNGE_SOCKET = " + home.cluster.munge_socket() +
                "\nMIROZ_STARTD_PORT = " + std::to_string(startd_port) +
                "\nEXECUTE = " + east.cluster.dir() + "/execute\nCHECKPOINT_TOOL_DIR = " + tools +
                "\nSTARTER_TERMINATE_WAIT = 2\nSTARTER_DEBUG = D_FULLDEBUG D_CKPT\n"
                "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\nSTARTD_INTERVAL = 2\n",
            "  class = default(2)\nunreached.invalid: type = machine\n"
            "east: type = cluster\n\tlocal = true\n\tcentral_managers = " +
                host + "\n\tinbound_hosts = " + host + "\n\tsecure_schedd_port = " +
                std::to_string(east_port) + "\nhome: type = cluster\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n");
        for (Side *s : {&home, &east}) {
            chmod(s->cluster.config_file().c_str(), 0644);
            chmod(s->cluster.admin_file().c_str(), 0644);
        }
    }

    // east's negotiator and schedd, then (withStartd) its startd; home's
    // schedd.
    void start(bool withStartd) {
        east_negotiator = east.cluster.start(negotiator_path, {"-f"});
        ASSERT_NE(nullptr, east_negotiator);
        ASSERT_TRUE(east_logged("CMLog", "MIROZ_NEGOTIATOR STARTING UP", 20000)) << logs();
        east.start();
        ASSERT_TRUE(east.logged("serves other clusters on port")) << logs();
        if (withStartd) {
            east_startd =
                east.cluster.start(startd_path, {"-f", "-c", east.cluster.dir() + "/comm"});
            ASSERT_NE(nullptr, east_startd);
            ASSERT_TRUE(east_logged("StartLog", "STARTING UP", 20000)) << logs();
        }
        home.start();
        ASSERT_TRUE(home.logged("serves other clusters on port")) << logs();
        // This process is the users' side of home.
        setenv("MIROZ_CONFIG", home.cluster.config_file().c_str(), 1);
        MzError *why = nullptr;
        ApiProcess *process = mzapi::configuredProcess(&why);
        delete why;
        ASSERT_NE(nullptr, process);
    }

    std::string east_log(const std::string &name) const {
        return mztest::read_file(east.cluster.dir() + "/log/" + name);
    }
    bool east_logged(const std::string &name, const std::string &text, int ms = 30000) const {
        return east.cluster.wait_for_log(east.cluster.dir() + "/log/" + name, text, ms);
    }
    std::string logs() const {
        std::string all = "\n===== home ScheddLog\n" + home.logText();
        for (const char *n : {"CMLog", "ScheddLog", "StartLog"})
            all += std::string("\n===== east ") + n + "\n" + east_log(n);
        for (const auto &e : fs::directory_iterator(east.cluster.dir() + "/log"))
            if (e.path().filename().string().rfind("StarterLog", 0) == 0)
                all += "\n===== east " + e.path().filename().string() + "\n" +
                       mztest::read_file(e.path().string());
        return all;
    }

    // A checkpointable job of east's running until keep goes; its step id.
    std::string submit_running(const std::string &name) {
        std::string script = jobdir + "/job.sh";
        mztest::TestCluster::write_file(
            script, "#!/bin/sh\nwhile [ -e " + keep + " ]; do sleep 0.2; done\n");
        chmod(script.c_str(), 0755);
        std::string jcf = jobdir + "/" + name + ".cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = " + name + "\n# @ executable = " + script +
                     "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ initialdir = " + jobdir +
                     "\n# @ shell = /bin/sh\n# @ checkpoint = yes\n# @ ckpt_dir = " + ckptdir +
                     "\n# @ ckpt_file = " + name + "\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub =
            mztest::run_as(uid, gid, bin + "/commands/mzsubmit", {jcf}, east.cluster.config_file());
        EXPECT_EQ(0, sub.status) << sub.out << logs();
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return std::string();
        std::string step = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                for (const auto &e : fs::directory_iterator(east.cluster.dir() + "/log"))
                    if (e.path().filename().string().rfind("StarterLog", 0) == 0 &&
                        mztest::read_file(e.path().string())
                                .find(step + " Main task program started") != std::string::npos)
                        return true;
                return false;
            },
            90000))
            << logs();
        return step;
    }

    // The checkpoint call for cluster east, on a thread of its own whose
    // identity is nobody; done is set when it has returned.
    struct Call {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        CallOutcome out;
    };
    std::shared_ptr<Call> call(const std::string &step, bool wait) {
        auto c = std::make_shared<Call>();
        const uid_t u = uid;
        const gid_t g = gid;
        std::thread([c, step, wait, u, g] {
            CallOutcome out;
            if (syscall(SYS_setresgid, -1, g, -1) != 0 || syscall(SYS_setresuid, -1, u, -1) != 0) {
                out.text = "cannot become nobody";
            } else {
                MzCkptError err = {};
                MzCkptRecord r = {};
                r.version = 340;
                r.step_id = strdup(step.c_str());
                r.wait = wait ? 1 : 0;
                r.kind = 2;
                r.error = &err;
                out.rc = mz_ckpt_remote(&r, "east");
                if (err.text != nullptr) out.text = err.text;
                free(err.text);
                free(r.step_id);
            }
            std::lock_guard<std::mutex> l(c->m);
            c->out = out;
            c->done = true;
            c->cv.notify_all();
        }).detach();
        return c;
    }
    // The call's outcome once it has returned (within ms); rc 1000 when
    // it has not.
    static CallOutcome outcome(const std::shared_ptr<Call> &c, int ms = 120000) {
        std::unique_lock<std::mutex> l(c->m);
        c->cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return c->done; });
        return c->done ? c->out : CallOutcome();
    }
    static bool returned(const std::shared_ptr<Call> &c) {
        std::lock_guard<std::mutex> l(c->m);
        return c->done;
    }

    Side home, east;
    mztest::Child *east_negotiator = nullptr, *east_startd = nullptr;
    int home_port = -1, east_port = -1, startd_port = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string bindir, jobdir, ckptdir, keep;
    MzConfig *saved_config = nullptr;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(RemoteCkptTest, WithoutTheWaitFlagTheCommandHearsTheOrderWasSentAndTheStepIsCheckpointed) {
    start(true);
    if (HasFatalFailure()) return;
    std::string step = submit_running("nowait");
    ASSERT_FALSE(step.empty());
    CallOutcome o = outcome(call(step, false));
    EXPECT_EQ(0, o.rc) << o.text << logs();
    EXPECT_NE(std::string::npos,
              o.text.find("The remote command has been sent to the Schedd in cluster east."))
        << o.text;
    // Ordered as the mapped user, the job's owner: the checkpoint is taken.
    EXPECT_TRUE(east_logged("ScheddLog", step + " Checkpoint order (CHECKPOINT_AND_CONTINUE) "
                                                "invoked by user = nobody"))
        << logs();
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(ckptdir + "/args").find("/nowait.") != std::string::npos; },
        60000))
        << logs();
    EXPECT_TRUE(east_logged("ScheddLog", step + " Checkpoint update CKPT_END")) << logs();
    // Nobody waits: the job's schedd sends the serving schedd nothing.
    EXPECT_EQ(0, mztest::count_of(east.logText(), "RemoteCkptUpdate")) << logs();
}

TEST_F(RemoteCkptTest, WithTheWaitFlagTheOutcomeComesBackAndAForgedUpdateIsNotRelayed) {
    start(true);
    if (HasFatalFailure()) return;
    std::string step = submit_running("waited");
    ASSERT_FALSE(step.empty());
    // The checkpoint program waits until the test lets it end.
    mztest::TestCluster::write_file(ckptdir + "/slow", "");
    auto waiting = call(step, true);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(ckptdir + "/args").find("/waited.") != std::string::npos; },
        60000))
        << logs();
    std::smatch m;
    std::string text = east.logText();
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("checkpoint of " + step + " for request ([0-9]+) of cluster home")))
        << logs();
    const int request = std::stoi(m[1]);

    // A user of the cluster reports an end of that very checkpoint: not a
    // daemon, so nothing reaches the waiting command.
    std::atomic<int> forged_answer{-1000};
    std::thread([&] {
        if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
        forged_answer = mztest_remote::send_order("127.0.0.1", east.cluster.port("SCHEDD_PORT"),
                                                  MZ_CMD_REMOTE_CKPT_UPDATE, [&](MzStream &s) {
                                                      CkptUpdateData forged;
                                                      forged.step_id = step.c_str();
                                                      forged.event = CkptUpdateData::CKPT_END;
                                                      forged.return_code = 0;
                                                      forged.message = "forged outcome";
                                                      forged.request_parms.issuing_cluster = "home";
                                                      forged.request_parms.issuing_schedd =
                                                          home.cluster.host().c_str();
                                                      forged.request_parms.request_id = request;
                                                      return forged.routeWithRequest(s);
                                                  });
    }).join();
    EXPECT_EQ(1, forged_answer.load());
    EXPECT_TRUE(east_logged("ScheddLog", "from user nobody on")) << logs();
    EXPECT_TRUE(east.logged("not a daemon of this cluster; dropped.")) << logs();
    EXPECT_FALSE(returned(waiting)) << outcome(waiting, 0).text;

    // The real end comes from the job's schedd and is relayed.
    unlink((ckptdir + "/slow").c_str());
    CallOutcome o = outcome(waiting);
    EXPECT_EQ(0, o.rc) << o.text << logs();
    // The checkpoint program's own message.
    EXPECT_NE(std::string::npos, o.text.find("saved")) << o.text;
    EXPECT_EQ(std::string::npos, o.text.find("forged")) << o.text;
    // Answered once, by the outcome: the serving schedd sent no "sent".
    EXPECT_EQ(std::string::npos, o.text.find("has been sent")) << o.text;
    EXPECT_TRUE(east.logged("RemoteCkptUpdate (CKPT_END) for step " + step +
                            ": send return data to the local inboundSchedd"))
        << logs();
}

TEST_F(RemoteCkptTest, AStepEndingMidCheckpointAnswersTheOtherClusterOnce) {
    start(true);
    if (HasFatalFailure()) return;
    std::string step = submit_running("ending");
    ASSERT_FALSE(step.empty());
    mztest::TestCluster::write_file(ckptdir + "/slow", "");
    auto waiting = call(step, true);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(ckptdir + "/args").find("/ending.") != std::string::npos; },
        60000))
        << logs();
    mztest::Outcome cancel =
        mztest::run_as(uid, gid, bin + "/commands/mzcancel", {step}, east.cluster.config_file());
    EXPECT_EQ(0, cancel.status) << cancel.out;
    // By the checkpoint's end as the step's processes go, or, when the
    // step ends first, by the job's schedd itself: once either way.
    CallOutcome o = outcome(waiting);
    EXPECT_NE(1000, o.rc) << logs();
    EXPECT_NE(0, o.rc) << o.text;
    unlink((ckptdir + "/slow").c_str());
    const std::string ended = "Step " + step + " terminated before checkpoint status";
    const std::string relayed = "RemoteCkptUpdate (CKPT_END) for step " + step;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string text = east.logText();
            return text.find(ended) != std::string::npos || text.find(relayed) != std::string::npos;
        },
        30000))
        << logs();
    EXPECT_EQ(1, mztest::count_of(east.logText(), "of cluster home queued to the serving Schedd"))
        << logs();
}

// The starter takes the order and sends no update at all (the startd's
// stand-in starter notes it and waits); the step is then removed. Only the
// job's schedd, as the step ends, can answer the waiting command: it tells
// it the step ended before its checkpoint's outcome was known, through the
// serving schedd, once.
TEST_F(RemoteCkptTest, AStepEndingBeforeAnyUpdateIsAnsweredByTheJobsScheddAsItEnds) {
    fs::remove(bindir + "/Miroz_starter");
    fs::create_symlink(fake_starter_path, bindir + "/Miroz_starter");
    start(true);
    if (HasFatalFailure()) return;
    const std::string comm = east.cluster.dir() + "/comm";
    auto notes = [&] {
        std::string all;
        for (const auto &e : fs::directory_iterator(comm))
            if (e.path().filename().string().rfind("fake_starter.", 0) == 0)
                all += mztest::read_file(e.path().string());
        return all;
    };
    std::string jcf = jobdir + "/quiet.cmd";
    mztest::TestCluster::write_file(
        jcf,
        "# @ job_name = quiet\n# @ executable = /bin/true\n# @ output = /dev/null\n"
        "# @ error = /dev/null\n# @ initialdir = " +
            jobdir + "\n# @ checkpoint = yes\n# @ ckpt_dir = " + ckptdir +
            "\n# @ ckpt_file = quiet\n# @ queue\n");
    chmod(jcf.c_str(), 0644);
    mztest::Outcome sub =
        mztest::run_as(uid, gid, bin + "/commands/mzsubmit", {jcf}, east.cluster.config_file());
    ASSERT_EQ(0, sub.status) << sub.out << logs();
    std::string::size_type at = sub.out.find("job \"");
    ASSERT_NE(std::string::npos, at) << sub.out;
    const std::string step = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5) + ".0";
    // Running as the schedd sees it: the order is only taken for a running
    // step.
    const std::regex running("MZ: Step " + std::regex_replace(step, std::regex("\\."), "\\.") +
                             ": state change [A-Za-z]+\\(old\\)->[A-Za-z]+\\(cur\\)->Running");
    ASSERT_TRUE(
        mztest::wait_for([&] { return std::regex_search(east_log("ScheddLog"), running); }, 90000))
        << logs() << notes();

    auto waiting = call(step, true);
    // The order reached the step's starter, which answers nothing.
    ASSERT_TRUE(mztest::wait_for([&] { return notes().find("ckpt ") != std::string::npos; }, 60000))
        << logs() << notes();
    EXPECT_FALSE(returned(waiting)) << outcome(waiting, 0).text;
    EXPECT_EQ(0, mztest::count_of(east.logText(), "of cluster home queued to the serving Schedd"))
        << logs();

    mztest::Outcome cancel =
        mztest::run_as(uid, gid, bin + "/commands/mzcancel", {step}, east.cluster.config_file());
    EXPECT_EQ(0, cancel.status) << cancel.out;
    CallOutcome o = outcome(waiting);
    ASSERT_NE(1000, o.rc) << logs() << notes();
    EXPECT_NE(0, o.rc) << o.text;
    EXPECT_NE(
        std::string::npos,
        o.text.find("Step " + step + " terminated before checkpoint status could be determined."))
        << o.text << logs();
    // The starter was ended by the removal and reported nothing of the
    // checkpoint.
    EXPECT_NE(std::string::npos, notes().find("signal 2")) << notes();
    EXPECT_EQ(0, mztest::count_of(east_log("ScheddLog"), step + " Checkpoint update CKPT"))
        << logs();
    // Once, from the job's schedd to the serving one, and the serving schedd
    // keeps nothing of it.
    EXPECT_EQ(1, mztest::count_of(east.logText(), "Checkpoint update (CKPT_START_FAILED) of"))
        << logs();
    EXPECT_EQ(0, mztest::count_of(east.logText(), "names no checkpoint this Schedd ordered"))
        << logs();
}

TEST_F(RemoteCkptTest, RefusalsAndUnknownHostsAreAnsweredWithTheirReasons) {
    start(false);
    if (HasFatalFailure()) return;
    const std::string host = east.cluster.host();
    struct Case {
        const char *name;
        std::string step;
        bool wait;
        int rc;
        const char *text;
        bool ordered;  // the job's schedd was asked
    } cases[] = {
        // The job's schedd refuses: its reason comes back through 146.
        {"no such step", host + ".999.0", true, -1, "is ignored, job step not found", true},
        {"a host outside east", "elsewhere.example.5.0", true, -9,
         "2539-846 A host name is missing from the remote checkpoint request in cluster east.",
         false},
        {"no host", "5.0", false, -9, "2539-846", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = mztest::count_of(east.logText(), "Sending checkpoint order");
        CallOutcome o = outcome(call(c.step, c.wait));
        EXPECT_EQ(c.rc, o.rc) << o.text << logs();
        EXPECT_NE(std::string::npos, o.text.find(c.text)) << o.text;
        EXPECT_EQ(before + (c.ordered ? 1 : 0),
                  mztest::count_of(east.logText(), "Sending checkpoint order"))
            << logs();
    }
    // Nothing is left waiting.
    EXPECT_EQ(0, mztest::count_of(east.logText(), "names no checkpoint this Schedd ordered"));
}

TEST_F(RemoteCkptTest, AJobScheddThatCannotBeReachedGives2512_839AfterFourAttempts) {
    start(false);
    if (HasFatalFailure()) return;
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait);
        const std::string gave_up = "Tried to send remote request to Schedd 4 times. Giving up.";
        const std::string failed = "unreached.invalid.3.0 Unable to send checkpoint request.";
        const int before = mztest::count_of(east.logText(), gave_up);
        const int attempts = mztest::count_of(east.logText(), failed);
        CallOutcome o = outcome(call("unreached.invalid.3.0", wait));
        EXPECT_EQ(-9, o.rc) << o.text << logs();
        EXPECT_NE(std::string::npos,
                  o.text.find("CkptCmd: 2512-839 Request to checkpoint job step "
                              "unreached.invalid.3.0 failed because the checkpoint order cannot "
                              "be sent to the Schedd on node unreached.invalid."))
            << o.text;
        EXPECT_EQ(before + 1, mztest::count_of(east.logText(), gave_up)) << logs();
        EXPECT_EQ(attempts + 4, mztest::count_of(east.logText(), failed)) << logs();
    }
}

}  // namespace
