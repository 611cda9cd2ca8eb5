// A step's checkpoint progress as its startd reports it (93 CkptUpdate: one
// routed CkptUpdateData; answered with one int, 1, once it is read). The
// report is taken only from the startd of a machine of the step; it is
// applied to the step under the step's write lock:
// - a start is passed on to the central manager;
// - a start failure and an end are passed on to the central manager and
//   answered to the requester that waits for the result (93 to its host
//   and port: the report, then one int answer); an end with return code 0
//   makes the step restart from its checkpoint, and a checkpoint-and-hold
//   end puts the step on user hold;
// - an interactive Quiescor step marked for removal or vacate after its
//   checkpoint is then removed or vacated.
//
// A requester that is another cluster's user waiting through the serving
// schedd of its request is answered there as RemoteCkptUpdate (146,
// ScheddCkptRemote) instead.
#ifndef SCHEDD_SCHEDDCKPTUPDATE_H
#define SCHEDD_SCHEDDCKPTUPDATE_H

#include "coremz/model/CkptUpdateData.h"
#include "coremz/runtime/string.h"
#include "schedd/commands/ScheddCommands.h"

class CommandTable;
class ScheddStep;

// The report with the schedd's handling of each event. processData takes
// the step (a QdStep); the caller holds its record's write lock.
class ScheddCkptUpdateData : public CkptUpdateData {
  public:
    explicit ScheddCkptUpdateData(ScheddStep *record = nullptr) : _record(record) {}
    int processCkptStart(Step *step) override;
    int processCkptEnd(Step *step) override;
    int processCkptStartFail(Step *step) override;
    void setRecord(ScheddStep *record) { _record = record; }

  private:
    ScheddStep *_record;
};

class ScheddCkptUpdateInboundTransaction : public InboundDaemonTransAction {
  public:
    using InboundDaemonTransAction::InboundDaemonTransAction;
    void do_command() override;
};

// Queues the report (copied) to the requester waiting on host and port,
// when port is 0 or more and host a machine of the configuration; false
// (logged with stepId) when it could not be queued.
// With remote, or when the step's remembered remote requester is that
// host and port (it is forgotten then), the report goes as 146 for the
// block.
bool sendCkptUpdateToRequester(const CkptUpdateData &update, const string &host, int port,
                               const RemoteCmdParms *remote = nullptr);
// The start-failure answer (event 4, with text) to the requester on host
// and port; nothing when port is below 0.
bool sendCkptStartError(const string &stepId, const string &host, int port, const string &text,
                        const RemoteCmdParms *remote = nullptr);
// Passes the report (copied) on to the central manager.
void sendCkptUpdateToCM(const CkptUpdateData &update);

// Enters 93 over its not-built driver.
void registerCkptUpdateCommands(CommandTable *t);

#endif
