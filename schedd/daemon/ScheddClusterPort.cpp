/*
 * Runs a listener that serves peer clusters over key-authenticated links, and decides in the
 * daemon whether this host gets one. takeClusterLinkSettings has to run first: it loads the keys
 * and the secure port that startClusterPort needs, and hands the same keys to the queue toward the
 * peers' central managers. Commands arriving on an accepted link are looked up in the port's own
 * table, so a code not registered there has no handler here.
 */
#include "schedd/daemon/ScheddClusterPort.h"

#include <unistd.h>

#include <cstring>

#include "coremz/config/ClusterLinkSettings.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "schedd/commands/ScheddResync.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/daemon/ScheddClusterContact.h"
#include "schedd/multicluster/PeerScheddVersions.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteCmdForward.h"
#include "schedd/multicluster/RemoteJobCopyBack.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/RemoteJobMail.h"
#include "schedd/multicluster/RemoteJobOutbound.h"

ScheddClusterPort::ScheddClusterPort() : _table(MZ_SCHEDD_TABLE) {
    _table.registerCommand(MZ_CMD_REMOTE_SEND_ALL_JOBS,
                           &CommandDriver<SendAllJobsInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE,
                           &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_REMOTE_CM_CONTACT, "FirstRemoteCMContact",
                           &CommandDriver<FirstRemoteCMContactInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_REMOTE_JOB, &CommandDriver<RemoteJobInboundTransaction>::run);
    // Commands of other clusters' users, and the answers to ours.
    _table.registerCommand(MZ_CMD_SCHEDD_REMOTE,
                           &CommandDriver<ScheddRemoteCmdInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_REMOTE_RETURN,
                           &CommandDriver<RemoteReturnInboundTransaction>::run);
    // A remote job's returns: its output files and mail about it.
    _table.registerCommand(MZ_CMD_COPY_OUTPUT_FILES,
                           &CommandDriver<CopyOutputFilesInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_REMOTE_MAIL, &CommandDriver<RemoteMailInboundTransaction>::run);
    _table.registerCommand(MZ_CMD_FORWARD_MAIL, &CommandDriver<ForwardMailInboundTransaction>::run);
}

// The listener holds a pointer to _table, so it has to be gone before the members are destroyed.
ScheddClusterPort::~ScheddClusterPort() { stop(); }

// A port already open is closed first, even when the call then fails for lack of keys. After a
// failed start both listener and info are freed, so port() reports 0.
int ScheddClusterPort::open(int port, std::shared_ptr<ClusterKeys> keys, bool loopbackOnly) {
    stop();
    if (!keys) return -1;
    _keys = keys;
    _listener = new Listener(&_table);
    // A peer schedd whose version a protocol reset named is spoken to in
    // its form.
    _listener->setPeerMachineFcn(&PeerScheddVersions::peerMachine);
    // The acceptor captures its own shared pointer, so the keys live as long as the listener may
    // need them, whatever becomes of _keys.
    std::shared_ptr<ClusterKeys> k = _keys;
    _listener->setLinkAcceptor(
        [k](int fd, const struct sockaddr *from, int timeoutMs, std::string &why) -> FileDesc * {
            return ClusterLink::accept(fd, *k, ClusterLink::SCHEDD_LINK, from, timeoutMs, why);
        });
    _info = new InetListenInfo(port);
    if (_listener->startStream(_info, loopbackOnly ? 0 : 1) != 0) {
        dprintfx(D_ALWAYS, "The schedd cannot open its port %d for other clusters.\n", port);
        stop();
        return -1;
    }
    // The number comes from _info because a request for port 0 is given a free one.
    dprintfx(D_ALWAYS, "The schedd serves other clusters on port %d.\n", _info->port);
    return 0;
}

int ScheddClusterPort::port() const {
    return _info != nullptr && _listener != nullptr ? _info->port : 0;
}

// The listener is ended before _info is freed, since it was started on that object. Clearing both
// pointers makes a repeated call do nothing, as when stopClusterPort calls this and the destructor
// does so again.
void ScheddClusterPort::stop() {
    if (_listener != nullptr) {
        _listener->stop();
        delete _listener;
        _listener = nullptr;
    }
    delete _info;
    _info = nullptr;
}

// Names match without regard to case, in full or by the part before the first dot: a configured
// GW1 matches host gw1.example.org, because both shorten to gw1.
bool ScheddClusterPort::isGateway(const MzMCluster &mc, const std::string &host) {
    std::string shortHost = host.substr(0, host.find('.'));
    for (const Vector<string> *hosts : {&mc.inbound_hosts, &mc.outbound_hosts})
        for (int i = 0; i < hosts->size(); i++) {
            std::string h = (*hosts)[i].data();
            if (strcasecmp(h.c_str(), host.c_str()) == 0 ||
                strcasecmp(h.substr(0, h.find('.')).c_str(), shortHost.c_str()) == 0)
                return true;
        }
    return false;
}

// ---- the schedd's side

void QdDaemon::takeClusterLinkSettings() {
    static const char *sig = "virtual void QdDaemon::init_params()";
    MzConfig *c = theConfig;
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mc = cl && cl->multicluster
                                   ? RefHolder<MzMCluster>::adopt(cl->getMCluster(), sig)
                                   : RefHolder<MzMCluster>();
    // The zeroed buffer and the size less one keep the name terminated even when it is truncated.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    if (!mc || !ScheddClusterPort::isGateway(*mc, host)) {
        _cluster_keys.reset();
        ClusterCmQueue::setKeys(nullptr);
        return;
    }
    std::string why;
    std::shared_ptr<ClusterKeys> keys =
        ClusterKeys::load(cluster_keys_dir(*c), why, mc->ssl_cipher_list.data());
    if (!keys) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to initialize the SSL security environment. Multi-cluster "
                 "processing will be disabled.\n",
                 sig);
        dprintfx(D_ALWAYS, "%s: %s\n", sig, why.c_str());
        sendSslFailureMail();
        // With the flag off and the MCluster dropped, a later call on the same configuration takes
        // the non-gateway path above; mc keeps its own reference until return.
        cl->multicluster = 0;
        cl->setMCluster(nullptr);
        _cluster_keys.reset();
        ClusterCmQueue::setKeys(nullptr);
        return;
    }
    _cluster_keys = keys;
    _cluster_secure_port = mc->secure_port;
    // The resets and orders toward the peers' central managers go over
    // the same links.
    ClusterCmQueue::setKeys(keys);
}

// Keys without a positive secure port leave the outgoing links usable while nothing listens here.
// The keys are tested too because takeClusterLinkSettings leaves an earlier _cluster_secure_port
// in place when it drops them.
void QdDaemon::startClusterPort() {
    if (!_cluster_keys || _cluster_secure_port <= 0) return;
    _cluster_port = new ScheddClusterPort();
    if (_cluster_port->open(_cluster_secure_port, _cluster_keys) != 0) {
        delete _cluster_port;
        _cluster_port = nullptr;
    }
}

void QdDaemon::stopClusterPort() {
    // What still waits to go to other clusters' schedds is given up.
    RemoteScheddQueues::clear();
    // The queues are cleared ahead of this test, so waiting work is dropped even when no port was
    // opened.
    if (_cluster_port == nullptr) return;
    _cluster_port->stop();
    delete _cluster_port;
    _cluster_port = nullptr;
}
