// Commands run with -X for another cluster: two schedd programs on
// loopback, each a cluster of its own (home, whose schedd is its outbound
// schedd; east, whose schedd is its inbound schedd), each with its own key
// material, the link between them TLS. This process plays both central
// managers; east's takes the job-control requests and answers them as a
// test sets. The commands run as "nobody".
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/api/RemoteCmdClient.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/Eventually.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace {

namespace fs = std::filesystem;

const std::string bin = MIROZ_BINARY_DIR;
const std::string schedd_program = bin + "/schedd/Miroz_schedd";

// What east's central manager was asked: the code, the connection's user
// and the steps named; answer is what it says (1: never answers).
struct Requests {
    std::mutex m;
    std::vector<int> codes;
    std::vector<std::string> users, steps, listed_users;
    std::atomic<int> answer{0};
    // The Zorbane query's status: 1 the machine follows, 0 none.
    std::atomic<int> zorbane{1};
    // Whether the cluster query is answered (else the connection ends).
    std::atomic<bool> clusters{false};
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return codes.size();
    }
};
Requests *requests = nullptr;

template <class P>
int take_request(MzStream &s, Machine *, void *) {
    P p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(int(s.routeFlag() & 0xffffff));
        requests->users.push_back(s.userName().data());
        for (int i = 0; i < p.steps.size(); i++) requests->steps.push_back(p.steps[i].data());
    }
    int a = requests->answer;
    if (a == 1) return 0;
    s.encode();
    return s.route(a) && s.endofrecord(1);
}

int take_hold(MzStream &s, Machine *m, void *arg) {
    // The hold's user list is kept too.
    MzHoldParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(MZ_CMD_HOLD);
        requests->users.push_back(s.userName().data());
        for (int i = 0; i < p.steps.size(); i++) requests->steps.push_back(p.steps[i].data());
        for (int i = 0; i < p.users.size(); i++)
            requests->listed_users.push_back(p.users[i].data());
    }
    (void)m;
    (void)arg;
    int a = requests->answer;
    if (a == 1) return 0;
    s.encode();
    return s.route(a) && s.endofrecord(1);
}

// A modification: taken (answer 0) or refused (-1) with code -28 for the
// step and a message.
int take_modify(MzStream &s, Machine *, void *) {
    MzModifyParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(MZ_CMD_MODIFY_JOB);
        requests->users.push_back(s.userName().data());
        for (int i = 0; i < p.step_ids.size(); i++) requests->steps.push_back(p.step_ids[i].data());
    }
    int a = requests->answer;
    if (a == 1) return 0;
    s.encode();
    if (!s.route(a) || !s.endofrecord(1)) return 0;
    if (a == 0) return 1;
    std::vector<int> codes{-28};
    std::vector<string> ids{p.step_ids.size() ? p.step_ids[0] : string("")};
    std::vector<string> messages{string("the licenses are all taken")};
    bool ok = true;
    for (Element *e : {Element::allocate_array(codes), Element::allocate_array(ids),
                       Element::allocate_array(messages)}) {
        ok = ok && Element::route_encode(s, e);
        Element::discard(e);
    }
    return ok && s.endofrecord(1);
}

// A class query: the user it came from, then two classes' vectors.
int take_class_query(MzStream &s, Machine *, void *) {
    QueryParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(MZ_CMD_QUERY_CLASSES);
        requests->users.push_back(s.userName().data());
    }
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free(0, 5), constraints(0, 5);
    for (const char *n : {"short", "long"}) names.insert(string(n));
    for (int v : {6, 2}) maximum.insert(v);
    for (int v : {5, 1}) free.insert(v);
    for (int v : {0, 0}) constraints.insert(v);
    s.encode();
    Element *end = Element::allocate_int(0);
    bool ok = names.route(s) && maximum.route(s) && free.route(s) && constraints.route(s) &&
              Element::route_encode(s, end) && s.endofrecord(1);
    Element::discard(end);
    return ok;
}

// The cluster query: east's cluster record, when a test serves it.
int take_cluster_query(MzStream &s, Machine *, void *) {
    QueryParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    if (!requests->clusters) return 0;
    MzCluster *c = new MzCluster();
    c->negotiator_interval = 60;
    Element *end = Element::allocate_int(0);
    s.encode();
    Element *e = c;
    bool ok = Element::route_encode(s, e) && Element::route_encode(s, end) && s.endofrecord(1);
    Element::discard(end);
    Element::discard(e);
    return ok;
}

