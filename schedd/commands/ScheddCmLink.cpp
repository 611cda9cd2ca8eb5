/*
 * Builds a snapshot of this schedd's machine record, sends it to the central manager and acts on
 * the single integer that comes back. updateCentralManager refreshes the record and queues the
 * snapshot. An answer restarts the silence clock and adjusts fair share, while a failed update
 * leads through reInit and cmNotAnswering to cmRecovery, which may notify the master. A change
 * notice goes the other way: its name is checked against the configuration, the queues move, and a
 * new update follows. The machine record and the last-answer time share one mutex, which is not
 * recursive, so it must be free before any call that can come back here.
 */
#include "schedd/commands/ScheddCmLink.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "coremz/net/AllCommands.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/wire/Element.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/net/Mailer.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/SslFailureMail.h"
#include "coremz/model/MzCluster.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/history/ScheddFairShare.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/peers/ScheddNotices.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/multicluster/ScheddPeerContact.h"

namespace {

const uint32_t machine_route_flag = 0x23000013;

// Walks the list in place, one name at a time, and compares with sameHostName, not byte by byte. A
// missing configuration, an empty name or an empty list gives false. The function takes no lock,
// so holding the configuration lock is up to the caller.
bool configured_central_manager(const char *name) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c || !name || !*name) return false;
    string cms = c->param_string("CENTRAL_MANAGERS");
    const char *p = cms.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // With "hostA, hostB " the passes compare "hostA" and "hostB"; after the trailing blank p
        // equals b, so no empty name is compared.
        if (p > b && ScheddPeer::sameHostName(string(b, int(p - b)).data(), name)) return true;
    }
    return false;
}

// The steady clock keeps a change of the system's time from lengthening or shortening the measured
// silence. The values are useful only as differences.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SendMzMachineOutboundTransaction::SendMzMachineOutboundTransaction(MzMachine *machine, bool atStart)
    : OutboundTransAction(MZ_CMD_SCHEDD_INFO, MZ_SOCKET_STREAM),
      _machine(machine),
      _at_start(atStart) {
    // Counted from construction to destruction, so an update waiting in a queue counts as much as
    // one being sent, and one that is given up leaves the count too. updateCentralManager relies
    // on this.
    in_flight++;
    setRouteLevels(2, 3);
    int ok = 0;
    if (machine) {
        MzStream out(&_buffer, 0);
        out.setRouteFlag(machine_route_flag);
        // Encoding here and not in do_command fixes the contents: changes made to the machine
        // record while the update waits in its queue do not reach it.
        ok = Element::route_encode(out, machine) && out.endofrecord(1);
        out.setRouteFlag(0);
    }
    _buffered = ok;
    if (!ok) dprintfx(D_ALWAYS, "SendMzMachine: Failed to buffer machine context.\n");
}

std::atomic<int> SendMzMachineOutboundTransaction::in_flight{0};

SendMzMachineOutboundTransaction::~SendMzMachineOutboundTransaction() {
    free(_buffer.dptr);
    in_flight--;
}

void SendMzMachineOutboundTransaction::do_command() {
    static const char *sig = "virtual void SendMzMachineOutboundTransaction::do_command()";
    MzStream &s = *_stream;
    s.encode();
    // route gets a copy of the descriptor, so _buffer keeps the pointer that the destructor frees.
    datum copy = _buffer;
    if (!s.route(copy)) {
        dprintfx(D_ALWAYS, "SendMzMachine: Failed to send machine context to central manager.\n");
    } else if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "SendMzMachine: Failed to send endofrecord to central manager.\n");
    }
    s.decode();
    int v = -1;
    // A send failure above is only logged; whether an answer can be read decides the result. If
    // none can, _interval stays -1 and the fair-share setting is left as it was.
    _result = s.skiprecord() && s.route(v);
    if (!_result) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the "
                 "CM.\n",
                 sig);
        return;
    }
    _interval = v;
    ScheddCmLink *d = ScheddCmLink::current();
    // Any integer that arrives ends the silence, even zero or a negative one, so this comes before
    // the value is judged.
    if (d) d->cmAnswered();
    JobNoticeLink::answered();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", sig, v);
    if (v > 0) {
        // Interval and switch are changed separately. From 0 and off, an answer of 120 stores 120
        // and turns fair share on; a second 120 changes and logs nothing. An answer of 0 turns it
        // off but keeps the stored 120, so a later 120 logs only the turning on.
        int old = FairShare::fair_share_interval.load();
        if (v != old) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to "
                     "be consistent with the CM.\n",
                     sig, old, v);
            FairShare::fair_share_interval = v;
        }
        if (!FairShare::isOn) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", sig);
            FairShare::isOn = true;
        }
    } else if (v == 0) {
        if (FairShare::isOn) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n",
                     sig);
            FairShare::isOn = false;
        }
        // With fair share off, waiting usage stays in the table and no transfer is queued.
        return;
    } else {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the "
                 "CM.\n",
                 sig);
        // A negative answer changes neither interval nor switch. If fair share is already on, the
        // waiting usage still goes out below.
        if (!FairShare::isOn) return;
    }
    // Without a link the table is null and the next line returns, which is why d can be used
    // unchecked at the end.
    FairShareHashtable *table = d ? d->fairShareTable() : nullptr;
    if (!table || !table->waitToBeSent()) return;
    // One whole-table transfer at a time: a negotiator port that does not
    // answer must not make every tick add another.
    if (SendFairShareDataOutboundTransaction::cur_total_transactions.load() > 0) {
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: A transfer of fair-share data is still on its way; %s goes with a "
                 "later update.\n",
                 sig, table->name().data());
        return;
    }
    SendFairShareDataOutboundTransaction *f = new SendFairShareDataOutboundTransaction(table, -1);
    RefHolder<SendFairShareDataOutboundTransaction> hold(f, sig);
    d->queueNegotiator(f);
}

