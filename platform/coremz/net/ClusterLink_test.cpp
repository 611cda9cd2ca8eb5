// Links between clusters over loopback sockets: who is accepted as which
// cluster, and what the link carries.
#include "coremz/net/ClusterLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>
#include <future>
#include <string>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Thread.h"

namespace {

namespace fs = std::filesystem;

// Key material of three clusters made once: alpha and beta authorise each
// other; gamma is authorised by nobody.
class ClusterLinkTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/clusterlink.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *c : {"alpha", "beta", "gamma"}) {
            MzError *err = nullptr;
            ASSERT_EQ(mz_cluster_auth_in(dir(c), c, &err), 0);
            delete err;
        }
        authorise("alpha", "beta");
        authorise("beta", "alpha");
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    static std::string dir(const std::string &c) { return root_ + "/" + c; }
    // by takes cluster c's public key as c's.
    static void authorise(const std::string &by, const std::string &c, std::string as = "") {
        if (as.empty()) as = c;
        fs::copy_file(dir(c) + "/cluster_key.pub", dir(by) + "/authorized_keys/" + as + ".pub",
                      fs::copy_options::overwrite_existing);
    }

    void SetUp() override {
        std::string why;
        for (const char *c : {"alpha", "beta", "gamma"}) {
            keys_[c] = ClusterKeys::load(dir(c), why);
            ASSERT_TRUE(keys_[c]) << why;
        }
    }
    void TearDown() override {
        for (MzMCluster *c : added_) {
            MzMCluster::remove_cluster(c);
            c->rel_ref("test");
        }
    }

    // A stanza for cluster name whose central managers and inbound
    // schedds are the given hosts.
    void configure(const char *name, const char *cm, const char *inbound = nullptr) {
        MzMCluster *c = new MzMCluster(string(name));
        c->get_ref("test");
        if (cm) c->cm_hosts.insert(string(cm));
        if (inbound) c->inbound_hosts.insert(string(inbound));
        ASSERT_EQ(MzMCluster::add_cluster(c), 1);
        added_.push_back(c);
    }

    struct Ends {
        ClusterLinkDesc *client = nullptr, *server = nullptr;
        std::string client_why, server_why;
        ~Ends() {
            delete client;
            delete server;
        }
    };

    // A loopback connection from the client cluster (expecting to reach
    // cluster expect) to the server cluster, both handshakes run.
    void link(Ends &e, const std::string &client, const std::string &server,
              const std::string &expect, ClusterLink::Service service) {
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ls, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), len), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
        auto srv = std::async(std::launch::async, [&] {
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            int fd = ::accept(ls, reinterpret_cast<sockaddr *>(&from), &flen);
            if (fd < 0) return static_cast<ClusterLinkDesc *>(nullptr);
            return ClusterLink::accept(fd, *keys_[server], service,
                                       reinterpret_cast<sockaddr *>(&from), 60000, e.server_why);
        });
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        e.client = ClusterLink::connect(fd, *keys_[client], expect, 60000, e.client_why);
        e.server = srv.get();
        close(ls);
    }

    static std::string root_;
    std::map<std::string, std::shared_ptr<ClusterKeys>> keys_;
    std::vector<MzMCluster *> added_;
};

std::string ClusterLinkTest::root_;

