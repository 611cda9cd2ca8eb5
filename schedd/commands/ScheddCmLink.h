// What the schedd tells the central manager about itself: the machine
// update (code 19) on every tick of its interval timer and whenever the
// central manager changes, and the change notice from the master (code 67)
// naming a new central manager. The answer to the machine update brings
// the schedd's fair-share setting into line with the central manager's and
// sends the fair-share usage waiting to be reported; an update that gets no
// answer counts toward the central manager's silence (cmRecovery).
#ifndef SCHEDD_SCHEDDCMLINK_H
#define SCHEDD_SCHEDDCMLINK_H

#include <atomic>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/datum.h"
#include "coremz/runtime/string.h"
#include "schedd/commands/ScheddCommands.h"

class MzMachine;
class MzStream;

// The machine update: the schedd's machine record as it was when the
// transaction was built, encoded into a buffer at construction; the
// central manager answers with its fair-share interval in seconds. Never
// resent: the next tick sends a fresh one.
class SendMzMachineOutboundTransaction : public OutboundTransAction {
  public:
    // atStart: the schedd's first update, made as it starts.
    explicit SendMzMachineOutboundTransaction(MzMachine *machine, bool atStart = false);
    ~SendMzMachineOutboundTransaction() override;
    void do_command() override;
    // Never sent again: 0. The central manager's silence counts, and marks
    // the job notices for resending once it answers again; the start-up
    // update marks none (the reset notice and the job notices are sent
    // until they go through on their own).
    int reInit(int) override;
    // The interval the central manager answered; -1 until it has.
    int fairShareInterval() const { return _interval; }
    // Updates built and not yet sent or given up.
    static std::atomic<int> in_flight;

  private:
    MzMachine *_machine;
    datum _buffer{nullptr, 0};
    bool _buffered = false;
    int _interval = -1;
    bool _at_start;
};

// Code 67 from the master of this machine: the name of the new central
// manager, one string. Accepted from the cluster's own daemons, and only
// for a central manager of the configuration.
class CMnotifyInboundTransaction : public InboundDaemonTransAction {
  public:
    CMnotifyInboundTransaction(MzStream &stream, Machine *peer)
        : InboundDaemonTransAction(stream, peer) {}
    ~CMnotifyInboundTransaction() override;
    void do_command() override;
    string cmName;
};

#endif
