// A daemon's listening endpoints: a TCP or UDP port, or a Unix-domain
// socket path. Each holds the open socket (as a descriptor object, null
// until opened) and its identity text for log lines.
#ifndef COREMZ_LISTENINFO_H
#define COREMZ_LISTENINFO_H

#include <sys/types.h>

#include <atomic>

#include "coremz/runtime/string.h"

class FileDesc;

class ListenInfo {
  public:
    ListenInfo();
    // Closes and frees the descriptor object.
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo &) = delete;
    ListenInfo &operator=(const ListenInfo &) = delete;

    // Closes the descriptor object when there is one.
    virtual void close();
    virtual const string &identity();

    FileDesc *fileDesc() const { return _fd; }
    // Takes over fd (the one held before is freed).
    void setFileDesc(FileDesc *fd);

    // SOCK_STREAM or SOCK_DGRAM once opened.
    int socketType() const { return _socket_type; }

    // 0 while the endpoint's thread serves it; changed to 2 (with
    // compare_and_swap, so only one stopper wins) before the thread is
    // stopped. Atomic: the endpoint's thread reads it while a stopper on
    // another thread changes it.
    std::atomic<int> state;

  protected:
    FileDesc *_fd;
    string _identity;
    int _socket_type;
};

class InetListenInfo : public ListenInfo {
  public:
    // Port 0 lets open pick a free port.
    explicit InetListenInfo(int port = 0);

    // "port N", built the first time it is asked for.
    const string &identity() override;

    // Opens the socket (type SOCK_STREAM, listening, or SOCK_DGRAM) bound
    // to the port on the loopback address, or on every address when
    // anyAddress is non-zero. With port 0 the port the system picked is
    // stored in port. 0 on success; -1 on failure (logged, errno set).
    int open(int type, int anyAddress);

    int port;
    // The service name the port came from, when any.
    string service;
    // 0 plain, 4 SSL.
    int security;
};

class UnixListenInfo : public ListenInfo {
  public:
    // owner uid and gid -1 leave the socket to the daemon's own user.
    explicit UnixListenInfo(const char *path, uid_t owner = uid_t(-1), gid_t group = gid_t(-1));
    // Removes the socket file it created.
    ~UnixListenInfo() override;

    // "path P".
    const string &identity() override;

    // Opens the socket (SOCK_STREAM, listening, or SOCK_DGRAM) at path. A
    // socket left at the path by an earlier run is replaced; any other
    // file there makes open fail. A missing parent directory is created
    // with mode 0700. The socket gets mode 0600 (and the owner, when one
    // is given) before it accepts anything. 0 on success, -1 on failure
    // (logged).
    int open(int type);

    // Whether a peer of that user may use the socket: root, the daemon's
    // own user or the socket's owner.
    bool peerAllowed(uid_t uid) const;

    string path;
    uid_t owner_uid;
    gid_t owner_gid;

  private:
    bool _created;
};

#endif
