// The schedds' step state reports as the negotiate thread takes them from
// the pending status updates. Applying a report (its state change, queue
// moves and counts) is not built: each kind logs that once, and every
// report it is given is logged as not applied; the step is left as it is.
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/InboundScheddTransAction.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"

namespace {
void report_not_applied(const char *report, cmStep *step) {
    if (step == nullptr) return;
    dprintfx(D_NEGOTIATE, "%s report for step %s not applied.\n", report, step->id().data());
}
}  // namespace

void JobRemovedCommand::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a JobRemoved report");
    report_not_applied("JobRemoved", step);
}
void JobStartedCommand::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a JobStarted report");
    report_not_applied("JobStarted", step);
}
void JobCompletedCommand::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a JobCompleted report");
    report_not_applied("JobCompleted", step);
}
void JobRejectedCommand::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a JobRejected report");
    report_not_applied("JobRejected", step);
}
void JobVacatedCommand::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a JobVacated report");
    report_not_applied("JobVacated", step);
}
void JobPreemptedInboundTransaction::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a PreemptedJob report");
    report_not_applied("PreemptedJob", step);
}
void JobResumedInboundTransaction::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a ResumedJob report");
    report_not_applied("ResumedJob", step);
}
void JobStartingInboundTransaction::do_work(cmStep *step) {
    MZ_NOT_BUILT("applying a StartingJob report");
    report_not_applied("StartingJob", step);
}
