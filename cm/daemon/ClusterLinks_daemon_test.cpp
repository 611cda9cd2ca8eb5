// Negotiators of three clusters on loopback, each a cluster of its own (its
// ports, its directories, its munged and its key material), each with its
// real schedd as the cluster's inbound schedd (which answers the other
// clusters' first contact): the main cluster east and the local clusters
// west and north. What one sees of the others: the contact each learns
// from the others (nothing is taken as up or known from the
// configuration), a local's announcement at its start, the main's polls of
// the locals it takes as down, the shutdown notice, a reconfiguration that
// keeps what was learned, and the refusal of notices that do not come from
// the cluster they speak for. And a scale-across job's distribution over
// these real schedds: east's negotiator orders east's schedd to send the
// job to its locals, each local's schedd takes it and tells its negotiator,
// which reports the arrival to east; a local that stays silent is timed out
// and marked down, and east's `mzq -s` shows why it was left out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/net/AllCommands.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "testing/HangWatch.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunAs.h"

namespace {

namespace fs = std::filesystem;

int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

const char *const names[] = {"east", "west", "north"};

class ClusterLinksTest : public ::testing::Test {
  protected:
    struct Site {
        std::unique_ptr<mztest::TestCluster> cluster;
        int secure_port = 0;
        int secure_schedd_port = 0;
        mztest::Child *negotiator = nullptr;
        mztest::Child *schedd = nullptr;
        std::string log_file() const { return cluster->dir() + "/log/CMLog"; }
        std::string log() const { return mztest::read_file(log_file()); }
        std::string schedd_log_file() const { return cluster->dir() + "/log/ScheddLog"; }
        std::string schedd_log() const { return mztest::read_file(schedd_log_file()); }
        // What the daemons wrote to their standard error (a report that
        // ended one goes there, not to its log).
        std::string outputs() const {
            return "\nnegotiator's output:\n" +
                   mztest::read_file(cluster->dir() + "/Miroz_negotiator.out") +
                   "\nschedd's output:\n" +
                   mztest::read_file(cluster->dir() + "/Miroz_schedd.out") + states();
        }
        // Whether each daemon still runs, with the stacks of one that does:
        // a daemon that went silent may have ended or may hang.
        std::string states() const {
            std::string out;
            for (const auto &[name, c] :
                 {std::pair{"negotiator", negotiator}, {"schedd", schedd}}) {
                if (c == nullptr) continue;
                if (c->running())
                    out += std::string("\nthe ") + name + " (pid " + std::to_string(c->pid()) +
                           ") still runs; its threads:\n" + mztest::HangWatch::stacks(c->pid());
                else
                    out += std::string("\nthe ") + name + " has ended, wait status " +
                           std::to_string(c->wait_status()) + "\n";
            }
            return out;
        }
        std::string security() const { return cluster->dir() + "/security"; }
    };

    void SetUp() override {
        for (int i = 0; i < 3; i++) {
            sites[i].cluster = std::make_unique<mztest::TestCluster>();
            ASSERT_TRUE(sites[i].cluster->start_munge());
            sites[i].secure_port = mztest::free_loopback_port();
            sites[i].secure_schedd_port = mztest::free_loopback_port();
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(sites[i].security(), names[i], &err));
            delete err;
        }
        // Each cluster knows the others' public keys.
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                if (i != j)
                    fs::copy_file(sites[j].security() + "/cluster_key.pub",
                                  sites[i].security() + "/authorized_keys/" + names[j] + ".pub");
        for (int i = 0; i < 3; i++) write_config(i);
    }

