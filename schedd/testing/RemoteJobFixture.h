// Two clusters for the remote-job daemon tests: two schedd programs on
// loopback, each a cluster of its own (home, whose schedd is its outbound
// schedd; east, whose schedd is its inbound schedd), each with its own key
// material, the link between them TLS; both serve a port for other
// clusters. This process plays both central managers (one MUNGE daemon:
// between the clusters only the links' TLS identities count). The owner is
// "nobody". Mail is dropped into each cluster's "mail" directory.
#ifndef SCHEDD_REMOTEJOBFIXTURE_H
#define SCHEDD_REMOTEJOBFIXTURE_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/model/Step.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/MzError.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/HangWatch.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace mztest_remote {

namespace fs = std::filesystem;

const std::string bin = MIROZ_BINARY_DIR;
const std::string schedd_program = bin + "/schedd/Miroz_schedd";
const std::string mzsubmit_path = bin + "/commands/mzsubmit";

// An order whose payload fill writes; the int answering it is stored into
// answer.
class Order : public OutboundTransAction {
  public:
    Order(int code, std::function<int(MzStream &)> fill, std::atomic<int> *answer)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _fill(std::move(fill)), _answer(answer) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        MzStream &s = *_stream;
        s.setRouteFlag(routeFlag());
        s.encode();
        _result = _fill(s) && s.endofrecord(1);
        if (!_result) return;
        s.decode();
        int v = 0;
        if (s.skiprecord() && s.route(v)) _answer->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    std::function<int(MzStream &)> _fill;
    std::atomic<int> *_answer;
};

// Sends an order to host:port (over a link made with the key material in
// keysDir, proving its cluster to cluster `to`, when keysDir is given);
// its answer, -1000 when none came.
inline int send_order(const std::string &host, int port, int code,
                      std::function<int(MzStream &)> fill, const std::string &keysDir = "",
                      const std::string &to = "") {
    std::atomic<int> answer{-1000};
    MachineQueue *q = new MachineQueue(host.c_str(), port, MZ_SOCKET_STREAM);
    q->setTimeout(10000);
    if (!keysDir.empty()) {
        std::string why;
        std::shared_ptr<ClusterKeys> keys = ClusterKeys::load(keysDir, why);
        EXPECT_TRUE(keys) << why;
        if (!keys) return -1000;
        q->setLinkOpener([keys, to](int fd, int timeoutMs, std::string &w) -> FileDesc * {
            return ClusterLink::connect(fd, *keys, to, timeoutMs, w);
        });
    }
    q->enQueue(new Order(code, std::move(fill), &answer), nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 60000));
    q->rel_ref("test");
    return answer.load();
}

// A link to the port for other clusters at 127.0.0.1:port with the key
// material in keysDir, proving its cluster to cluster to; reads wait
// timeoutMs. Null when the handshake failed.
inline std::unique_ptr<MzStream> open_link(const std::string &keysDir, int port,
                                           const std::string &to, int timeoutMs) {
    std::string why;
    auto k = ClusterKeys::load(keysDir, why);
    EXPECT_TRUE(k) << why;
    if (!k) return nullptr;
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res) != 0) return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0) {
        close(fd);
        return nullptr;
    }
    ClusterLinkDesc *l = ClusterLink::connect(fd, *k, to, 10000, why);
    if (l == nullptr) return nullptr;
    l->setTimeout(timeoutMs);
    return std::make_unique<MzStream>(l);
}

// One cluster: its files, its MUNGE daemon, its central manager and its
// schedd program (also the one cluster of a single-schedd test).
struct Side {
    mztest::TestCluster cluster;
    mztest::FakeCentralManager cm_fake;
    CommandTable cm_table;
    std::unique_ptr<InetListenInfo> cm_info;
    std::unique_ptr<Listener> cm;
    mztest::Child *schedd = nullptr;
    mztest::HangWatch *watch = nullptr;  // shown the schedd's stacks on a hang

    std::string keys() const { return cluster.dir() + "/security"; }
    std::string mail_dir() const { return cluster.dir() + "/mail"; }
    // The mails dropped so far, each whole.
    std::vector<std::string> mails() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(mail_dir()))
            out.push_back(mztest::read_file(e.path().string()));
        return out;
    }
    bool mailed(const std::string &text) const {
        for (const std::string &m : mails())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    bool logged(const std::string &text, int ms = 30000) const {
        return cluster.wait_for_log(log(), text, ms);
    }
    // The central manager's port, served by the fake; more registers
    // commands of the test's own beside the fake's.
    void serve_cm(const std::function<void(CommandTable &)> &more = nullptr) {
        cm_fake.registerOn(cm_table);
        if (more) more(cm_table);
        cm = std::make_unique<Listener>(&cm_table, &cm_fake);
        cm->setConnectionTimeout(5000);
        cm_info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(cm_info.get(), 1));
    }
    // Returns once this start's schedd serves: after a restart the log
    // still holds the earlier schedd's lines, so its lines are counted.
    void start() {
        const size_t before = started_count();
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        if (watch) watch->show_process(schedd->pid());
        ASSERT_TRUE(mztest::wait_for([&] { return started_count() > before; }, 20000)) << logText();
    }
    size_t started_count() const {
        const std::string text = logText(), line = "init_wakeup_timers:";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            n++;
        return n;
    }
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(20000)) << logText();
    }
    // The job files in the spool (the job queue's own pair aside).
    std::vector<std::string> job_files() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(cluster.dir() + "/spool")) {
            std::string n = e.path().filename().string();
            if (n.rfind("job", 0) == 0 && n.find("job_queue") == std::string::npos)
                out.push_back(n);
        }
        return out;
    }
};

