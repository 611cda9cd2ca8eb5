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

#include <poll.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/MachineQueue.h"
#include "testing/Eventually.h"
#include "testing/NetHosts.h"
#include "testing/PrivateEtc.h"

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
    std::string log_text() {
        std::string text;
        for (const std::string &l : log.lines()) text += l;
        return text;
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
    ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == 2; }, 30000));
    to_path->enQueue(new RecordOut(20, &rec, MZ_SOCKET_DGRAM), nullptr);
    ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == 3; }, 30000));
    EXPECT_EQ((std::vector<int>{10, 11, 20}), seen.get());
    EXPECT_EQ(3, peer_lookups());  // one peer per datagram
    EXPECT_EQ(3, server_peer().transactionCounter().getData(TransActionCounter::TOTAL_IN));
    EXPECT_TRUE(mztest::wait_for([&] { return rec.destroyed == 3; }, 30000));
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
    // Refused before any name look-up: the sender is named by its address.
    EXPECT_TRUE(wait_logged("Datagram from 127.0.0.1 on "));
    EXPECT_TRUE(logged("refused: it carries no valid credential."));
    EXPECT_EQ(3u, seen.count());
    listener->stop();
}

// A connection to the listener on 127.0.0.1 from the loopback address
// source (127.0.0.x), with a credential sent when credential is set.
std::unique_ptr<MzStream> connect_from(const char *source, int port, bool credential,
                                       int timeout_ms = 60000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (fd < 0 || bind(fd, (struct sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
        ADD_FAILURE() << "connect from " << source << ": " << strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    FileDesc *f = new FileDesc(fd);
    f->setTimeout(timeout_ms);
    auto s = std::make_unique<MzStream>(f);
    if (credential && !(sendIdentity(*s) && s->endofrecord(TRUE))) {
        ADD_FAILURE() << "no credential sent";
        return nullptr;
    }
    return s;
}

// The per-host bound in the process's configuration while it lives. Each
// connection thread of the listener reads the bounds from that
// configuration as it starts, so the listener is stopped (every connection
// thread ended) before the configuration goes. The process's own
// configuration (made on first use, and kept for the process's life) is
// put back then, not dropped.
class PerHostBound {
  public:
    PerHostBound(mztest::TestCluster &cluster, Listener &listener, int per_host)
        : _listener(listener) {
        cluster.write_config("MAX_CONNECTIONS_PER_HOST = " + std::to_string(per_host) + "\n");
        ok = _config.config(cluster.config_file().c_str(), 0) == 0;
        if (ok) {
            _previous = MzConfig::installed();
            MzConfig::setCurrent(&_config);
        }
    }
    ~PerHostBound() {
        _listener.stop();
        if (ok) MzConfig::setCurrent(_previous);
    }
    bool ok;

  private:
    Listener &_listener;
    MzConfig _config;
    MzConfig *_previous = nullptr;
};

// munged stopped (SIGSTOP) while it lives: credentials wait to be checked.
class StoppedMunged {
  public:
    explicit StoppedMunged(pid_t pid) : _pid(pid), _stopped(kill(pid, SIGSTOP) == 0) {}
    ~StoppedMunged() { resume(); }
    bool stopped() const { return _stopped; }
    void resume() {
        if (_stopped) kill(_pid, SIGCONT);
        _stopped = false;
    }

  private:
    pid_t _pid;
    bool _stopped;
};

// The bytes of the record that opens a connection: a fresh credential.
std::string credential_record() {
    string cred;
    if (MzIdentity::encode(cred) != 0) return "";
    datum block{nullptr, 0};
    bool ok;
    {
        MzStream s(&block, 0);  // ends the record as it goes
        ok = s.route(cred);
    }
    std::string record = ok ? std::string(block.dptr, size_t(block.dsize)) : "";
    free(block.dptr);
    return record;
}

int local_port(int fd) {
    struct sockaddr_in a = {};
    socklen_t len = sizeof a;
    return getsockname(fd, (struct sockaddr *)&a, &len) == 0 ? ntohs(a.sin_port) : -1;
}

// Bytes come on the listener's end of the loopback connection from
// client_port that wait there to be read; -1 when there is no such
// connection.
long unread_at_server(int server_port, int client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        unsigned slot, state;
        char local[64], remote[64];
        unsigned long tx, rx;
        if (sscanf(line.c_str(), " %u: %63s %63s %x %lx:%lx", &slot, local, remote, &state, &tx,
                   &rx) != 6)
            continue;
        const char *lp = strchr(local, ':'), *rp = strchr(remote, ':');
        if (lp && rp && strtol(lp + 1, nullptr, 16) == server_port &&
            strtol(rp + 1, nullptr, 16) == client_port)
            return long(rx);
    }
    return -1;
}

// A user's connection whose credential has partly come, and been read by
// the listener (so nothing waits in its socket), keeps its place when more
// connections than the bound come from its address without sending
// anything: one of those goes, and the user is served once the rest of its
// credential comes.
TEST_F(ListenerTest, AUserWhoseCredentialIsUnderWayKeepsItsPlaceBesideSilentConnections) {
    const int per_host = 2;
    PerHostBound bound(cluster, *listener, per_host);
    ASSERT_TRUE(bound.ok);
    listener->setConnectionTimeout(0);  // only the credential's own deadline
    const std::string record = credential_record();
    ASSERT_FALSE(record.empty());
    std::unique_ptr<MzStream> user = connect_from("127.0.0.1", tcp.port, false);
    ASSERT_TRUE(user);
    const int fd = user->fileDesc()->fd();
    const size_t half = record.size() / 2;
    ASSERT_EQ(ssize_t(half), write(fd, record.data(), half));
    const int port = local_port(fd);
    ASSERT_TRUE(mztest::wait_for([&] { return unread_at_server(tcp.port, port) == 0; }, 60000))
        << "the listener never read the first half";

    std::vector<std::unique_ptr<MzStream>> silent;
    for (int i = 0; i < per_host; i++) {
        silent.push_back(connect_from("127.0.0.1", tcp.port, false));
        ASSERT_TRUE(silent.back());
    }
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return logged(std::to_string(per_host) +
                          " connections from 127.0.0.1 wait for their credential, the most "
                          "MAX_CONNECTIONS_PER_HOST allows");
        },
        60000))
        << log_text();
    EXPECT_TRUE(closed_by_server(*silent.front()));

    ASSERT_EQ(ssize_t(record.size() - half), write(fd, record.data() + half, record.size() - half));
    send_int(*user, ADD_ONE, 41);
    int answer = -1;
    EXPECT_TRUE(read_int(*user, answer)) << "the user's connection was given up";
    EXPECT_EQ(42, answer);
}

