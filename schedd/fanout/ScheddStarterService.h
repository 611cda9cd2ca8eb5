// What a starter fetches from the schedd that owns its step, one request
// per connection, each the command code and the step id in one record:
//   88 SendJobStep: int ack (1 found, 0 not); when found, the job with that
//      step alone, then the starter's int ack in its own record;
//   59 SendExecutable: int status (1 the staged executable follows as a
//      file transfer, 0 none);
//   81 SendCredentials: the job owner's credential, or nothing.
// A request is served only to a daemon of the cluster connecting from a
// machine the step was dispatched to; anyone else is answered as if the
// step did not exist. On the main cluster of a scale-across set the
// daemons of the other clusters' machines are served too (the set shares
// one MUNGE key), from the machines of the step alone.
#ifndef SCHEDD_SCHEDDSTARTERSERVICE_H
#define SCHEDD_SCHEDDSTARTERSERVICE_H

#include "coremz/runtime/string.h"
#include "schedd/peers/ScheddInbound.h"

class ScheddStep;

// The step record of stepId with one reference for the caller, when the
// requester on stream may fetch its data; null otherwise (logged).
ScheddStep *starterStep(MzStream &stream, Machine *peer, const string &stepId, const char *who);

class SendJobStepInboundTransaction : public InboundStepMachineTransAction {
  public:
    SendJobStepInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~SendJobStepInboundTransaction() override;
    void do_command() override;
    string stepId;
};

class SendExecutableInboundTransaction : public InboundStepMachineTransAction {
  public:
    SendExecutableInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~SendExecutableInboundTransaction() override;
    void do_command() override;
    string stepId;
};

class SendCredentialsInboundTransaction : public InboundStepMachineTransAction {
  public:
    SendCredentialsInboundTransaction(MzStream &stream, Machine *peer)
        : InboundStepMachineTransAction(stream, peer) {}
    ~SendCredentialsInboundTransaction() override;
    void do_command() override;
    string stepId;
};

#endif
