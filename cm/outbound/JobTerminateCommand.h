// The end of a step by removal or vacate (JobTerminate, 133), to the step's
// schedd. Wire form after the command code: string step id; string
// requester; XDR int mode (0 remove, 1 to 3 vacate); the end of the
// record; then one XDR int from the schedd, and only 1 delivers the order
// (ScheddStepOrder).
//
// The orders to one schedd travel in groups (JobTerminateGroup): the orders
// of a group go out back to back on one connection, each as it stands
// above, and their answers are read after the last one, so the schedd
// carries them out together.
#ifndef CM_JOBTERMINATECOMMAND_H
#define CM_JOBTERMINATECOMMAND_H

#include <atomic>

#include "cm/outbound/ScheddStepOrder.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/string.h"

class cmMachine;

class JobTerminateCommand : public ScheddStepOrder {
  public:
    // mode 0 removes the step, 1 to 3 vacate it.
    JobTerminateCommand(cmStep *step, const string &requester, int m)
        : ScheddStepOrder(MZ_CMD_JOB_TERMINATE, step), reason(requester), mode(m) {}
    void do_command() override;
    // The step gave the order up: a group leaves it unsent.
    void purge() override { _purged = true; }
    bool purged() const { return _purged; }

    // Queues order to the schedd: into the group that waits last on the
    // schedd's queue while it has room, else in a new group of its own.
    static void queueTo(cmMachine *schedd, JobTerminateCommand *order);

    // Writes the order's items on stream (its code written before) and ends
    // the record, sent at once with now; 1 on success.
    int writeOrder(MzStream *stream, bool now);
    // Reads the schedd's answer to it; 1 when one was read (ack() is it,
    // refused() when it was not 1).
    int readAnswer();
    const char *orderLabel() const { return label(); }

  protected:
    const char *label() const override { return mode == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

  public:
    // Item 2: the user on whose request the step ends ("" when the
    // negotiator ends it itself); item 3: the mode.
    string reason;
    int mode;

  private:
    std::atomic<bool> _purged{false};
};

#endif
