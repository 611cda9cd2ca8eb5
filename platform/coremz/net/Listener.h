// Serving a daemon's listening endpoints: one thread per endpoint, and one
// thread per accepted connection.
//
// A stream connection starts with the connecting process's identity
// credential; a connection without a valid one is refused and logged. On a
// Unix-domain socket the connecting process's user (SO_PEERCRED) must also
// be allowed by the endpoint and be the user of the credential. Then the
// connection carries a batch: the listener reads a command code, runs the
// driver of that code's entry in the command table, and goes on with the
// next code until code 0 ends the batch. A code without an entry, a driver
// that answers 0 or a connection that breaks off ends the connection with a
// log line.
//
// A datagram is one transaction: the credential, the command code and the
// payload, in one record.
//
// Bounds (read from the process's configuration at each connection):
// MAX_CONNECTIONS open stream connections in all, MAX_CONNECTIONS_PER_HOST
// from one peer address (Unix-domain connections count only towards the
// first). A connection counts apart, under the same two bounds, until its
// credential is accepted, and its credential must come within
// CREDENTIAL_TIMEOUT seconds; a new connection beyond them closes the
// oldest one waiting from its host (or from anywhere), one that has sent
// nothing first, so connections that never authenticate take no place of
// an authenticated user's. A connection that has sent any of its
// credential goes only when every other waiting one has too, and one whose
// credential has come whole is no longer waiting while it is checked. A
// connection that has sent nothing yet cannot be told from one that never
// will: the oldest of them goes first, so a client that sends its
// credential as soon as it is connected (as every client of the system
// does) keeps its place until as many newer connections from its host as
// the bound allows have come. Reverse name look-ups of peers are
// made side by side: a slow one holds only its own connection. At the
// first bound authenticated connections make new ones wait in the socket's
// backlog until one ends; an authenticated connection beyond the second is
// closed at once. Each request (each code with its transaction) must be
// done within REQUEST_TIMEOUT seconds, however slowly its bytes come. When
// the process has no descriptor left, the accept loop pauses instead of
// trying again at once. Each of these is logged at most once a minute per
// endpoint.
#ifndef COREMZ_LISTENER_H
#define COREMZ_LISTENER_H

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "coremz/runtime/string.h"

class CommandTable;
class FileDesc;
class InetListenInfo;
class ListenInfo;
class Machine;
class MzStream;
class UnixListenInfo;

class Listener {
  public:
    // The peer machine of a connection from host (a host name, or the
    // numeric address when the name is not known), with a reference for
    // the caller, who releases it when the connection ends. Never null.
    typedef Machine *(*PeerMachineFcn)(const char *host);

    // Runs the drivers of table, passing them arg. The table must outlive
    // the listener.
    explicit Listener(CommandTable *table, void *arg = nullptr);
    // Stops everything (see stop). Not from a thread of the listener.
    virtual ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Opens the endpoint when it is not open yet and serves it on a thread
    // of its own. Inet endpoints are bound to the loopback address, or to
    // every address when anyAddress is non-zero; port 0 picks a free port
    // (stored in the endpoint). The endpoint must outlive the listener's
    // service of it (until stop). 0 on success, -1 on failure (logged).
    int startStream(InetListenInfo *info, int anyAddress = 0);
    int startDgram(InetListenInfo *info, int anyAddress = 0);
    int startUnixStream(UnixListenInfo *info);
    int startUnixDgram(UnixListenInfo *info);

    // Serves one connection accepted on info's stream socket on the calling
    // thread (the dispatcher of a single-threaded process), with the same
    // checks and batch as a connection thread; then closes fd. info need
    // not be started here.
    void serveAccepted(ListenInfo *info, bool unixDomain, int fd, const struct sockaddr *addr,
                       socklen_t len);

    // Stops every endpoint thread, breaks off the connections being served
    // and returns once every thread of the listener has ended. A driver may
    // call it (a shutdown order): then it returns once every other thread
    // has ended, and the caller's own ends when its driver returns.
    void stop();

    // Longest wait, in milliseconds, for a peer that has gone silent (0 or
    // less: no limit). Applies to connections accepted afterwards.
    void setConnectionTimeout(int ms) { _timeout_ms = ms; }
    void setPeerMachineFcn(PeerMachineFcn fcn) { _peer_fcn = fcn ? fcn : default_peer_machine; }

