/*
 * Takes over a new priority or flags word for one step from the central manager. Each transaction
 * looks up the schedd's current services and hands them with its stream to a command body, which
 * reads the request, finds the step's record and works on it under a write hold. The step is
 * changed in memory first and then stored, so the old values are kept until the store has
 * succeeded. The hold is released before the step reference, and both before the acknowledgement
 * is sent.
 */
#include "schedd/commands/ScheddPrioFlags.h"

#include <cerrno>
#include <cstring>

#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/records/ScheddStepHold.h"

namespace {

// Turns the stream round to send the 1 and back to reading afterwards, also when sending failed.
// The result is nonzero only if both the value and the end of the record went out.
int answer_one(MzStream &s) {
    s.encode();
    int v = 1;
    int ok = s.route(v) && s.endofrecord(1);
    s.decode();
    return ok;
}

// For an id without a record: tellCM() needs a ScheddStep, so the report is built from the id
// alone. The holder keeps the transaction referenced until queueStepReport() has returned.
void report_unknown(ScheddCmReports &reports, const string &stepId, const char *label) {
    JobStatusOutboundTransaction *t = new JobStatusOutboundTransaction(MZ_CMD_JOB_REMOVED, stepId);
    RefHolder<JobStatusOutboundTransaction> hold(t, label);
    reports.queueStepReport(t);
}

// A step whose removal is still pending counts as well, so it is reported removed and no longer
// changed.
bool removed_or_completed(int state) {
    return state == Step::REMOVED || state == Step::COMPLETED || state == Step::REMOVE_PENDING;
}

}  // namespace

// The four bits together are 0x801a. A word of 0x12 holds the step, a word of 0x4 does not.
bool scheddFlagsHold(int flags) {
    return (static_cast<unsigned>(flags) & (0x2u | 0x8u | 0x10u | 0x8000u)) != 0;
}

JobPrioInboundTransaction::~JobPrioInboundTransaction() {}
JobFlagsInboundTransaction::~JobFlagsInboundTransaction() {}

// Without one of the three services the request is neither read nor answered.
void JobPrioInboundTransaction::do_command() {
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    ScheddCmReports *reports = ScheddCmReports::current();
    if (registry && spool && reports) jobPrioCommand(*registry, *spool, *reports, *_stream);
}

// Needs the step orders too, because a changed flags word has to go through requeueStepFlags().
void JobFlagsInboundTransaction::do_command() {
    ScheddRegistry *registry = ScheddRegistry::current();
    ScheddStepOrders *orders = ScheddStepOrders::current();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    ScheddCmReports *reports = ScheddCmReports::current();
    if (registry && orders && spool && reports)
        jobFlagsCommand(*registry, *orders, *spool, *reports, *_stream);
}

void jobPrioCommand(ScheddRegistry &registry, ScheddSpoolAccess &spool, ScheddCmReports &reports,
                    MzStream &s) {
    static const char *sig = "void QdDaemon::jobPrioCommand(MzStream&)";
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "PRIO: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ JobPrio %s\n", id.data());
    int prio = 0;
    if (!s.route(prio)) {
        dprintfx(D_ALWAYS, "PRIO: Step %s cannot receive priority from CM.\n", id.data());
        return;
    }
    dprintfx(D_SCHEDD, "PRIO: Step %s new priority %d.\n", id.data(), prio);
    // The record comes with a step reference that must be given back with rel_stepRef() on each
    // path that found one.
    ScheddStep *record = registry.findStep(id, "jobPrioCommand->findStep");
    if (!record) {
        dprintfx(D_ALWAYS, "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
                 id.data());
        report_unknown(reports, id, sig);
    } else {
        // Covers the change, the store and a possible undo, so that no other holder of the step
        // sees a priority that is about to be put back.
        ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
        QdStep *st = record->step();
        if (st && removed_or_completed(st->state_code)) {
            dprintfx(D_ALWAYS, "PRIO: Step %s is REMOVED or COMPLETED.\n", id.data());
            reports.tellCM(record, Step::REMOVED);
        } else if (st) {
            // The store writes the step as it stands, so the new priority has to be set first and
            // the old one remembered. If the store fails at a change from 50 to 80, the step is
            // back at 50.
            int old = st->user_priority;
            st->user_priority = prio;
            if (spool.storeStepChecked(st, sig) < 0) {
                // Saved at once, since the calls that follow may overwrite errno.
                int e = errno;
                char buf[128];
                buf[0] = '\0';
                // This form of strerror_r returns the text, which need not be in buf; so the
                // returned pointer is printed and not the buffer.
                const char *why = strerror_r(e, buf, sizeof buf);
                dprintfx(D_ALWAYS, "PRIO: %s can not store new priority of %d. errno = %d (%s)\n",
                         id.data(), prio, e, why);
                st->user_priority = old;
            }
        }
        // The hold goes first: it works on the record, which the reference keeps in existence.
        hold.release();
        record->rel_stepRef(sig);
    }
    // Sent also when the step was unknown, already removed or could not be stored. The 1 says that
    // the request was read, not that the priority changed.
    if (!answer_one(s))
        dprintfx(D_ALWAYS, "PRIO: Error sending ack to CM for step %s.\n", id.data());
}