TEST_F(ClusterLinkTest, AnAuthorisedConfiguredPeerIsItsClusterOnBothEndsAndBytesTravelBothWays) {
    configure("alpha", "localhost");
    Ends e;
    link(e, "alpha", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
    ASSERT_NE(e.client, nullptr) << e.client_why;
    ASSERT_NE(e.server, nullptr) << e.server_why;
    EXPECT_EQ(e.client->peerCluster(), "beta");
    EXPECT_EQ(e.server->peerCluster(), "alpha");

    // A record larger than one TLS record, then an answer.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    auto reader = std::async(std::launch::async, [&] {
        std::string got;
        char buf[4096];
        while (got.size() < big.size()) {
            ssize_t n = e.server->read(buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        e.server->write("done", 4);
        return got;
    });
    ASSERT_EQ(e.client->write(big.data(), big.size()), ssize_t(big.size()));
    EXPECT_EQ(reader.get(), big);
    char ans[4];
    ASSERT_EQ(e.client->read(ans, 4), 4);
    EXPECT_EQ(std::string(ans, 4), "done");

    // The peer closing the link is an end of data.
    delete e.server;
    e.server = nullptr;
    char b;
    EXPECT_EQ(e.client->read(&b, 1), 0);
}

TEST_F(ClusterLinkTest, OnlyALinkEndedInOrderIsAnEndOfDataForItsPeer) {
    configure("alpha", "localhost");
    {
        // Ended by the peer while another descriptor (a listener's) still
        // holds its socket: the read ends at once, with no error.
        Ends e;
        link(e, "alpha", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
        ASSERT_NE(e.client, nullptr) << e.client_why;
        ASSERT_NE(e.server, nullptr) << e.server_why;
        int kept = dup(e.server->fd());
        ASSERT_GE(kept, 0);
        e.client->setTimeout(10000);
        EXPECT_EQ(0, e.server->endConnection());
        char b;
        EXPECT_EQ(e.client->read(&b, 1), 0);
        close(kept);
    }
    {
        // A peer whose socket went away without saying so (a process that
        // died): a failure, not an end of data.
        Ends e;
        link(e, "alpha", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
        ASSERT_NE(e.client, nullptr) << e.client_why;
        ASSERT_NE(e.server, nullptr) << e.server_why;
        e.client->setTimeout(10000);
        ASSERT_EQ(0, ::shutdown(e.server->fd(), SHUT_RDWR));
        char b;
        EXPECT_EQ(e.client->read(&b, 1), -1);
    }
}

TEST_F(ClusterLinkTest, APeerIsRefusedUnlessItsKeyStanzaAndHostAllAgree) {
    struct Case {
        const char *what;
        const char *client, *server, *expect;
        const char *stanza_cm;  // central managers of the client's stanza (null: no stanza)
        const char *stanza_inbound;
        ClusterLink::Service service;
        bool client_ok, server_ok;
    } cases[] = {
        {"key not authorised by the server", "gamma", "beta", "beta", "localhost", nullptr,
         ClusterLink::NEGOTIATOR_LINK, false, false},
        {"no stanza names the peer", "alpha", "beta", "beta", nullptr, nullptr,
         ClusterLink::NEGOTIATOR_LINK, true, false},
        {"not from the cluster's central managers", "alpha", "beta", "beta", "192.0.2.7", nullptr,
         ClusterLink::NEGOTIATOR_LINK, true, false},
        {"an inbound schedd host reaching the negotiator", "alpha", "beta", "beta", "192.0.2.7",
         "localhost", ClusterLink::NEGOTIATOR_LINK, true, false},
        {"an inbound schedd host reaching the schedd", "alpha", "beta", "beta", "192.0.2.7",
         "localhost", ClusterLink::SCHEDD_LINK, true, true},
        {"the server proves another cluster than the one dialled", "alpha", "beta", "delta",
         "localhost", nullptr, ClusterLink::NEGOTIATOR_LINK, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stanza_cm) configure(c.client, c.stanza_cm, c.stanza_inbound);
        Ends e;
        link(e, c.client, c.server, c.expect, c.service);
        EXPECT_EQ(e.server != nullptr, c.server_ok) << e.server_why;
        // A server that refused closes the link; a client that completed its
        // handshake first finds the link gone at its first read.
        if (c.client_ok && !c.server_ok && e.client != nullptr) {
            char b;
            EXPECT_LE(e.client->read(&b, 1), 0);
        } else {
            EXPECT_EQ(e.client != nullptr, c.client_ok) << e.client_why;
        }
        TearDown();
        added_.clear();
    }
}

TEST_F(ClusterLinkTest, AKeyFiledUnderAnotherNameProvesThatNameOnly) {
    // beta files gamma's key as "epsilon": the peer is then epsilon,
    // whatever its certificate's subject says, and only from epsilon's hosts.
    authorise("beta", "gamma", "epsilon");
    authorise("gamma", "beta");
    SetUp();
    configure("epsilon", "localhost");
    configure("gamma", "localhost");
    Ends e;
    link(e, "gamma", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
    ASSERT_NE(e.server, nullptr) << e.server_why;
    EXPECT_EQ(e.server->peerCluster(), "epsilon");
    ASSERT_NE(e.client, nullptr) << e.client_why;
    EXPECT_EQ(e.client->peerCluster(), "beta");
    fs::remove(dir("beta") + "/authorized_keys/epsilon.pub");
    fs::remove(dir("gamma") + "/authorized_keys/beta.pub");
}

TEST_F(ClusterLinkTest, AClientWithoutACertificateIsRefused) {
    configure("alpha", "localhost");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string why;
    auto srv = std::async(std::launch::async, [&] {
        return ClusterLink::accept(sv[1], *keys_["beta"], ClusterLink::NEGOTIATOR_LINK, nullptr,
                                   60000, why);
    });
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[0]);
    SSL_connect(ssl);  // TLS 1.3 finishes the client's side before the refusal
    char b;
    EXPECT_LE(SSL_read(ssl, &b, 1), 0);
    EXPECT_EQ(srv.get(), nullptr);
    EXPECT_NE(why.find("handshake"), std::string::npos) << why;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sv[0]);
}

TEST_F(ClusterLinkTest, ASilentPeerTimesOutAndMissingKeyMaterialIsReported) {
    configure("alpha", "localhost");
    Ends e;
    link(e, "alpha", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
    ASSERT_NE(e.client, nullptr) << e.client_why;
    e.client->setTimeout(200);
    char b;
    errno = 0;
    EXPECT_EQ(e.client->read(&b, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    std::string why;
    EXPECT_FALSE(ClusterKeys::load(root_ + "/nowhere", why));
    EXPECT_NE(why.find("certificate"), std::string::npos) << why;
    EXPECT_FALSE(ClusterKeys::load(dir("alpha"), why, "NO-SUCH-CIPHER"));
    EXPECT_NE(why.find("NO-SUCH-CIPHER"), std::string::npos) << why;
}

// Two processes that each wait, under their process-wide control, for the
// other's answer: neither would answer until a time-out unless the wait
// gives the control up. It must do so even when the peer's first records
// after its handshake (its session tickets) are already on the socket, as
// they are by the time a request has been written.
TEST_F(ClusterLinkTest, TheWaitForAnAnswerGivesTheControlUpThoughTheLinksOwnRecordsHaveCome) {
    configure("alpha", "localhost");
    Ends e;
    link(e, "alpha", "beta", "beta", ClusterLink::NEGOTIATOR_LINK);
    ASSERT_NE(e.client, nullptr) << e.client_why;
    ASSERT_NE(e.server, nullptr) << e.server_why;
    struct pollfd p = {e.client->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server's handshake sent nothing more";
    e.client->setTimeout(20000);
    e.server->setTimeout(20000);
    // The server answers only once it holds the control, as a peer that
    // needs it to answer does.
    auto server = std::async(std::launch::async, [&] {
        char q[3];
        if (e.server->read(q, 3) != 3) return false;
        Thread::gainControl();
        bool sent = e.server->write("yes", 3) == 3;
        Thread::loseControl();
        return sent;
    });
    Thread::gainControl();
    ASSERT_EQ(e.client->write("ask", 3), 3);
    char a[3] = {};
    ssize_t n = e.client->read(a, 3);
    EXPECT_EQ(Thread::hasControl(), 1) << "the control is taken back before the answer is used";
    Thread::loseControl();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(a, 3), "yes");
    EXPECT_TRUE(server.get());
}

}  // namespace