    // The cluster stanzas, the same in every cluster but for local = true.
    void write_config(int i) {
        std::string admin;
        for (int j = 0; j < 3; j++) {
            admin += std::string(names[j]) + ": type = cluster\n";
            if (i == j) admin += "\tlocal = true\n";
            admin += "\tcentral_managers = " + sites[j].cluster->host() + "\n";
            admin +=
                "\tnegotiator_port = " + std::to_string(sites[j].cluster->port("NEGOTIATOR_PORT")) +
                "\n";
            admin += "\tsecure_negotiator_port = " + std::to_string(sites[j].secure_port) + "\n";
            admin += "\tinbound_hosts = " + sites[j].cluster->host() + "\n";
            admin +=
                "\tinbound_schedd_port = " + std::to_string(sites[j].cluster->port("SCHEDD_PORT")) +
                "\n";
            admin += "\tsecure_schedd_port = " + std::to_string(sites[j].secure_schedd_port) + "\n";
            if (j == 0)
                admin += "\tmain_scale_across_cluster = true\n";
            else
                admin += "\tallow_scale_across_jobs = true\n";
        }
        sites[i].cluster->write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_MUSTER\nSCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\n"
            "LOCAL_CM_POLLING_INTERVAL = 1\n" +
                more_config,
            more_admin + admin);
    }

    // How long a sanitized daemon may take to come up. On a machine whose
    // cores are all taken a schedd was seen to need more than a minute
    // before its first log line (it was serving normally just after): the
    // wait is for the line, the bound only ends a start that failed.
    static constexpr int kStartMs = 180000;

    // The site's schedd (its inbound schedd), then its negotiator.
    bool start(int i) { return start_sites({i}); }

    // The schedds of the sites, all started before any is waited for, then
    // their negotiators in the order given, each up before the next is
    // started. False at the first daemon that did not come up (named in
    // failure).
    bool start_sites(std::initializer_list<int> order) {
        for (int i : order) {
            Site &s = sites[i];
            if (s.schedd == nullptr)
                s.schedd = s.cluster->start(MIROZ_BINARY_DIR "/schedd/Miroz_schedd", {"-f"});
        }
        for (int i : order) {
            Site &s = sites[i];
            if (s.schedd == nullptr ||
                !s.cluster->wait_for_log(s.schedd_log_file(), "serves other clusters on port",
                                         kStartMs))
                return start_failed(i, "schedd");
        }
        for (int i : order) {
            Site &s = sites[i];
            s.negotiator = s.cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
            if (s.negotiator == nullptr ||
                !s.cluster->wait_for_log(s.log_file(), "serves other clusters on port", kStartMs))
                return start_failed(i, "negotiator");
        }
        return true;
    }
    bool start_failed(int i, const char *daemon) {
        failure = std::string(names[i]) + "'s " + daemon + " did not come up.\nlog:\n" +
                  sites[i].log() + "\nschedd's log:\n" + sites[i].schedd_log() + sites[i].outputs();
        return false;
    }
    std::string failure;  // why the last start failed

    // Sends one notice (code, name) to east's port for other clusters with
    // the key material in keys_dir (a handshake that fails sends nothing).
    // East checks the key this side proves after this side's handshake has
    // ended: a notice east refuses (refused) may still go out, or fail as
    // east closes the connection.
    void send_notice(int code, const std::string &name, const std::string &keys_dir,
                     bool refused = false, int to = 0) {
        std::string why;
        auto keys = ClusterKeys::load(keys_dir, why);
        ASSERT_TRUE(keys) << why;
        // From this host, which is every cluster's central manager here.
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        ASSERT_EQ(0, getaddrinfo(sites[to].cluster->host().c_str(),
                                 std::to_string(sites[to].secure_port).c_str(), &hints, &res));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
        ASSERT_EQ(0, rc);
        ClusterLinkDesc *link = ClusterLink::connect(fd, *keys, names[to], 30000, why);
        if (link == nullptr) return;  // refused at the handshake
        link->setTimeout(30000);
        MzStream s(link);
        s.encode();
        int c = code, end = 0;
        string n = name.c_str();
        // An empty name: the notice carries nothing after its code.
        const bool sent = s.route(c) && (name.empty() || s.route(n)) && s.endofrecord(TRUE) &&
                          s.route(end) && s.endofrecord(TRUE);
        if (!refused) {
            ASSERT_TRUE(sent);
        }
    }

    bool east_says(const std::string &text, int timeout_ms = 60000) {
        return sites[0].cluster->wait_for_log(sites[0].log_file(), text, timeout_ms);
    }

    // A local announces itself with a reset notice once its first contact
    // has been answered by east's schedd; east marks it down (when up) and
    // up again on a thread of its own. Checks of what other notices change
    // start after it.
    bool east_took_reset_of(const std::string &name) {
        return east_says("SA: The reset of cluster " + name + " state is done.");
    }

    int east_count(const std::string &text) const { return count_of(sites[0].log(), text); }

    // More of every cluster's configuration and administration file (the
    // latter first: its lines go on the machine stanza of this host).
    std::string more_config, more_admin;
    Site sites[3];
};

