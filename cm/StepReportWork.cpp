// Applying the schedds' step state reports to the negotiator's steps. The
// state changes, queue moves and counts of each report arrive with the
// request handlers; until then a report is only recorded in the log.
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/InboundScheddTransAction.h"
#include "coremz/runtime/debug.h"

namespace {
void report_applied(const char *report, cmStep *step) {
    if (step == nullptr) return;
    dprintfx(D_NEGOTIATE, "%s report for step %s applied.\n", report, step->id().data());
}
}  // namespace

void JobRemovedCommand::do_work(cmStep *step) { report_applied("JobRemoved", step); }
void JobStartedCommand::do_work(cmStep *step) { report_applied("JobStarted", step); }
void JobCompletedCommand::do_work(cmStep *step) { report_applied("JobCompleted", step); }
void JobRejectedCommand::do_work(cmStep *step) { report_applied("JobRejected", step); }
void JobVacatedCommand::do_work(cmStep *step) { report_applied("JobVacated", step); }
void JobPreemptedInboundTransaction::do_work(cmStep *step) { report_applied("PreemptedJob", step); }
void JobResumedInboundTransaction::do_work(cmStep *step) { report_applied("ResumedJob", step); }
void JobStartingInboundTransaction::do_work(cmStep *step) { report_applied("StartingJob", step); }
