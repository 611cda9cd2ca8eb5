/*
 * Carries out the decisions of CmFailover in the master process: it starts and stops the
 * negotiator, queues commands to other masters, writes the record and sets the timers. init builds
 * the role from the configuration; from then on timers and commands enter the role while holding a
 * CmRoleHold, and the role calls back into this class with that lock held. Long waits therefore go
 * to threads of their own where possible, and a change of central manager is only noted under the
 * lock and applied by applySwitch once it is released.
 */
#include "master/failover/CmRoleService.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "master/failover/ActiveSchedds.h"
#include "master/settings/MasterContext.h"
#include "master/settings/MasterPeer.h"
#include "master/supervision/DaemonTable.h"
#include "master/supervision/MasterLifecycle.h"
#include "master/supervision/DaemonProcess.h"

namespace mp = master_peer;

namespace {

void recycle_thread(void *arg) {
    MasterContext *m = static_cast<MasterContext *>(arg);
    DaemonTable &daemons = m->daemonTable();
    DaemonProcess *d = nullptr;
    {
        MZ_WRITE_HOLD(hold, daemons.lock, "daemon_list_lock");
        d = daemons.list[MasterContext::NEGOTIATOR];
        if (d) {
            // The slot is emptied under the same lock as the stop request. startCentralManager
            // below then finds no daemon and makes a new one instead of reconfiguring the one that
            // is ending.
            d->terminateDaemon();
            daemons.list[MasterContext::NEGOTIATOR] = nullptr;
        }
    }
    // Waited for without the table's lock, so others can use the table in the meantime.
    if (d) daemons.waitStopped(d);
    m->cmRole().startCentralManager();
}

// A stopped daemon and the table whose reference it holds.
struct StoppedDaemon {
    DaemonTable *table;
    DaemonProcess *daemon;
};

void wait_stopped_thread(void *arg) {
    // The thread owns the record it was given and frees it on return; stopCentralManager frees it
    // only if the thread could not be started.
    std::unique_ptr<StoppedDaemon> stopped(static_cast<StoppedDaemon *>(arg));
    stopped->table->waitStopped(stopped->daemon);
}

}  // namespace

CmRoleService::~CmRoleService() {
    // The timer goes first, because its action uses the role that is deleted next.
    cmrTimer.stop();
    delete role;
}

MasterLink CmRoleService::link() const { return _m ? _m->link() : MasterLink(); }

// ------------------------------------------------------------ the role

void CmRoleService::init() {
    // The object is made once and kept, so a later init sets up the same role again.
    if (!role) role = new CmFailover(*this);
    MzConfig *c = MzNetProcess::theConfig;
    // Without a configuration the role exists but stays in state NONE.
    if (!c) return;
    std::vector<std::string> cms = mp::words(c->param_string("CENTRAL_MANAGERS").data());
    // The record lives in the directory of the daemons' logs.
    string log = c->param_string("LOGDIR");
    // With no LOGDIR the directory of the master's own log is used: "/var/log/MasterLog" gives
    // "/var/log", and a name without a slash gives ".".
    if (log.empty()) {
        std::string ml = _m->masterLog().data();
        size_t slash = ml.rfind('/');
        log = slash == std::string::npos ? string(".") : string(ml.substr(0, slash).c_str());
    }
    _record_path = log.data();
    std::string local = _m->hostName().data();
    bool alternate = false;
    // Starts at 1, since the first machine listed is the primary and not an alternate.
    for (size_t i = 1; i < cms.size(); i++)
        if (CmFailover::sameHost(cms[i], local)) alternate = true;
    bool canServe = true;
    // The negotiator is validated for alternates only; a machine that is also listed first acts as
    // primary and is not asked.
    if (alternate && !(!cms.empty() && CmFailover::sameHost(cms[0], local))) {
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(MasterContext::NEGOTIATOR, _m);
        if (d) {
            RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
            // The daemon object serves for this check alone and is given up with the holder. A
            // result of 0 is enough here, while startCentralManager asks for at least 1.
            canServe = d->validate() >= 0;
        } else {
            canServe = false;
        }
    }
    // Taken after the validation, so the role's lock is not held while the program is checked.
    CmRoleHold l(*this);
    role->init(cms, local, canServe, _m->cmHeartbeat(), _m->cmTimeout(), time(nullptr));
    _m->setPrimaryCM(role->isPrimary());
    int seconds = role->cmrInterval();
    // The role counts in seconds and the timer in milliseconds; 0 leaves it stopped.
    cmrTimer.update_interval(seconds > 0 ? seconds * 1000 : 0);
    _m->scheddHosts().update_interval(role->state() == CmFailover::ACTING ? 5000 : 0);
}