TEST_F(ClusterLinksTest, LocalsAnnounceThemselvesAndAShutdownMarksOneDown) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(start(2)) << sites[2].log();
    EXPECT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    EXPECT_TRUE(east_says("Cluster north is marked UP")) << sites[0].log();
    ASSERT_TRUE(east_took_reset_of("west")) << sites[0].log();
    ASSERT_TRUE(east_took_reset_of("north")) << sites[0].log();
    const int west_downs = east_count("Cluster west is marked DOWN");
    const int north_downs = east_count("Cluster north is marked DOWN");
    // A poll from the main is the main's proof that it is alive, or the
    // locals would learn it from the answer to their announcement: either
    // way the locals take east as up once it polled or was reached.
    sites[2].negotiator->stop(60000);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return east_count("Cluster north is marked DOWN") > north_downs; }, 60000))
        << sites[0].log();
    EXPECT_EQ(west_downs, east_count("Cluster west is marked DOWN")) << sites[0].log();
}

TEST_F(ClusterLinksTest, PollingBringsADownLocalUpAndThenLeavesItAlone) {
    // west starts first: its first contact finds no main and is given up,
    // so it never announces itself; east learns it from its polls alone.
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(sites[1].cluster->wait_for_log(
        sites[1].log_file(), "The contact order to cluster east was given up after", 120000))
        << sites[1].log();
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(east_says("Received polling response from cm of local cluster, west"))
        << sites[0].log();
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    EXPECT_EQ(0, east_count("SA: The reset of cluster west state is done.")) << sites[0].log();
    // north never starts: it is polled again and again; west, up, is not.
    // A round of polls that began before west was up has ended once the
    // second round after it began (the rounds run one after another).
    const char *round = "SA: polling local CMs.";
    int rounds = count_of(sites[0].log(), round);
    ASSERT_TRUE(
        mztest::wait_for([&] { return count_of(sites[0].log(), round) >= rounds + 2; }, 60000))
        << sites[0].log();
    std::string at_up = sites[0].log();
    int west_polls = count_of(at_up, "queue polling request for local CM, west.");
    int north_polls = count_of(at_up, "queue polling request for local CM, north.");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return count_of(sites[0].log(), "queue polling request for local CM, north.") >=
                   north_polls + 2;
        },
        60000))
        << sites[0].log();
    EXPECT_EQ(west_polls, count_of(sites[0].log(), "queue polling request for local CM, west."));
    // The polled local took the main as up on the main's poll: it did not
    // know the main's contact, asked for it, and the answer completed the
    // change.
    EXPECT_TRUE(
        sites[1].cluster->wait_for_log(sites[1].log_file(), "Cluster east is marked UP", 60000))
        << sites[1].log();
}

TEST_F(ClusterLinksTest, AReconfiguredMainKeepsItsContactWithALocal) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    // Up is not enough (a reset marks a local up whatever east knows of
    // its contact): east has taken west's contact.
    ASSERT_TRUE(east_says("The active central manager of cluster west is")) << sites[0].log();
    // The contact cannot be learned again: both schedds are gone (west's
    // answers contact orders, east's takes west's first contact).
    sites[0].schedd->stop(60000);
    sites[1].schedd->stop(60000);
    const char *reconfigured = "Local CM polling Interval = ";
    const int taken = east_count(reconfigured);
    kill(sites[0].negotiator->pid(), SIGHUP);
    ASSERT_TRUE(mztest::wait_for([&] { return east_count(reconfigured) > taken; }, 60000))
        << sites[0].log();
    // west's shutdown takes it down; started again, it is up at east's
    // polls, which need the contact east learned before it read its
    // configuration again (west's own first contact finds no schedd).
    const int downs = east_count("Cluster west is marked DOWN");
    const int ups = east_count("Cluster west is marked UP");
    const int resets = east_count("SA: The reset of cluster west state is done.");
    sites[1].negotiator->stop(60000);
    ASSERT_TRUE(
        mztest::wait_for([&] { return east_count("Cluster west is marked DOWN") > downs; }, 60000))
        << sites[0].log();
    sites[1].negotiator = sites[1].cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
    ASSERT_NE(nullptr, sites[1].negotiator);
    EXPECT_TRUE(
        mztest::wait_for([&] { return east_count("Cluster west is marked UP") > ups; }, 60000))
        << sites[0].log();
    // Not by a reset notice: west's announcement found no schedd.
    EXPECT_EQ(resets, east_count("SA: The reset of cluster west state is done.")) << sites[0].log();
}

