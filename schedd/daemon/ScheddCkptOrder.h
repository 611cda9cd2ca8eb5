// A checkpoint order for a running step (94 CkptOrder: one CkptParms,
// answered with one int, 0, once it is read). The schedd checks the order against the
// step (known, enabled for checkpointing, no order in progress, running;
// no checkpoint-and-hold of a coschedule step) and the requester (the
// connection's MUNGE user: the step's owner, an administrator or a daemon
// of the cluster), records the requester on the step and hands the order
// on a thread of its own to the startd of the step's first machine (94,
// the parameters, one int answer: 1 when the startd passed it to the
// step's starter). A refusal, and an order the startd cannot be given, is
// answered to the requester at once as a start failure (ScheddCkptUpdate);
// otherwise the step's checkpoint updates answer it.
//
// An order of another cluster's user (a remote-command block with the
// wait flag) is answered as RemoteCkptUpdate to the serving schedd that
// sent it (ScheddCkptUpdate), refusals included.
//
// The requester kind of the order counts only from a daemon of the
// cluster; any other sender's order is a user's.
#ifndef SCHEDD_SCHEDDCKPTORDER_H
#define SCHEDD_SCHEDDCKPTORDER_H

#include <memory>

#include "coremz/model/CkptParms.h"
#include "schedd/commands/ScheddCommands.h"

class CommandTable;
class ScheddStep;

class ScheddCkptParms : public CkptParms {
  public:
    // The order thread's routine: arg is a heap-made
    // std::shared_ptr<ScheddCkptParms>, deleted here.
    static void runCkptOrder(void *arg);
    // Queues the order to the startd of the step's first machine (the
    // record's write lock held).
    void startCkpt(ScheddStep *record, const std::shared_ptr<ScheddCkptParms> &self);
    // The order could not be given to the startd: the requester is told
    // and the step's order record cleared.
    void ckptOrderFailure();
    // The start-failure answer to the order's requester (none when its
    // port is below 0).
    bool sendStartError(const string &text) const;
    // Whether the outcome goes to another cluster's waiting user.
    bool answersRemotely() const {
        return remote_flag != 0 && wait_flag != 0 && requester_port >= 0;
    }
    // Whether the order is the daemons' flush of a Quiescor step.
    bool isFlush() const { return source == REQUESTER_FLUSH && ckpt_type == CKPT_AND_FLUSH; }

    // The startd machine the order was queued to.
    string startd_machine;
};

class ScheddCkptOrderInboundTransaction : public InboundUserTransAction {
  public:
    using InboundUserTransAction::InboundUserTransAction;
    void do_command() override;
};

// Enters 94 over its not-built driver.
void registerCkptOrderCommands(CommandTable *t);

#endif