void CmRoleService::timerAction() {
    if (!role || _m->lifecycleService().shuttingDown()) return;
    CmRoleHold l(*this);
    role->timerAction(time(nullptr));
}

// Needs no lock, because the state is atomic.
bool CmRoleService::acting() { return role && role->state() == CmFailover::ACTING; }

// Gives the role back to the first machine listed, index 0. An alternate sends it CM_RETIRING on
// the way, which can make that machine recycle its negotiator; a primary has nobody to hand back
// to.
void CmRoleService::handBack() {
    if (role && role->state() == CmFailover::ACTING && !role->isPrimary()) {
        CmRoleHold l(*this);
        role->exitCmState(0, time(nullptr));
    }
}

void CmRoleService::localNegotiatorStarted() {
    // Collected before the role's lock is taken, so the walk over the configuration does not
    // extend the hold.
    std::vector<std::string> machines = clusterMachines();
    CmRoleHold l(*this);
    role->localNegotiatorStarted(machines);
}

// ------------------------------------------------------------ the negotiator

bool CmRoleService::startCentralManager() {
    // Held until the function returns; when the master is not in its running state, nothing is
    // started.
    LifecycleRunningHold running(_m->lifecycleService());
    if (!running.running()) return false;
    DaemonTable &daemons = _m->daemonTable();
    MZ_WRITE_HOLD(hold, daemons.lock, "daemon_list_lock");
    DaemonProcess *d = daemons.list[MasterContext::NEGOTIATOR];
    // A negotiator already in the table is not started again. If it validates it is told to
    // reconfigure; if not, it is left as it is and the caller gets false.
    if (d) {
        int v;
        {
            MZ_WRITE_HOLD(p, d->processLock, d->name.data());
            v = d->validate();
        }
        if (v > 0) d->reconfigDaemon();
        return v > 0;
    }
    d = DaemonProcess::allocateDaemonProcess(MasterContext::NEGOTIATOR, _m);
    if (!d) return false;
    // Gives the reference back on the early return below; detach ends that once the table takes it
    // over.
    RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
    if (d->validate() < 1) return false;
    // The table keeps the reference.
    daemons.list[MasterContext::NEGOTIATOR] = held.detach();
    int failed = 0;
    d->startDaemonThread(&failed);
    // The slot was filled before the start, so a failed start has to empty it again, or the next
    // call would try to reconfigure a daemon that never ran.
    if (failed) {
        daemons.list[MasterContext::NEGOTIATOR] = nullptr;
        d->rel_ref(__PRETTY_FUNCTION__);  // the table's, taken back from it
        return false;
    }
    return true;
}

void CmRoleService::stopCentralManager() {
    DaemonTable &daemons = _m->daemonTable();
    DaemonProcess *d = nullptr;
    {
        MZ_WRITE_HOLD(hold, daemons.lock, "daemon_list_lock");
        d = daemons.list[MasterContext::NEGOTIATOR];
        if (!d) return;
        d->terminateDaemon();
        // Emptied at once, so a new negotiator can be entered while the old one is still ending.
        // The pointer lives on in d for the wait.
        daemons.list[MasterContext::NEGOTIATOR] = nullptr;
    }
    // The bounded wait (SIGKILL after it) on a thread of its own: the
    // caller holds the role's lock.
    StoppedDaemon *stopped = new StoppedDaemon{&daemons, d};
    int rc = Thread::start(Thread::default_attrs, &wait_stopped_thread, stopped, 0,
                           "Master::stopCentralManager");
    // No thread took over the record, so it is freed here and the wait happens in the caller after
    // all.
    if (rc < 0) {
        delete stopped;
        daemons.waitStopped(d);
    }
}