TEST_F(ClusterLinksTest, TheScheddsLearnTheirPeersFromTheContactsAlone) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    // east's schedd asked west's; west's schedd took the first contact of
    // east's negotiator and of east's schedd: each takes the other as up.
    EXPECT_TRUE(sites[0].cluster->wait_for_log(sites[0].schedd_log_file(),
                                               "Cluster west is marked UP", 60000))
        << sites[0].schedd_log();
    EXPECT_TRUE(sites[1].cluster->wait_for_log(sites[1].schedd_log_file(),
                                               "Cluster east is marked UP", 60000))
        << sites[1].schedd_log();
    // north never ran: nobody takes it as up.
    EXPECT_EQ(0, count_of(sites[0].schedd_log(), "Cluster north is marked UP"));
    EXPECT_EQ(0, east_count("Cluster north is marked UP"));
}

TEST_F(ClusterLinksTest, NoticesFromTheWrongClusterOrKeyChangeNothing) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    ASSERT_TRUE(east_took_reset_of("west")) << sites[0].log();
    const int west_downs = east_count("Cluster west is marked DOWN");
    // west speaks for north: refused, north stays as it is (down).
    send_notice(MZ_CMD_LOCAL_CM_RESET, "north", sites[1].security());
    ASSERT_TRUE(east_says("LocalCMResetCmd from cluster west names cluster \"north\"; ignored."))
        << sites[0].log();
    send_notice(MZ_CMD_LOCAL_CM_SHUTDOWN, "north", sites[1].security());
    ASSERT_TRUE(east_says("LocalCMShutdownCmd from cluster west names cluster \"north\"; ignored."))
        << sites[0].log();
    // A key east does not know: refused at the handshake.
    std::string rogue = sites[1].cluster->dir() + "/rogue";
    MzError *err = nullptr;
    ASSERT_EQ(0, mz_cluster_auth_in(rogue, "west", &err));
    delete err;
    fs::copy_file(sites[0].security() + "/cluster_key.pub", rogue + "/authorized_keys/east.pub");
    send_notice(MZ_CMD_LOCAL_CM_SHUTDOWN, "west", rogue, true);
    ASSERT_TRUE(east_says("the peer's key is not an authorised key")) << sites[0].log();
    std::string log = sites[0].log();
    EXPECT_EQ(0, count_of(log, "Cluster north is marked UP")) << log;
    EXPECT_EQ(west_downs, count_of(log, "Cluster west is marked DOWN")) << log;
    // west's own shutdown notice is taken.
    send_notice(MZ_CMD_LOCAL_CM_SHUTDOWN, "west", sites[1].security());
    EXPECT_TRUE(mztest::wait_for(
        [&] { return east_count("Cluster west is marked DOWN") == west_downs + 1; }, 60000))
        << sites[0].log();
}

// West's inbound schedd played on its port for other clusters, with west's
// key material: it answers the contact orders of east (the stanza of east
// this process adds proves the link), but for those of the first link when
// silentFirst: it reads that link's order and then says nothing, leaving
// the link open. What it was sent is counted per link.
class StandInSchedd {
  public:
    StandInSchedd(const std::string &keys_dir, const std::string &host, int port, int cm_port,
                  bool silentFirst)
        : _host(host), _cm_port(cm_port), _silent_first(silentFirst) {
        std::string why;
        _keys = ClusterKeys::load(keys_dir, why);
        EXPECT_TRUE(_keys) << why;
        _east = new MzMCluster(string("east"));
        _east->get_ref("test");
        _east->cm_hosts.insert(string(host.c_str()));
        EXPECT_EQ(1, MzMCluster::add_cluster(_east));
        _ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(0, bind(_ls, reinterpret_cast<sockaddr *>(&a), sizeof a)) << strerror(errno);
        EXPECT_EQ(0, listen(_ls, 8));
        _thread = std::thread([this] { serve(); });
    }
    ~StandInSchedd() {
        _done = true;
        _thread.join();
        close(_ls);
        MzMCluster::remove_cluster(_east);
        _east->rel_ref("test");
    }
    int links() const { return _links.load(); }
    int orders() const { return _orders.load(); }
    // The orders of each link whose batch has ended (its end code came).
    std::vector<int> batches() {
        std::lock_guard<std::mutex> l(_m);
        return _batches;
    }

