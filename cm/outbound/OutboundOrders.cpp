/*
 * Builds the order object for each kind of request and returns it for the caller to queue. Nothing
 * is sent from here, and the methods keep no state between calls. Terminate orders differ: they
 * are built and queued in one step, so the caller gets no pointer back.
 */
#include "cm/outbound/OutboundOrders.h"

#include "cm/outbound/CmOrders.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "cm/outbound/PreemptJobOutboundTransaction.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "coremz/net/AllCommands.h"

OutboundTransAction *OutboundOrders::stepLimit(int kind, const string &stepId) {
    return new StepLimitOutboundTransaction(kind, stepId);
}

OutboundTransAction *OutboundOrders::sendAllJobs(int code) { return new SendAllJobsCommand(code); }

OutboundTransAction *OutboundOrders::enableNegotiatorQueue(int code) {
    return new EnableNegotiatorQueueOutboundTransaction(code);
}

OutboundTransAction *OutboundOrders::sendAllReservations() {
    return new SendAllReservationsOutboundTransaction();
}

OutboundTransAction *OutboundOrders::verifyJobs() {
    return new VerifyJobsOutboundTransaction(MZ_CMD_VERIFY_JOBS, MZ_SOCKET_STREAM);
}

OutboundTransAction *OutboundOrders::preemptJob(const string &stepId, const string &reason) {
    return new PreemptJobOutboundTransaction(stepId, reason);
}

void OutboundOrders::queueJobTerminate(cmMachine *schedd, cmStep *step, const string &requester,
                                       int mode) {
    // Terminate orders queued together for one schedd go out back to back as a group, before their
    // answers are read.
    JobTerminateCommand::queueTo(schedd, new JobTerminateCommand(step, requester, mode));
}