// Connections to the listener from 127.0.0.1 that never send anything,
// opened on two threads as fast as they go, each keeping its 40 newest
// open. The flood can be paused; it counts the connections opened since it
// was last resumed that the listener has closed.
class Flood {
  public:
    explicit Flood(int port) : _port(port) {
        for (int t = 0; t < THREADS; t++) _threads.emplace_back([this] { run(); });
    }
    ~Flood() {
        {
            std::lock_guard<std::mutex> l(_m);
            _stop = true;
        }
        _cv.notify_all();
        for (std::thread &t : _threads) t.join();
    }
    // True once no thread opens connections any more.
    bool pause() {
        std::unique_lock<std::mutex> l(_m);
        _paused = true;
        return _cv.wait_for(l, std::chrono::seconds(60), [&] { return _parked == THREADS; });
    }
    void resume() {
        {
            std::lock_guard<std::mutex> l(_m);
            _paused = false;
            _generation++;
            _closed_since_resume = 0;
        }
        _cv.notify_all();
    }
    int closed_since_resume() const { return _closed_since_resume; }
    int opened() const { return _opened; }

  private:
    enum { THREADS = 2, KEPT = 40 };
    struct Open {
        int fd;
        int generation;
    };
    void run() {
        std::deque<Open> open;
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(_port));
        for (;;) {
            int generation;
            {
                std::unique_lock<std::mutex> l(_m);
                if (_paused && !_stop) {
                    _parked++;
                    _cv.notify_all();
                    _cv.wait(l, [&] { return !_paused || _stop; });
                    _parked--;
                }
                if (_stop) break;
                generation = _generation;
            }
            // Those the listener has closed (it shuts them down: they read
            // their end).
            for (auto it = open.begin(); it != open.end();) {
                struct pollfd p = {it->fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    if (it->generation == generation) _closed_since_resume++;
                    close(it->fd);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
                close(fd);
                continue;
            }
            _opened++;
            open.push_back({fd, generation});
            if (open.size() > KEPT) {
                close(open.front().fd);
                open.pop_front();
            }
        }
        for (const Open &o : open) close(o.fd);
    }

    int _port;
    std::mutex _m;
    std::condition_variable _cv;
    bool _paused = false, _stop = false;
    int _parked = 0, _generation = 0;
    std::atomic<int> _closed_since_resume{0}, _opened{0};
    std::vector<std::thread> _threads;
};