  private:
    void serve() {
        while (!_done) {
            struct pollfd p = {_ls, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1 || !_keys) continue;
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            int fd = ::accept4(_ls, reinterpret_cast<sockaddr *>(&from), &flen, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string why;
            ClusterLinkDesc *link =
                ClusterLink::accept(fd, *_keys, ClusterLink::SCHEDD_LINK,
                                    reinterpret_cast<sockaddr *>(&from), 30000, why);
            if (link == nullptr) continue;
            link->setTimeout(30000);
            auto s = std::make_unique<MzStream>(link);
            const bool silent = _silent_first && _links++ == 0;
            if (!_silent_first) _links++;
            int orders = 0;
            for (;;) {
                int code = -1;
                ClusterContact asker;
                s->decode();
                if (!s->skiprecord() || !s->route(code)) break;
                if (code == 0) {
                    std::lock_guard<std::mutex> l(_m);
                    _batches.push_back(orders);
                    break;
                }
                if (code != MZ_CMD_REMOTE_CM_CONTACT || !asker.route(*s)) break;
                orders++;
                _orders++;
                if (silent) break;
                ClusterContact self;
                self.cluster = "west";
                self.central_manager = _host.c_str();
                self.port = _cm_port;
                s->encode();
                if (!self.route(*s) || !s->endofrecord(TRUE)) break;
            }
            if (silent) _silent.push_back(std::move(s));
        }
    }

    const std::string _host;
    const int _cm_port;
    const bool _silent_first;
    std::shared_ptr<ClusterKeys> _keys;
    MzMCluster *_east = nullptr;
    int _ls = -1;
    std::atomic<bool> _done{false};
    std::atomic<int> _links{0}, _orders{0};
    std::mutex _m;
    std::vector<int> _batches;                       // under _m
    std::vector<std::unique_ptr<MzStream>> _silent;  // the serving thread's
    std::thread _thread;
};

// A contact order whose answer never comes (west's inbound schedd took the
// link and the order, then stalled, or the connection was lost on the way)
// is asked again on a fresh connection well within a minute: east learns
// west's contact from the second connection.
TEST_F(ClusterLinksTest, AContactOrderLeftUnansweredIsAskedAgainOnAFreshConnection) {
    StandInSchedd west(sites[1].security(), sites[1].cluster->host(), sites[1].secure_schedd_port,
                       sites[1].secure_port, true);
    // East's negotiator alone: its schedd would ask west's too.
    sites[0].negotiator = sites[0].cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
    ASSERT_NE(nullptr, sites[0].negotiator);
    ASSERT_TRUE(east_says("serves other clusters on port", kStartMs)) << sites[0].log();
    EXPECT_TRUE(east_says("The active central manager of cluster west is")) << sites[0].log();
    EXPECT_GE(west.links(), 2);
    EXPECT_TRUE(east_says("No answer to the contact order from cluster west.")) << sites[0].log();
}

// While west's negotiator answers east's polls and west's schedd is away,
// every poll asks for west's contact: the asks join the order on its way
// instead of piling up behind it, and once the schedd is back one answer
// brings west up.
TEST_F(ClusterLinksTest, PollsWhileALocalsScheddIsAwayAskForItsContactOnce) {
    const std::string asking = "SA: The CM contact of cluster west is unknown; asking for it.";
    for (int i : {1, 0}) {
        sites[i].negotiator =
            sites[i].cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
        ASSERT_NE(nullptr, sites[i].negotiator);
        ASSERT_TRUE(sites[i].cluster->wait_for_log(sites[i].log_file(),
                                                   "serves other clusters on port", kStartMs))
            << sites[i].log();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return east_count(asking) >= 16; }, 120000))
        << sites[0].log();
    StandInSchedd west(sites[1].security(), sites[1].cluster->host(), sites[1].secure_schedd_port,
                       sites[1].secure_port, false);
    EXPECT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    ASSERT_TRUE(mztest::wait_for([&] { return !west.batches().empty(); }, 60000)) << sites[0].log();
    // The order on its way, and at most one that a give-up let through.
    EXPECT_LE(west.batches()[0], 2) << sites[0].log();
}

