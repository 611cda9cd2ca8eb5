// The job-control requests the negotiator answers: priority (38), cancel
// (39), hold and release (40), favour users (41), favour jobs (42) and the
// move of a job to another cluster (143).
//
// Each reads its parameter block (coremz/wire/JobControlParms.h) right
// after the command code, answers one int and ends the record before any
// step changes: 0 accepted, negative refused (the move also -2 for a job
// that does not exist). A block that cannot be read, or a connection
// without an authenticated identity, is answered -1 and nothing changes.
//
// The requester is the user of the connection's MUNGE credential, never
// the name in the block; the owner of a step is the user of its job's
// credential; the administrators are the cluster's MIROZ_ADMIN list. The
// schedd's own requests (origin 2 in the block) are taken as such only over
// an authenticated daemon connection from the schedd machine of every step
// they name; otherwise they count as the connection user's.
//
// Steps change under "Update Queues" and each step's write lock. A step
// whose class queues do not hold it where they should is logged and left
// alone; no request stops the negotiator.
#ifndef CM_JOBCONTROLCOMMANDS_H
#define CM_JOBCONTROLCOMMANDS_H

#include <functional>
#include <vector>

#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/string.h"

class cm;
class cmStep;
class CmdParms;
class MzMoveJobParms;
class OutboundTransAction;

namespace jobctl {

// A step whose state ends it: Remove Pending, Completed, Removed,
// Canceled, Not Run.
bool step_ended(int state);
// The step is held by the system: system hold, being moved or the
// modification's hold.
bool held_by_system(int flags);
// The new user priority: mode 0 the value, mode 1 current + value; kept
// within 0 to 100.
int calc_new_prio(int mode, int value, int current);
// The answer of cancel and priority from the owner checks of the selection:
// -1 when steps were refused and none permitted; with none_is_refusal also
// when no step reached the check at all.
int owner_answer(int permitted, int refused, bool none_is_refusal);

// What a hold request may do to one step (the checks before any change).
struct HoldAsk {
    int type = 0;          // MzHoldType
    int flags = 0;         // the step's flag word
    int state = 0;         // the step's state
    bool admin = false;    // the requester is an administrator (or the schedd)
    bool trusted = false;  // origin 2 from the schedd of the step
};
// 1 to act on the step, 0 to pass it over; why gets the logged reasons
// (formatted with the step id and the requester).
int hold_check(const HoldAsk &ask, const string &step_id, const string &requester,
               std::vector<string> *why);
// The flag word after the request; *released_user_hold is set when a user
// hold is taken off (the accumulated hold time then grows).
int hold_apply(const HoldAsk &ask, bool *released_user_hold, bool *released_system_hold);

// Out of the step's user and group class-user queues (the queued ones when
// the step is marked queued, else the not-queued ones, whose held-back
// reasons are cleared; not_queued_only: only the not-queued ones). false,
// logged, and the queues as they were, when a queue lacks the step.
bool take_out_of_class_queues(cmStep *step, bool not_queued_only);

// A local copy of a scale-across step distributed by the main cluster,
// on a scale-across local cluster.
bool scale_across_local_copy(cmStep *step);
// The cancel or hold of such a copy belongs to the main cluster.
void forward_scale_across_step(cmStep *step, const char *command);

}  // namespace jobctl

// The common part of the five requests that act on selected steps.
class JobControlCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;

  protected:
    // Answers code and ends the record; 0 when that failed.
    int answer(int code);
    // The block from the stream, then the preparation; logs failure_line
    // and answers -1 when either fails. 1 when the request may go on.
    int read_block(CmdParms &parms, const char *failure_line);
    // The Update Queues lock around process_step_list (and the coschedule
    // extension when coschedule).
    void process_under_queues_lock(Vector<cmStep *> *steps, bool coschedule, const char *who);
    // Steps selected as the cancel and hold requests select them; false
    // when no list names anything.
    bool select_by_lists(Vector<cmStep *> *steps);
    // The owner check, counted while selecting.
    int owner_check(cmStep *step, const char *refusal_fmt);
    // The host filter: the step's job was submitted from a listed host.
    bool passes_host_filter(cmStep *step);
    // Tells the schedd about a changed step: the job map for a distributed
    // copy on a scale-across local cluster, else order (taken over).
    void tell_schedd(cmStep *step, OutboundTransAction *order);
    // Moves the step within the queues around a change (the caller holds
    // the step's write lock); false when its class queues are inconsistent
    // (the step is left as it was and change is not called).
    bool requeue(cmStep *step, const char *action, const std::function<void()> &change);

    string _requester;
    bool _selecting = false;
    int _permitted = 0;
    int _refused = 0;
};

// 39: every permitted step that has not ended becomes Remove Pending; its
// schedd gets JobTerminate in mode 0 with the requester's name.
class RemoveCommand : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    void do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

  private:
    void cancel_for_external_scheduler(Vector<cmStep *> *steps, const string &message);
};

// 40: user hold, system hold, release, and the schedd's release of the
// being-moved mark (type 3).
class HoldCommand : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~HoldCommand() override;
    void do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

  private:
    jobctl::HoldAsk ask_for(cmStep *step) const;
    int _hold_type = 0;
    bool _trusted = false;  // the schedd of every step named sent it
    bool _admin = false;
};

// 38: sets or adds to the user priority of steps.
class PrioCommand : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~PrioCommand() override;
    void do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

  private:
    int _mode = 0;
    int _value = 0;
};

// 42: favours steps (or takes the favour back); administrators only.
class OrderJobCommand : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~OrderJobCommand() override;
    void do_command() override;
    int check_step(cmStep *step) override;
    void process_step(cmStep *step) override;

  private:
    int _favor = 0;
};

// 41: favours users (their records are made when missing); administrators
// only.
class OrderUserCommand : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~OrderUserCommand() override;
    void do_command() override;
    int order_user_dequeue(Vector<cmStep *> *steps, const char *user);
    int order_user_enqueue(Vector<cmStep *> *steps, const char *user);
};

// 143: an administrator moves an idle job to another cluster: every step
// is checked, then all are marked being moved and the job's schedd gets
// MoveJob. Answers 0, -1 (not an administrator) or -2 (no such job).
class MoveJobInboundTransaction : public JobControlCommand {
  public:
    using JobControlCommand::JobControlCommand;
    ~MoveJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep *step) override;
    // 0 when every step may move (they are then marked), else the first
    // failure's code (-1 or -32), whose text refusal() then holds.
    int process_step_list(Vector<cmStep *> *steps, MzMoveJobParms *parms);
    const string &refusal() const { return _refusal; }

  private:
    Vector<cmStep *> _moved{0, 5};
    string _refusal;
};

#endif
