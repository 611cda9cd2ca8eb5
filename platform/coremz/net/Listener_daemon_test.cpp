// Listeners on loopback: batches of transactions through the command
// table, the credential that opens a connection, and the ends of a
// connection (unknown code, failed driver).
#include "testing/WireServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/net/MachineQueue.h"
#include "testing/Eventually.h"

using namespace wiretest;

namespace {

// A shutdown order: stops the listener that serves it, then answers.
Listener *listener_to_stop = nullptr;
class ShutdownCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        listener_to_stop->stop();
        _stream->encode();
        int done = 1;
        _result = _stream->route(done) && _stream->endofrecord(TRUE);
    }
};

class ListenerTest : public WireTest {
  protected:
    void SetUp() override {
        WireTest::SetUp();
        ASSERT_EQ(0, listener->startStream(&tcp));
        ASSERT_GT(tcp.port, 0);  // port 0 picked a free one
    }

    // A connection that has presented its credential.
    std::unique_ptr<MzStream> authenticated() {
        std::unique_ptr<MzStream> s = connect_tcp(tcp.port);
        if (s && !(sendIdentity(*s) && s->endofrecord(TRUE))) ADD_FAILURE() << "no credential sent";
        return s;
    }
    static void send_int(MzStream &s, int code, int v) {
        s.encode();
        EXPECT_TRUE(s.route(code) && s.route(v) && s.endofrecord(TRUE));
    }
    static bool read_int(MzStream &s, int &v) {
        s.decode();
        return s.skiprecord() && s.route(v);
    }
    // True when the server has closed the connection.
    static bool closed_by_server(MzStream &s) {
        int v;
        return !read_int(s, v);
    }

    InetListenInfo tcp{0};
};

TEST_F(ListenerTest, BatchIsServedUntilTheEndOfTransmission) {
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(c);
    send_int(*c, ADD_ONE, 41);
    int answer = 0;
    ASSERT_TRUE(read_int(*c, answer));
    EXPECT_EQ(42, answer);

    c->encode();
    int code = SHOUT;
    string text("payload");
    ASSERT_TRUE(c->route(code) && c->route(text) && c->endofrecord(TRUE));
    c->decode();
    string shouted;
    ASSERT_TRUE(c->skiprecord() && c->route(shouted));
    EXPECT_EQ(string("PAYLOAD"), shouted);

    c->encode();
    code = 0;
    ASSERT_TRUE(c->route(code) && c->endofrecord(TRUE));
    EXPECT_TRUE(closed_by_server(*c));

    // Both ran for one connection, under the credential's identity.
    EXPECT_EQ(1, peer_lookups());
    EXPECT_EQ(2, server_peer().transactionCounter().getData(TransActionCounter::TOTAL_IN));
    ASSERT_EQ(1u, seen.count());
    struct passwd *pw = getpwuid(getuid());
    EXPECT_EQ(std::string(pw ? pw->pw_name : ""), seen.users[0]);
    EXPECT_FALSE(logged("ended before the end of its batch"));
}

// With MIROZ_RECORD_CORPUS set, a connection's bytes after its credential
// record are written to a file there (seeds for the request fuzz targets);
// the credential itself is never written.
TEST_F(ListenerTest, RecordedConnectionsKeepTheRequestsButNotTheCredential) {
    mztest::TempDir rec("mzrecord");
    setenv("MIROZ_RECORD_CORPUS", rec.path().c_str(), 1);
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(c);
    send_int(*c, ADD_ONE, 41);
    int answer = 0;
    ASSERT_TRUE(read_int(*c, answer));
    send_int(*c, 0, 0);
    EXPECT_TRUE(closed_by_server(*c));
    std::string file;
    auto recorded = [&] {
        DIR *d = opendir(rec.path().c_str());
        if (d == nullptr) return false;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') file = rec.path() + "/" + e->d_name;
        closedir(d);
        return !file.empty();
    };
    bool found = testing_util::eventually(recorded);
    unsetenv("MIROZ_RECORD_CORPUS");
    ASSERT_TRUE(found);
    std::string bytes;
    ASSERT_TRUE(testing_util::eventually([&] {
        bytes = mztest::read_file(file);
        return bytes.size() >= 24;
    }));
    // Two records: ADD_ONE 41, then the end of the batch.
    const uint32_t expected[] = {0x80000008u, uint32_t(ADD_ONE), 41, 0x80000008u, 0, 0};
    ASSERT_EQ(sizeof expected, bytes.size());
    for (size_t i = 0; i < 6; i++) {
        uint32_t w;
        memcpy(&w, bytes.data() + 4 * i, 4);
        EXPECT_EQ(expected[i], ntohl(w)) << i;
    }
    EXPECT_EQ(std::string::npos, bytes.find("MUNGE:"));
}