// The main cluster's schedd tells a local of its reset (180) over the main's
// link: the local serves it as a schedd's reset, so that it asks that
// schedd for the jobs meant for its cluster; the same notice over another
// local's link is refused.
TEST_F(ClusterLinksTest, ALocalServesTheMainsScheddResetOnlyOverTheMainsLink) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    ASSERT_TRUE(start(1)) << sites[1].log();
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << sites[0].log();
    auto west_says = [&](const std::string &text) {
        return sites[1].cluster->wait_for_log(sites[1].log_file(), text, 60000);
    };
    // The schedds send resets of their own too: east's, when its
    // negotiator's start-up resend asks it to refetch for the locals in
    // contact by then (so at most one, and only by a race with west's
    // contact). West serves no more resets than the schedds queued, but for
    // the one sent here over east's link.
    const std::string served = "Got RemoteSendAllJobsCmd command from";
    auto schedds_queued = [&] {
        int n = 0;
        for (const Site &site : sites)
            n += count_of(site.schedd_log(), "Queuing reset to cluster west.");
        return n;
    };
    send_notice(MZ_CMD_REMOTE_SCHEDD_RESET, "", sites[2].security(), true, 1);
    ASSERT_TRUE(
        west_says("refused: the link is from cluster north, which is not the main "
                  "cluster of this scale-across local"))
        << sites[1].log();
    EXPECT_LE(count_of(sites[1].log(), served), schedds_queued()) << sites[1].log();
    send_notice(MZ_CMD_REMOTE_SCHEDD_RESET, "", sites[0].security(), false, 1);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(sites[1].log(), served) >= schedds_queued() + 1; }, 60000))
        << sites[1].log() << sites[0].schedd_log();
    EXPECT_EQ(0, count_of(sites[1].log(), "Unknown command code 180")) << sites[1].log();
}

// The three clusters under the backfill scheduler, their hosts' class
// taking scale-across jobs; a scale-across job of nobody's submitted at
// east with `mzsubmit -S` (no cluster named: every local takes part).
class DistributionOverScheddsTest : public ClusterLinksTest {
  protected:
    // SCALE_ACROSS_TIMEOUT. It bounds more than north's silence: every
    // cycle east synchronises with west within half of it and waits for
    // west's answers to each distribution within all of it, and a late
    // answer marks west down too. Under a heavy load an exchange between
    // two sanitized negotiators can take seconds, so the bound is generous;
    // the test waits for north's time-out as an event, not for the time.
    static constexpr int kTimeout = 30;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy of the locals' schedds)";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        more_config =
            "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG "
            "D_MUSTER\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = 3\n"
            "SCALE_ACROSS_TIMEOUT = " +
            std::to_string(kTimeout) +
            "\nMIROZ_ADMIN = root\nBIN = " MIROZ_BINARY_DIR "/auxiliary\n";
        more_admin =
            "  class = default(1)\ndefault: type = class\n  allow_scale_across_jobs = true\n";
        ClusterLinksTest::SetUp();
        if (HasFatalFailure()) return;
        chmod(jobs.path().c_str(), 0777);
        jcf = jobs.path() + "/across.cmd";
        mztest::TestCluster::write_file(
            jcf,
            "# @ job_name = across\n# @ job_type = parallel\n# @ node = 2\n"
            "# @ tasks_per_node = 1\n# @ executable = /bin/true\n# @ output = /dev/null\n"
            "# @ error = /dev/null\n# @ initialdir = /tmp\n"
            "# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    void TearDown() override {
        // A stopped negotiator is let go on before the site is stopped.
        for (Site &s : sites)
            if (s.negotiator != nullptr && s.negotiator->running())
                kill(s.negotiator->pid(), SIGCONT);
        MzIdentity::setSocket(nullptr);
    }