class RemoteJobFixture : public ::testing::Test {
  protected:
    static constexpr const char *serving = "serves other clusters on port";

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy)";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        for (Side *s : {&home, &east}) {
            s->watch = &hang_watch;
            hang_watch.show_file(s->log());
        }
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        // One MUNGE daemon: this process plays both central managers, and
        // its credential checks go to one socket. Between the clusters only
        // the link's TLS identities count.
        ASSERT_TRUE(home.cluster.start_munge());
        for (Side *s : {&home, &east}) s->serve_cm();
        MzIdentity::setSocket(home.cluster.munge_socket().c_str());
        MzError *err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(home.keys(), "home", &err));
        delete err;
        err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(east.keys(), "east", &err));
        delete err;
        fs::copy_file(east.keys() + "/cluster_key.pub", home.keys() + "/authorized_keys/east.pub");
        fs::copy_file(home.keys() + "/cluster_key.pub", east.keys() + "/authorized_keys/home.pub");
        east_port = mztest::free_loopback_port();
        home_port = mztest::free_loopback_port();
        for (Side *s : {&home, &east}) fs::create_directories(s->mail_dir());
        jobdir = home.cluster.dir() + "/jobs";
        fs::create_directories(jobdir);
        chmod(home.cluster.dir().c_str(), 0755);
        chmod(jobdir.c_str(), 0777);
        jcf = jobdir + "/remote.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = remote\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = " +
                                            jobdir + "\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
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
    }

    // home's configuration; east's inbound schedds are inbound (blank
    // separated).
    void configure_home(const std::string &inbound, const std::string &extra = "") {
        std::string host = home.cluster.host();
        home.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMAIL_DROP_DIR = " +
                home.mail_dir() + "\nBIN = " + bin + "/auxiliary\n" + extra,
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) +
                "\n"
                "east: type = cluster\n\tcentral_managers = " +
                host + "\n\tinbound_hosts = " + inbound +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) + "\n");
    }
    // east; with homeSchedds false its stanza of home names no schedd
    // host (home's central manager is still this host, so the link holds).
    // homePort, when given, is the port east takes for home's (one nobody
    // serves holds back what east says to home).
    void configure_east(bool homeSchedds = true, int homePort = 0) {
        std::string host = east.cluster.host();
        east.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMAIL_DROP_DIR = " +
                east.mail_dir() + "\nMUNGE_SOCKET = " + home.cluster.munge_socket() +
                "\nBIN = " + bin + "/auxiliary\n",
            "east: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\tinbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) +
                "\n"
                "home: type = cluster\n\tcentral_managers = " +
                host + (homeSchedds ? "\n\toutbound_hosts = " + host : std::string()) +
                "\n\tsecure_schedd_port = " + std::to_string(homePort > 0 ? homePort : home_port) +
                "\n");
    }

    // east started, then home, each up once it serves other clusters.
    void start_east_then_home() {
        east.start();
        ASSERT_TRUE(east.logged(serving)) << east.logText();
        home.start();
        ASSERT_TRUE(home.logged(serving)) << home.logText();
    }
    // home stopped and started again; true once the new start serves other
    // clusters (the earlier start's lines are still in the log).
    bool restart_home() {
        const size_t served = count_in(home.logText(), serving);
        home.stop();
        home.start();
        return mztest::wait_for([&] { return count_in(home.logText(), serving) > served; }, 30000);
    }
    // How often what stands in text.
    static size_t count_in(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    // A record of east's answers about a job (REMOTE_RETURN) sent over the
    // link to home's port, as east sends it, after fill wrote its fields;
    // home's answer.
    int answer_from_east(const std::function<void(RemoteCmdAnswer &)> &fill) {
        return send_order(
            home.cluster.host(), home_port, MZ_CMD_REMOTE_RETURN,
            [&](MzStream &s) {
                RemoteCmdAnswer a;
                fill(a);
                return a.route(s);
            },
            east.keys(), "home");
    }

    mztest::Outcome submit(const std::vector<std::string> &args) {
        std::vector<std::string> all = args;
        all.push_back(jcf);
        return mztest::run_as(uid, gid, mzsubmit_path, all, home.cluster.config_file());
    }

    // First: it bounds the whole test, the clusters' ends too.
    mztest::HangWatch hang_watch;
    Side home, east;
    int east_port = -1;
    int home_port = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string jobdir, jcf;
    Step *(*saved_alloc)() = nullptr;
};

}  // namespace mztest_remote

#endif
