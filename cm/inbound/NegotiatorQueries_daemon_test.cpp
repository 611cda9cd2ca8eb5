// The negotiator program's queries and the external scheduler's start
// request on loopback, asked by a client on an authenticated connection as
// the administrator (root) and as another user: the machine, cluster,
// class and job queries with their administrator integer, the active
// schedd list before and after the schedd is heard from, the daemon
// information, and Start with the external scheduler (the test's schedd
// receives JobStart) and with the backfill scheduler. Needs root (to send
// as another uid); skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/MzStartJob.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/StartParms.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::FakeScheddPort;

const uid_t other_uid = 65534;  // nobody

// A request body: writes what follows the command code.
using Body = std::function<bool(MzStream &)>;
// Reads the reply and sums it up as text.
using Reader = std::function<std::string(MzStream &)>;

// One request on an authenticated connection to port (tried again while
// the daemon's listeners come up; a busy machine gets a generous bound):
// the reader's text, or "no connection" / "not sent".
std::string ask(int port, int code, const Body &body, const Reader &reader) {
    std::unique_ptr<MzStream> s;
    mztest::wait_for([&] { return (s = mztest::open_session(port, "", 30000)) != nullptr; }, 30000);
    if (!s) return "no connection";
    s->encode();
    if (!(s->route(code) && body(*s) && s->endofrecord(TRUE))) return "not sent";
    std::string out = reader(*s);
    mztest::end_session(*s);
    return out;
}

// The same from a child running as other_uid.
std::string ask_as_other_user(int port, int code, const Body &body, const Reader &reader) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out = "no identity";
        if (setresgid(other_uid, other_uid, other_uid) == 0 &&
            setresuid(other_uid, other_uid, other_uid) == 0)
            out = ask(port, code, body, reader);
        ssize_t w = write(p[1], out.data(), out.size());
        (void)w;
        _exit(0);
    }
    close(p[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    close(p[0]);
    return got;
}

Body query(int flags, std::vector<std::string> hosts = {}) {
    return [flags, hosts](MzStream &s) {
        QueryParms p;
        p.flags = flags;
        for (const std::string &h : hosts) p.hosts.insert(string(h.c_str()));
        return p.route(s) != 0;
    };
}

// A body cut short: the first field of a request and nothing more.
Body truncated() {
    return [](MzStream &s) {
        int type = 0;
        return s.route(type) != 0;
    };
}

// The objects a query reply carries.
Element *keep_reply_object(Element *e) {
    if (dynamic_cast<Machine *>(e) || dynamic_cast<Job *>(e) || dynamic_cast<MzCluster *>(e))
        return e;
    return nullptr;
}

// Elements up to the ending integer: "<type>[:<name>] ... end=<n>".
std::string read_elements(MzStream &s) {
    s.decode();
    if (!s.skiprecord()) return "no reply";
    std::string out;
    for (int i = 0; i < 100; i++) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, keep_reply_object) || e == nullptr)
            return out + "undecodable";
        int v = 0;
        if (e->type() == MZ_IntegerElement && e->to_int(v)) {
            Element::discard(e);
            return out + "end=" + std::to_string(v);
        }
        if (Machine *m = dynamic_cast<Machine *>(e))
            out += std::string("machine:") + m->name().data() + " ";
        else if (e->type() == MZ_StringElement) {
            string t;
            e->to_string(t);
            out += std::string("name:") + t.data() + " ";
        } else {
            out += std::string(e->type_name()) + " ";
        }
        Element::discard(e);
    }
    return out + "too long";
}

// The class query's four vectors: "<class>:<max>/<free>/<bits> ... end=<n>".
std::string read_classes(MzStream &s) {
    s.decode();
    if (!s.skiprecord()) return "no reply";
    Vector<string> names(0, 5);
    Vector<int> maximum(0, 5), free(0, 5), bits(0, 5);
    if (!names.route(s) || !maximum.route(s) || !free.route(s) || !bits.route(s))
        return "undecodable";
    std::string out;
    for (int i = 0; i < names.size(); i++)
        out += std::string(names[i].data()) + ":" + std::to_string(maximum[i]) + "/" +
               std::to_string(free[i]) + "/" + std::to_string(bits[i]) + " ";
    Element *e = nullptr;
    int v = -1;
    if (!Element::route_decode(s, e) || e == nullptr || !e->to_int(v)) v = -1;
    if (e != nullptr) Element::discard(e);
    return out + "end=" + std::to_string(v);
}