bool CmRoleService::negotiatorRunning() { return _m->slotFilled(MasterContext::NEGOTIATOR); }

void CmRoleService::recycleNegotiator() {
    // On a thread of its own: the new one starts once the old one has
    // ended (it holds the port until then).
    int rc = Thread::start(Thread::default_attrs, &recycle_thread, _m, 0,
                           "Master::recycleCentralManager");
    // Without a thread the two steps run here, one after the other.
    if (rc < 0) {
        stopCentralManager();
        startCentralManager();
    }
}

// ------------------------------------------------------------ the other masters

void CmRoleService::sendHeartbeat(const std::string &host) {
    // Heartbeats go as datagrams, since a lost one is followed by another after the interval; the
    // other commands are sent once per event and use a stream.
    queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_HEARTBEAT, MZ_SOCKET_DGRAM, host, link()));
}

void CmRoleService::sendRetiring(const std::string &host) {
    queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_RETIRING, MZ_SOCKET_STREAM, host, link()));
}

void CmRoleService::sendNotify(const std::string &host, const std::string &cm) {
    queueMasterOf(host, new CMnotifyStreamCommandOut(cm, link()));
}

void CmRoleService::sendRequest(const std::string &host) {
    queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_REQUEST, MZ_SOCKET_STREAM, host, link()));
}

void CmRoleService::sendLocalCMnotifications(const std::string &cm) {
    // Queued after the table's lock is given up: queueing reads the
    // shut-down state, whose lock is above the table's.
    DaemonTable &daemons = _m->daemonTable();
    // Only the two answers leave the locked block, not the daemon pointers, which could become
    // stale once the lock is released.
    bool startd = false, schedd = false;
    {
        MZ_READ_HOLD(hold, daemons.lock, "daemon_list_lock");
        startd = daemons.list[MasterContext::STARTD] != nullptr;
        schedd = daemons.list[MasterContext::SCHEDD] != nullptr;
    }
    if (startd)
        _m->queueLocalDaemon(MasterContext::STARTD, new CMnotifyStreamCommandOut(cm, link()));
    if (schedd)
        _m->queueLocalDaemon(MasterContext::SCHEDD, new CMnotifyStreamCommandOut(cm, link()));
}

void CmRoleService::queueMasterOf(const std::string &host, OutboundTransAction *tx) {
    if (!tx) return;
    // Keeps the transaction alive to the end of this function, whether it is queued or cancelled.
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    MachineQueue *q = nullptr;
    if (!_m->lifecycleService().shuttingDown()) {
        // Held until the transaction is queued, so releaseMasterQueues cannot give up the queue
        // between finding it and using it.
        std::lock_guard<std::mutex> l(_queue_mutex);
        bool dgram = tx->socketType() == MZ_SOCKET_DGRAM;
        auto &queues = dgram ? _dgram_queues : _stream_queues;
        // Compared like the roles are, so "cm1" and "cm1.example.com" share one queue instead of
        // getting two.
        for (auto &e : queues)
            if (CmFailover::sameHost(e.first, host)) q = e.second;
        if (!q) {
            q = new MachineQueue(
                host.c_str(), dgram ? _m->process().masterDgramPort() : _m->process().masterPort(),
                dgram ? MZ_SOCKET_DGRAM : MZ_SOCKET_STREAM);
            q->setRetryDelay(500);
            q->setConnectTimeout(5000);
            // The list keeps the queue for later commands to the same host, until
            // releaseMasterQueues gives it up.
            queues.push_back({host, q});
        }
        q->enQueue(tx, nullptr);
    } else {
        tx->cancel();
    }
}

