/*
 * Starts the move of a job to another cluster and keeps the records that let the move fail cleanly
 * or go on after a restart. do_command checks and marks the steps, writes the route and the
 * requester into the job's cluster information, then sends the job from here or forwards it to a
 * local outbound schedd. The functions of the RemoteJobMove namespace work on that state later:
 * they read it back, answer the waiting command and undo a move that fails. Two stores have to
 * agree, the job in the job queue and the own-move records in the spool, so the own-move record is
 * written before the first mark.
 */
#include "schedd/multicluster/RemoteJobMove.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/CmdReturnData.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddRemoteJobs.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/multicluster/RemoteJobAnswers.h"
#include "schedd/multicluster/RemoteJobForward.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/CountedJobRef.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"

namespace {

// The label under which do_command takes and gives back its job reference, step references and
// step holds.
const char *const sig = "virtual void MoveJobInboundTransaction::do_command()";

// Jobs this schedd's own move orders are moving, each with whether the
// move made its cluster information (a failed move takes that off again,
// so the job is a job of this cluster as before) and whether a local
// outbound schedd took it to send on, as the spool keeps them
// (RemoteJobAnswers): read once, changed and stored under made_lock.
struct OwnMoveState {
    bool made = false;
    bool forwarded = false;
};
// Guards own_moves, own_moves_read and forwarded_copies. It is not recursive, so code that holds
// it must not call another function here that locks it, such as isOwnMove from inside made.
std::mutex made_lock;
std::map<std::string, OwnMoveState> own_moves;
bool own_moves_read = false;

// The caller holds made_lock. The flag is set before the records are read, so the spool is asked
// once per process even when it has none, and a second read cannot overwrite later changes to the
// map.
void read_own_moves() {
    if (own_moves_read) return;
    own_moves_read = true;
    for (const auto &m : RemoteJobAnswers::storedOwnMoves())
        own_moves[m.id] = OwnMoveState{m.made, m.forwarded};
}

// Records (on) or forgets that the move of job id made its cluster
// information; the job is one of this schedd's own moves already.
void made(const string &id, bool on) {
    // An id without an own-move record is ignored, so ownMove must have run first; do_command sees
    // to that before it marks a step. An unchanged value is not stored again.
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    auto it = own_moves.find(id.data());
    if (it == own_moves.end() || it->second.made == on) return;
    it->second.made = on;
    RemoteJobAnswers::storeOwnMove(id, true, on, it->second.forwarded);
}

// Has to be asked before ownMove forgets the job: the flag goes with the record, and the cluster
// information made for the move would then stay on the job.
bool was_made(const string &id) {
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    auto it = own_moves.find(id.data());
    return it != own_moves.end() && it->second.made;
}

// Copies of moving jobs another schedd of this cluster forwarded here to
// send on, one count per transaction that sends one.
std::map<std::string, int> forwarded_copies;

string program() {
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    return d ? d->programName() : string("Miroz_schedd");
}

// Null when there is no spool access. do_command treats that like a failed write (-34), while the
// undo paths just skip the rewrite.
JobQueue *jobQueue() {
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    return spool ? spool->spoolJobQueue() : nullptr;
}

}  // namespace

// ---- the job's move record

