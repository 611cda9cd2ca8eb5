// A peer cluster's inbound schedd as far as the first contact (104) goes:
// a port for other clusters on loopback, over the authenticated link with
// the peer's key material, that answers every contact order with what the
// peer says of its central manager. The daemons under test learn a peer's
// contact only from such an answer (the configuration marks none known).
//
//     mztest::ContactAnswerer east;
//     ASSERT_TRUE(east.start(keys_dir_of_east, "east", host, east_cm_port));
//     // east's stanza: inbound_hosts = host, secure_schedd_port = east.port()
//
// The link's acceptor checks the asking cluster against the clusters this
// process knows: a test that has read no configuration naming it enters it
// with a KnownCluster.
#ifndef MZTEST_CONTACTANSWERER_H
#define MZTEST_CONTACTANSWERER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace mztest {

class ContactAnswerer {
  public:
    ContactAnswerer() = default;
    ~ContactAnswerer() { stop(); }
    ContactAnswerer(const ContactAnswerer &) = delete;
    ContactAnswerer &operator=(const ContactAnswerer &) = delete;

    // Plays cluster's inbound schedd with the key material in keys_dir,
    // naming cm (port cm_port) as its active central manager.
    bool start(const std::string &keys_dir, const std::string &cluster, const std::string &cm,
               int cm_port) {
        std::string why;
        _keys = ClusterKeys::load(keys_dir, why);
        if (!_keys) return false;
        _self.cluster = cluster.c_str();
        _self.central_manager = cm.c_str();
        _self.port = cm_port;
        _table.registerCommand(MZ_CMD_REMOTE_CM_CONTACT, "FirstRemoteCMContact", &answer);
        _listener = std::make_unique<Listener>(&_table, this);
        _listener->setConnectionTimeout(5000);
        std::shared_ptr<ClusterKeys> k = _keys;
        _listener->setLinkAcceptor(
            [k](int fd, const struct sockaddr *from, int timeoutMs, std::string &w) -> FileDesc * {
                return ClusterLink::accept(fd, *k, ClusterLink::SCHEDD_LINK, from, timeoutMs, w);
            });
        _port = free_loopback_port(SOCK_STREAM);
        _info = std::make_unique<InetListenInfo>(_port);
        return _port > 0 && _listener->startStream(_info.get(), 1) == 0;
    }
    void stop() {
        if (_listener) _listener->stop();
        _listener.reset();
    }
    int port() const { return _port; }

    // The contact orders answered.
    std::atomic<int> answered{0};

  private:
    static int answer(MzStream &s, Machine *, void *arg) {
        auto *me = static_cast<ContactAnswerer *>(arg);
        ClusterContact asker;
        s.decode();
        if (!asker.route(s)) return 0;
        ClusterContact self = me->_self;
        s.encode();
        if (!(self.route(s) && s.endofrecord(TRUE))) return 0;
        me->answered++;
        return 1;
    }

    CommandTable _table;
    std::shared_ptr<ClusterKeys> _keys;
    ClusterContact _self;
    std::unique_ptr<Listener> _listener;
    std::unique_ptr<InetListenInfo> _info;
    int _port = 0;
};

// Enters cluster name, with host as its central manager, into this
// process's table of clusters unless it is there already, and takes it
// out again when it goes.
class KnownCluster {
  public:
    KnownCluster(const std::string &name, const std::string &host) {
        MzMCluster *c = MzMCluster::find_cluster(name.c_str());
        if (c != nullptr) {
            c->rel_ref("KnownCluster");
            return;
        }
        c = new MzMCluster(string(name.c_str()));
        c->cm_hosts.insert(string(host.c_str()));
        c->inbound_hosts.insert(string(host.c_str()));
        c->get_ref("KnownCluster");
        if (MzMCluster::add_cluster(c))
            _added = c;
        else
            c->rel_ref("KnownCluster");
    }
    ~KnownCluster() {
        if (_added == nullptr) return;
        MzMCluster::remove_cluster(_added);
        _added->rel_ref("KnownCluster");
    }
    KnownCluster(const KnownCluster &) = delete;
    KnownCluster &operator=(const KnownCluster &) = delete;

  private:
    MzMCluster *_added = nullptr;
};

// A peer cluster's negotiator making its first contact with the schedd
// serving other clusters on port (this host) as cluster `to`: with the
// peer's key material in keys_dir it says who it is (self); true when
// the schedd answered.
inline bool send_first_contact(int port, const std::string &keys_dir, const std::string &to,
                               const ClusterContact &self) {
    std::string why;
    std::shared_ptr<ClusterKeys> keys = ClusterKeys::load(keys_dir, why);
    if (!keys) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    ClusterLinkDesc *link = ClusterLink::connect(fd, *keys, to, 10000, why);
    if (link == nullptr) return false;
    link->setTimeout(10000);
    MzStream s(link);
    s.encode();
    int code = MZ_CMD_REMOTE_CM_CONTACT;
    ClusterContact me = self, answer;
    if (!(s.route(code) && me.route(s) && s.endofrecord(TRUE))) return false;
    s.decode();
    bool ok = s.skiprecord() && answer.route(s);
    s.encode();
    int end = 0;
    s.route(end);
    s.endofrecord(TRUE);
    return ok;
}

}  // namespace mztest

#endif
