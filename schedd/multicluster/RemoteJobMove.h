// Moving a job to another cluster (MoveJob, code 143, from this cluster's
// central manager, which has marked the job's steps as being moved).
//
// The order: the move parameters (job id, target cluster, the requester
// record of the waiting command), answered at once with -1 (the central
// manager reads it as an acknowledgement only). The job's schedd then
// checks every step in order (Idle, not being moved already), marks each
// (flags bit 2) and records in the job's cluster information where the job
// goes and who asked; the requester's port becomes the job's API port.
// Then the job is handed on: sent from here when this schedd is an
// outbound schedd of its cluster (sendRemoteJob), else forwarded
// (ForwardRemoteJobCmd, 138) to the cluster's first outbound schedd.
//
// Outcomes go to the waiting command as answer records (136, from this
// schedd: return kind 1): an intermediate one for a hand-over, a final one
// for a failure and, once the other cluster took the job, for the success.
// A failure undoes the marks this move set in this schedd (no step stays
// refused as being moved for good) and asks the central manager to lift
// its own (MzHoldParms of type MZ_HOLD_RELEASE_SCHEDD), unless the job was
// being moved by another request already. The job stays here, held by the
// move, until the cluster it went to tells its outcome (RemoveMovedJob,
// 144, schedd/multicluster/RemoteJobEnd.h).
#ifndef SCHEDD_REMOTEJOBMOVE_H
#define SCHEDD_REMOTEJOBMOVE_H

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class CommandTable;
class Job;
class QdJob;
class ScheddJob;

class MoveJobInboundTransaction : public InboundCmTransAction {
  public:
    MoveJobInboundTransaction(MzStream &s, Machine *peer) : InboundCmTransAction(s, peer) {}
    void do_command() override;
};

namespace RemoteJobMove {

// The flags bit of a step that is being moved.
enum { STEP_BEING_MOVED = 0x2 };

// Whether the job is on its way to another cluster by a move (its cluster
// information carries the move mark).
bool isMoving(const Job *job);
// Whether this schedd's own move order (143) is moving the job: false for
// a moving job another schedd of this cluster forwarded here to send on,
// which is a copy that goes once it is sent (or failed).
bool isOwnMove(const string &id);
// Records (on) or forgets that this schedd's move order moves the job; the
// spool keeps it (synced) across a restart.
void ownMove(const string &id, bool on);
// Whether a copy of job id that another schedd of this cluster forwarded
// here to send on is being sent from here; forwardedCopy counts one
// sending transaction in (on) or out.
bool isForwardedCopy(const string &id);
void forwardedCopy(const string &id, bool on);
// Records (on) or forgets that a local outbound schedd took this schedd's
// own move of job id to send on (its forward ended with the job taken
// there), synced before it returns: after a restart such a move is left
// to its outcome, which that schedd passes on, while one whose forward
// did not end is forwarded again. false when nothing could be recorded
// (not an own move, or the spool cannot be written).
bool forwarded(const string &id, bool on);
bool wasForwarded(const string &id);
// The waiting command of a moving job: its cluster, host and port as the
// move recorded them.
RemoteCmdParms requesterOf(const Job *job);
// Sends the waiting command of a moving job one answer (see
// mz_send_cmd_return_data); nothing for a job that is not moving or names
// no command.
void report(const Job *job, int dataKind, int rc, const string &text);
// Takes the being-moved mark off every step of the job and rewrites the
// job in the job queue (the caller holds the process-wide control).
void undoMarks(QdJob *job, const char *who);
// A move that cannot go on: the marks undone, the central manager asked
// to lift its own, the waiting command told (final answer rc, text), and
// the job's cluster information no longer marks it as moving. tell false:
// the command hears why from the cluster the job was sent to. Nothing is
// done for a job whose move is over already (another failure report, or
// the outcome passed on by the outbound schedd, came first).
void failed(QdJob *job, int rc, const string &text, const char *who, bool tell = true);

// Whether a job read back from the spool at start-up is on its way to
// another cluster by a move that goes on from here: a move of this
// schedd's own or a copy forwarded here to send on (a job that arrived
// here by a move is not: its cluster list names this cluster, and no step
// is marked any more, as for one taken in here when this schedd is the
// other cluster's first inbound schedd). QdDaemon::resendRemoteJob takes
// it on.
bool goesOnAtStart(Job *job);

// Forwards this schedd's own move of the job once more to the first local
// outbound schedd (after a restart, its forward not known to have ended);
// when there is none the move fails. Whether it was queued.
bool forwardAgain(ScheddJob *record);

// The local cluster's outbound schedd hosts into hosts: 0; 1 this cluster
// has no multicluster environment; 3 it names no outbound schedd.
int localOutboundSchedds(std::vector<string> &hosts);

}  // namespace RemoteJobMove

// 143 on the schedd's own command table.
void registerMoveJobCommands(CommandTable *t);

#endif
