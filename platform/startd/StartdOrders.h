// The orders the startd serves and its command table.
//
// Every order comes over an authenticated connection from root or the
// daemons' user on a machine of the configuration, or on a local cluster
// of scale-across scheduling from a schedd the main cluster's stanza names
// (Startd::orderRefusal);
// a refusal is logged and answered -1, and nothing changes.
//
// The schedd's recovery orders come on a direct connection: the code, the
// step id and the dispatch time the order was issued for, the end of the
// record; the startd answers with one int.
//   17 RmStartdFiles: removes the step's directory and its status file
//      under EXECUTE (links are not followed). 1 when they are gone (or
//      were never there), also for a step whose final status has come
//      while its starter still ends: its files go once the starter has
//      ended. -1 when refused: a step id that is not a file name, or a
//      step that still runs here (or runs under another dispatch).
//   55 VerifyStep: 1 when the step runs here under that dispatch (its last
//      status goes to its schedd again), 0 when the step is not known
//      here, -1 when refused (another dispatch time or another schedd).
#ifndef STARTD_STARTDORDERS_H
#define STARTD_STARTDORDERS_H

#include <cstdint>

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

class CommandTable;

// Codes of the recovery orders.
enum {
    STARTD_RM_FILES = 17,
    STARTD_REMOVE_STEP = 53,
    STARTD_VERIFY_STEP = 55,
    STARTD_VACATE_STEP = 56,
    STARTD_KILL_STEP = 161
};

class StartdOrderTransAction : public InboundTransAction {
  public:
    StartdOrderTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    // The startd's own locks guard what an order touches: it runs without
    // the process-wide control.
    void set_thread_control() override;
    int commandFilter() override;
    // Logs the refusal and answers -1.
    int validateFailure() override;

  protected:
    // Reads the step id, the dispatch time and the end of the record; 0 on
    // a broken request (the result flag is cleared).
    int readStepOrder();
    // Writes answer in a record of its own.
    void answer(int value);

    string _step_id;
    int64_t _dispatch_time = 0;
    const char *_refusal = nullptr;
};

class RmStartdFilesInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

class VerifyStepInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

// The orders about a running step that reach its starter as a signal, in
// the same direct form as the recovery orders. Each is taken only from the
// machine whose start order the step is, for the step's dispatch time.
//   56 vacate: SIGTERM; 1, or -1 for an unknown step or another dispatch.
//   53 remove: SIGINT; 1, or -1 as for 56.
//   161 kill and forget: SIGQUIT (kill) and the step is forgotten (its
//       starter is still reaped); 1, 0 for an unknown step, -1 for
//       another dispatch.
// After 53 and 161 a starter that is still there twice
// STARTER_TERMINATE_WAIT later is ended with the step's processes
// (StartdStarterEnd.h).
class StepSignalInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

// The central manager's orders: only from a central manager of the
// configuration (and as any order, from root or the daemons' user).
//   50 VerifyJobs: nothing after the code, not answered; every step's last
//      status goes to its schedd again.
//   90 StepLimitCmd: the step id and the limit kind (2 hard, 3 soft wall
//      clock); the step's starter gets JobLimit (78) of that kind. Answered
//      1, or 0 for a step not run here.
class CentralManagerOrderTransAction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    int commandFilter() override;
};

class VerifyJobsInboundTransaction : public CentralManagerOrderTransAction {
  public:
    using CentralManagerOrderTransAction::CentralManagerOrderTransAction;
    // Not answered: a refusal only ends the connection.
    int validateFailure() override;
    void do_command() override;
};

class StepLimitInboundTransaction : public CentralManagerOrderTransAction {
  public:
    using CentralManagerOrderTransAction::CentralManagerOrderTransAction;
    void do_command() override;
};

// The master's orders, only from root or the daemons' user on this
// machine: 45 drain, 46 resume, 47 flush, 48 suspend (Startd::masterOrder)
// and 170 dumplogs (the log's buffered lines are written out), which carry
// nothing, and 67 CMnotify with the name of the new central manager (one
// string). None is answered; a refusal ends the connection.
class MasterOrderTransAction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    int commandFilter() override;
    int validateFailure() override;
    void do_command() override;
};

// Carries out a step order (17, 53, 55, 56 or 161) from machine from, in
// its direct form or down the fan-out tree; the int the direct form
// answers (-1 for another code).
int applyStepOrder(int code, const string &stepId, int64_t dispatchTime, Machine *from);

// Removes the step's directory and its status file under EXECUTE; 1 when
// they are gone, -1 when they cannot be removed or the id is no file name
// (logged).
int removeStepFiles(const string &stepId);

// Fills the startd's command table: the orders above, and the not-built
// driver (behind the same filter) for the codes whose handlers are not
// built.
void registerStartdCommands(CommandTable *table);

#endif