TEST_F(ListenerTest, UnknownCodeEndsTheConnectionWithALogLine) {
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(c);
    send_int(*c, 77, 1);       // no entry in the table
    send_int(*c, ADD_ONE, 5);  // never served
    EXPECT_TRUE(closed_by_server(*c));
    EXPECT_TRUE(wait_logged("Unknown command code 77 from "));
    EXPECT_TRUE(logged("closing the connection."));
    EXPECT_EQ(0u, seen.count());
}

TEST_F(ListenerTest, FailedDriverEndsTheConnectionWithALogLine) {
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(c);
    send_int(*c, ADD_ONE, -1);  // fails the transaction
    send_int(*c, ADD_ONE, 5);
    EXPECT_TRUE(closed_by_server(*c));
    EXPECT_TRUE(wait_logged("Transaction AddOne (31) from "));
    EXPECT_EQ(std::vector<int>{-1}, seen.get());
    EXPECT_EQ(1, server_peer().transactionCounter().getData(TransActionCounter::FAILED_IN));
}

TEST_F(ListenerTest, ConnectionWithoutAValidCredentialIsRefused) {
    string used;
    ASSERT_EQ(0, MzIdentity::encode(used));
    MzIdentity once;
    ASSERT_EQ(MZ_IDENTITY_OK, MzIdentity::decode(used.data(), once));  // now a replay

    const struct {
        const char *what;
        bool send_text;
        std::string text;
    } cases[] = {
        {"no credential: the batch right away", false, ""},
        {"not a credential", true, "MUNGE:nothing-here:"},
        {"replayed credential", true, used.data()},
    };
    for (const auto &t : cases) {
        std::unique_ptr<MzStream> c = connect_tcp(tcp.port);
        ASSERT_TRUE(c);
        if (t.send_text) {
            c->encode();
            string cred(t.text.c_str());
            ASSERT_TRUE(c->route(cred) && c->endofrecord(TRUE)) << t.what;
        }
        send_int(*c, ADD_ONE, 1);
        EXPECT_TRUE(closed_by_server(*c)) << t.what;
    }
    EXPECT_TRUE(wait_logged("refused: it carries no valid credential."));
    EXPECT_EQ(0u, seen.count());
    EXPECT_EQ(0, server_peer().transactionCounter().getData(TransActionCounter::TOTAL_IN));
}

TEST_F(ListenerTest, ConnectionsWithoutACredentialTakeNoPlaceOfAnAuthenticatedOne) {
    const int per_host = Listener::DEFAULT_MAX_CONNECTIONS_PER_HOST;
    listener->setConnectionTimeout(0);  // only the credential's own deadline
    // As many idle connections from this host as it may have, none of them
    // sending a credential.
    std::vector<std::unique_ptr<MzStream>> idle;
    for (int i = 0; i < per_host; i++) {
        idle.push_back(connect_tcp(tcp.port));
        ASSERT_TRUE(idle.back());
    }
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == per_host; }, 10000));
    // An authenticated connection from the same host is served beside them:
    // the oldest of them gives up its place.
    {
        std::unique_ptr<MzStream> c = authenticated();
        ASSERT_TRUE(c);
        send_int(*c, ADD_ONE, 41);
        int answer = 0;
        EXPECT_TRUE(read_int(*c, answer));
        EXPECT_EQ(42, answer);
    }
    EXPECT_TRUE(closed_by_server(*idle.front()));
    EXPECT_TRUE(wait_logged(std::to_string(per_host) +
                            " connections from 127.0.0.1 wait for their credential, the most "
                            "MAX_CONNECTIONS_PER_HOST allows; the oldest on port " +
                            std::to_string(tcp.port) + " is closed."));
    // The idle ones are cut off once their credential is late.
    EXPECT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 0; },
                                 (Listener::CREDENTIAL_TIMEOUT + 30) * 1000));
    EXPECT_TRUE(wait_logged("broken off: its credential did not come within " +
                            std::to_string(int(Listener::CREDENTIAL_TIMEOUT)) + " seconds."));
    idle.clear();

    // Authenticated connections from one host are bounded on their own.
    std::vector<std::unique_ptr<MzStream>> users;
    for (int i = 0; i < per_host; i++) {
        users.push_back(authenticated());
        ASSERT_TRUE(users.back());
        send_int(*users.back(), ADD_ONE, i);
        int answer = -1;
        ASSERT_TRUE(read_int(*users.back(), answer)) << i;
        EXPECT_EQ(i + 1, answer);
    }
    std::unique_ptr<MzStream> beyond = authenticated();
    ASSERT_TRUE(beyond);
    send_int(*beyond, ADD_ONE, 1);
    EXPECT_TRUE(closed_by_server(*beyond));
    EXPECT_TRUE(wait_logged(std::to_string(per_host) + " connections from there are open, the most "
                                                       "MAX_CONNECTIONS_PER_HOST allows."));
}