// A flood of connections from one address that never send a credential
// (every new one beyond the bound makes an older one give up its place)
// beside a user from the same address, whose credential has come and is
// checked while the flood goes on (munged is stopped meanwhile): the user's
// connection is not the one given up, however many newer connections the
// listener closes meanwhile.
TEST_F(ListenerTest, AFloodWithoutCredentialsFromOneAddressLeavesItsUserServed) {
    const int per_host = 4;
    PerHostBound bound(cluster, *listener, per_host);
    ASSERT_TRUE(bound.ok);
    ASSERT_NE(nullptr, cluster.munged());
    const pid_t munged = cluster.munged()->pid();
    Flood flood(tcp.port);
    const int users = 3;
    int served = 0;
    for (int i = 0; i < users; i++) {
        string cred;
        ASSERT_EQ(0, MzIdentity::encode(cred));
        // The user connects and sends its credential and request while the
        // flood is paused: they have come before any newer connection.
        ASSERT_TRUE(flood.pause());
        StoppedMunged held(munged);
        ASSERT_TRUE(held.stopped());
        std::unique_ptr<MzStream> c = connect_from("127.0.0.1", tcp.port, false);
        ASSERT_TRUE(c);
        c->encode();
        EXPECT_TRUE(c->route(cred) && c->endofrecord(TRUE));
        send_int(*c, ADD_ONE, i);
        flood.resume();
        // Many more than the bound come after it, and are closed, while
        // its check waits.
        bool flooded =
            mztest::wait_for([&] { return flood.closed_since_resume() >= 20 * per_host; }, 120000);
        held.resume();
        ASSERT_TRUE(flooded) << flood.closed_since_resume() << " closed of " << flood.opened();
        int answer = -1;
        if (read_int(*c, answer) && answer == i + 1) served++;
    }
    // What befell a user's connection: the flood's own refusals left out.
    // (The user's check waits for munged, whose clients give up after about
    // ten seconds: a flood slower than that refuses the user for munge's
    // time-out, which these lines name.)
    std::string about_users;
    for (const std::string &l : log.lines())
        if (l.find("carries no valid credential") == std::string::npos &&
            l.find("connection without a credential") == std::string::npos)
            about_users += l;
    EXPECT_EQ(users, served) << flood.opened() << " connections of the flood\n" << about_users;
    EXPECT_TRUE(
        logged("connections from 127.0.0.1 wait for their credential, the most "
               "MAX_CONNECTIONS_PER_HOST allows"));
}

// A name server for the test's own network: it answers the reverse look-up
// of 127.0.0.3 at once (fast.example) and holds that of 127.0.0.2 until
// released (then: no such name).
class HeldNameServer {
  public:
    bool start(std::string &why) {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        if (_fd < 0 || bind(_fd, (struct sockaddr *)&a, sizeof a) != 0) {
            why = std::string("no name server port: ") + strerror(errno);
            return false;
        }
        _thread = std::thread([this] { run(); });
        return true;
    }
    ~HeldNameServer() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        if (_fd >= 0) close(_fd);
    }
    bool asked_slow() const { return _asked_slow; }
    void release() { _released = true; }

  private:
    struct Query {
        std::string bytes;
        struct sockaddr_in from;
    };
    void run() {
        std::vector<Query> held;
        while (!_stop) {
            if (_released) {
                for (Query &q : held) answer(q, nullptr);
                held.clear();
            }
            struct pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            Query q;
            socklen_t len = sizeof q.from;
            ssize_t n = recvfrom(_fd, buf, sizeof buf, 0, (struct sockaddr *)&q.from, &len);
            if (n < 12) continue;
            q.bytes.assign(buf, size_t(n));
            std::string name = question(q.bytes);
            if (name == "2.0.0.127.in-addr.arpa") {
                _asked_slow = true;
                if (_released)
                    answer(q, nullptr);
                else
                    held.push_back(q);
            } else if (name == "3.0.0.127.in-addr.arpa") {
                answer(q, "fast.example");
            } else {
                answer(q, nullptr);
            }
        }
    }
    // The dotted name of the query's question ("" when it cannot be read).
    static std::string question(const std::string &b) {
        std::string name;
        size_t at = 12;
        while (at < b.size() && b[at] != 0) {
            size_t n = size_t(uint8_t(b[at]));
            if (at + 1 + n > b.size()) return "";
            if (!name.empty()) name += '.';
            name += b.substr(at + 1, n);
            at += 1 + n;
        }
        return name;
    }
    // Answers with a PTR record naming host, or that there is no such name.
    void answer(const Query &q, const char *host) {
        std::string r = q.bytes;
        size_t end = 12;
        while (end < r.size() && r[end] != 0) end += 1 + size_t(uint8_t(r[end]));
        end += 5;  // the name's end, its type and class
        if (end > r.size()) return;
        r.resize(end);
        r[2] = char(0x81);
        r[3] = char(host ? 0x80 : 0x83);  // no error / no such name
        r[6] = 0;
        r[7] = host ? 1 : 0;  // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (host) {
            std::string data;
            for (const char *p = host; *p;) {
                const char *dot = strchr(p, '.');
                size_t n = dot ? size_t(dot - p) : strlen(p);
                data += char(n);
                data.append(p, n);
                p += n + (dot ? 1 : 0);
            }
            data += '\0';
            const unsigned char head[] = {0xc0, 0x0c, 0, 12, 0, 1, 0, 0, 0, 60};
            r.append(reinterpret_cast<const char *>(head), sizeof head);
            r += char(data.size() >> 8);
            r += char(data.size() & 0xff);
            r += data;
        }
        sendto(_fd, r.data(), r.size(), 0, (const struct sockaddr *)&q.from, sizeof q.from);
    }

    int _fd = -1;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _released{false};
    std::atomic<bool> _asked_slow{false};
};