void CmRoleService::releaseMasterQueues() {
    // The lists are copied and cleared under the mutex but released after it, so no queue is torn
    // down while the mutex is held. A second call finds them empty and does nothing.
    std::vector<std::pair<std::string, MachineQueue *>> all;
    {
        std::lock_guard<std::mutex> l(_queue_mutex);
        all = _stream_queues;
        all.insert(all.end(), _dgram_queues.begin(), _dgram_queues.end());
        _stream_queues.clear();
        _dgram_queues.clear();
    }
    // The references the queue lists held since each queue was made.
    for (auto &e : all) e.second->rel_ref(__PRETTY_FUNCTION__);
}

std::vector<std::string> CmRoleService::clusterMachines() {
    std::vector<std::string> out;
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return out;
    StanzaSet machines = c->select_tree(STANZA_MACHINE);
    // The default stanza describes no machine of its own and is left out.
    for (int i = 0; i < machines.count(); i++)
        if (!machines[i]->is_default()) out.push_back(machines[i]->name().data());
    return out;
}

// ------------------------------------------------------------ record, mail, timers

void CmRoleService::switchTo(const std::string &cm) {
    // The queues move when the role's lock is given up (CmRoleHold).
    _switch_name = cm;
    // The raised number is how CmRoleHold notices on release that a switch took place, even to the
    // same name.
    _switch_order++;
    // A record that cannot be written is only logged; the switch itself still goes ahead.
    if (write_cm_rec(_record_path, cm) != 0)
        dprintfx(D_ALWAYS, "Cannot write %s/%s: %s\n", _record_path.c_str(), CM_RECORD_NAME,
                 strerror(errno));
}

void CmRoleService::removeRecord() { remove_cm_rec(_record_path); }

void CmRoleService::mail(const std::string &subject, const std::string &text, int lines) {
    _m->mailAdmins(subject.c_str(), string(text.c_str()), lines);
}

void CmRoleService::setCmrInterval(int seconds) {
    cmrTimer.update_interval(seconds > 0 ? seconds * 1000 : 0);
}

void CmRoleService::setScheddHostInterval(int ms) { _m->scheddHosts().update_interval(ms); }

// Called by the CmRoleHold destructor after a switch, with the role's lock already released,
// because it takes that lock again to copy name and number.
void CmRoleService::applySwitch() {
    // Taken with the control given up and nothing else held; the switches
    // are applied in their order, a later one never undone by an earlier.
    int had = Thread::loseControl();
    {
        std::lock_guard<std::mutex> apply(_apply_mutex);
        std::string name;
        uint64_t order;
        {
            std::lock_guard<std::mutex> l(_mutex);
            name = _switch_name;
            order = _switch_order;
        }
        // The newest name is read, not the caller's own. If switches 1 and 2 are both waiting, the
        // first thread in may read 2 and apply it; the other then finds that 2 is not greater than
        // 2 and does nothing.
        if (order > _applied_order) {
            _m->process().cmChange(string(name.c_str()));
            _applied_order = order;
        }
    }
    // Control is taken back only after both mutexes are free, and only if the thread had it on
    // entry.
    if (had) Thread::gainControl();
}

// ------------------------------------------------------------ the role's lock

CmRoleHold::CmRoleHold(CmRoleService &s) : _s(s) {
    _s._mutex.lock();
    // Remembers the number at the start of the hold, to be compared at its end.
    _order = _s._switch_order;
}

CmRoleHold::~CmRoleHold() {
    // Read before the unlock, since another thread may raise the number right after it.
    bool switched = _s._switch_order != _order;
    _s._mutex.unlock();
    // Must follow the unlock: applySwitch locks the same mutex, which is not recursive, so calling
    // it earlier would deadlock.
    if (switched) _s.applySwitch();
}