// One integer answer.
std::string read_int(MzStream &s) {
    s.decode();
    int v = 0;
    if (!s.skiprecord() || !s.route(v)) return "no answer";
    return std::to_string(v);
}

// Nothing is answered: the end of the batch follows.
std::string read_nothing(MzStream &) { return "sent"; }

Body start_request(const std::string &step, std::vector<std::string> hosts, int devices = 0,
                   int protocols = 0) {
    return [step, hosts, devices, protocols](MzStream &s) {
        StartParms p;
        p.step_id = step.c_str();
        for (const std::string &h : hosts) p.machines.insert(string(h.c_str()));
        for (int i = 0; i < devices; i++) {
            p.devices.insert(string("sw0"));
            p.subsystems.insert(string("US"));
            p.windows.insert(i);
            p.memory.insert(1024);
        }
        for (int i = 0; i < protocols; i++) p.protocols.insert(string("MPI"));
        return p.route(s) != 0;
    };
}

class NegotiatorQueriesDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: sends requests as another uid";
        NegotiatorDaemonFixture::SetUp();
        host = cluster.host();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        unsetenv("MIROZ_CONFIG");
        NegotiatorDaemonFixture::TearDown();
    }
    bool start(const std::string &extra) {
        return start_negotiator(
                   "NEGOTIATOR_DEBUG = D_FULLDEBUG\nMIROZ_ADMIN = root\n"
                   "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n" +
                       extra,
                   "  class = small(2)\n"
                   "default: type = class\nsmall: type = class\n") != nullptr;
    }
    int port() { return cluster.port("NEGOTIATOR_PORT"); }
    bool logged(const std::string &text, int ms = 30000) {
        return cluster.wait_for_log(log_file(), text, ms);
    }

    std::string host;
};

TEST_F(NegotiatorQueriesDaemonTest, QueriesAnswerEveryRequesterWithItsAdministratorInteger) {
    ASSERT_TRUE(start("")) << out();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(logged("Startd update from " + host));
    const std::string machine = "machine:" + host + " ";

    // The schedd has not been heard from: no active schedd yet.
    EXPECT_EQ("end=1", ask(port(), 14, query(0), read_elements));
    EXPECT_EQ(machine + "end=1", ask(port(), 32, query(QueryParms::ALL), read_elements));
    EXPECT_EQ(machine + "end=0",
              ask_as_other_user(port(), 32, query(QueryParms::ALL), read_elements));
    EXPECT_EQ(machine + "end=1",
              ask(port(), 32, query(QueryParms::BY_HOST, {host}), read_elements));
    EXPECT_EQ("end=1", ask(port(), 32, query(QueryParms::BY_HOST, {"nowhere"}), read_elements));
    EXPECT_EQ("end=1", ask(port(), 32, query(0), read_elements));
    EXPECT_EQ("end=1", ask(port(), 32, truncated(), read_elements));
    EXPECT_EQ("MzCluster end=1", ask(port(), 18, query(QueryParms::ALL), read_elements));
    EXPECT_EQ("MzCluster end=0",
              ask_as_other_user(port(), 18, query(QueryParms::ALL), read_elements));
    EXPECT_EQ("end=1", ask(port(), 18, query(0), read_elements));
    EXPECT_EQ("small:2/2/0 end=1", ask(port(), 119, query(0), read_classes));
    EXPECT_EQ("small:2/2/0 end=0", ask_as_other_user(port(), 119, query(0), read_classes));

    // The schedd's update: the schedd is up. Then a job from it.
    MzMachine *m = new MzMachine(string(host.c_str()));
    m->get_ref("test");
    EXPECT_NE(INT_MIN, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m, 19));
    m->rel_ref("test");
    ASSERT_TRUE(logged("SCHEDD update for \"" + host + "\"\n"));
    ASSERT_EQ(1, send_jobs({small_serial_job(1)}));
    ASSERT_TRUE(logged("Step " + host + ".1.0 enqueued globalwait IDLE\n"));
    EXPECT_EQ("name:" + host + " end=1", ask(port(), 14, query(0), read_elements));
    EXPECT_EQ("Job end=1", ask(port(), 31, query(QueryParms::ALL), read_elements));
    EXPECT_EQ("Job end=0", ask_as_other_user(port(), 31, query(QueryParms::ALL), read_elements));
    EXPECT_EQ("Job end=1", ask(port(), 147, query(QueryParms::ALL), read_elements));
    EXPECT_EQ("end=1", ask(port(), 31, query(QueryParms::TOP_DOG), read_elements));
}

