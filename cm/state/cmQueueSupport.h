// Helpers shared by the negotiator's step queue operations: the end of the
// process on an inconsistency of the queues, the step's machines, and the
// moves in and out of the class-user queues.
#ifndef CM_CMQUEUESUPPORT_H
#define CM_CMQUEUESUPPORT_H

#include <cstdarg>
#include <cstdio>

#include "cm/state/AuxClassRec.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

// Ends the process: the queues contradict the step (printf-style text).
[[noreturn]] void queue_fatal(const char *source, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The machine the step is accounted on first, or null.
inline cmMachine *first_run_machine(const cmStep *s) {
    return (s->_run_mach != nullptr && s->_run_mach_count > 0) ? s->_run_mach[0] : nullptr;
}

// Machines are assigned to the step (the schedulers set the first one when
// they assign the step's machines).
inline bool machines_assigned(const cmStep *s) {
    return s->_first_machine != nullptr || first_run_machine(s) != nullptr;
}

inline bool step_queued(const cmStep *s) { return (s->_cm_flags & cmStep::CM_QUEUED) != 0; }

inline bool names_no_reservation(const cmStep *s) { return s->reservation_id.empty(); }

// Out of the user's and then the group's class-user queued (not-queued)
// queue; absence ends the process.
void remove_from_queued_queues(cmStep *s);
void remove_from_not_queued_queues(cmStep *s);
// Into the user's and the group's class-user not-queued queue.
void insert_into_not_queued_queues(cmStep *s);
// Changes by `by` the real amounts a step on machines is charged with: its
// schedd machine's scheduled steps and the running steps of its user, group
// and class.
void change_running_amounts(cmStep *s, int by);

#endif