    // The host as an idle machine of site i's negotiator (its cycle then
    // runs), reported with the site's own credential.
    bool idle_machine(int i) {
        MzIdentity::setSocket(sites[i].cluster->munge_socket().c_str());
        MzMachine *m = new MzMachine(string(sites[i].cluster->host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        int answer = mztest::report_machine(sites[i].cluster->port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer == 1;
    }
    mztest::Outcome as_user(int i, const std::string &program,
                            const std::vector<std::string> &args) {
        return mztest::run_as(uid, gid, MIROZ_BINARY_DIR "/commands/" + program, args,
                              sites[i].cluster->config_file());
    }
    static std::string job_of(const mztest::Outcome &sub) {
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    }

    mztest::TempDir jobs{"mzdistrib"};
    std::string jcf;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(DistributionOverScheddsTest, ASilentLocalIsTimedOutMarkedDownAndNamedInTheJobsReasons) {
    ASSERT_TRUE(start_sites({1, 2, 0})) << failure;
    for (int i : {1, 2}) {
        const char *local = names[i];
        // east asks the local's inbound schedd for its contact: when no
        // answer comes, what that schedd did (and whether it hangs) says why.
        ASSERT_TRUE(east_says(std::string("Cluster ") + local + " is marked UP"))
            << sites[0].log() << "\n"
            << local << "'s schedd:\n"
            << sites[i].schedd_log() << sites[i].outputs();
        ASSERT_TRUE(east_says(std::string("The active central manager of cluster ") + local))
            << sites[0].log();
        // east's schedd sends the job on: it knows the local's contact.
        ASSERT_TRUE(sites[0].cluster->wait_for_log(
            sites[0].schedd_log_file(), std::string("Cluster ") + local + " is marked UP", 60000))
            << sites[0].schedd_log();
    }
    ASSERT_TRUE(idle_machine(0)) << sites[0].log();
    // north's negotiator stops answering: its schedd still takes the job,
    // but the arrival never reaches east.
    ASSERT_EQ(0, kill(sites[2].negotiator->pid(), SIGSTOP));
    const int north_downs = east_count("Cluster north is marked DOWN");
    mztest::Outcome sub = as_user(0, "mzsubmit", {"-S", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << sites[0].schedd_log();
    const std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    const std::string step = job + ".0";

    // east's order went to east's schedd, which sent the job to both
    // locals' inbound schedds with the distribution mark.
    ASSERT_TRUE(east_says("SA: Distribute: job " + job + " to clusters ")) << sites[0].log();
    for (int i : {1, 2})
        EXPECT_TRUE(sites[i].cluster->wait_for_log(
            sites[i].schedd_log_file(),
            "SA: Job " + job + " has been submitted to cluster \"" + names[i] + "\"", 60000))
            << names[i] << ":\n"
            << sites[i].schedd_log() << "\neast:\n"
            << sites[0].schedd_log();
    // west's negotiator took the job and reported it; north's never did.
    EXPECT_TRUE(
        sites[1].cluster->wait_for_log(sites[1].log_file(), "SA: Step " + step + " arrived", 60000))
        << sites[1].log() << "\nwest's schedd:\n"
        << sites[1].schedd_log()
        << mztest::read_file(sites[1].cluster->dir() + "/Miroz_schedd.out");
    ASSERT_TRUE(east_says("SA: Distribute: step " + step + " timeout waiting for StepArrived",
                          (kTimeout + 60) * 1000))
        << sites[0].log();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return east_count("Cluster north is marked DOWN") > north_downs; }, 60000))
        << sites[0].log();
    EXPECT_EQ(0, east_count("Cluster west is marked DOWN")) << sites[0].log();

    // What the user sees at east: why north takes no part, once the next
    // cycle has distributed the step again; west is not named.
    std::string why;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            why = as_user(0, "mzq", {"-s", step}).out;
            return why.find("Cluster north: cluster is down") != std::string::npos;
        },
        60000))
        << why << sites[0].log() << sites[0].outputs();
    EXPECT_EQ(std::string::npos, why.find("Cluster west:")) << why;
    // And at west: its own queue holds the job it was given.
    mztest::Outcome listed = as_user(1, "mzq", {});
    EXPECT_NE(std::string::npos, listed.out.find(step)) << listed.out;
}

}  // namespace