namespace RemoteJobMove {

// do_command sets the mark to 1; failed and do_command's own undo set it back to 0. A null job or
// one without cluster information counts as not moving.
bool isMoving(const Job *job) {
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    return info && info->transfer_request == 1;
}

bool isOwnMove(const string &id) {
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    return own_moves.count(id.data()) > 0;
}

void ownMove(const string &id, bool on) {
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    const bool had = own_moves.count(id.data()) > 0;
    // A repeated call changes nothing, so recording a move that is already known keeps its made
    // and forwarded flags. That is why do_command clears the forwarded flag itself when a new move
    // marks its first step.
    if (had == on) return;
    if (on)
        own_moves[id.data()] = OwnMoveState();
    else
        own_moves.erase(id.data());
    // A new record starts with both flags false, in the spool as in the map.
    RemoteJobAnswers::storeOwnMove(id, on, false);
}

bool forwarded(const string &id, bool on) {
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    auto it = own_moves.find(id.data());
    if (it == own_moves.end()) return false;
    if (it->second.forwarded == on) return true;
    // The spool is written before the map changes. When the write fails, the map still says what
    // the spool says and the caller gets false.
    if (!RemoteJobAnswers::storeOwnMove(id, true, it->second.made, on)) return false;
    it->second.forwarded = on;
    return true;
}

bool wasForwarded(const string &id) {
    std::lock_guard<std::mutex> hold(made_lock);
    read_own_moves();
    auto it = own_moves.find(id.data());
    return it != own_moves.end() && it->second.forwarded;
}

bool isForwardedCopy(const string &id) {
    std::lock_guard<std::mutex> hold(made_lock);
    return forwarded_copies.count(id.data()) > 0;
}

// Two transactions sending the same job bring the count to 2; the first to end leaves 1, so the
// job still counts as a forwarded copy, and the second erases the entry. Counting out an unknown
// id does nothing.
void forwardedCopy(const string &id, bool on) {
    std::lock_guard<std::mutex> hold(made_lock);
    auto it = forwarded_copies.find(id.data());
    if (on)
        forwarded_copies[id.data()]++;
    else if (it != forwarded_copies.end() && --it->second <= 0)
        forwarded_copies.erase(it);
}

RemoteCmdParms requesterOf(const Job *job) {
    RemoteCmdParms r;
    ClusterInfo *info = job ? job->clusterInfo() : nullptr;
    if (!info) return r;
    // The answer travels back along the route: do_command stored the requester's issuing cluster
    // as the job's destination_cluster and the target as its requested_cluster, and here they are
    // turned back into the requester's fields.
    r.issuing_cluster = info->destination_cluster;
    r.remote_cluster = info->requested_cluster;
    r.orig_host = info->sending_schedd_host;
    r.socket_port = job->api_port;
    return r;
}

// Reads the mark, the requester and the port from the job, so it has to run before any of them is
// cleared. The claim on the last answer comes after the address check, so a job that names no
// command does not use it up.
void report(const Job *job, int dataKind, int rc, const string &text) {
    if (!isMoving(job)) return;
    RemoteCmdParms r = requesterOf(job);
    if (r.orig_host.empty() || r.socket_port <= 0) return;
    // One last answer: the cluster the job went to may have given it.
    if (dataKind == 1 && !RemoteJobAnswers::claimLast(job->id())) return;
    mz_send_cmd_return_data(r, 1, dataKind, MZ_CMD_MOVE_JOB, rc, text);
}

void undoMarks(QdJob *job, const char *label) {
    ScheddRegistry *d = ScheddRegistry::current();
    if (!d || !job) return;
    bool changed = false;
    UiLink<Step> *cur = nullptr;
    for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) {
        ScheddStep *record = d->findStep(st->id(), label);
        if (!record) continue;
        ScheddStepHold hold(record, ScheddStepHold::WRITE, label);
        // Only steps that still carry the mark count as a change; a job whose marks are gone
        // already is not rewritten.
        if (st->flags & STEP_BEING_MOVED) {
            st->flags &= ~STEP_BEING_MOVED;
            changed = true;
        }
        // The hold works on the step's record, so it ends before the reference that keeps the
        // record is given back.
        hold.release();
        record->rel_stepRef(label);
    }
    // One rewrite after the loop covers all steps, together with whatever the caller changed in
    // the job before.
    if (changed && jobQueue() && jobQueue()->update(*job) < 0)
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s cannot be rewritten in the job queue.\n", label,
                 job->id().data());
}

void failed(QdJob *job, int rc, const string &text, const char *label, bool tell) {
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (!job) return;
    string id = job->id();
    // Returns whether this thread had the control already. It is given up below only if it was
    // taken here, so a caller that came in with it keeps it.
    int had = Thread::gainControl();
    ClusterInfo *info = job->clusterInfo();
    // The first to end the move undoes it: the outbound schedd's own
    // failure and the outcome it passes on (144) may both come.
    if (!info || info->transfer_request != 1) {
        if (!had) Thread::loseControl();
        dprintfx(D_MUSTER, "(MUSTER) %s: The move of job %s is over already.\n", label, id.data());
        return;
    }
    // The line break is added only when text does not end in one; an empty text gets one too.
    dprintfx(D_ALWAYS, "(MUSTER) %s: The move of job %s failed: %s%s", label, id.data(),
             text.data(), text.length() > 0 && text[text.length() - 1] == '\n' ? "" : "\n");
    // Comes before the mark and the port are cleared, because report sends nothing for a job that
    // is not moving or has no port.
    if (tell) report(job, 1, rc, text);
    info->transfer_request = 0;
    // Only cluster information this move created is taken off. A job that had it before the move,
    // for instance one that came from another cluster, keeps it with just the move mark cleared.
    if (was_made(id)) {
        job->setClusterInfo(nullptr);
        made(id, false);
    }
    ownMove(id, false);
    job->api_port = 0;
    // Last of the changes to the job, so that its rewrite of the job queue also stores the cleared
    // move mark, cluster information and port.
    undoMarks(job, label);
    if (!had) Thread::loseControl();
    // Sent after the control is given back, so other threads do not wait for it.
    if (d) d->holdJob(id, MZ_HOLD_RELEASE_SCHEDD);
}

