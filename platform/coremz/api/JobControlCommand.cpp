/*
 * Sends job-control requests to the central manager, or to another cluster through
 * RemoteCmdClient, and reduces each outcome to one result code. The subclasses mostly just fix the
 * command code, which chooses both the order sent and the kind of remote request.
 * sendRemoteCommand falls back to sendTransaction when the named cluster is the local one. The
 * clean-machine request takes its own path, since it is judged by having been sent and not by an
 * answer.
 */
#include "coremz/api/JobControlCommand.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/RemoteCmdClient.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// The clean-machine request: the host names as one text array.
class HostsParms : public CmdParms {
  public:
    explicit HostsParms(Vector<string> &hosts) : _hosts(hosts) {}
    // Writes the host names alone: the fields of the base class, such as user_name, do not go out
    // with this request.
    int route(MzStream &s) override {
        std::vector<string> names;
        for (int i = 0; i < _hosts.size(); i++) names.push_back(_hosts[i]);
        Element *e = Element::allocate_array(names);
        int ok = Element::route_encode(s, e);
        // The result is already in ok, so the element is released whether or not the encoding
        // worked.
        Element::discard(e);
        return ok;
    }

  private:
    Vector<string> &_hosts;
};

}  // namespace

JobControlCommand::JobControlCommand(const char *program, int code)
    : _program(program), _code(code) {
    MzError *why = nullptr;
    _process = mzapi::configuredProcess(&why);
    _configured = _process != nullptr;
    if (_process == nullptr) _process = ApiProcess::create(1);
    delete why;
}

// The daemon argument is ignored: the order goes to the negotiator port whatever the caller
// passes. A null or empty host means the configured central manager.
int JobControlCommand::sendTransaction(CmdParms &parms, int, const char *host) {
    if (!_configured) return NOT_SENT;
    string target = host != nullptr && *host ? string(host) : _process->cmHostName();
    if (target.empty()) return NOT_SENT;
    parms.user_name = mzapi::invokingUser();
    RefHolder<ParmsOrder> order(new ParmsOrder(_code, WaitedOrder::KIND_CM, parms),
                                __PRETTY_FUNCTION__);
    run_order(target.data(), _process->negotiatorPort(), order.get());
    int rc = NOT_SENT;
    // NOT_SENT also covers an order whose answer could not be read, so it does not prove that the
    // request never arrived. An answer of 0 gives SENT, another value REFUSED.
    if (order->ran() && order->answered) rc = order->answer == 0 ? SENT : REFUSED;
    return rc;
}

int JobControlCommand::remoteKind(int code) {
    switch (code) {
        case MZ_CMD_REMOVE:
            return RemoteCmdRequest::CANCEL;
        case MZ_CMD_HOLD:
            return RemoteCmdRequest::HOLD;
        case MZ_CMD_PRIO:
            return RemoteCmdRequest::PRIO;
        default:
            return 0;
    }
}

int JobControlCommand::sendRemoteCommand(CmdParms &parms, const char *cluster) {
    // Emptied first, so that a local send does not leave the messages of an earlier remote one.
    _remote_messages.clear();
    if (isThisMyLocalCluster(cluster)) return sendTransaction(parms);
    int kind = remoteKind(_code);
    // A code without a remote kind, such as MZ_CMD_ORDER_JOB, ends here with NO_CLUSTER and
    // nothing is sent.
    if (!_configured || kind == 0) return NO_CLUSTER;
    RemoteCmdClient client(_process);
    RemoteCmdOutcome out = client.send(kind, parms, cluster);
    // Kept for every state, so the text of a failure reaches the caller too.
    _remote_messages = out.messages;
    switch (out.state) {
        case RemoteCmdOutcome::NO_MULTICLUSTER:
            return NO_CLUSTER;
        case RemoteCmdOutcome::ANSWERED:
            // The target cluster's own answer: 1 once the request reached
            // its central manager, negative when it failed on the way.
            return out.rc >= 0 ? SENT : REMOTE_FAILED;
        default:
            return NOT_SENT;
    }
}

bool JobControlCommand::isThisMyLocalCluster(const char *name) {
    if (name == nullptr || *name == '\0') return false;
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "isThisMyLocalCluster");
    // Without a configuration or a cluster in it the holder is empty, and no name counts as local.
    return local && local->name == string(name);
}

MzCancelCommand::MzCancelCommand(const char *program) : JobControlCommand(program, MZ_CMD_REMOVE) {}

int MzCancelCommand::sendTransaction(Vector<string> &hosts) {
    if (!_configured || hosts.size() == 0) return NOT_SENT;
    string target = _process->cmHostName();
    if (target.empty()) return NOT_SENT;
    HostsParms parms(hosts);
    RefHolder<ParmsOrder> order(
        new ParmsOrder(MZ_CMD_CLEAN_MACH, WaitedOrder::KIND_CM, parms, false), __PRETTY_FUNCTION__);
    run_order(target.data(), _process->negotiatorPort(), order.get());
    // No answer is read for this request, so sent decides: SENT says that it went out, not that
    // the hosts were vacated.
    int rc = order->ran() && order->sent ? SENT : NOT_SENT;
    return rc;
}

MzHoldCommand::MzHoldCommand(const char *program) : JobControlCommand(program, MZ_CMD_HOLD) {}
MzPrioCommand::MzPrioCommand(const char *program) : JobControlCommand(program, MZ_CMD_PRIO) {}
MzFavorjobCommand::MzFavorjobCommand(const char *program)
    : JobControlCommand(program, MZ_CMD_ORDER_JOB) {}
MzFavoruserCommand::MzFavoruserCommand(const char *program)
    : JobControlCommand(program, MZ_CMD_ORDER_USER) {}