TEST_F(NegotiatorQueriesDaemonTest, DaemonInformationIsWrittenForAnAdministratorOnly) {
    ASSERT_TRUE(start("")) << out();
    const Body info = query(0x80);
    EXPECT_EQ("sent", ask_as_other_user(port(), 82, info, read_nothing));
    ASSERT_TRUE(logged("DAEMON_INFO: nobody is not an administrator; request ignored.\n"));
    EXPECT_EQ(std::string::npos, log().find("DAEMON_INFO: Got request"));
    EXPECT_EQ("sent", ask(port(), 82, query(0), read_nothing));
    ASSERT_TRUE(logged("DAEMON_INFO: Request for unknown data type.\n"));
    EXPECT_EQ(std::string::npos, log().find("DAEMON_INFO: Got request"));
    EXPECT_EQ("sent", ask(port(), 82, info, read_nothing));
    EXPECT_TRUE(logged("DAEMON_INFO: Got request for daemon info.\n"));
    EXPECT_EQ(std::string::npos, log().find("JobStartPreemptCollection::print: not built yet"));
    EXPECT_TRUE(logged("BF PR: global_step_path:\n"));
    EXPECT_TRUE(logged("BF PR: inventory, START\n"));
    EXPECT_TRUE(logged("BF PR: inventory, virtual space = V0..0\n"));
    // The connection goes on after a request without an answer.
    EXPECT_EQ("end=1", ask(port(), 14, query(0), read_elements));
}

TEST_F(NegotiatorQueriesDaemonTest, WithTheExternalSchedulerAnAdministratorStartsAStep) {
    // The start call's configuration, set before the fake schedd's threads
    // run (they read the environment) and unset once they ended.
    setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_TRUE(start("SCHEDULER_TYPE = API\n")) << out();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(logged("Startd update from " + host));
    ASSERT_EQ(1, send_jobs({small_serial_job(1)}));
    const std::string step = host + ".1.0";
    ASSERT_TRUE(logged("Step " + step + " enqueued globalwait IDLE\n"));

    // Refusals start nothing.
    EXPECT_EQ("-7", ask_as_other_user(port(), 84, start_request(step, {host}), read_int));
    EXPECT_EQ("-5", ask(port(), 84, start_request(host + ".9.0", {host}), read_int));
    EXPECT_EQ("-10", ask(port(), 84, start_request(step, {"nowhere"}), read_int));
    EXPECT_EQ("-22", ask(port(), 84, start_request(step, {host}, 1, 2), read_int));
    EXPECT_EQ("-1", ask(port(), 84, truncated(), read_int));
    EXPECT_EQ("-13", ask(port(), 84, start_request(step, {host, host}), read_int));
    EXPECT_TRUE(schedd.started().empty());

    // The start call of the core library, as an outside scheduling program
    // makes it.
    std::vector<char> name(host.begin(), host.end());
    name.push_back('\0');
    char *hosts[] = {name.data(), nullptr};
    MzError *err = nullptr;
    EXPECT_EQ(-5, mz_start_job((host + ".7.0").c_str(), hosts, nullptr, 0, &err));
    EXPECT_NE(nullptr, err);
    delete err;
    err = nullptr;
    EXPECT_EQ(0, mz_start_job(step.c_str(), hosts, nullptr, 0, &err));
    EXPECT_EQ(nullptr, err);
    delete err;
    delete ApiProcess::theApiProcess;
    EXPECT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 10000));
    EXPECT_EQ(schedd.started(), std::vector<std::string>{step});
    EXPECT_TRUE(logged("Started step " + step + "\n"));
    // Started once: a second request finds it Pending.
    EXPECT_EQ("-9", ask(port(), 84, start_request(step, {host}), read_int));
}

TEST_F(NegotiatorQueriesDaemonTest, WithTheBackfillSchedulerEveryStartIsRefused) {
    ASSERT_TRUE(start("SCHEDULER_TYPE = BACKFILL\n")) << out();
    EXPECT_EQ("-14", ask(port(), 84, start_request(host + ".1.0", {host}), read_int));
    EXPECT_EQ("-14", ask_as_other_user(port(), 84, start_request(host + ".1.0", {host}), read_int));
    EXPECT_TRUE(logged("Internal scheduler on, can't start job.\n"));
}

}  // namespace