// The Zorbane query: east's machine (status 1, then the machine in its
// fast form in the current form) or none (status 0 alone).
int take_zorbane_query(MzStream &s, Machine *, void *) {
    QueryParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(MZ_CMD_QUERY_ZORBANE);
        requests->users.push_back(s.userName().data());
    }
    int status = requests->zorbane;
    s.encode();
    if (!s.route(status) || !s.endofrecord(1)) return 0;
    if (status != 1) return 1;
    ZbMachine m;
    m.name = "eastzb";
    m.machine_size.x = 2;
    m.machine_size.y = 1;
    m.machine_size.z = 1;
    m.job_count = 7;
    Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    Machine *was = record != nullptr ? record->current_machine : nullptr;
    if (record != nullptr) record->current_machine = nullptr;
    s.setRouteFlag(0x38000096);
    bool ok = m.routeFastPath(s);
    s.setRouteFlag(0);
    if (record != nullptr) record->current_machine = was;
    return ok && s.endofrecord(1);
}

// The job query: one record of east's own making, its first word, a
// count and that many blocks of answer_blocks (what the helper copies on
// as it comes; the tests read it back as it was written).
std::atomic<int> answer_blocks{0};
const int block_bytes = (1 << 20) - 12;
char block_byte(int block, int i) { return char('a' + (block * 7 + i) % 26); }
// After cut_after blocks the connection ends (-1: never); when blocks
// went before it, only once the command has read its first block, so the
// answer has begun on the command's side whatever the load (cut_out tells
// it waited a minute in vain). After hold_after blocks the answer waits,
// at most a minute, until the command has read its first block (-1:
// never); held_out tells it waited it out.
std::atomic<int> cut_after{-1}, hold_after{-1};
std::atomic<bool> held_out{false}, cut_out{false};
std::mutex first_read_lock;
std::condition_variable first_read_cv;
bool first_read = false;
// Set by the command's reader after its first block (BlockReader::pause),
// cleared before each test.
void set_first_read(bool read) {
    std::lock_guard<std::mutex> l(first_read_lock);
    first_read = read;
    first_read_cv.notify_all();
}
// Whether the command read its first block within a minute.
bool wait_first_read() {
    std::unique_lock<std::mutex> l(first_read_lock);
    return first_read_cv.wait_for(l, std::chrono::seconds(60), [] { return first_read; });
}
int take_job_query(MzStream &s, Machine *, void *) {
    QueryParms p;
    s.decode();
    if (!p.route(s)) return 0;
    s.skiprecord();
    {
        std::lock_guard<std::mutex> l(requests->m);
        requests->codes.push_back(MZ_CMD_QUERY_JOBS);
        requests->users.push_back(s.userName().data());
    }
    int first = 7, count = answer_blocks;
    s.encode();
    if (!s.route(first) || !s.route(count)) return 0;
    std::string bytes(size_t(block_bytes), '\0');
    for (int b = 0; b < count; b++) {
        // (What was written before is out but the last of the send buffer.)
        if (b == cut_after) {
            if (b > 0) cut_out = !wait_first_read();
            return 0;
        }
        if (b == hold_after) held_out = !wait_first_read();
        for (int i = 0; i < block_bytes; i++) bytes[size_t(i)] = block_byte(b, i);
        datum d = {&bytes[0], block_bytes};
        if (!s.route(d)) return 0;
    }
    return s.endofrecord(1);
}

// Reads take_job_query's record from s: the blocks read whole and as
// written; after the first block, pause() (if set) runs.
struct BlockReader {
    int blocks = 0;
    bool intact = true;
    std::function<void()> pause;
    bool operator()(MzStream &s) {
        int first = 0, count = 0;
        if (!s.route(first) || first != 7 || !s.route(count)) return false;
        for (int b = 0; b < count; b++) {
            datum d = {nullptr, 0};
            if (!s.route(d)) return false;
            bool same = d.dsize == block_bytes;
            for (int i = 0; same && i < block_bytes; i++) same = d.dptr[i] == block_byte(b, i);
            free(d.dptr);
            intact = intact && same;
            blocks++;
            if (b == 0 && pause) pause();
        }
        return intact;
    }
};