int SendMzMachineOutboundTransaction::reInit(int) {
    // The update is not sent again (the next tick sends a fresh one), but
    // the central manager's silence counts.
    if (!_at_start) JobNoticeLink::failed();
    // This only reports the failure; whether the silence has lasted long enough to tell the master
    // is decided in cmRecovery.
    if (ScheddCmLink *d = ScheddCmLink::current()) d->cmNotAnswering();
    return 0;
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
    // The configuration is read under its lock, which is given up before the
    // queues move: the move gives the process-wide control up while the old
    // queues' threads end and takes it back, and a reconfiguration that has
    // the control meanwhile waits for the configuration lock.
    bool configured = false;
    ScheddCmLink *link = ScheddCmLink::current();
    // Without a link there is no process to act on: the name is still checked and logged, but the
    // function returns before touching a queue.
    MzNetProcess *d = link ? MzNetProcess::theMzNetProcess : nullptr;
    if (d) {
        MZ_CONFIG_READ_HOLD(hold, d->configLock());
        configured = configured_central_manager(cmName.data());
    } else {
        configured = configured_central_manager(cmName.data());
    }
    if (!configured) {
        dprintfx(D_ALWAYS,
                 "CM_NOTIFY: %s is not a central manager of the configuration; the notice is "
                 "ignored.\n",
                 cmName.data());
        return;
    }
    dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", cmName.data());
    if (!d) return;
    // A central manager that announces itself has started anew. A resend of
    // every job or reservation holds the queues toward it until the
    // negotiator says it has taken them in; a negotiator that died in
    // between never says so, and a schedd whose queues stay held would not
    // be heard by the new one (its update waits behind them). The new
    // negotiator asks for everything again once it hears from the schedd.
    if (d->cmQueuesDrained()) {
        dprintfx(D_ALWAYS,
                 "CM_NOTIFY: The queues toward the central manager, held for a resend the "
                 "negotiator did not finish, send again.\n");
        // The release comes before cmChange, so the queues are no longer held when they are moved.
        d->unBlockNegotiator();
    }
    // The queues must move first, so that the update built next goes to the new central manager.
    // If two earlier updates are still alive, updateCentralManager builds none and a later tick
    // does it.
    d->cmChange(cmName);
    link->updateCentralManager();
}

// --- the schedd's side ---

ScheddCmLink::ScheddCmLink(MzNetProcess &process, ScheddStepHost &host, ScheddRegistry &registry,
                           ScheddHistoryAccess &history)
    : _process(process), _host(host), _registry(registry), _history(history) {
    sendResetCMLock.set_lock_name("send-ResetCM lock");
}

// The record holds one reference of its own, dropped by releaseOwnMachine. The caller gets a bare
// pointer without a reference for itself, so it must not use it past that release.
MzMachine *ScheddCmLink::ownMachine() {
    std::lock_guard<std::mutex> l(_cm_mutex);
    if (!_own_machine) {
        char host[256] = {0};
        // One byte less than the array is offered, so a name cut to fit still ends in the zero
        // that the initializer put there.
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        _own_machine = new MzMachine(string(host));
        _own_machine->get_ref("QdDaemon::ownMachine");
    }
    return _own_machine;
}

