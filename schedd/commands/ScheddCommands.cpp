/*
 * Builds the schedd's list of served command codes from the core's declarations and fills a
 * CommandTable with their drivers. The list is made once, on first use, and both the sender lookup
 * and the registration walk it up to its closing -1. Registration runs in two passes: first each
 * code gets a not-built driver behind the filter of its sender, then the real handlers are entered
 * over those. The order matters, because a first pass run later would put the not-built drivers
 * back over the handlers.
 */
#include "schedd/commands/ScheddCommands.h"

#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "schedd/history/ScheddAccounting.h"
#include "schedd/commands/ScheddCmLink.h"
#include "schedd/commands/ScheddDaemonControl.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/multicluster/RemoteJobEnd.h"
#include "schedd/steps/ScheddJobEnd.h"
#include "schedd/fanout/ScheddMpich.h"
#include "schedd/steps/JobStartInboundTransaction.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/commands/ScheddReservations.h"
#include "schedd/commands/ScheddResync.h"
#include "schedd/steps/ScheddScaleAcross.h"
#include "schedd/commands/ScheddSpoolErrors.h"
#include "schedd/fanout/ScheddStarterService.h"
#include "schedd/steps/ScheddStatusUpdate.h"

namespace {

// The schedd's codes and who may send them, as the core's command table
// declares them.
ScheddSender schedd_sender(MzSender s) {
    switch (s) {
        case MZ_SENDER_CENTRAL_MANAGER:
            return SCHEDD_FROM_CM;
        case MZ_SENDER_DAEMON:
            return SCHEDD_FROM_DAEMON;
        case MZ_SENDER_DAEMON_OR_ADMIN:
            return SCHEDD_FROM_ADMIN;
        case MZ_SENDER_USER:
            return SCHEDD_FROM_USER;
        default:
            return SCHEDD_FROM_ANY;
    }
}

// The function-local static is built once, even when several threads call first, and is not
// changed afterwards, so the returned pointer stays valid while the program runs. Entries keep the
// order of the core's table.
const ScheddCommand *table() {
    static const std::vector<ScheddCommand> t = [] {
        std::vector<ScheddCommand> v;
        for (int i = 0; i < command_table_size(); i++) {
            const MzCommandDecl &d = command_decl_at(i);
            MzSender s = d.accepted_from[MZ_TO_SCHEDD];
            // A code the schedd does not accept gets no entry at all, which is why
            // scheddSenderOf() answers -1 for it.
            if (s != MZ_SENDER_NONE) v.push_back({d.code, schedd_sender(s)});
        }
        // The end mark: the loops over this table stop at the first negative code and use no
        // length.
        v.push_back({-1, SCHEDD_FROM_ANY});
        return v;
    }();
    return t.data();
}

// The base class given to notBuiltDriver is what filters the sender, so a code without a real
// handler still turns away the senders it is not declared for.
CommandDriverFn driver_for(ScheddSender s) {
    switch (s) {
        case SCHEDD_FROM_CM:
            return notBuiltDriver<InboundCmTransAction>();
        case SCHEDD_FROM_DAEMON:
            return notBuiltDriver<InboundDaemonTransAction>();
        case SCHEDD_FROM_ADMIN:
            return notBuiltDriver<InboundAdminTransAction>();
        case SCHEDD_FROM_USER:
            return notBuiltDriver<InboundUserTransAction>();
        default:
            return notBuiltDriver<InboundTransAction>();
    }
}

}  // namespace

const ScheddCommand *scheddCommands() { return table(); }

// A linear search that returns the ScheddSender as an int, so that -1 can stand for a code not in
// the table. Callers must test for -1 before treating the result as a sender.
int scheddSenderOf(int code) {
    for (const ScheddCommand *c = table(); c->code >= 0; c++)
        if (c->code == code) return c->sender;
    return -1;
}

int registerScheddCommands(CommandTable *t) {
    // Only this first pass adds to n. The registrations below replace entries that are already
    // counted, so their results are left out; adding them would count those codes twice.
    int n = 0;
    for (const ScheddCommand *c = table(); c->code >= 0; c++)
        n += t->registerCommand(c->code, driver_for(c->sender));
    // From here on each handler class brings its own sender base, which takes the place of the
    // filter chosen by driver_for(). The base must therefore agree with the sender declared for
    // the code in the core's table.
    t->registerCommand(MZ_CMD_CLEAR_JOB_QUEUE_KEY,
                       &CommandDriver<ClearJobQueueKeyInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_JOB_STEP, &CommandDriver<SendJobStepInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_EXECUTABLE,
                       &CommandDriver<SendExecutableInboundTransaction>::run);
    t->registerCommand(MZ_CMD_SEND_CREDENTIALS,
                       &CommandDriver<SendCredentialsInboundTransaction>::run);
    t->registerCommand(MZ_CMD_CM_NOTIFY, &CommandDriver<CMnotifyInboundTransaction>::run);
    t->registerCommand(MZ_CMD_GET_JOBID, &CommandDriver<GetJobidInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_ARRIVED, &CommandDriver<JobArrivedInboundTransaction>::run);
    registerAccountingCommands(t);
    // Step starts and resynchronisation with the negotiator.
    t->registerCommand(MZ_CMD_JOB_START, &CommandDriver<JobStartInboundTransaction>::run);
    // The same class serves both start codes, so a change to JobStartInboundTransaction affects
    // ordinary and scale-across starts alike.
    t->registerCommand(MZ_CMD_SCALE_ACROSS_DISPATCH,
                       &CommandDriver<JobStartInboundTransaction>::run);
    t->registerCommand(MZ_CMD_LOCAL_RESOURCES,
                       &CommandDriver<LocalResourcesInboundTransaction>::run);
    // The local and the remote code share one handler, as do the two codes that enable the
    // negotiator queue below.
    t->registerCommand(MZ_CMD_SEND_ALL_JOBS, &CommandDriver<SendAllJobsInboundTransaction>::run);
    t->registerCommand(MZ_CMD_REMOTE_SEND_ALL_JOBS,
                       &CommandDriver<SendAllJobsInboundTransaction>::run);
    t->registerCommand(MZ_CMD_ENABLE_NEGOTIATOR_QUEUE,
                       &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t->registerCommand(MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE,
                       &CommandDriver<EnableNegotiatorQueueInboundTransaction>::run);
    t->registerCommand(MZ_CMD_REFETCH_JOBS, &CommandDriver<RefetchJobsInboundTx>::run);
    t->registerCommand(MZ_CMD_SEND_JOB_MAP, &CommandDriver<SendJobMapInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_STATUS, &CommandDriver<StatusUpdateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_HIERARCHICAL_FAILURE,
                       &CommandDriver<HierarchicalFailureInboundTransaction>::run);
    t->registerCommand(MZ_CMD_HIERARCHICAL_STATUS,
                       &CommandDriver<HierarchicalStatusUpdateInboundTransaction>::run);
    // Job end, removal, termination, not-run, machine failure, preempt,
    // resume, job completion and job check.
    registerJobEndCommands(t);
    // A duplicate of a job from another cluster, a peer cluster's failure.
    registerRemoteJobEndCommands(t);
    // An MPICH step's master port and its end asked by a starter.
    registerMpichCommands(t);
    // Queries, priority and flags, modification, fair-share orders, drain,
    // resume, flush, purge and daemon information.
    registerDaemonControlCommands(t);
    // Making reservations.
    registerReservationCommands(t);
    return n;
}
