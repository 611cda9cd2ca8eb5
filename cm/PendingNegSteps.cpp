// Least bodies of the orders the step code queues, until their own sending
// code is built: each order carries its fields; sending logs that it is not
// built and sends nothing.
#include "cm/JobStartCommand.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/JobTerminateCommand.h"
#include "cm/StepLimitOutboundTransaction.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

JobStartCommand::JobStartCommand(int code, cmStep *step)
    : OutboundStepTransAction(code, MZ_SOCKET_STREAM, step) {}

JobStartCommand::~JobStartCommand() { delete run_clusters; }

void JobStartCommand::do_command() { MZ_NOT_BUILT("the job start order's sending"); }

JobTerminateCommand::JobTerminateCommand(cmStep *step, const string &r, int m)
    : OutboundStepTransAction(133, MZ_SOCKET_STREAM, step), reason(r), mode(m) {}

void JobTerminateCommand::do_command() { MZ_NOT_BUILT("the job terminate order's sending"); }

StepLimitOutboundTransaction::StepLimitOutboundTransaction(int kind, const string &id)
    : OutboundTransAction(90, MZ_SOCKET_STREAM), limit_kind(kind), step_id(id) {}

void StepLimitOutboundTransaction::do_command() { MZ_NOT_BUILT("the step limit order's sending"); }

// The load-average move of a machine that received work: the adjusted load
// average and MACHPRIO move by n increments. The MACHPRIO expression is not
// evaluated again here.
void cmMachine::adjust_loadavg(int n) {
    MZ_NOT_BUILT("the MACHPRIO re-evaluation after a load-average adjustment");
    cm *negotiator = cm::thecm;
    double step = negotiator != nullptr ? negotiator->loadavg_increment : 0.5;
    adjusted_loadavg += static_cast<float>(n * step);
    loadavg_adjustments += n;
    machprio -= static_cast<float>(n * step);
}