void ScheddCmLink::releaseOwnMachine(const char *label) {
    MzMachine *own;
    {
        // The pointer is taken out under the mutex and released outside it, so a destructor that
        // may run does not hold up other users of the lock. A second call finds null and does
        // nothing.
        std::lock_guard<std::mutex> l(_cm_mutex);
        own = _own_machine;
        _own_machine = nullptr;
    }
    if (own) own->rel_ref(label);
}

FairShareHashtable *ScheddCmLink::fairShareTable() { return _history.fairShareTable(); }

int ScheddCmLink::queueNegotiator(OutboundTransAction *tx) { return _process.queueNegotiator(tx); }

void ScheddCmLink::updateMzMachine() {
    using enum ScheddStepMachine::StepCounter;
    MzMachine *m = ownMachine();
    int steps = _registry.stepCount();
    ScheddStepMachine &machine = _host.steps();
    int counts[13];
    {
        // All counters are copied in one hold, so the sums below come from one moment and the lock
        // is not kept while the record is filled.
        PlainHold hold(machine.count_lock, PlainHold::WRITE);
        for (int i = 0; i < 13; i++) counts[i] = machine.stepCounts[i];
    }
    m->schedd_running = counts[RUNNING_COUNT];
    // Queued is a sum that includes the running steps: 2 running, 1 starting, 3 pending and 4 idle
    // give 10. Held and unexpanded steps are not part of it.
    m->schedd_queued =
        counts[RUNNING_COUNT] + counts[STARTING_COUNT] + counts[PENDING_COUNT] + counts[IDLE_COUNT];
    m->schedd_pending = counts[PENDING_COUNT];
    m->schedd_starting = counts[STARTING_COUNT];
    m->schedd_idle = counts[IDLE_COUNT];
    m->schedd_unexpanded = counts[UNEXPANDED_COUNT];
    m->schedd_held = counts[HELD_COUNT];
    m->schedd_removed = counts[REMOVED_COUNT];
    m->schedd_remove_pending = counts[REMOVE_PENDING_COUNT];
    m->schedd_completed = counts[COMPLETED_COUNT];
    m->schedd_notrun = counts[NOTRUN_COUNT];
    m->schedd_state = machine.scheddState;
    if (steps != 0) {
        dprintfx(D_SCHEDD, "updateMzMachine: Total job steps in ScheddTree: %d\n", steps);
        // The tree lock only when there is a step to show.
        if (dprintf_flag_is_set(D_JOB))
            _registry.displayScheddStepTree("QdDaemon::updateMzMachine");
    }
}

void ScheddCmLink::updateCentralManager(bool atStart) {
    updateMzMachine();
    // A central manager that takes connections but does not answer holds
    // each update until the connection times out; the ticks meanwhile must
    // not pile up updates without end. One waiting behind the one being
    // sent is enough.
    if (SendMzMachineOutboundTransaction::in_flight.load() >= 2) {
        dprintfx(D_FULLDEBUG,
                 "%s: Earlier machine updates are still on their way to the central manager.\n",
                 "void QdDaemon::updateCentralManager()");
        return;
    }
    SendMzMachineOutboundTransaction *tx =
        new SendMzMachineOutboundTransaction(ownMachine(), atStart);
    RefHolder<SendMzMachineOutboundTransaction> hold(tx, "QdDaemon::updateCentralManager");
    _process.queueCollector(tx);
}

void ScheddCmLink::cmChanged() {
    std::lock_guard<std::mutex> l(_cm_mutex);
    // Without this restart a new central manager would inherit the silence of the old one and
    // could be reported at its first missed answer.
    _cm_last_answer_ms = now_ms();
}

void ScheddCmLink::cmQueueChanged(int which, int moved, const string &cm) {
    if (which != MzNetProcess::CM_UPDATE_QUEUE) return;
    dprintfx(D_SCHEDD, "%s: %d queued job notices go to the central manager %s now.\n",
             "virtual void QdDaemon::cmChange(const string&)", moved, cm.data());
}

bool ScheddCmLink::sameCentralManager(const char *a, const char *b) {
    return ScheddPeer::sameHostName(a, b);
}

// --- silence of the central manager ---