namespace {

// West's negotiator starts again while west's own schedd is stopped, so
// that it can learn the step only from east (from east's schedd, on the
// port and with the MUNGE key a cluster's schedd and its peers share).
// East marks it up again and asks its schedd to refetch the jobs of west;
// east's schedd resets west (180), and west asks east's schedd for the
// jobs meant for its cluster (181) and re-enables that schedd's queue
// (182): west holds the step again and tells east it arrived, and east's
// later reports reach it.
TEST_F(DistributionOverScheddsTest, ALocalResetByTheMainsScheddTakesTheMainsJobsBack) {
    more_config += "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER D_SCHEDD D_PERF\n";
    for (int i = 0; i < 3; i++) write_config(i);
    ASSERT_TRUE(start_sites({1, 2, 0})) << failure;
    for (const char *local : {"west", "north"}) {
        ASSERT_TRUE(east_says(std::string("Cluster ") + local + " is marked UP")) << sites[0].log();
        ASSERT_TRUE(sites[0].cluster->wait_for_log(
            sites[0].schedd_log_file(), std::string("Cluster ") + local + " is marked UP", 60000))
            << sites[0].schedd_log();
    }
    ASSERT_TRUE(idle_machine(0)) << sites[0].log();
    mztest::Outcome sub = as_user(0, "mzsubmit", {"-S", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << sites[0].schedd_log();
    const std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    const std::string step = job + ".0";
    const std::string arrived = "SA: Step " + step + " arrived";
    ASSERT_TRUE(sites[1].cluster->wait_for_log(sites[1].log_file(), arrived, 60000))
        << sites[1].log() << "\nwest's schedd:\n"
        << sites[1].schedd_log() << sites[1].outputs() << "\neast's schedd:\n"
        << sites[0].schedd_log() << sites[0].outputs();

    const std::string reset = "Got RemoteSendAllJobsCmd command from";
    const std::string resent = "RemoteSendAllJobs completed, sent 1 jobs.";

    sites[1].schedd->stop();
    sites[1].negotiator->stop();
    // Every cluster here is one host: west's negotiator reaches the schedd
    // of the main on west's schedd port, with a credential of the key the
    // clusters of a scale-across set share. West's own schedd stays
    // stopped, so that port and key are east's from now on.
    const std::string more = more_config;
    more_config += "SCHEDD_PORT = " + std::to_string(sites[0].cluster->port("SCHEDD_PORT")) +
                   "\nMUNGE_SOCKET = " + sites[0].cluster->munge_socket() + "\n";
    write_config(1);
    more_config = more;
    const size_t west_from = sites[1].log().size();
    const size_t east_schedd_from = sites[0].schedd_log().size();
    const int ups = east_count("Cluster west is marked UP");
    const int steps_arrived =
        east_count("receive MetaResponseStepArrived for step " + step + " from cluster west");
    ASSERT_TRUE(start(1)) << sites[1].log();
    // What a log gained since from (all of it, had it been started anew).
    auto since = [](const std::string &log, size_t from) {
        return log.size() >= from ? log.substr(from) : log;
    };
    auto west_since = [&] { return since(sites[1].log(), west_from); };
    auto east_schedd_since = [&] { return since(sites[0].schedd_log(), east_schedd_from); };
    ASSERT_TRUE(
        mztest::wait_for([&] { return east_count("Cluster west is marked UP") > ups; }, 60000))
        << sites[0].log();
    // East's schedd resets west's negotiator ...
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return count_of(east_schedd_since(), "Queuing reset to cluster west.") > 0 &&
                   count_of(west_since(), reset) > 0;
        },
        60000))
        << sites[0].schedd_log() << "\nwest:\n"
        << west_since();
    // ... which asks it for the jobs meant for west (the step, its maps)
    // and re-enables its queue.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            const std::string log = east_schedd_since();
            return count_of(log, "Routing job " + job + " to cluster west.") > 0 &&
                   count_of(log, resent) > 0;
        },
        60000))
        << sites[0].schedd_log() << "\nwest:\n"
        << west_since();
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            const std::string log = east_schedd_since();
            const size_t at = log.find(resent);
            return at != std::string::npos &&
                   log.find("@@@ EnableNegotiatorQueue", at) != std::string::npos;
        },
        60000))
        << east_schedd_since();
    EXPECT_EQ(0, count_of(east_schedd_since(), "nothing is sent")) << east_schedd_since();
    // West holds the step again, from east's schedd alone, and says so to
    // east.
    ASSERT_TRUE(mztest::wait_for([&] { return count_of(west_since(), arrived) > 0; }, 60000))
        << west_since();
    EXPECT_EQ(0, count_of(west_since(), "Job " + job + " refused")) << west_since();
    EXPECT_EQ(0, count_of(west_since(), "Job " + job + " discarded")) << west_since();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return east_count("receive MetaResponseStepArrived for step " + step +
                              " from cluster west") > steps_arrived;
        },
        60000))
        << sites[0].log();
    // East's queue toward west's negotiator, drained for the resend (181),
    // is enabled again by west's 182, which came as the 181 did, with a
    // daemon's credential from west's central manager (not over the link):
    // else east's later reports of the step never reach west. (On this one
    // host every cluster's central manager has the same host, so the
    // cluster that speaks is the first of them, for the 181 and the 182
    // alike.)
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(east_schedd_since(), "The queue toward cluster ") > 0; }, 60000))
        << east_schedd_since();
}

}  // namespace
