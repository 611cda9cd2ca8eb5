/*
 * Receives the schedd's reports about jobs. The start hook marks the reporting schedd as up; the
 * job handlers then only pass themselves, with their class name, to cm_not_served. The filter and
 * the refusal answer share _refusal.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/InboundScheddTransAction.h"

#include "cm/CmRequest.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "coremz/debug.h"

InboundScheddTransAction::~InboundScheddTransAction() {
    // Done at destruction, so the negotiator thread is tapped once per report whatever its handler
    // did. The central manager object may not exist, hence the test.
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
    jobs.clear();
}

int InboundScheddTransAction::commandFilter() { return cm_report_filter(*this, _refusal); }

int InboundScheddTransAction::validateFailure() { return cm_report_refused(*this, _refusal); }

void InboundScheddTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr) mzexcept("InboundScheddTransAction created with mzmachine NULL.", "NegotiatorCmd", 1144);
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    // A report from a fenced machine does not mark its schedd as up.
    if (m == nullptr || m->fenced) return;
    // Both ends of the range below count: 174 and 179 return early, while 173 and 180 go on to
    // schedd_up.
    int code = command();
    // The remote forms concern the main cluster of a scale-across job; with
    // no multicluster configuration there is nothing to mark.
    if (code >= 174 && code <= 179) return;
    m->schedd_up();
}

// Compares machine records by address, not by name. The null tests matter: without them a step
// with no schedd machine would match a report with no peer, as two null pointers are equal.
bool InboundScheddTransAction::fromStepSchedd(const cmStep *step) const {
    return step != nullptr && _peer != nullptr && step->_schedd_machine != nullptr &&
           static_cast<const Machine *>(step->_schedd_machine) == _peer;
}

void JobNewCommand::do_command() {
    // The peer's name is read only when there is a peer; otherwise an empty one is logged.
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", _peer ? _peer->name().data() : "");
    cm_not_served(*this, "JobNewCommand");
}
void JobRemovedCommand::do_command() { cm_not_served(*this, "JobRemovedCommand"); }
void JobStartedCommand::do_command() { cm_not_served(*this, "JobStartedCommand"); }
void JobCompletedCommand::do_command() { cm_not_served(*this, "JobCompletedCommand"); }
void JobRejectedCommand::do_command() { cm_not_served(*this, "JobRejectedCommand"); }
void JobVacatedCommand::do_command() { cm_not_served(*this, "JobVacatedCommand"); }
void JobPreemptedInboundTransaction::do_command() { cm_not_served(*this, "JobPreemptedInboundTransaction"); }
void JobResumedInboundTransaction::do_command() { cm_not_served(*this, "JobResumedInboundTransaction"); }
void JobStartingInboundTransaction::do_command() { cm_not_served(*this, "JobStartingInboundTransaction"); }
void RecurringJobArrivedCommand::do_command() { cm_not_served(*this, "RecurringJobArrivedCommand"); }
void MoveSpoolJobsInboundTransaction::do_command() { cm_not_served(*this, "MoveSpoolJobsInboundTransaction"); }
