/*
 * Reads the parameters, checks the requester and then the flag bit, and only after that prints the
 * four dumps in turn; a refusal is logged and ends the command.
 */
#include "cm/inbound/DaemonInfoInboundTransaction.h"

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/SemaphoreHolder.h"

void DaemonInfoInboundTransaction::do_command() {
    dprintfx(D_PERF, "@@@ DaemonInfo\n");
    QueryParms parms(0);
    _stream->decode();
    if (!parms.route(*_stream)) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    // The dumps are large: only an administrator may have them written.
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: %s is not an administrator; request ignored.\n",
                 _user_name.empty() ? "an unauthenticated user" : _user_name.data());
        return;
    }
    // Other bits are ignored: flags of 0x81 pass, while 0x01 is refused as unknown.
    if ((parms.flags & DAEMON_INFO) == 0) {
        dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
    PreemptResourcesTracker::printAnalysis();
    JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
    {
        // The read lock covers only the collection's own print; the block ends it before the
        // remaining tracker dumps run.
        SemaphoreHolder collection(c->lock, SemaphoreHolder::READ, "JobStartPreemptCollection",
                                   "DaemonInfoInboundTransaction::do_command");
        c->print();
    }
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
}
