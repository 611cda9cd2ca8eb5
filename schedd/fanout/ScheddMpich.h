// The schedd's side of an MPICH step's master port: what the starters of
// the step send (the starter ends the record and waits for no answer),
//   164 MpichReady: step id, master port (int). The port is kept on the
//       step record and goes to every machine of the step down the startd
//       fan-out tree (ScheddMasterPort) once every machine is ready
//       (status 2) and the port is known;
//   166 MpichTerminateStep: step id, message. The message is added to the
//       step's messages and the step is removed.
// Both are taken only from a daemon identity connecting from a machine the
// step was dispatched to; anything else is logged and dropped.
#ifndef SCHEDD_SCHEDDMPICH_H
#define SCHEDD_SCHEDDMPICH_H

#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class CommandTable;
class ScheddRegistry;
class ScheddStep;
class ScheddStepOrders;

// The step's master port to every machine of the step down the fan-out
// tree (orders' sendCommunique, from registry's own machine name), once
// the port is known and every machine is ready; the step's write lock
// held. The daemon forwards its tryToSendMasterPort here.
void tryToSendMasterPort(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddStep *record);

class MpichReadyInboundTransaction : public InboundStepMachineTransAction {
  public:
    MpichReadyInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~MpichReadyInboundTransaction() override;
    void do_command() override;
    string stepId;
    int port = -1;
};

class MpichTerminateStepInboundTransaction : public InboundStepMachineTransAction {
  public:
    MpichTerminateStepInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~MpichTerminateStepInboundTransaction() override;
    void do_command() override;
    string stepId;
    string message;
};

// Enters 164 and 166.
void registerMpichCommands(CommandTable *table);

#endif
