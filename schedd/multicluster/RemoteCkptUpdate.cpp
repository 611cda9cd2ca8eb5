/*
 * Turns the report of a waited checkpoint's outcome into the answer for the cluster that asked for
 * it. A map shared by the whole process, guarded by one mutex, keeps the request block of each
 * order. do_command reads a report, acknowledges it, checks its sender, takes the matching entry
 * and passes the recorded block, with the record built by answerFor, to
 * RemoteReturnOutboundTransaction::send. The entry has to be added before the report arrives,
 * since a report that ends a checkpoint without one is dropped.
 */
#include "schedd/multicluster/RemoteCkptUpdate.h"

#include <chrono>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteJobSettings.h"

namespace {

const char *const sig = "virtual void ScheddRemoteCkptUpdateInboundTransaction::do_command()";

// Steady time has no calendar meaning but does not jump when the wall clock is set, so only
// differences between two values are of use.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::mutex RemoteCkptWaits::_lock;
std::map<std::string, RemoteCkptWaits::Entry> RemoteCkptWaits::_entries;

// Step east2.7.0 with request 12 of cluster home gives "east2.7.0|12|home". add, remove and take
// must all build the key here, or an entry would not be found again.
std::string RemoteCkptWaits::key(const string &stepId, const RemoteCmdParms &block) {
    return std::string(stepId.data()) + "|" + std::to_string(block.request_id) + "|" +
           block.issuing_cluster.data();
}

// Old entries are swept out only here, so one past its age can still be taken until the next add.
// Adding a key that is already there replaces its block and restarts its age.
void RemoteCkptWaits::add(const string &stepId, const RemoteCmdParms &block) {
    std::lock_guard<std::mutex> l(_lock);
    const long long now = now_seconds();
    // erase gives the iterator after the removed entry, which is why the loop head advances
    // nothing. An entry exactly 86400 seconds old stays.
    for (auto it = _entries.begin(); it != _entries.end();)
        it = now - it->second.since > FORGET_AFTER_SECONDS ? _entries.erase(it) : std::next(it);
    Entry &e = _entries[key(stepId, block)];
    e.block = block;
    e.since = now;
}

// Does nothing when the entry is already gone, for instance after take.
void RemoteCkptWaits::remove(const string &stepId, const RemoteCmdParms &block) {
    std::lock_guard<std::mutex> l(_lock);
    _entries.erase(key(stepId, block));
}

// Finding and erasing happen under one lock, so of two reports for the same checkpoint only one
// gets the block. On false, block is left as it was.
bool RemoteCkptWaits::take(const CkptUpdateData &report, RemoteCmdParms &block) {
    std::lock_guard<std::mutex> l(_lock);
    auto it = _entries.find(key(report.step_id, report.request_parms));
    if (it == _entries.end()) return false;
    block = it->second.block;
    _entries.erase(it);
    return true;
}

size_t RemoteCkptWaits::size() {
    std::lock_guard<std::mutex> l(_lock);
    return _entries.size();
}

// CKPT_FAILED with code 0 gives -1 and with code 5 gives 5, while CKPT_END with code 0 stays 0.
// The request id comes from the recorded block, not from the report.
RemoteCmdAnswer *RemoteCkptUpdate::answerFor(const CkptUpdateData &report,
                                             const RemoteCmdParms &block) {
    int rc = 0;
    switch (report.event) {
        case CkptUpdateData::CKPT_START_FAILED:
            rc = -1;
            break;
        case CkptUpdateData::CKPT_FAILED:
        case CkptUpdateData::CKPT_END:
            // A failed checkpoint with no code of its own is still a failure.
            rc = report.event == CkptUpdateData::CKPT_FAILED && report.return_code == 0
                     ? -1
                     : report.return_code;
            break;
        default:
            return nullptr;
    }
    return final_cmd_answer(block.request_id, rc, report.message);
}

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
    MzStream &s = *_stream;
    RefHolder<CkptUpdateData> report(new CkptUpdateData(), sig);
    s.decode();
    // A report that cannot be read gets no acknowledgement.
    if (!report->routeWithRequest(s)) {
        dprintfx(D_ALWAYS, "(MUSTER) RemoteCkptUpdate from %s cannot be read; dropped.\n",
                 _peer ? _peer->name().data() : "(unknown)");
        _result = 0;
        return;
    }
    // The acknowledgement goes out before the checks below and says only that the report was read.
    // A sender whose report is then dropped still receives 1; the reason is found in this log
    // alone.
    s.encode();
    int one = 1;
    _result = s.route(one) && s.endofrecord(1);
    const char *step = report->step_id.data();
    // Only a daemon of this cluster reports a checkpoint's outcome: a
    // daemon identity, from the job's schedd (below).
    if (!PeerIdentity::isDaemonIdentity(s, PeerIdentity::daemonsUid(MzNetProcess::theConfig))) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "(MUSTER) RemoteCkptUpdate (%s) for step %s from user %s on %s, not a daemon of "
                 "this cluster; dropped.\n",
                 report->eventName(), step, s.userName().data(),
                 _peer ? _peer->name().data() : "(unknown)");
        return;
    }
    // The report ends a waited checkpoint this schedd ordered from the
    // schedd it comes from; what it says of the request counts no more.
    RemoteCmdParms block;
    // A start must return before take is reached: the entry has to stay for the report that ends
    // the checkpoint.
    if (report->event == CkptUpdateData::CKPT_START) {
        dprintfx(D_MUSTER, "(MUSTER) RemoteCkptUpdate: the checkpoint of %s has started.\n", step);
        return;
    }
    if (!RemoteCkptWaits::take(*report, block)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) RemoteCkptUpdate (%s) for step %s names no checkpoint this Schedd "
                 "ordered for cluster %s; dropped.\n",
                 report->eventName(), step, report->request_parms.issuing_cluster.data());
        return;
    }
    // The job's schedd is a machine of the configuration: the order was
    // sent there only.
    if (!PeerIdentity::isHost(s, block.target_host.data())) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "(MUSTER) RemoteCkptUpdate (%s) for step %s from %s, not the job's Schedd %s; "
                 "dropped.\n",
                 report->eventName(), step, _peer ? _peer->name().data() : "(unknown)",
                 block.target_host.data());
        // The checkpoint is still waited for.
        RemoteCkptWaits::add(report->step_id, block);
        return;
    }
    // Relayed only to a configured schedd of the issuing cluster.
    RefHolder<MzMCluster> issuing =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(block.issuing_cluster.data()), sig);
    const std::string schedd = block.issuing_schedd.data();
    // Either list is enough. The null test comes first because both lists are read through
    // issuing.
    if (!issuing || !(RemoteJobSettings::hostIn(schedd, issuing->inbound_hosts) ||
                      RemoteJobSettings::hostIn(schedd, issuing->outbound_hosts))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) RemoteCkptUpdate for step %s: %s is no Schedd of cluster %s; "
                 "dropped.\n",
                 step, schedd.c_str(), block.issuing_cluster.data());
        return;
    }
    RemoteCmdAnswer *a = RemoteCkptUpdate::answerFor(*report, block);
    if (a == nullptr) return;
    dprintfx(D_MUSTER,
             "(MUSTER) RemoteCkptUpdate (%s) for step %s: send return data to the local "
             "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, rc = %d\n",
             report->eventName(), step, block.orig_host.data(), block.socket_port,
             block.issuing_cluster.data(), a->rc);
    RemoteCmdRequest req;
    // The whole recorded block is used, so nothing the report says about hosts or ports steers the
    // answer.
    req.remote = block;
    RemoteReturnOutboundTransaction::send(req, a);
}

void registerRemoteCkptUpdateCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_REMOTE_CKPT_UPDATE,
                       &CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run);
}
