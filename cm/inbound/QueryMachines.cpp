/*
 * Answers the status queries for machines and for the local cluster. Both commands decode the
 * request, turn the stream round to encode under their own route flag, send the selected records
 * through a send_status_all function, and finish with the ending integer. That integer is sent on
 * the error paths as well, so a client gets an ending even when no record was selected. The
 * visitors receive the command as an untyped pointer and report a failed send by clearing its
 * _result.
 */
#include "cm/inbound/QueryMachines.h"

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Names must match exactly, and an empty list matches nothing, so a BY_HOST query without hosts
// sends no machine.
bool listed(const Vector<string> &list, const string &name) {
    for (int i = 0; i < list.size(); i++)
        if (list[i] == name) return true;
    return false;
}

}  // namespace

// ------------------------------------------------------------ machines

int QueryMachines::send_status_all(cmMachine *m, void *query) {
    QueryMachines *q = static_cast<QueryMachines *>(query);
    // A skipped machine returns 1 so that the walk goes on to the next. The list filters whenever
    // BY_HOST is set, even if ALL is set too.
    if ((q->command_flags & QueryParms::BY_HOST) && !listed(q->hostlist, m->name())) return 1;
    // The caller holds the machine's shared lock.
    cmMachine::StatusQueryScope listing_values;
    if (!Element::route_encode(*q->_stream, m)) {
        dprintfx(D_ALWAYS, "Cannot send machine %s\n", m->name().data());
        q->_result = 0;
        return 0;
    }
    return 1;
}

void QueryMachines::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_PERF, "@@@ QueryMachines\n");
    QueryParms parms(0);
    _stream->decode();
    bool read = parms.route(*_stream) != 0;
    // The flag must cover all that is encoded for this reply, including the ending integer, so it
    // is reset after that.
    _stream->setRouteFlag(ROUTE_FLAG);
    _stream->encode();
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (!read || negotiator == nullptr) {
        // Nothing is selected from a request that could not be read.
        dprintfx(D_ALWAYS, "Cannot receive the parameters of the machine query.\n");
    } else {
        // Copied into members because the visitor gets nothing but this object.
        command_flags = parms.flags;
        hostlist = parms.hosts;
        if ((command_flags & (QueryParms::ALL | QueryParms::BY_HOST)) == 0)
            dprintfx(D_ALWAYS, "Unknown query machines command type\n");
        else
            negotiator->send_status(&QueryMachines::send_status_all, this);
    }
    send_ending_integer();
    _stream->setRouteFlag(0);
}

// ------------------------------------------------------------ cluster

int QueryClusters::send_status_all(cm *, void *query) {
    QueryClusters *q = static_cast<QueryClusters *>(query);
    NegotiatorContext *negotiator = NegotiatorContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    // Falls back to the process's own configuration when the negotiator has none.
    if (config == nullptr) config = MzNetProcess::theConfig;
    RefHolder<MzCluster> cluster =
        RefHolder<MzCluster>::adopt(config != nullptr ? config->this_cluster() : nullptr,
                                    "int QueryClusters::send_status_all(cm*, void*)");
    // A missing cluster record gives 0 without touching the stream and is then handled like a
    // failed send.
    int ok = cluster && Element::route_encode(*q->_stream, cluster.get());
    cluster.release();
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        q->_result = 0;
    }
    return ok;
}

void QueryClusters::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_PERF, "@@@ QueryClusters\n");
    QueryParms parms(0);
    _stream->decode();
    bool read = parms.route(*_stream) != 0;
    _stream->setRouteFlag(ROUTE_FLAG);
    _stream->encode();
    if (!read || NegotiatorContext::the() == nullptr) {
        dprintfx(D_ALWAYS, "Cannot receive the parameters of the cluster query.\n");
    } else {
        command_flags = parms.flags;
        // Unlike the machine query, BY_HOST is not accepted here; without ALL the reply is just
        // the ending integer.
        if ((command_flags & QueryParms::ALL) == 0)
            dprintfx(D_ALWAYS, "Query clusters command type %d is not served.\n", command_flags);
        else
            send_status_all(nullptr, this);  // the local cluster, once
    }
    send_ending_integer();
    _stream->setRouteFlag(0);
}