int ScheddCmLink::cmTimeoutThreshold() {
    MzConfig *c = MzNetProcess::theConfig;
    int heartbeat = c ? c->param_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300) : 300;
    if (heartbeat < 1) heartbeat = 300;
    int intervals = c ? c->param_int("CENTRAL_MANAGER_TIMEOUT", 6) : 6;
    if (intervals < 1) intervals = 6;
    // The product is formed in 64 bits and then capped: the defaults give 300 * 6 = 1800 seconds,
    // while 100000 * 100000 would overflow an int and becomes 2147483647.
    long long t = (long long)heartbeat * intervals;
    return t > 0x7fffffff ? 0x7fffffff : int(t);
}

void ScheddCmLink::cmAnswered() {
    std::lock_guard<std::mutex> l(_cm_mutex);
    _cm_last_answer_ms = now_ms();
}

void ScheddCmLink::cmNotAnswering() {
    long long since;
    string cm = _process.currentCentralManager();
    {
        std::lock_guard<std::mutex> l(_cm_mutex);
        long long now = now_ms();
        // Zero means that no answer or change has been recorded yet. The first failure then starts
        // the clock and reports 0 seconds, so a central manager that never answered also gets the
        // full time.
        if (_cm_last_answer_ms == 0) _cm_last_answer_ms = now;
        since = (now - _cm_last_answer_ms) / 1000;
    }
    // Called after the mutex is released, because cmRecovery below locks it again and would
    // deadlock. Partial seconds are dropped: 1999 ms count as 1.
    _process.cmRecovery(cm, since > 0x7fffffff ? 0x7fffffff : int(since));
}

void ScheddCmLink::cmRecovery(const string &cmName, int seconds) {
    // The silence must exceed the threshold: with 1800, a silence of 1800 seconds returns here and
    // 1801 goes on. The last-answer time is not reset afterwards, so further failed updates can
    // tell the master again once the earlier notice is out.
    if (cmTimeoutThreshold() >= seconds) return;
    dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", cmName.data(),
             seconds);
    // Held to the end: two silent updates at once tell the master once.
    std::lock_guard<std::mutex> l(_cm_mutex);
    // Reads the field directly, since ownMachine() would lock the mutex already held here, and
    // would create a record where only its existence is asked.
    bool own = _own_machine != nullptr;
    auto unable = [] {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", host);
    };
    if (!own || _process.masterPort() <= 0) {
        unable();
        return;
    }
    // The master is told once; another notice waits until that one is out.
    if (_process.localMasterPending() > 0) {
        dprintfx(D_FULLDEBUG, "cmRecovery: The master has not taken the last CMtimeout yet.\n");
        return;
    }
    CMtimeoutOutboundTransaction *tx = new CMtimeoutOutboundTransaction(cmName);
    RefHolder<CMtimeoutOutboundTransaction> hold(tx,
                                                 "virtual void QdDaemon::cmRecovery(string, int)");
    if (!_process.queueLocalMaster(tx)) unable();
}

// --- reset requests, clusters, remote central managers, SSL mail ---

void ScheddCmLink::pleaseSendResetCM() {
    SemaphoreHolder hold(sendResetCMLock, SemaphoreHolder::WRITE, "send-ResetCM lock",
                         "void QdDaemon::pleaseSendResetCM()");
    sendResetCMRequest = 1;
}

void ScheddCmLink::resetSendResetCM() {
    SemaphoreHolder hold(sendResetCMLock, SemaphoreHolder::WRITE, "send-ResetCM lock",
                         "void QdDaemon::resetSendResetCM()");
    sendResetCMRequest = 0;
}

int ScheddCmLink::doISendResetCM() {
    SemaphoreHolder hold(sendResetCMLock, SemaphoreHolder::READ, "send-ResetCM lock",
                         "int QdDaemon::doISendResetCM()");
    // Reading does not clear the request; it stands until resetSendResetCM. The value is copied
    // while the lock is held, so the result may be out of date by the time the caller acts on it.
    int v = sendResetCMRequest ? 1 : 0;
    hold.release();
    return v;
}

// set_cluster_up takes the cluster's "cluster_cm_lock" exclusively.
void ScheddCmLink::setClusterUp(MzMCluster *c, bool up) {
    if (c) c->set_cluster_up(up);
}

// The main cluster's schedd and the main's inbound schedds ask every peer.
void ScheddCmLink::requestRemoteCMContacts() {
    if (ScheddPeerContact::asksPeers()) ScheddPeerContact::request(nullptr);
}

void ScheddCmLink::sendSslFailureMail(MzConfig *config) { send_ssl_failure_mail(config); }