void jobFlagsCommand(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddSpoolAccess &spool,
                     ScheddCmReports &reports, MzStream &s) {
    static const char *sig = "void QdDaemon::jobFlagsCommand(MzStream&)";
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ JobFlags stepid %s\n", id.data());
    int flags = 0;
    if (!s.route(flags)) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot receive flags from CM.\n", id.data());
        return;
    }
    dprintfx(D_SCHEDD, "JOB_FLAGS: Step %s new flags %d.\n", id.data(), flags);
    ScheddStep *record = registry.findStep(id, "jobFlagsCommand->findStep");
    if (!record) {
        dprintfx(D_ALWAYS, "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n", id.data());
        report_unknown(reports, id, sig);
    } else {
        ScheddStepHold hold(record, ScheddStepHold::WRITE, sig);
        QdStep *st = record->step();
        if (st && removed_or_completed(st->state_code)) {
            dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n", id.data());
            reports.tellCM(record, Step::REMOVED);
        } else if (st) {
            // Taken before the requeue, so that the idle test below judges the step as it was when
            // the request arrived.
            int state = st->state_code;
            int oldFlags = st->flags;
            int64_t oldUser = st->user_hold_time, oldLast = st->last_hold_time,
                    oldSystem = st->last_system_hold_time;
            // The step's own times are the starting values: a sender too old to send a time leaves
            // that time unchanged.
            int64_t user = oldUser, last = oldLast, system = oldSystem;
            int version = s.remoteVersion();
            bool readable = true;
            // The times follow the flags on the stream and must be read in the order user, last,
            // last system. Version 159 sends none of them, 160 the first two, 161 all three.
            if (version >= 160) {
                int v = 0;
                if (!s.route(v)) {
                    dprintfx(D_ALWAYS,
                             "JOB_FLAGS: Step %s cannot receive user_hold_time from CM.\n",
                             id.data());
                    readable = false;
                } else {
                    user = v;
                }
                if (readable && !s.route(v)) {
                    dprintfx(D_ALWAYS,
                             "JOB_FLAGS: Step %s cannot receive last_hold_time from CM.\n",
                             id.data());
                    readable = false;
                } else if (readable) {
                    last = v;
                }
            }
            if (readable && version >= 161) {
                int v = 0;
                if (!s.route(v)) {
                    dprintfx(D_ALWAYS,
                             "JOB_FLAGS: Step %s cannot receive last_system_hold_time from CM.\n",
                             id.data());
                    readable = false;
                } else {
                    system = v;
                }
            }
            // The step is changed only after all times have been read, so a request that breaks
            // off leaves it as it was. This return bypasses the common end and therefore gives
            // back the hold and the reference itself.
            if (!readable) {
                // Nothing changed and nothing is answered.
                hold.release();
                record->rel_stepRef(sig);
                return;
            }
            bool heldBefore = scheddFlagsHold(oldFlags);
            // The flags are not assigned directly, because this call also keeps the held count in
            // line with them.
            orders.requeueStepFlags(record, flags, user, last, system);
            bool heldAfter = scheddFlagsHold(flags);
            // Only the change from not held to held counts. Flags going from 0 to 0x10 on an idle
            // step qualify; going from 0x10 to 0x12 does not, as the step was held before.
            if ((st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && !heldBefore && heldAfter &&
                state == Step::IDLE) {
                dprintfx(D_ALWAYS,
                         "SA: Idle step %s is going to hold, remove it from all local clusters\n",
                         id.data());
                reports.tellClusterCMs(record, Step::REMOVED);
                MZ_NOT_BUILT("the peer-cluster list of a scale-across step");
            }
            if (spool.storeStepChecked(st, sig) < 0) {
                int e = errno;
                char buf[128];
                buf[0] = '\0';
                const char *why = strerror_r(e, buf, sizeof buf);
                dprintfx(D_ALWAYS, "JOB_FLAGS: Step %s cannot store new flags. errno = %d (%s)\n",
                         id.data(), e, why);
                // Through the counters again, so that the held count
                // follows the flags put back.
                orders.requeueStepFlags(record, oldFlags, oldUser, oldLast, oldSystem);
            }
        }
        hold.release();
        record->rel_stepRef(sig);
    }
    if (!answer_one(s))
        dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.data());
}
