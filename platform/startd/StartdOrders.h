// The orders the startd serves and its command table.
//
// Every order comes over an authenticated connection from root or the
// daemons' user on a machine of the configuration (Startd::orderRefusal);
// a refusal is logged and answered -1, and nothing changes.
//
// The schedd's recovery orders come on a direct connection: the code, the
// step id and the dispatch time the order was issued for, the end of the
// record; the startd answers with one int.
//   17 RmStartdFiles: removes the step's directory under EXECUTE. 1 when
//      it is gone (or was never there), -1 when refused: a step id that is
//      not a file name, or a step this startd runs under another dispatch.
//   55 VerifyStep: 1 when the step runs here under that dispatch (its
//      status is sent again), 0 when the step is not known here, -1 when
//      refused (another dispatch time).
#ifndef STARTD_STARTDORDERS_H
#define STARTD_STARTDORDERS_H

#include <cstdint>

#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

class CommandTable;

// Codes of the recovery orders.
enum { STARTD_RM_FILES = 17, STARTD_VERIFY_STEP = 55 };

class StartdOrderTransAction : public InboundTransAction {
  public:
    StartdOrderTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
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

// Fills the startd's command table: the orders above, and the not-built
// driver (behind the same filter) for the codes whose handlers are not
// built.
void registerStartdCommands(CommandTable *table);

#endif