bool goesOnAtStart(Job *job) {
    if (!isMoving(job)) return false;
    ClusterInfo *info = job->clusterInfo();
    const std::string here = RemoteJobSettings::current().staging.clusterName.data();
    // The first entry is the target. In cluster east a job with the list "west" passes this test,
    // while one with the list "east" has arrived and does not go on. An unknown local name or an
    // empty list also ends it here.
    if (info->cluster_list.size() < 1 || here.empty() || info->cluster_list[0].data() == here)
        return false;
    // Its steps are still marked: a job taken in (here too, when this
    // schedd is the other cluster's first inbound schedd) is no longer.
    UiLink<Step> *cur = nullptr;
    for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur))
        if (st->flags & STEP_BEING_MOVED) return true;
    return false;
}

// True means the forward was queued, not that the other schedd took the job. On false the move has
// been undone through failed, or there was no job to work on.
bool forwardAgain(ScheddJob *record) {
    static const char *label = "RemoteJobMove::forwardAgain";
    QdJob *job = record ? record->job() : nullptr;
    if (!job) return false;
    std::vector<string> outbound;
    if (localOutboundSchedds(outbound) != 0 ||
        !ForwardRemoteJobOutboundTransaction::forward(record, outbound, "mzmovejob")) {
        const string prog = program();
        ClusterInfo *info = job->clusterInfo();
        failed(job, -4,
               string::format(
                   "%s: 2512-256 An outbound schedd for cluster %s is not "
                   "configured.\n",
                   prog.data(),
                   info && info->cluster_list.size() > 0 ? info->cluster_list[0].data() : ""),
               label);
        return false;
    }
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s is handed to the local outbound Schedd %s again.\n",
             label, job->id().data(), outbound[0].data());
    return true;
}

// The list is emptied first, so it holds no hosts after any nonzero return. Callers may use
// hosts[0] after a 0.
int localOutboundSchedds(std::vector<string> &hosts) {
    static const char *label = "RemoteJobMove::localOutboundSchedds";
    hosts.clear();
    MzConfig *c = MzNetProcess::theConfig;
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, label);
    if (!local || !local->multicluster) return 1;
    RefHolder<MzMCluster> mine = RefHolder<MzMCluster>::adopt(local->getMCluster(), label);
    if (!mine) return 1;
    for (int i = 0; i < mine->outbound_hosts.size(); i++) hosts.push_back(mine->outbound_hosts[i]);
    return hosts.empty() ? 3 : 0;
}

}  // namespace RemoteJobMove

// ---- MoveJob (143)