// Peers' names are looked up side by side: while the name server keeps
// one peer's name back, a connection from another address is served.
class ResolverTest : public WireTest {
  protected:
    void SetUp() override {
        WireTest::SetUp();
        std::string why;
        // This thread (and the listener's threads it starts) on a network
        // of its own, whose name server is the test's; the hosts file names
        // localhost only.
        if (!mztest::NetHosts::private_mounts(why)) GTEST_SKIP() << why;
        if (!etc.mount(cluster.dir(), why)) GTEST_SKIP() << why;
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_EQ(0,
                  system((std::string(mztest::NetHosts::ip_program) + " link set lo up").c_str()));
        ASSERT_TRUE(etc.write("hosts", "127.0.0.1 localhost\n", why)) << why;
        ASSERT_TRUE(
            etc.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", why))
            << why;
        ASSERT_TRUE(dns.start(why)) << why;
        listener->setPeerMachineFcn(record_peer);
        ASSERT_EQ(0, listener->startStream(&tcp));
    }
    void TearDown() override {
        dns.release();
        WireTest::TearDown();
    }
    static Machine *record_peer(const char *host) {
        {
            std::lock_guard<std::mutex> l(peers_m);
            peers.push_back(host);
        }
        return count_peer(host);
    }
    static void send_int(MzStream &s, int code, int v) {
        s.encode();
        EXPECT_TRUE(s.route(code) && s.route(v) && s.endofrecord(TRUE));
    }
    static bool read_int(MzStream &s, int &v) {
        s.decode();
        return s.skiprecord() && s.route(v);
    }

    mztest::PrivateEtc etc;
    HeldNameServer dns;
    InetListenInfo tcp{0};
    static std::mutex peers_m;
    static std::vector<std::string> peers;
};
std::mutex ResolverTest::peers_m;
std::vector<std::string> ResolverTest::peers;

TEST_F(ResolverTest, ANameServerThatHoldsOnePeersNameHoldsOnlyThatConnection) {
    std::unique_ptr<MzStream> slow = connect_from("127.0.0.2", tcp.port, true, 120000);
    ASSERT_TRUE(slow);
    send_int(*slow, ADD_ONE, 1);
    ASSERT_TRUE(mztest::wait_for([&] { return dns.asked_slow(); }, 60000));

    std::unique_ptr<MzStream> fast = connect_from("127.0.0.3", tcp.port, true, 120000);
    ASSERT_TRUE(fast);
    send_int(*fast, ADD_ONE, 41);
    int answer = -1;
    ASSERT_TRUE(read_int(*fast, answer));
    EXPECT_EQ(42, answer);
    // The held connection has had no answer yet.
    struct pollfd p = {slow->fileDesc()->fd(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)) << "the held look-up ended before the other was served";

    dns.release();
    ASSERT_TRUE(read_int(*slow, answer));
    EXPECT_EQ(2, answer);
    std::lock_guard<std::mutex> l(peers_m);
    EXPECT_EQ((std::vector<std::string>{"fast.example", "127.0.0.2"}), peers);
}

}  // namespace
