/*
 * Sends the schedd's machine record to the central manager and follows a notice that the central
 * manager has changed. An update first refreshes the counts and state in the schedd's own machine
 * object, then queues a transaction that already holds the encoded record and reads the fair-share
 * interval back. An accepted notice replaces both central manager queues and then sends an update
 * at once, so that update takes the new route. Until a first notice arrives, queueing falls
 * through to MzNetProcess. _cm_mutex guards the queue pointers and the creation of the machine
 * object.
 */
#include "schedd/ScheddCmLink.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "coremz/AllCommands.h"
#include "coremz/Element.h"
#include "coremz/MachineQueue.h"
#include "coremz/MzConfig.h"
#include "coremz/MzMachine.h"
#include "coremz/MzStream.h"
#include "coremz/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/ScheddPeer.h"

namespace {

const uint32_t machine_route_flag = 0x23000013;

// Splits CENTRAL_MANAGERS at spaces, tabs and commas and compares each word with sameHostName, so
// "a, b" is tried as "a" and then "b". Without a configuration or a name nothing matches.
bool configured_central_manager(const char *name) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || !name || !*name) return false;
    string cms = c->param_string("CENTRAL_MANAGERS");
    const char *p = cms.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // Separators at the end of the list leave p equal to b; the test skips that empty word.
        if (p > b && ScheddPeer::sameHostName(string(b, int(p - b)).data(), name)) return true;
    }
    return false;
}

}  // namespace

// The record is encoded here and not when the connection opens, so the central manager receives
// the values as they stood when the update was queued.
SendMzMachineOutboundTransaction::SendMzMachineOutboundTransaction(MzMachine *machine)
    : OutboundTransAction(19, MZ_SOCKET_STREAM), _machine(machine) {
    setRouteLevels(2, 3);
    int ok = 0;
    if (machine) {
        MzStream out(&_buffer, 0);
        out.setRouteFlag(machine_route_flag);
        ok = Element::route_encode(out, machine) && out.endofrecord(1);
        out.setRouteFlag(0);
    }
    _buffered = ok;
    if (!ok) dprintfx(D_ALWAYS, "SendMzMachine: Failed to buffer machine context.\n");
}

SendMzMachineOutboundTransaction::~SendMzMachineOutboundTransaction() { free(_buffer.dptr); }

void SendMzMachineOutboundTransaction::do_command() {
    static const char *sig = "virtual void SendMzMachineOutboundTransaction::do_command()";
    MzStream &s = *_stream;
    s.encode();
    // Copies only the pointer and the length, so route never works on the member whose pointer the
    // destructor frees.
    datum copy = _buffer;
    if (!s.route(copy)) {
        dprintfx(D_ALWAYS, "SendMzMachine: Failed to send machine context to central manager.\n");
    } else if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "SendMzMachine: Failed to send endofrecord to central manager.\n");
    }
    // A failed send is only logged. The reply is read in any case, and it alone decides _result.
    s.decode();
    int v = -1;
    _result = s.skiprecord() && s.route(v);
    if (!_result) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the "
                 "CM.\n",
                 sig);
        return;
    }
    _interval = v;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", sig, v);
    // A negative interval is stored and logged, but _result stays set because a value did arrive.
    if (v < 0)
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the "
                 "CM.\n",
                 sig);
}

CMnotifyInboundTransaction::~CMnotifyInboundTransaction() {}

void CMnotifyInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    if (!(_result = s.route(cmName))) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
        return;
    }
    dprintfx(D_PERF, "@@@ CM_Notify\n");
    // A refused name leaves _result set: the notice was received, and only its effect is dropped.
    if (!configured_central_manager(cmName.data())) {
        dprintfx(D_ALWAYS,
                 "CM_NOTIFY: %s is not a central manager of the configuration; the notice is "
                 "ignored.\n",
                 cmName.data());
        return;
    }
    dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", cmName.data());
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!d) return;
    // The queues must change first; in the other order the update would go to the previous central
    // manager.
    d->cmChange(cmName);
    d->updateCentralManager();
}

// --- the schedd's side ---

MzMachine *QdDaemon::ownMachine() {
    // Creates the machine on first use and keeps one reference for the daemon. Callers get the
    // bare pointer without a reference of their own.
    std::lock_guard<std::mutex> l(_cm_mutex);
    if (!_own_machine) {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        _own_machine = new MzMachine(string(host));
        _own_machine->get_ref("QdDaemon::ownMachine");
    }
    return _own_machine;
}

// The running count is also part of the queued count: stepCounts starting 2, 1, 0, 3 give 2
// running and 6 queued. Both are read under one hold of count_lock, so they agree with each other.
void QdDaemon::updateMzMachine() {
    MzMachine *m = ownMachine();
    int steps = stepCount();
    count_lock.p();
    int running = stepCounts[0];
    int queued = stepCounts[0] + stepCounts[1] + stepCounts[2] + stepCounts[3];
    count_lock.v();
    m->schedd_running = running;
    m->schedd_queued = queued;
    m->schedd_state = scheddState;
    if (steps != 0) dprintfx(D_SCHEDD, "updateMzMachine: Total job steps in ScheddTree: %d\n", steps);
}

void QdDaemon::updateCentralManager() {
    updateMzMachine();
    SendMzMachineOutboundTransaction *tx = new SendMzMachineOutboundTransaction(ownMachine());
    // This reference keeps the transaction alive until queueCollector has returned.
    tx->get_ref("QdDaemon::updateCentralManager");
    queueCollector(tx);
    tx->rel_ref("QdDaemon::updateCentralManager");
}

// Both queues are replaced under one lock, so no sender can find one old and one new.
void QdDaemon::cmChange(const string &name) {
    std::lock_guard<std::mutex> l(_cm_mutex);
    _notified_cm = name;
    if (_cm_negotiator_queue) _cm_negotiator_queue->rel_ref("QdDaemon::cmChange");
    if (_cm_collector_queue) _cm_collector_queue->rel_ref("QdDaemon::cmChange");
    _cm_negotiator_queue = new MachineQueue(name.data(), negotiatorPort(), MZ_SOCKET_STREAM);
    _cm_collector_queue = new MachineQueue(name.data(), collectorPort(), MZ_SOCKET_STREAM);
}

// The lock is held through enQueue, so cmChange cannot release the queue in between. It is dropped
// before the fallback, which also takes a null transaction.
int QdDaemon::queueNegotiator(OutboundTransAction *tx) {
    {
        std::lock_guard<std::mutex> l(_cm_mutex);
        if (_cm_negotiator_queue && tx) {
            _cm_negotiator_queue->enQueue(tx, nullptr);
            return 1;
        }
    }
    return MzNetProcess::queueNegotiator(tx);
}

int QdDaemon::queueCollector(OutboundTransAction *tx) {
    {
        std::lock_guard<std::mutex> l(_cm_mutex);
        if (_cm_collector_queue && tx) {
            _cm_collector_queue->enQueue(tx, nullptr);
            return 1;
        }
    }
    return MzNetProcess::queueCollector(tx);
}