TEST_F(ListenerTest, StopBreaksOffConnectionsAndFreesThePort) {
    std::unique_ptr<MzStream> idle = authenticated();  // served, waiting for a code
    ASSERT_TRUE(idle);
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 1; }, 5000));
    listener->stop();
    EXPECT_EQ(2, tcp.state);
    EXPECT_EQ(0, listener->activeConnections());
    EXPECT_TRUE(closed_by_server(*idle));
    // The listening socket is closed: a new client is refused at once.
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(tcp.port));
        EXPECT_NE(0, connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a));
        EXPECT_EQ(ECONNREFUSED, errno);
        close(fd);
    }

    // Serving again on the same endpoint works.
    ASSERT_EQ(0, listener->startStream(&tcp));
    EXPECT_EQ(0, tcp.state);
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(c);
    send_int(*c, ADD_ONE, 1);
    int answer = 0;
    EXPECT_TRUE(read_int(*c, answer));
    EXPECT_EQ(2, answer);
}

TEST_F(ListenerTest, DriverMayStopItsOwnListener) {
    table.registerCommand(24, "Shutdown", CommandDriver<ShutdownCommand>::run);
    listener_to_stop = listener.get();
    std::unique_ptr<MzStream> idle = authenticated();
    std::unique_ptr<MzStream> c = authenticated();
    ASSERT_TRUE(idle && c);
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 2; }, 5000));
    send_int(*c, 24, 0);
    int done = 0;
    ASSERT_TRUE(read_int(*c, done));  // its own connection still carries the answer
    EXPECT_EQ(1, done);
    EXPECT_TRUE(closed_by_server(*c));
    EXPECT_TRUE(closed_by_server(*idle));
    EXPECT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 0; }, 5000));
    EXPECT_EQ(2, tcp.state);
}

// ---------------------------------------------------------------------------
// Unix-domain sockets and datagrams, fed by queues

TEST_F(ListenerTest, UnixStreamSocketIsClosedToOthersAndServesAQueue) {
    std::string path = cluster.dir() + "/comm/sub/negotiator_sun";  // sub/ does not exist yet
    UnixListenInfo info(path.c_str());
    ASSERT_EQ(0, listener->startUnixStream(&info));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((cluster.dir() + "/comm/sub").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    OrderRecord rec;
    MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
    for (int v : {1, 2, 3}) q->enQueue(new RecordOut(v, &rec), nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return rec.destroyed == 3; }, 5000));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen.get());
    q->rel_ref("test");

    listener->stop();
    info.close();
}

TEST_F(ListenerTest, UnixSocketPathOccupiedByAFileIsNotTaken) {
    std::string path = cluster.dir() + "/comm/plain_file";
    mztest::TestCluster::write_file(path, "keep me");
    UnixListenInfo info(path.c_str());
    EXPECT_EQ(-1, listener->startUnixStream(&info));
    EXPECT_EQ("keep me", mztest::read_file(path));
}

TEST_F(ListenerTest, DatagramsCarryOneTransactionEach) {
    InetListenInfo udp(0);
    ASSERT_EQ(0, listener->startDgram(&udp));
    std::string path = cluster.dir() + "/comm/startd_dgram";
    UnixListenInfo unix_dgram(path.c_str());
    ASSERT_EQ(0, listener->startUnixDgram(&unix_dgram));

    OrderRecord rec;
    MachineQueue *to_udp = new MachineQueue("127.0.0.1", udp.port, MZ_SOCKET_DGRAM);
    MachineQueue *to_path = new MachineQueue(path.c_str(), MZ_SOCKET_DGRAM);
    to_udp->enQueue(new RecordOut(10, &rec, MZ_SOCKET_DGRAM), nullptr);
    to_udp->enQueue(new RecordOut(11, &rec, MZ_SOCKET_DGRAM), nullptr);
    ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == 2; }, 5000));
    to_path->enQueue(new RecordOut(20, &rec, MZ_SOCKET_DGRAM), nullptr);
    ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == 3; }, 5000));
    EXPECT_EQ((std::vector<int>{10, 11, 20}), seen.get());
    EXPECT_EQ(3, peer_lookups());  // one peer per datagram
    EXPECT_EQ(3, server_peer().transactionCounter().getData(TransActionCounter::TOTAL_IN));
    EXPECT_TRUE(mztest::wait_for([&] { return rec.destroyed == 3; }, 5000));
    EXPECT_EQ(3, rec.dequeued);
    to_udp->rel_ref("test");
    to_path->rel_ref("test");

    // A datagram without a credential is refused.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(udp.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    datum block{nullptr, 0};
    {
        MzStream s(&block, 0);
        int code = RECORD, v = 99;
        s.route(code);
        s.route(v);
    }
    ASSERT_EQ(ssize_t(block.dsize),
              sendto(fd, block.dptr, size_t(block.dsize), 0, (struct sockaddr *)&a, sizeof a));
    free(block.dptr);
    close(fd);
    EXPECT_TRUE(wait_logged("Datagram from "));
    EXPECT_TRUE(logged("refused: it carries no valid credential."));
    EXPECT_EQ(3u, seen.count());
    listener->stop();
}

}  // namespace
