// Taking over the jobs of another schedd's spool (156 MoveSpoolJobs from
// the move-spool call, for the cluster's daemons and administrators only).
// Per job, on one connection (each answer one int and the end of record):
//   last_job, api_port, original_schedd_host; answer 1 (-1: unreadable);
//   the job in its spool form; answer 1 taken into the trees, 2 this schedd
//   is drained or draining, 3 a job of that id is here already, 4 the job
//   went from the trees, -1 unreadable;
//   a batch job: its executables, answer 1 (-1), the job command file flag
//   and, when it is not 0, the file; then, for every job, the final answer:
//   1 stored in the job queue, -1 not.
// The job keeps its id (and its steps theirs) and gets a job queue key of
// this schedd's, which names its spool files. Then the negotiator is told
// (156: job id, old and new schedd host; answers 1 moved, 2 unknown job,
// 4 the old schedd is not fenced, 5 this one is fenced), every startd of an
// active step of the job (156: step id, this host and, from protocol
// version 160, the step's dispatch time; answers 2 unknown step, 3 ended),
// a step whose startd cannot be updated is vacated, rejected or removed by
// its state, and an interactive job's API client hears of its new schedd
// (156: job id, this host). Each job's outcome goes to the caller's port
// (156: job id, data type 1, code, message, flag; one int answer): code 0
// when the job is moved, else the reason; the flag is 1 when this schedd
// holds the job (it may go from the old spool), 0 when it does not. A
// negotiator that did not know a job, or could not be reached, gets one
// schedd reset after the last job. The handler runs without the
// process-wide control but while it changes the trees: jobs on several
// connections are taken side by side (the job's record stays locked from
// its entry in the trees until it is stored, and the negotiator's notice is
// queued before the final answer).
#ifndef SCHEDD_SCHEDDMOVESPOOL_H
#define SCHEDD_SCHEDDMOVESPOOL_H

#include <memory>

#include "coremz/runtime/string.h"
#include "schedd/commands/ScheddCommands.h"

class CommandTable;
class ScheddJob;

// What the transactions of one job's move share.
struct MoveSpoolJob {
    string job_id;
    string original_schedd_host;
    string reply_host;
    int reply_port = 0;
    int last_job = 0;
};

class MoveSpoolJobsInboundTransaction : public InboundAdminTransAction {
  public:
    using InboundAdminTransAction::InboundAdminTransAction;
    void set_thread_control() override;
    void do_command() override;
};

// The move's steps after the job is stored, each called with a reference
// on the job record that it keeps.
namespace movespool {

// The startd updates of every active step of the job, then the completion
// check (the job record's lock is taken here).
void sendStartdUpdates(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move);
// Whether the job's move is complete: no step waits for a startd any more.
// True once per job. Called with the job record's write lock held.
bool takeCompletion(ScheddJob *record);
// Reports success (and tells an interactive job's API client) of a move
// takeCompletion found complete; the schedd reset after the last job when
// one is asked for. Called after the job record's lock is given up: the
// reset and the client's queue take locks above the record's.
void completed(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move);
// A step whose startd on machine was not updated: vacated, rejected or
// removed by its state; the machine counts as answered.
void startdRecovery(ScheddJob *record, const std::shared_ptr<MoveSpoolJob> &move,
                    const string &stepId, const string &machine);
// The job's report to the caller.
void report(const MoveSpoolJob &move, int code, const string &message, int flag);
// The job goes again without history: its spool files, its job queue
// record and its tree entries.
void withdraw(ScheddJob *record);

}  // namespace movespool

// Enters 156 over its not-built driver.
void registerMoveSpoolCommands(CommandTable *t);

#endif
