// Helpers the step counting, preemption and start code share: the cluster
// whose consumables are charged, the scheduler kind, machine locking with
// its traces, the run-class record a count needs, and a machine's
// assigned-step index.
#ifndef CM_STEPCOUNTSUPPORT_H
#define CM_STEPCOUNTSUPPORT_H

#include <cstdint>

#include "coremz/runtime/PairHold.h"

class cmMachine;
class cmStep;
class MzCluster;
class RunClassRec;
class OutboundTransAction;

// The cluster the step amounts are charged on (may be null).
MzCluster *step_cluster();
bool backfill_scheduler();
// The cluster's preemption-support setting (PREEMPTION_SUPPORT).
int preemption_support();
// a + b + c, held to the 32-bit range (end times are 32-bit seconds).
int saturated_sum(int64_t a, int64_t b, int64_t c);
void lock_machine(cmMachine *m, const char *sig);
void unlock_machine(cmMachine *m, const char *sig);
// A machine's lock through lock_machine / unlock_machine, given back with
// its scope on every way out (the "Released" line before the release, as
// unlock_machine writes it).
// release() gives the lock back now; nothing when it was given back already.
struct TracedMachineLock {
    static void take(cmMachine *m, const char *sig) { lock_machine(m, sig); }
    static void give(cmMachine *m, const char *sig) { unlock_machine(m, sig); }
};
using TracedMachineHold = PairHold<cmMachine, TracedMachineLock>;
// Ends the daemon through the core exception routine (printf-style text).
[[noreturn]] void step_fatal(const char *source, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The machine's record of the step's class; its absence ends the daemon.
RunClassRec *step_runclass(cmStep *s, cmMachine *m, const char *source, int line);
// Takes the step out of the machine's assigned steps and rebuilds the
// machine's step list. The caller holds the machine's lock.
void drop_assigned_step(cmMachine *m, cmStep *s);
// Takes the step off the machine's unaccounted recovery list (logging text
// with the step id) and releases the list's reference; 1 when it was there.
int drop_unaccounted(cmMachine *m, cmStep *s, const char *text);
// Queues an order on the machine's schedd (startd) queue, or drops it
// unsent when there is no machine.
void queue_to_schedd(cmMachine *m, OutboundTransAction *order);
void queue_to_startd(cmMachine *m, OutboundTransAction *order);

#endif