using mztest_remote::Side;

class RemoteCmdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (commands run as another user)";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        requests = &reqs;
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(home.cluster.start_munge());
        home.serve_cm();
        east.serve_cm([](CommandTable &t) {
            t.registerCommand(MZ_CMD_PRIO, "Prio", &take_request<MzPrioParms>);
            t.registerCommand(MZ_CMD_REMOVE, "Remove", &take_request<MzCancelParms>);
            t.registerCommand(MZ_CMD_HOLD, "Hold", &take_hold);
            t.registerCommand(MZ_CMD_MODIFY_JOB, "ModifyJob", &take_modify);
            t.registerCommand(MZ_CMD_QUERY_CLASSES, "QueryClasses", &take_class_query);
            t.registerCommand(MZ_CMD_QUERY_ZORBANE, "QueryZorbane", &take_zorbane_query);
            t.registerCommand(MZ_CMD_QUERY_CLUSTERS, "QueryClusters", &take_cluster_query);
            t.registerCommand(MZ_CMD_QUERY_JOBS, "QueryJobs", &take_job_query);
        });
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
        // The programs the schedds run, in one directory.
        bindir = home.cluster.dir() + "/bin";
        fs::create_directories(bindir);
        fs::create_symlink(bin + "/schedd/mzremoteorder", bindir + "/mzremoteorder");
        fs::create_symlink(bin + "/schedd/mzremotequery", bindir + "/mzremotequery");
        fs::create_symlink(bin + "/auxiliary/mzuserproxy", bindir + "/mzuserproxy");
        for (Side *s : {&home, &east}) chmod(s->cluster.dir().c_str(), 0755);
        chmod(bindir.c_str(), 0755);
    }
    void TearDown() override {
        home.stop();
        east.stop();
        if (HasFailure())
            std::cerr << "home ScheddLog:\n"
                      << home.logText() << "\neast ScheddLog:\n"
                      << east.logText() << std::endl;
        for (Side *s : {&home, &east}) s->cm.reset();
        MzIdentity::setSocket(nullptr);
        if (saved_alloc) Step::_allocFcn = saved_alloc;
        requests = nullptr;
    }

    static std::string debug() {
        return "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
               "MIROZ_ADMIN = root\n";
    }
    // east's inbound schedds are inbound (blank separated; "" none).
    void configure_home(const std::string &inbound, const std::string &extra = "") {
        std::string host = home.cluster.host();
        home.cluster.write_config(
            debug() + "BIN = " + bindir + "\n" + extra,
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) +
                "\n"
                "east: type = cluster\n\tcentral_managers = " +
                host + (inbound.empty() ? std::string() : "\n\tinbound_hosts = " + inbound) +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) + "\n");
    }
    // east; with homeSchedds false its stanza of home names no schedd host.
    void configure_east(bool homeSchedds = true, const std::string &extra = "",
                        const std::string &stanzas = "") {
        std::string host = east.cluster.host();
        east.cluster.write_config(
            debug() + "MUNGE_SOCKET = " + home.cluster.munge_socket() + "\nBIN = " + bindir + "\n" +
                extra,
            stanzas + "east: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\tinbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) +
                "\n"
                "home: type = cluster\n\tcentral_managers = " +
                host + (homeSchedds ? "\n\toutbound_hosts = " + host : std::string()) +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n");
    }
    void start_both() {
        east.start();
        ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
        home.start();
        ASSERT_TRUE(home.logged("serves other clusters on port")) << home.logText();
    }
    // A command of home run as nobody.
    mztest::Outcome run(const std::string &command, const std::vector<std::string> &args) {
        return mztest::run_as(uid, gid, bin + "/commands/" + command, args,
                              home.cluster.config_file());
    }
    // This process as a command of home: home's configuration read now,
    // for this test (a configuration an earlier test read is read again,
    // so its ports and keys are not this test's). Null when it cannot be.
    ApiProcess *read_home_config() {
        setenv("MIROZ_CONFIG", home.cluster.config_file().c_str(), 1);
        ApiProcess *process = ApiProcess::create(0);
        try {
            ApiProcess::reconfig(process, 0);
        } catch (const MzError &e) {
            ADD_FAILURE() << "home's configuration: " << e.text().data();
            return nullptr;
        }
        return process;
    }
    // A mapper exit that prints its text for every user.
    std::string mapper(const std::string &body) {
        std::string path = bindir + "/mapper";
        mztest::TestCluster::write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    Requests reqs;
    Side home, east;
    int home_port = -1, east_port = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string bindir;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(RemoteCmdTest, HoldCancelAndPriorityReachTheOtherClusterAsTheUser) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    std::string step = east.cluster.host() + ".7.0";
    struct Case {
        const char *command;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"mzhold", {"-X", "east", step}, MZ_CMD_HOLD},
        {"mzcancel", {"-X", "east", step}, MZ_CMD_REMOVE},
        {"mzprio", {"-p", "50", "-X", "east", step}, MZ_CMD_PRIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        size_t before = reqs.count();
        mztest::Outcome o = run(c.command, c.args);
        EXPECT_EQ(0, o.status) << o.out;
        EXPECT_NE(std::string::npos,
                  o.out.find("The remote command has been sent to the central manager in "
                             "cluster east."))
            << o.out;
        ASSERT_EQ(before + 1, reqs.count()) << o.out;
        std::lock_guard<std::mutex> l(reqs.m);
        EXPECT_EQ(c.code, reqs.codes.back());
        // East's central manager sees the user's own credential, not the
        // schedd's.
        EXPECT_EQ("nobody", reqs.users.back());
        EXPECT_EQ(step, reqs.steps.back());
    }
    EXPECT_TRUE(home.logged("RemoteCmdInbound: send ack back to command process. ack = 0"));
}

TEST_F(RemoteCmdTest, AModificationIsTakenOrRefusedWithTheCentralManagersReasons) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    std::string step = east.cluster.host() + ".7.0";
    mztest::Outcome o = run("mzmodify", {"-X", "east", "-c", "2", step});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("The remote command has been sent to the central manager in cluster "
                         "east."))
        << o.out;
    ASSERT_EQ(1u, reqs.count()) << o.out;
    {
        std::lock_guard<std::mutex> l(reqs.m);
        EXPECT_EQ(MZ_CMD_MODIFY_JOB, reqs.codes.back());
        EXPECT_EQ("nobody", reqs.users.back());
        EXPECT_EQ(step, reqs.steps.back());
    }
    reqs.answer = -1;
    o = run("mzmodify", {"-X", "east", "-c", "2", step});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find(step + ": the resources were refused (-28)")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("the licenses are all taken")) << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("has been sent to the central manager")) << o.out;
    // Never answered: 2539-849 after four attempts.
    reqs.answer = 1;
    size_t before = reqs.count();
    o = run("mzmodify", {"-X", "east", "-c", "2", step});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2539-849")) << o.out;
    EXPECT_EQ(before + 4, reqs.count());
}

