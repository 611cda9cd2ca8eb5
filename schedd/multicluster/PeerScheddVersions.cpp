/*
 * Keeps a Machine, and with it a protocol version, for each schedd host of another cluster that a
 * reset named, and picks the peer machine for connections from such hosts. reset() reads the
 * stanzas, prunes the table, then adds or updates one entry; machineOf() and peerMachine() look
 * entries up and hand the caller a reference to give back. One Semaphore guards the table, held
 * for reading by lookups and for writing by reset(). Address lookups work on a copied list with
 * the lock free.
 */
#include "schedd/multicluster/PeerScheddVersions.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <vector>

#include "coremz/config/HostLookup.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/Listener.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "schedd/peers/ScheddPeer.h"

namespace {

const char *const lock_name = "PeerScheddVersions";
const char *const table_ref = "PeerScheddVersions";

// The configuration names each host once per stanza; the table never holds
// more hosts than the stanzas name, and never more than this.
const size_t MOST_HOSTS = 1024;

Semaphore &table_lock() {
    static Semaphore lock(1, 0, 0);
    return lock;
}

// Host name, as the stanza gives it, to its machine (one reference each);
// under table_lock.
std::map<std::string, Machine *> &table() {
    static std::map<std::string, Machine *> t;
    return t;
}

// The schedd hosts of the cluster stanzas other than this cluster's, each
// with its cluster.
std::vector<std::pair<std::string, std::string>> configured_peer_hosts() {
    static const char *sig = "configured_peer_hosts()";
    std::vector<std::pair<std::string, std::string>> out;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        // Each cluster in the list comes with a reference; adopting it here releases it at the end
        // of the turn, also for the local cluster that is skipped.
        RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
        if (!c->local)
            for (const Vector<string> *hosts : {&c->inbound_hosts, &c->outbound_hosts})
                for (int i = 0; i < hosts->size(); i++)
                    if (!(*hosts)[i].empty())
                        out.emplace_back((*hosts)[i].data(), c->name().data());
    }
    return out;
}

// The kept hosts and their machines, each with a reference for the caller.
std::vector<std::pair<std::string, Machine *>> kept() {
    std::vector<std::pair<std::string, Machine *>> out;
    MZ_READ_HOLD(hold, table_lock(), lock_name);
    for (auto &e : table()) {
        // The extra reference keeps the machine alive once the lock is gone, even if a reset drops
        // its host from the table meanwhile.
        e.second->get_ref(table_ref);
        out.emplace_back(e.first, e.second);
    }
    return out;
}

}  // namespace

bool PeerScheddVersions::reset(const std::string &host, int version, std::string &cluster) {
    std::vector<std::pair<std::string, std::string>> configured = configured_peer_hosts();
    std::string name;
    for (const auto &h : configured)
        if (PeerIdentity::sameHostName(h.first.c_str(), host.c_str())) {
            // The stanza's spelling becomes the key, not the caller's: a reset for "OUT" that
            // matches the stanza host "out.east" is kept under "out.east", so different spellings
            // of a host share one machine. The first match wins; without one, name stays empty and
            // cluster is left as it was.
            name = h.first;
            cluster = h.second;
            break;
        }
    std::vector<Machine *> dropped;
    bool kept_now = false;
    {
        MZ_WRITE_HOLD(hold, table_lock(), lock_name);
        auto &t = table();
        // What the configuration no longer names goes.
        for (auto it = t.begin(); it != t.end();) {
            bool named = false;
            // An exact comparison is enough, since the keys were copied from the stanzas. This
            // pruning runs even when the reset names an unknown host, and before the insertion, so
            // hosts that go make room under MOST_HOSTS.
            for (const auto &h : configured) named = named || h.first == it->first;
            if (named) {
                ++it;
            } else {
                dropped.push_back(it->second);
                it = t.erase(it);
            }
        }
        if (!name.empty()) {
            auto it = t.find(name);
            // The limit stops only new entries. In a full table a host already present still gets
            // its version changed, while a new one leaves it at end() and the call returns false.
            if (it == t.end() && t.size() < MOST_HOSTS) {
                Machine *m = new Machine(string(name.c_str()));
                m->get_ref(table_ref);
                it = t.emplace(name, m).first;
            }
            if (it != t.end()) {
                // Version 0 is stored like any other and the entry stays, so holders of this
                // machine see the change without looking it up again.
                it->second->setLastKnownVersion(version);
                kept_now = true;
            }
        }
    }
    // Only the table's references are given up, and after the lock is released; a connection that
    // holds its own reference keeps its machine.
    for (Machine *m : dropped) m->rel_ref(table_ref);
    return kept_now;
}

Machine *PeerScheddVersions::machineOf(const std::string &host) {
    MZ_READ_HOLD(hold, table_lock(), lock_name);
    for (auto &e : table())
        if (PeerIdentity::sameHostName(e.first.c_str(), host.c_str())) {
            e.second->get_ref(table_ref);
            return e.second;
        }
    return nullptr;
}

Machine *PeerScheddVersions::peerMachine(const char *from) {
    Machine *found = nullptr;
    // A copy of the table, since resolving names below may take long and must not hold up a reset.
    // Each machine in it carries a reference that has to be given back or passed on.
    std::vector<std::pair<std::string, Machine *>> hosts = kept();
    for (auto &h : hosts)
        if (!found && from && PeerIdentity::sameHostName(h.first.c_str(), from)) found = h.second;
    if (!found && !hosts.empty() && from && *from) {
        // The connection's name may not be the one the stanza gives: the
        // host whose addresses include the connection's is the one.
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        // One socket type keeps getaddrinfo from listing each address once per type.
        hints.ai_socktype = SOCK_STREAM;
        if (mz_getaddrinfo(from, nullptr, &hints, &res) == 0) {
            for (struct addrinfo *a = res; a && !found; a = a->ai_next)
                for (auto &h : hosts)
                    if (!found && PeerIdentity::isHostAddress(a->ai_addr, h.first.c_str()))
                        found = h.second;
            mz_freeaddrinfo(res);
        }
    }
    // The match keeps its reference, which becomes the caller's; the others are returned. With no
    // match, or a null from, all are returned and the listener's default is used.
    for (auto &h : hosts)
        if (h.second != found) h.second->rel_ref(table_ref);
    return found ? found : Listener::default_peer_machine(from);
}

// ---- ProtocolReset (36)

int ScheddProtocolResetCommand::commandFilter() {
    // 0 lets the command go on; 1 turns away a requester that is not a daemon of this cluster.
    return ScheddPeer::isClusterDaemon(*_stream, _peer, MzNetProcess::theConfig) ? 0 : 1;
}

void ScheddProtocolResetCommand::reset(const string &host, int version) {
    std::string cluster;
    if (PeerScheddVersions::reset(host.data(), version, cluster))
        dprintfx(D_ALWAYS, "%s: The schedd on %s of cluster %s speaks protocol version %d.\n",
                 dprintf_command(), host.data(), cluster.c_str(), version);
    else
        dprintfx(D_FULLDEBUG, "%s: %s is not a schedd host of another cluster.\n",
                 dprintf_command(), host.data());
}

void registerProtocolResetCommand(CommandTable *t) {
    t->registerCommand(MZ_CMD_PROTOCOL_RESET, &CommandDriver<ScheddProtocolResetCommand>::run);
}