    // Makes every stream endpoint of this listener one for other clusters:
    // an accepted connection is handed to accept (which takes the
    // descriptor over and does the handshake within timeoutMs) instead of
    // reading a credential, and its batch goes over the descriptor accept
    // returns; null (why filled) refuses the connection. No identity is
    // set on such a stream: the drivers take the peer from the link. Set
    // before the endpoints are started.
    typedef std::function<FileDesc *(int fd, const struct sockaddr *from, int timeoutMs,
                                     std::string &why)>
        LinkAcceptor;
    void setLinkAcceptor(LinkAcceptor accept) { _link_acceptor = std::move(accept); }

    // Connections being served now.
    int activeConnections();

    // Defaults of the bounds.
    enum {
        DEFAULT_MAX_CONNECTIONS = 256,
        DEFAULT_MAX_CONNECTIONS_PER_HOST = 64,
        DEFAULT_REQUEST_TIMEOUT = 300,  // seconds
        CREDENTIAL_TIMEOUT = 10,        // seconds (at most REQUEST_TIMEOUT)
        // Least time between two log lines about the same bound.
        BOUND_LOG_INTERVAL_MS = 60 * 1000,
    };

    // The default: the machine of that name from the machine table, or,
    // for a host the table does not know, a machine object of its own for
    // the connection (not entered in the table).
    static Machine *default_peer_machine(const char *host);
    // The host name of an address (the numeric form when it has none).
    static string host_of(const struct sockaddr *addr, socklen_t len);
    // This machine's canonical host name (the schedd names itself so).
    static string local_host();

    // For a driver that, looking for more requests of its own kind on its
    // connection, read the code of a request of another kind: the
    // connection's loop goes on with that request (its code already read)
    // once the driver returns. Only from a driver, on its own thread.
    static void handBackCode(int code);

    // Largest datagram served; longer ones are dropped.
    enum { MAX_DATAGRAM = 65536 };

  private:
    struct Endpoint;
    struct Connection;

    int start(ListenInfo *info, int type, bool unixDomain);
    static void endpoint_thread(void *arg);
    static void connection_thread(void *arg);
    void accept_loop(Endpoint *ep);
    void datagram_loop(Endpoint *ep);
    void serve_connection(Connection *c);
    // The same for a listener with a link acceptor.
    void serve_link_connection(Connection *c);
    // Serves codes until the batch ends; deadline is that of the request
    // being served (or last served) when it returns.
    void serve_batch(MzStream &stream, Machine *peer, const char *from, int request_seconds,
                     long long &deadline);
    void serve_datagram(Endpoint *ep, char *buf, size_t len, const struct sockaddr *from,
                        socklen_t fromlen);
    bool endpoint_stopping(Endpoint *ep);
    bool pause(Endpoint *ep, int ms);
    // Waits (until deadline, or the connection's time-out) for the first
    // bytes of the connection's credential and marks that they came, before
    // its thread reads any of them: a connection whose credential is under
    // way never counts as one that sent nothing. False when the wait ran
    // out with nothing come.
    bool await_first_bytes(Connection *c, long long deadline);
    // The connection's credential has come whole: it no longer counts with
    // those that wait for theirs (and gives up its place to none).
    static void credential_received(void *connection);
    // Counts the connection with the authenticated ones of its host once
    // its credential was accepted; false (logged) when its host has
    // per_host of them open already.
    bool connection_authenticated(Connection *c, int per_host);
    void connection_ended(Connection *c);

    CommandTable *_table;
    void *_arg;
    int _timeout_ms;
    PeerMachineFcn _peer_fcn;
    LinkAcceptor _link_acceptor;

    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Endpoint *> _endpoints;
    std::vector<Endpoint *> _retired;
    int _running_endpoints = 0;
    std::set<int> _connections;
    int _running_connections = 0;
    std::map<std::string, int> _host_connections;  // authenticated, by numeric peer address
    std::list<Connection *> _waiting;              // waiting for their credential, oldest first
    bool _stopping = false;
};

#endif
