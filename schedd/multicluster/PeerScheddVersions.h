// The protocol versions of other clusters' schedds. A daemon speaks to a
// peer in the form that the peer machine's last known version accepts. The
// machines of this cluster are in the core's machine table; the schedd
// hosts of other clusters are not (each connection from one gets a machine
// of its own, forgotten with the connection, and the queues toward them
// carry none), so the schedd keeps a machine of its own for each schedd
// host of another cluster whose version a protocol reset (ProtocolReset,
// 36) named. The reset comes from a daemon of this cluster: the master of
// this machine passes on what an administrator or a daemon asked of it.
//
// The port for other clusters gives the kept machine as the peer of a
// connection from that host, and the queues toward that host carry it: the
// remote-job intake and its sender both read the version from it (a peer
// below 180 sends no distribution mark and gets no third acknowledgement).
//
// Only the inbound and outbound hosts of the cluster stanzas other than
// this cluster's are kept: a reset that names another host changes nothing
// here, and each reset drops the hosts the configuration no longer names,
// so the table is never larger than the configuration. Version 0 forgets
// what was known: the host is spoken to in this schedd's own form again.
//
// The table is guarded by "PeerScheddVersions" (level 6 of the lock order,
// beside the machine table and not with it); under it only the machines'
// protocol locks and reference counts are taken. The configuration is read
// and host names are resolved before it is taken.
#ifndef SCHEDD_PEERSCHEDDVERSIONS_H
#define SCHEDD_PEERSCHEDDVERSIONS_H

#include <string>

#include "coremz/net/ProtocolResetCommand.h"

class CommandTable;
class Machine;

class PeerScheddVersions {
  public:
    // Records version for host, a schedd host (inbound or outbound) of a
    // cluster stanza other than this cluster's, whose name goes to cluster;
    // false, nothing kept, when host is no such host.
    static bool reset(const std::string &host, int version, std::string &cluster);
    // The machine kept for host (a name as the stanzas give it), with a
    // reference for the caller; null when no reset named it.
    static Machine *machineOf(const std::string &host);
    // The peer machine of a connection on the port for other clusters from
    // `from` (the name of the connection's address): the kept machine of
    // the host whose address it is, else the core's own choice
    // (Listener::default_peer_machine). With a reference for the caller.
    static Machine *peerMachine(const char *from);
};

// ProtocolReset (36) on the schedd port: the core's reset (the machine
// table's hosts), then the schedd hosts of other clusters. Only from a
// daemon of this cluster; others are answered -1.
class ScheddProtocolResetCommand : public InProtocolResetCommand {
  public:
    ScheddProtocolResetCommand(MzStream &stream, Machine *peer)
        : InProtocolResetCommand(stream, peer) {}
    int commandFilter() override;
    void reset(const string &host, int version) override;
};

void registerProtocolResetCommand(CommandTable *table);

#endif
