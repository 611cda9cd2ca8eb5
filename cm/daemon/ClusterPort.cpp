/*
 * Binds a fixed table of command codes to handler classes and serves it on one listening port
 * whose connections are accepted as cluster links. The constructor fills the table, open starts a
 * listener that works from it, and stop tears that listener down. Both open and the destructor go
 * through stop, so one object has at most one listener at a time. The listener and its listen
 * record are raw pointers owned here, and both are null while nothing is served.
 */
#include "cm/daemon/ClusterPort.h"

#include "cm/daemon/LocalCMTransactions.h"
#include "cm/daemon/cm.h"
#include "cm/inbound/CollectorReports.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/state/cmJob.h"
#include "cm/inbound/MetaTransaction.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/debug.h"

ClusterPort::ClusterPort() : _table(MZ_NEGOTIATOR_TABLE) {
    _table.registerCommand(MZ_CMD_META, CommandDriver<MetaInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_POLLING_LOCAL_CM,
                           CommandDriver<PollingLocalCMInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_LOCAL_CM_RESET,
                           CommandDriver<LocalCMResetInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_LOCAL_CM_SHUTDOWN,
                           CommandDriver<LocalCMShutdownInboundTransaction>::run);
    // The main cluster's schedd reports the states of the scale-across
    // steps it runs here.
    _table.registerCommand(MZ_CMD_REMOTE_JOB_REJECTED, CommandDriver<JobRejectedCommand>::run);
    _table.registerCommand(MZ_CMD_REMOTE_JOB_STARTED, CommandDriver<JobStartedCommand>::run);
    _table.registerCommand(MZ_CMD_REMOTE_JOB_REMOVED, CommandDriver<JobRemovedCommand>::run);
    _table.registerCommand(MZ_CMD_REMOTE_JOB_VACATED, CommandDriver<JobVacatedCommand>::run);
    _table.registerCommand(MZ_CMD_REMOTE_JOB_COMPLETED, CommandDriver<JobCompletedCommand>::run);
    _table.registerCommand(MZ_CMD_REMOTE_STARTING_JOB,
                           CommandDriver<JobStartingInboundTransaction>::run);
    // Its reset: this negotiator asks it for the jobs meant for this
    // cluster (181) and to take its orders again (182).
    _table.registerCommand(MZ_CMD_REMOTE_SCHEDD_RESET, CommandDriver<ScheddResetCommand>::run);
}

// The listener holds a pointer to _table, so it has to be gone before the members are destroyed.
ClusterPort::~ClusterPort() { stop(); }

int ClusterPort::open(int port, std::shared_ptr<ClusterKeys> keys, bool loopbackOnly) {
    // Comes before the key check, so a call with null keys also ends whatever was being served.
    stop();
    if (!keys) return -1;
    _keys = keys;
    _listener = new Listener(&_table);
    // The senders are the negotiator's own machine records, as on its
    // other ports (a schedd's reset is applied to the schedd's machine).
    _listener->setPeerMachineFcn(&cm::peerMachine);
    // The acceptor captures its own share of the keys, so they live as long as the lambda does,
    // whatever becomes of _keys.
    std::shared_ptr<ClusterKeys> k = _keys;
    _listener->setLinkAcceptor(
        [k](int fd, const struct sockaddr *from, int timeoutMs, std::string &why) -> FileDesc * {
            return ClusterLink::accept(fd, *k, ClusterLink::NEGOTIATOR_LINK, from, timeoutMs, why);
        });
    _info = new InetListenInfo(port);
    if (_listener->startStream(_info, loopbackOnly ? 0 : 1) != 0) {
        dprintfx(D_ALWAYS, "The negotiator cannot open its port %d for other clusters.\n", port);
        stop();
        return -1;
    }
    // Logs the port in the record, not the argument, since the argument may be 0 for a free port.
    dprintfx(D_ALWAYS, "The negotiator serves other clusters on port %d.\n", _info->port);
    return 0;
}

int ClusterPort::port() const { return _info != nullptr && _listener != nullptr ? _info->port : 0; }

void ClusterPort::stop() {
    if (_listener != nullptr) {
        _listener->stop();
        delete _listener;
        _listener = nullptr;
    }
    // The record is freed only after the listener that was given it. A repeated call finds both
    // pointers null and does nothing.
    delete _info;
    _info = nullptr;
}