void MoveJobInboundTransaction::do_command() {
    MzStream &s = *_stream;
    // Stays 1 for a refused move too; only parameters that cannot be received make it 0.
    _result = 1;
    ScheddRegistry *d = ScheddRegistry::current();
    ScheddStepOrders *orders = ScheddStepOrders::current();
    MzMoveJobParms *parms = new MzMoveJobParms(0);
    s.decode();
    if (!parms->route(s)) {
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        delete parms;
        _result = 0;
        return;
    }
    // The acknowledgement leaves before anything is checked, so this stream cannot carry the
    // outcome. From here on a refusal reaches the requester as a separate answer record.
    s.encode();
    int ack = -1;
    if (!s.route(ack) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        delete parms;
        return;
    }
    const string prog = program();
    const string id = parms->job_id;
    // The requester's remote cluster comes first; the order's own cluster name counts only when
    // that is empty. This may refer into parms, which is therefore deleted at the very end.
    const string &target = parms->requester.remote_cluster.empty()
                               ? parms->cluster_name
                               : parms->requester.remote_cluster;
    dprintfx(D_PERF, "@@@ MoveJob %s\n", id.data());
    string text;
    int code = 0;
    bool moved_by_other = false;
    string jobKey = id;
    ScheddJob *record = d ? d->findJob(jobKey) : nullptr;
    CountedJobRef held(record, sig, id);
    QdJob *job = record ? record->job() : nullptr;
    // Sets the outcome that the failure block below acts on. A nonzero code also stops the step
    // loop and the hand-over.
    auto say = [&](const string &t, int c) {
        text = t;
        code = c;
        dprintfx(D_MUSTER, "(MUSTER) %s: %s", "MoveJobInboundTransaction::do_command", t.data());
    };
    if (!job) {
        say(string::format("%s: Cannot move job %s because the job was not found.\n", prog.data(),
                           id.data()),
            -33);
    } else if (!parms->has_requester) {
        // Nothing says who asked or where to report; the job stays as it is.
        say(string::format("%s: Cannot move job %s because the request names no requester.\n",
                           prog.data(), id.data()),
            -1);
    }
    // Marked steps of this request, undone when a later step fails.
    std::vector<ScheddStep *> marked;
    // The move is recorded as this schedd's own before any mark reaches
    // the job queue: a moving job read back after a crash without that
    // record would be taken for a copy forwarded here, and go.
    const bool ownBefore = code == 0 && RemoteJobMove::isOwnMove(id);
    if (code == 0) RemoteJobMove::ownMove(id, true);
    if (code == 0) {
        // Checking and marking happen under one stretch of control, so a second order for the same
        // job finds either no marks or this order's marks.
        int had = Thread::gainControl();
        UiLink<Step> *cur = nullptr;
        // The first refusal ends the loop. With three steps of which the second is running, the
        // first is marked and written, the second gives -32, the third is not looked at, and the
        // failure block unmarks the first.
        for (Step *st = job->getFirstStep(cur); st && code == 0; st = job->getNextStep(cur)) {
            ScheddStep *step = d->findStep(st->id(), sig);
            if (!step) continue;
            ScheddStepHold hold(step, ScheddStepHold::WRITE, sig);
            if (st->state_code != Step::IDLE) {
                say(string::format("%s: 2512-383 Cannot move job %s because step %s is not in an "
                                   "idle state. Current state is %s\n",
                                   prog.data(), id.data(), st->id().data(),
                                   Step::stateName(st->state_code)),
                    -32);
            } else if (st->flags & RemoteJobMove::STEP_BEING_MOVED) {
                say(string::format("%s: 2512-388 Cannot move job %s because the job is already in "
                                   "the process of being moved.\n",
                                   prog.data(), id.data()),
                    -32);
                // The marks, the cluster information and the central manager's own mark belong to
                // the earlier request, so the failure block must leave them alone.
                moved_by_other = true;
            } else {
                // A new move: what an earlier one recorded of its forward
                // is not this one's.
                if (marked.empty()) RemoteJobMove::forwarded(id, false);
                st->flags |= RemoteJobMove::STEP_BEING_MOVED;
                ClusterInfo *info = job->clusterInfo();
                // Origin and history are filled in only for a job that has no cluster information
                // yet. A job that came from elsewhere keeps its own, and only the route fields
                // below are rewritten.
                if (!info) {
                    info = new ClusterInfo();
                    job->setClusterInfo(info);
                    info->submitting_cluster = parms->requester.issuing_cluster;
                    info->schedd_host = job->schedd_host;
                    info->submitting_user = job->credential()->user_name;
                    info->schedd_history.insert(job->schedd_host);
                    made(id, true);
                }
                info->scheduling_cluster = target;
                info->sending_cluster = parms->requester.issuing_cluster;
                info->requested_cluster = target;
                info->destination_cluster = parms->requester.issuing_cluster;
                info->sending_schedd_host = parms->requester.orig_host;
                info->metric_request = 0;
                info->transfer_request = 1;
                info->cluster_list.clear();
                info->cluster_list.insert(target);
                job->api_port = parms->requester.socket_port;
                // Listed before the job is written, so that a failed write also gets this step
                // unmarked.
                marked.push_back(step);
                // A second reference for the marked list, because the one from findStep is given
                // back at the end of this pass. The loop at the end of do_command returns it.
                step->get_stepRef(sig);
                // Written for each marked step, and before the job is handed on, so a restart
                // finds the move in the job queue.
                if (!jobQueue() || jobQueue()->update(*job) < 0)
                    say(string::format("%s: Cannot move job %s because update of job queue on %s "
                                       "failed.\n",
                                       prog.data(), id.data(), d->scheddHostName().data()),
                        -34);
            }
            hold.release();
            step->rel_stepRef(sig);
        }
        if (!had) Thread::loseControl();
    }
    if (code == 0) {
        std::vector<string> outbound;
        if (RemoteJobSettings::current().isOutbound) {
            string command("mzmovejob");
            // On failure there is only a code and no text: the log then gets a general line, and
            // the requester gets the code with an empty text.
            int rc =
                ScheddRemoteJobs::current()->sendRemoteJob(job->clusterInfo(), record, command);
            if (rc != 0) say(string(), rc);
        } else {
            int rc = RemoteJobMove::localOutboundSchedds(outbound);
            if (rc == 1 || rc == 2 || rc == 3 || rc == 4) {
                say(string::format("%s: 2512-256 An outbound schedd for cluster %s is not "
                                   "configured.\n",
                                   prog.data(), target.data()),
                    -4);
            } else if (rc != 0) {
                say(string(), rc);
            } else if (!ForwardRemoteJobOutboundTransaction::forward(record, outbound,
                                                                     "mzmovejob")) {
                say(string::format("%s: 2512-256 An outbound schedd for cluster %s is not "
                                   "configured.\n",
                                   prog.data(), target.data()),
                    -4);
            } else {
                string handed = string::format("Job %s assigned to local outbound Schedd %s.\n",
                                               id.data(), outbound[0].data());
                dprintfx(D_MUSTER, "(MUSTER) %s: %s", "MoveJobInboundTransaction::do_command",
                         handed.data());
                // Kind 0 is an intermediate answer, so the command goes on waiting for the final
                // one, which has kind 1.
                mz_send_cmd_return_data(parms->requester, 1, 0, MZ_CMD_MOVE_JOB, 0, handed);
            }
        }
    }
    if (code != 0) {
        dprintfx(D_ALWAYS, "%s",
                 text.empty() ? "MoveJob: the job cannot be handed on.\n" : text.data());
        // Answers the requester of this order directly instead of through report. The job may be
        // unknown or unmarked, and for a job already being moved report would answer the earlier
        // request's command.
        if (parms->has_requester)
            mz_send_cmd_return_data(parms->requester, 1, 1, MZ_CMD_MOVE_JOB, code, text);
        if (job && !marked.empty()) {
            // The marks of this request only: the steps go back to what
            // they were, on disk too.
            int had = Thread::gainControl();
            for (ScheddStep *step : marked) {
                ScheddStepHold hold(step, ScheddStepHold::WRITE, sig);
                if (step->step()) step->step()->flags &= ~RemoteJobMove::STEP_BEING_MOVED;
            }
            ClusterInfo *info = job->clusterInfo();
            if (info) info->transfer_request = 0;
            // Asked before ownMove below drops the record that holds the flag.
            if (was_made(id)) {
                job->setClusterInfo(nullptr);
                made(id, false);
            }
            RemoteJobMove::ownMove(id, false);
            job->api_port = 0;
            // Comes after all the changes, so the job queue gets the job without marks, route and
            // port in one write.
            if (jobQueue() && jobQueue()->update(*job) < 0)
                dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s cannot be rewritten in the job queue.\n",
                         sig, id.data());
            if (!had) Thread::loseControl();
        }
        // Takes back the record made above when no step was marked. If step one was already being
        // moved by this schedd's earlier order, ownBefore is true and the record stays for that
        // move.
        if (marked.empty() && !ownBefore) RemoteJobMove::ownMove(id, false);
        if (!moved_by_other && orders) orders->holdJob(id, MZ_HOLD_RELEASE_SCHEDD);
    }
    // Gives back the references taken while marking, after success as well as failure; the undo
    // above still needed them.
    for (ScheddStep *step : marked) step->rel_stepRef(sig);
    delete parms;
    held.release();
}

void registerMoveJobCommands(CommandTable *t) {
    // Ties code 143 to the transaction, so each such order is run by its do_command.
    t->registerCommand(MZ_CMD_MOVE_JOB, &CommandDriver<MoveJobInboundTransaction>::run);
}