TEST_F(RemoteCmdTest, ARefusedHoldIsAnsweredAsAnErrorNotAsSent) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    reqs.answer = -1;
    mztest::Outcome o = run("mzhold", {"-X", "east", east.cluster.host() + ".7.0"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2539-851")) << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("has been sent")) << o.out;
    EXPECT_EQ(1u, reqs.count());
}

TEST_F(RemoteCmdTest, ACentralManagerThatNeverAnswersGives2539_849AfterFourAttempts) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    reqs.answer = 1;
    mztest::Outcome o = run("mzcancel", {"-X", "east", east.cluster.host() + ".7.0"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2539-849")) << o.out;
    EXPECT_EQ(4u, reqs.count());
}

TEST_F(RemoteCmdTest, FailuresOnTheWayReachTheCommand) {
    struct Case {
        const char *name;
        std::string inbound;  // east's inbound hosts as home knows them
        bool east_knows_home;
        bool east_up;
        const char *message;
    } cases[] = {
        {"no inbound hosts", "", true, true, "2512-259"},
        {"east does not know home's schedd", east.cluster.host(), false, true, "2512-258"},
        {"two inbound schedds down", "127.0.0.1 " + east.cluster.host(), true, false, "2539-852"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure_home(c.inbound);
        configure_east(c.east_knows_home);
        if (c.east_up) {
            east.start();
            ASSERT_TRUE(east.logged("serves other clusters on port"));
        }
        home.start();
        mztest::Outcome o = run("mzhold", {"-X", "east", east.cluster.host() + ".7.0"});
        EXPECT_EQ(1, o.status) << o.out;
        EXPECT_NE(std::string::npos, o.out.find(c.message)) << o.out;
        if (std::string(c.message) == "2512-258") {
            // The refusing schedd is named.
            EXPECT_NE(std::string::npos,
                      o.out.find("Remote Schedd " + east.cluster.host() + " is not configured"))
                << o.out;
        }
        EXPECT_EQ(0u, reqs.count());
        home.stop();
        east.stop();
        std::error_code ec;
        fs::remove(home.log(), ec);
        fs::remove(east.log(), ec);
    }
}

TEST_F(RemoteCmdTest, TheUserAndTheUserListAreMappedAndChecked) {
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> args;
        const char *message;  // null: taken
    } cases[] = {
        {"mapped to a user that does not exist",
         "echo nosuchuser4711",
         {"-X", "east", "-u", "nobody"},
         "2539-847"},
        {"mapped to root", "echo root", {"-X", "east", "-u", "nobody"}, "2539-847"},
        {"the mapper fails", "exit 3", {"-X", "east", "-u", "nobody"}, "2539-832"},
        {"a listed user is not mapped",
         "if [ \"$1\" = nobody ]; then echo nobody; else exit 1; fi",
         {"-X", "east", "-u", "nobody", "ghost"},
         "2539-848"},
        {"mapped", "echo nobody", {"-X", "east", "-u", "nobody"}, nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A user list needs a host list with -X.
        c.args.push_back("-h");
        c.args.push_back(east.cluster.host());
        configure_home(east.cluster.host());
        configure_east(true, "MIROZ_USER = nobody\ncluster_user_mapper = " + mapper(c.body) + "\n");
        start_both();
        size_t before = reqs.count();
        mztest::Outcome o = run("mzhold", c.args);
        if (c.message == nullptr) {
            EXPECT_EQ(0, o.status) << o.out;
            ASSERT_EQ(before + 1, reqs.count()) << o.out;
            std::lock_guard<std::mutex> l(reqs.m);
            EXPECT_EQ("nobody", reqs.users.back());
        } else {
            EXPECT_EQ(1, o.status) << o.out;
            EXPECT_NE(std::string::npos, o.out.find(c.message)) << o.out;
            EXPECT_EQ(before, reqs.count());
        }
        home.stop();
        east.stop();
        std::error_code ec;
        fs::remove(home.log(), ec);
        fs::remove(east.log(), ec);
    }
}

TEST_F(RemoteCmdTest, MzstatusDashCShowsTheClustersTheScheddKnows) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    mztest::Outcome o = run("mzstatus", {"-C"});
    EXPECT_EQ(0, o.status) << o.out;
    for (const std::string &line :
         {"Sending request to Schedd \"" + home.cluster.host() + "\" in cluster \"home\"",
          std::string("home: type = cluster\n\tLocal = True\n"),
          std::string("east: type = cluster\n\tLocal = False\n"),
          "\tsecure_schedd_port = " + std::to_string(east_port) + "\n",
          "\tinbound_hosts = " + east.cluster.host() + "\n"})
        EXPECT_NE(std::string::npos, o.out.find(line)) << line << "\n" << o.out;
    // A schedd that cannot be reached: 2512-302 and status 1.
    home.stop();
    o = run("mzstatus", {"-C"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("2512-302 Unable to retrieve multicluster information from Schedd \"" +
                         home.cluster.host() + "\" in cluster \"home\"."))
        << o.out;
}

// Queries of east from home: asked of east's central manager as the user
// (its class settings are east's stanzas, not home's), retried six times
// to a give-up that carries each attempt's message; the analysis of mzq -s
// is what east's mzq printed, with its failing exit status.
TEST_F(RemoteCmdTest, QueriesAreAskedThereAsTheUserAndGiveUpAfterSixAttempts) {
    configure_home(east.cluster.host());
    configure_east(true, "", "short: type = class\n\tclass_comment = east's own short jobs\n");
    mztest::TestCluster::write_file(bindir + "/mzq",
                                    "#!/bin/sh\necho \"analysis of $2 here\"\nexit 3\n");
    chmod((bindir + "/mzq").c_str(), 0755);
    start_both();

    mztest::Outcome o = run("mzclass", {"-l", "-X", "east"});
    EXPECT_EQ(0, o.status) << o.out << east.logText();
    EXPECT_NE(std::string::npos, o.out.find("Cluster east")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Class_comment: east's own short jobs")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("Name: long")) << o.out;
    ASSERT_EQ(1u, reqs.count());
    {
        std::lock_guard<std::mutex> l(reqs.m);
        EXPECT_EQ("nobody", reqs.users.back());
    }

    // East's central manager does not serve the cluster query: each of six
    // attempts fails reading its answer.
    o = run("mzstatus", {"-X", "east"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2512-304")) << o.out;
    size_t retries = 0;
    for (size_t at = 0; (at = o.out.find("2539-859 The Cluster route from the central manager "
                                         "failed. Will retry.",
                                         at)) != std::string::npos;
         at++)
        retries++;
    EXPECT_EQ(6u, retries) << o.out;
    // Each message starts with the request's route.
    EXPECT_NE(std::string::npos, o.out.find("]->[home:")) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("->[east:" + east.cluster.host() +
                         "]: 2539-858 The remote Schedd tried to send the remote request to the "
                         "central manager 6 times. Giving up."))
        << o.out;

    // East's schedd's view of the clusters, asked there; a schedd east does
    // not configure is never asked.
    o = run("mzstatus", {"-C", "-X", "east"});
    EXPECT_EQ(0, o.status) << o.out << east.logText();
    EXPECT_NE(std::string::npos, o.out.find("east: type = cluster\n\tLocal = True\n")) << o.out;
    o = run("mzstatus", {"-C", "outside.example", "-X", "east"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos,
              o.out.find("QueryMClusterCmd: Host outside.example could not be found in cluster "
                         "east."))
        << o.out;

    std::string step = east.cluster.host() + ".7.0";
    o = run("mzq", {"-s", step, "-X", "east"});
    EXPECT_EQ(1, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("analysis of " + step + " here")) << o.out;
    EXPECT_EQ(1u, reqs.count());
}

// East's Zorbane machine asked from home through the core's query call
// with the cluster named, as `mzstatus -b -X east` does: the machine is
// east's; a negotiator without one gives an empty answer at once (one
// request, no retry), which the command shows as a system not active.
TEST_F(RemoteCmdTest, TheZorbaneMachineOfTheOtherClusterIsAskedThere) {
    configure_home(east.cluster.host(), "ZORBANE_ENABLED = true\n");
    configure_east();
    start_both();
    // mzstatus asks for the cluster's record first.
    reqs.clusters = true;
    mztest::Outcome o = run("mzstatus", {"-b", "-X", "east"});
    EXPECT_EQ(0, o.status) << o.out << east.logText();
    EXPECT_NE(std::string::npos, o.out.find("Cluster east")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("eastzb")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2x1x1")) << o.out;
    ASSERT_EQ(1u, reqs.count()) << o.out;
    {
        std::lock_guard<std::mutex> l(reqs.m);
        EXPECT_EQ(MZ_CMD_QUERY_ZORBANE, reqs.codes.back());
        EXPECT_EQ("nobody", reqs.users.back());
    }
    reqs.zorbane = 0;
    o = run("mzstatus", {"-b", "-X", "east"});
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("2512-306 The Zorbane system is not active.")) << o.out;
    EXPECT_EQ(std::string::npos, o.out.find("2539-85")) << o.out;
    EXPECT_EQ(2u, reqs.count()) << o.out;
}

// This process as a command of home (as root, whom east's mapper maps to
// nobody): home's configuration is read for the test, and the one the fake
// central managers' listeners made is put back at the end.
class RemoteAnswerTest : public RemoteCmdTest {
  protected:
    void SetUp() override {
        RemoteCmdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        configure_home(east.cluster.host());
        configure_east(
            true, "MIROZ_USER = nobody\ncluster_user_mapper = " + mapper("echo nobody") + "\n");
        start_both();
        // (Left as they were by a test that stopped early.)
        cut_after = -1;
        hold_after = -1;
        set_first_read(false);
        held_out = false;
        cut_out = false;
        saved = MzConfig::installed();
        process = read_home_config();
        ASSERT_NE(nullptr, process);
    }
    void TearDown() override {
        if (saved != nullptr) MzConfig::setCurrent(saved);
        unsetenv("MIROZ_CONFIG");
        RemoteCmdTest::TearDown();
    }
    RemoteCmdOutcome ask(const RemoteAnswerReader *reader) {
        QueryParms parms;
        RemoteCmdClient client(process);
        client.setWaitSeconds(120);
        return client.send(RemoteCmdRequest::QUERY, parms, "east", MZ_CMD_QUERY_JOBS, nullptr,
                           reader);
    }
    // The threads of home's schedd.
    size_t home_threads() {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(
                 "/proc/" + std::to_string(home.schedd->pid()) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            n++;
        return n;
    }
    MzConfig *saved = nullptr;
    ApiProcess *process = nullptr;
};

// A job answer of several parts: read as it comes by a command that asks
// for parts, gathered whole by home's schedd for one that does not; the
// same bytes either way.
TEST_F(RemoteAnswerTest, AnAnswerComesInPartsToACommandThatAsksAndWholeToOneThatDoesNot) {
    answer_blocks = 5;
    BlockReader read;
    RemoteAnswerReader reader = std::ref(read);
    RemoteCmdOutcome out = ask(&reader);
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_EQ(0, out.rc);
    EXPECT_TRUE(out.read_as_it_came);
    EXPECT_TRUE(out.read_ok);
    EXPECT_EQ(5, read.blocks);
    EXPECT_TRUE(out.payload.empty());

    out = ask(nullptr);
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_EQ(0, out.rc);
    EXPECT_FALSE(out.read_as_it_came);
    ASSERT_TRUE(out.has_payload);
    BlockReader whole;
    {
        datum block = {&out.payload[0], int(out.payload.size())};
        MzStream s(&block, 1);
        EXPECT_TRUE(whole(s));
    }
    EXPECT_EQ(5, whole.blocks);
    EXPECT_EQ(2u, reqs.count());
}

// East's schedd killed while its answer is on its way: the command gets a
// final answer that says so, home's schedd keeps no thread of it, and
// the next request after east's restart is answered.
TEST_F(RemoteAnswerTest, ALinkCutMidAnswerGivesTheCommandAClearErrorAndLeavesNothingBehind) {
    // A small answer first: the link's queue and its thread exist.
    answer_blocks = 1;
    BlockReader small;
    RemoteAnswerReader small_reader = std::ref(small);
    ASSERT_EQ(0, ask(&small_reader).rc) << home.logText();
    const size_t threads = home_threads();

    // More than the connections and the command's queue of parts hold:
    // east is still sending while the reader waits after its first block.
    answer_blocks = 100;
    std::mutex m;
    std::condition_variable cv;
    bool paused = false, go = false;
    BlockReader read;
    read.pause = [&] {
        std::unique_lock<std::mutex> l(m);
        paused = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(120), [&] { return go; });
    };
    RemoteAnswerReader reader = std::ref(read);
    RemoteCmdOutcome out;
    std::thread command([&] { out = ask(&reader); });
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return paused; }))
            << home.logText();
    }
    kill(east.schedd->pid(), SIGKILL);
    EXPECT_TRUE(east.schedd->wait_exit(20000));
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
    command.join();
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_EQ(-2, out.rc);
    EXPECT_TRUE(out.read_as_it_came);
    EXPECT_FALSE(out.read_ok);
    EXPECT_LT(read.blocks, 100);
    EXPECT_TRUE(read.intact);
    ASSERT_EQ(1u, out.messages.size());
    EXPECT_EQ("RemoteCmd: The answer from cluster east was cut short.\n", out.messages[0]);
    EXPECT_TRUE(home.logged("was cut short"));
    EXPECT_TRUE(testing_util::eventually([&] { return home_threads() <= threads; },
                                         std::chrono::seconds(20)))
        << home_threads() << " threads, " << threads << " before";

    // One request, one final answer: the next is answered in full.
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    answer_blocks = 2;
    BlockReader again;
    RemoteAnswerReader again_reader = std::ref(again);
    out = ask(&again_reader);
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_EQ(0, out.rc);
    EXPECT_TRUE(out.read_ok);
    EXPECT_EQ(2, again.blocks);
    EXPECT_TRUE(out.messages.empty());
}

// The answer goes on while east's central manager still writes it: the
// command reads its first block while the central manager waits for just
// that (without the overlap it would wait its minute out).
TEST_F(RemoteAnswerTest, TheCommandReadsTheFirstPartBeforeTheCentralManagerHasSentTheLast) {
    answer_blocks = 5;
    hold_after = 3;
    BlockReader read;
    read.pause = [] { set_first_read(true); };
    RemoteAnswerReader reader = std::ref(read);
    RemoteCmdOutcome out = ask(&reader);
    hold_after = -1;
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_FALSE(held_out) << "the first block came only after the whole answer";
    EXPECT_EQ(0, out.rc);
    EXPECT_TRUE(out.read_ok);
    EXPECT_TRUE(read.intact);
    EXPECT_EQ(5, read.blocks);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(1u, reqs.count());
}

// East's central manager ends its answer early: before any part went the
// query is asked again (four attempts, a give-up); once parts went it is
// not, and the command is told the answer was cut short. (The cut comes
// after the command read a block: until the answer's sender takes its
// first part, a failed attempt is taken back and asked again unseen.)
TEST_F(RemoteAnswerTest, AnAnswerCutShortAfterPartsWentIsToldAndNotAskedAgain) {
    answer_blocks = 5;
    cut_after = 3;
    BlockReader read;
    read.pause = [] { set_first_read(true); };
    RemoteAnswerReader reader = std::ref(read);
    RemoteCmdOutcome out = ask(&reader);
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_FALSE(cut_out) << "the command read no block before the cut";
    EXPECT_EQ(-2, out.rc);
    EXPECT_FALSE(out.read_ok);
    EXPECT_TRUE(read.intact);
    EXPECT_GE(read.blocks, 1);
    EXPECT_LT(read.blocks, 3);
    ASSERT_EQ(1u, out.messages.size()) << east.logText();
    EXPECT_EQ("RemoteCmd: The answer from cluster east was cut short.\n", out.messages[0]);
    EXPECT_EQ(1u, reqs.count());
    EXPECT_TRUE(east.logged("failed after parts of it went (read)")) << east.logText();

    // Cut before a whole part: tried again, unseen by the command.
    cut_after = 0;
    BlockReader none;
    RemoteAnswerReader none_reader = std::ref(none);
    out = ask(&none_reader);
    cut_after = -1;
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state) << home.logText();
    EXPECT_EQ(-5, out.rc);
    EXPECT_EQ(0, none.blocks);
    EXPECT_EQ(5u, reqs.count());
    ASSERT_FALSE(out.messages.empty());
    EXPECT_NE(std::string::npos, out.messages.back().find("2539-858")) << out.messages.back();
}

// A hold whose block claims another user than the one who sends it.
class ForgedHold : public MzHoldParms {
  public:
    int route(MzStream &s) override {
        if (s.isEncoding()) user_name = "nobody";
        return MzHoldParms::route(s);
    }
};

TEST_F(RemoteCmdTest, TheRequesterIsTheCredentialsUserNotTheBlocks) {
    configure_home(east.cluster.host());
    configure_east();
    start_both();
    // Reading the configuration installs it as the process's own; the one
    // the fake central managers' listeners made is put back at the end.
    MzConfig *saved = MzConfig::installed();
    struct Restore {
        MzConfig *c;
        ~Restore() {
            if (c != nullptr) MzConfig::setCurrent(c);
            unsetenv("MIROZ_CONFIG");
        }
    } restore{saved};
    ApiProcess *process = read_home_config();
    ASSERT_NE(nullptr, process);
    ForgedHold parms;
    parms.steps.insert(string((east.cluster.host() + ".7.0").c_str()));
    RemoteCmdClient client(process);
    client.setWaitSeconds(60);
    // This process is root: home's schedd sends root on, whom east
    // refuses, whatever the block said.
    RemoteCmdOutcome out = client.send(RemoteCmdRequest::HOLD, parms, "east");
    ASSERT_EQ(RemoteCmdOutcome::ANSWERED, out.state);
    EXPECT_EQ(-9, out.rc);
    ASSERT_EQ(1u, out.messages.size());
    EXPECT_NE(std::string::npos, out.messages[0].find("2539-847 The mapped user name root"))
        << out.messages[0];
    EXPECT_EQ(0u, reqs.count());
    EXPECT_TRUE(home.logged("The request names user nobody; it is user root's."));
}

}  // namespace
