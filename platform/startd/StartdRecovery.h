// A starter that dies while its step runs (killed by a signal before the
// step ended) is replaced, once, by a recovering starter
//
//     <STARTER> -p 195 -c COMM [-C dir] -r -s STEP
//
// which asks for its step with SendJobStep and reports what became of it.
//
//   88 SendJobStep (starter -> startd, on the Unix-domain socket): the step
//      id. Answered with an int, 1 when the sender is the recovering
//      starter of that step, else 0 (and nothing follows); after 1 the
//      step's job routed under 0x45000058 in a record of its own; the
//      starter answers int 1.
//
// Every step the startd runs has a record beside its status file,
// <EXECUTE>/<step id>.startd (mode 0600, written whole and renamed into
// place): one framed XDR record of the version (1), the step id, the
// dispatch time, the schedd machine, the starter's pid and start time (clock
// ticks after boot, against a reused pid), whether it recovers, and the
// step's job routed as for JobStepCmd. It goes, with the status file, when
// the step has ended here. A startd started again (after a SIGKILL, or with
// its master) reads the records before it listens: a starter that still
// runs is adopted (watched through /proc, as it is no child of this
// startd), and the step of one that is gone goes to a recovering starter.
#ifndef STARTD_STARTDRECOVERY_H
#define STARTD_STARTDRECOVERY_H

#include "startd/StartdStarter.h"

// The route flag of the job in SendJobStep: startd (4) to starter (5).
enum { SEND_JOB_STEP_ROUTE_FLAG = 0x45000058 };

class SendJobStepInboundTransaction : public StarterInboundTransAction {
  public:
    using StarterInboundTransAction::StarterInboundTransAction;
    void do_command() override;
};

#endif
