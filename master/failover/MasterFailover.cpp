#include "master/failover/MasterFailover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "master/supervision/DaemonProcess.h"
#include "master/daemon/Master.h"
#include "master/settings/MasterPeer.h"

namespace mp = master_peer;

namespace {

const char *const RECORD = "Miroz_CM";

void recycle_thread(void *arg) {
    Master *m = static_cast<Master *>(arg);
    DaemonProcess *d = nullptr;
    {
        MZ_WRITE_HOLD(hold, m->daemons.lock, "daemon_list_lock");
        d = m->daemons.list[Master::NEGOTIATOR];
        if (d) {
            d->terminateDaemon();
            m->daemons.list[Master::NEGOTIATOR] = nullptr;
        }
    }
    if (d) m->daemons.waitStopped(d);
    m->startCentralManager();
}

// What the role decides, done by the master.
class MasterCmActions : public CmFailoverActions {
  public:
    explicit MasterCmActions(Master *m) : _m(m) {}
    bool startNegotiator() override { return _m->startCentralManager(); }
    void stopNegotiator() override { _m->stopCentralManager(); }
    bool negotiatorRunning() override { return _m->orders.slotFilled(Master::NEGOTIATOR); }
    void recycleNegotiator() override {
        // On a thread of its own: the new one starts once the old one has
        // ended (it holds the port until then).
        int rc = Thread::start(Thread::default_attrs, &recycle_thread, _m, 0,
                               "Master::recycleCentralManager");
        if (rc < 0) {
            _m->stopCentralManager();
            _m->startCentralManager();
        }
    }
    void sendHeartbeat(const std::string &host) override {
        _m->queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_HEARTBEAT, MZ_SOCKET_DGRAM, host));
    }
    void sendRetiring(const std::string &host) override {
        _m->queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_RETIRING, MZ_SOCKET_STREAM, host));
    }
    void sendNotify(const std::string &host, const std::string &cm) override {
        _m->queueMasterOf(host, new CMnotifyStreamCommandOut(cm));
    }
    void sendRequest(const std::string &host) override {
        _m->queueMasterOf(host, new CMBareCommandOut(MZ_CMD_CM_REQUEST, MZ_SOCKET_STREAM, host));
    }
    void notifyLocalDaemons(const std::string &cm) override { _m->sendLocalCMnotifications(cm); }
    void switchTo(const std::string &cm) override {
        // The queues move when the role's lock is given up (CmRoleHold).
        _m->cmSwitchName = cm;
        _m->cmSwitchOrder++;
        if (write_cm_rec(_m->cmRecordPath, cm) != 0)
            dprintfx(D_ALWAYS, "Cannot write %s/%s: %s\n", _m->cmRecordPath.c_str(), RECORD,
                     strerror(errno));
    }
    void removeRecord() override { remove_cm_rec(_m->cmRecordPath); }
    void mail(const std::string &subject, const std::string &text, int lines) override {
        _m->mail.mail_to_admin(subject.c_str(), string(text.c_str()), lines);
    }
    void setCmrInterval(int seconds) override {
        _m->cmrTimer.update_interval(seconds > 0 ? seconds * 1000 : 0);
    }
    void setScheddHostInterval(int ms) override { _m->scheddHostTimer.update_interval(ms); }

  private:
    Master *_m;
};

// The configured name of the machine the peer is on: a central manager of
// the list first, then a machine stanza; empty when it is on none.
std::string configured_name(const MzStream &s) {
    MzConfig *c = MzNetProcess::theConfig;
    if (!c) return std::string();
    for (const std::string &cm : mp::words(c->param_string("CENTRAL_MANAGERS").data()))
        if (mp::isHost(s, cm.c_str())) return cm;
    StanzaSet machines = c->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); i++)
        if (!machines[i]->is_default() && mp::isHost(s, machines[i]->name().data()))
            return machines[i]->name().data();
    return std::string();
}

void wait_stopped_thread(void *arg) {
    DaemonProcess *d = static_cast<DaemonProcess *>(arg);
    if (Master *m = Master::theMaster)
        m->daemons.waitStopped(d);
    else
        d->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace

// ------------------------------------------------------------ record file

int write_cm_rec(const std::string &dir, const std::string &name) {
    if (dir.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string path = dir + "/" + RECORD;
    std::string tmp = path + ".XXXXXX";
    std::vector<char> buf(tmp.begin(), tmp.end());
    buf.push_back('\0');
    // mkstemp makes a new file (O_EXCL): a link planted under the name is
    // never followed.
    int fd = mkstemp(buf.data());
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0644) == 0 &&
              write(fd, name.data(), name.size()) == ssize_t(name.size()) && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(buf.data(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(buf.data());
        errno = e;
        return -1;
    }
    return 0;
}

void remove_cm_rec(const std::string &dir) {
    if (dir.empty()) return;
    std::string path = dir + "/" + RECORD;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D_ALWAYS, "Cannot remove %s: %s\n", path.c_str(), strerror(errno));
}

// ------------------------------------------------------------ timer

CMRTimer::~CMRTimer() { stop(); }

void CMRTimer::IntervalAction() {
    if (Master *m = Master::theMaster) m->cmTimerAction();
}

// ------------------------------------------------------------ outbound

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const std::string &cm)
    : OutboundTransAction(MZ_CMD_CM_NOTIFY, MZ_SOCKET_STREAM), _cm(cm.c_str()) {}

void CMnotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyStreamCommandOut::do_command() {
    string name = _cm;
    if (!_stream->route(name)) {
        dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        _result = 0;
        return;
    }
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

int CMnotifyStreamCommandOut::reInit(int retryCount) {
    _retry_count = retryCount;
    Master *m = Master::theMaster;
    if (m && m->shuttingDownNow()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 __PRETTY_FUNCTION__);
        return 0;
    }
    return _retries-- > 0 ? 1 : 0;
}

CMBareCommandOut::CMBareCommandOut(int code, SocketType type, const std::string &host)
    : OutboundTransAction(code, type), _host(host) {}

void CMBareCommandOut::do_command() {
    if (command() == MZ_CMD_CM_HEARTBEAT)
        dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", _host.c_str());
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

int CMBareCommandOut::reInit(int retryCount) {
    _retry_count = retryCount;
    if (command() == MZ_CMD_CM_REQUEST) return 0;
    if (command() == MZ_CMD_CM_HEARTBEAT) {
        // Once more as a stream transaction, and no further.
        if (_socket_type == MZ_SOCKET_DGRAM)
            if (Master *m = Master::theMaster)
                m->queueMasterOf(
                    _host, new CMBareCommandOut(MZ_CMD_CM_HEARTBEAT, MZ_SOCKET_STREAM, _host));
        return 0;
    }
    return OutboundTransAction::reInit(retryCount);
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    int startd = _startd, schedd = _schedd;
    if (!_stream->route(startd)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        _result = 0;
        return;
    }
    if (!_stream->route(schedd)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        _result = 0;
        return;
    }
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
}

// ------------------------------------------------------------ inbound

int CMInboundTransAction::commandFilter() {
    MzConfig *c = MzNetProcess::theConfig;
    const MzStream &s = *_stream;
    switch (command()) {
        case MZ_CMD_CM_TIMEOUT:
            _refusal =
                mp::isLocalDaemon(s) ? nullptr : "it is accepted only from this machine's daemons";
            break;
        case MZ_CMD_CM_NOTIFY:
            _refusal = mp::isCentralManagerDaemon(s, c) || mp::isLocalDaemon(s)
                           ? nullptr
                           : "it is accepted only from the daemons of a central-manager machine "
                             "or of this machine";
            break;
        case MZ_CMD_CM_HEARTBEAT:
        case MZ_CMD_CM_RETIRING:
            _refusal = mp::isCentralManagerDaemon(s, c)
                           ? nullptr
                           : "it is accepted only from the daemons of a central-manager machine";
            break;
        case MZ_CMD_CM_REQUEST:
            _refusal = mp::isClusterDaemon(s, c)
                           ? nullptr
                           : "it is accepted only from the daemons of the cluster's machines";
            break;
        default:
            _refusal = "unknown";
    }
    return _refusal ? 1 : 0;
}

int CMInboundTransAction::validateFailure() {
    dprintfx(D_ALWAYS | D_SECURITY, "%s: Command %d from user %s on %s refused: %s.\n",
             dprintf_command(), command(),
             _stream->isAuthenticated() ? _stream->userName().data() : "(unknown)",
             _peer ? _peer->name().data() : "(unknown)", _refusal ? _refusal : "");
    _result = 0;
    return 1;
}

void CMInboundTransAction::do_command() {
    Master *m = Master::theMaster;
    MzStream &s = *_stream;
    s.decode();
    std::string sender = configured_name(s);
    if (sender.empty()) sender = _peer ? _peer->name().data() : "";
    time_t now = time(nullptr);
    _result = 1;
    switch (command()) {
        case MZ_CMD_CM_TIMEOUT: {
            dprintfx(D_FULLDEBUG,
                     "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n",
                     sender.c_str());
            string name;
            if (!s.route(name)) {
                dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
                _result = 0;
                return;
            }
            dprintfx(D_FULLDEBUG, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
                     name.data());
            if (!m || !m->cmRole) return;
            CmRoleHold l(m);
            m->cmRole->timeout(name.data());
            return;
        }
        case MZ_CMD_CM_NOTIFY: {
            dprintfx(D_FULLDEBUG,
                     "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n",
                     sender.c_str());
            string name;
            bool named = s.route(name) && !name.empty();
            if (!m || !m->cmRole) return;
            if (!named && mp::isLocalDaemon(s)) {
                dprintfx(D_FULLDEBUG,
                         "CMnotifyCommandIn::do_command: Notification received from local CM. "
                         "Forwarding notifications to the cluster.\n");
                std::vector<std::string> machines = m->clusterMachines();
                CmRoleHold l(m);
                m->cmRole->localNegotiatorStarted(machines);
                return;
            }
            if (!named) {
                dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
                _result = 0;
                return;
            }
            dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", name.data());
            // Only a machine of the list can be announced.
            CmRoleHold l(m);
            if (!m->cmRole->isListed(name.data())) {
                dprintfx(D_ALWAYS | D_SECURITY,
                         "CM_NOTIFY: %s is not a central manager of the configuration; "
                         "ignored.\n",
                         name.data());
                return;
            }
            m->cmRole->notify(name.data(), now);
            return;
        }
        case MZ_CMD_CM_HEARTBEAT: {
            dprintfx(D_FULLDEBUG,
                     "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n",
                     sender.c_str());
            if (!m || !m->cmRole) return;
            CmRoleHold l(m);
            m->cmRole->heartbeat(sender, now);
            return;
        }
        case MZ_CMD_CM_REQUEST: {
            dprintfx(D_FULLDEBUG,
                     "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n",
                     sender.c_str());
            if (!m || !m->cmRole) return;
            CmRoleHold l(m);
            m->cmRole->request(sender);
            return;
        }
        case MZ_CMD_CM_RETIRING: {
            dprintfx(D_FULLDEBUG,
                     "CMretiringCommand::do_command:Received CMretiring from machine = %s\n",
                     sender.c_str());
            if (!m || !m->cmRole) return;
            CmRoleHold l(m);
            m->cmRole->retiring(sender, now);
            return;
        }
        default:
            return;
    }
}

void registerFailoverCommands(CommandTable *table) {
    if (!table) return;
    for (int code : {MZ_CMD_CM_TIMEOUT, MZ_CMD_CM_NOTIFY, MZ_CMD_CM_HEARTBEAT, MZ_CMD_CM_REQUEST,
                     MZ_CMD_CM_RETIRING})
        table->registerCommand(code, &CommandDriver<CMInboundTransAction>::run);
}

// ------------------------------------------------------------ the master

void Master::cmr_init() {
    if (!cmActions) cmActions = new MasterCmActions(this);
    if (!cmRole) cmRole = new CmFailover(*cmActions);
    MzConfig *c = theConfig;
    if (!c) return;
    std::vector<std::string> cms = mp::words(c->param_string("CENTRAL_MANAGERS").data());
    // The record lives in the directory of the daemons' logs.
    string log = c->param_string("LOGDIR");
    if (log.empty()) {
        std::string ml = Master_log.data();
        size_t slash = ml.rfind('/');
        log = slash == std::string::npos ? string(".") : string(ml.substr(0, slash).c_str());
    }
    cmRecordPath = log.data();
    std::string local = hostName().data();
    bool alternate = false;
    for (size_t i = 1; i < cms.size(); i++)
        if (CmFailover::sameHost(cms[i], local)) alternate = true;
    bool canServe = true;
    if (alternate && !(!cms.empty() && CmFailover::sameHost(cms[0], local))) {
        DaemonProcess *d = DaemonProcess::allocateDaemonProcess(NEGOTIATOR);
        if (d) {
            RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
            canServe = d->validate() >= 0;
        } else {
            canServe = false;
        }
    }
    CmRoleHold l(this);
    cmRole->init(cms, local, canServe, CM_heartbeat, CM_timeout, time(nullptr));
    isPrimaryCM = cmRole->isPrimary() ? 1 : 0;
    int seconds = cmRole->cmrInterval();
    cmrTimer.update_interval(seconds > 0 ? seconds * 1000 : 0);
    scheddHostTimer.update_interval(cmRole->state() == CmFailover::ACTING ? 5000 : 0);
}

void Master::cmTimerAction() {
    if (!cmRole || shuttingDownNow()) return;
    CmRoleHold l(this);
    cmRole->timerAction(time(nullptr));
}

bool Master::startCentralManager() {
    MZ_READ_HOLD(sd, shutting_down_lock, "shutting_down_lock");
    if (shuttingDown_) return false;
    MZ_WRITE_HOLD(hold, daemons.lock, "daemon_list_lock");
    DaemonProcess *d = daemons.list[NEGOTIATOR];
    if (d) {
        int v;
        {
            MZ_WRITE_HOLD(p, d->processLock, d->name.data());
            v = d->validate();
        }
        if (v > 0) d->reconfigDaemon();
        return v > 0;
    }
    d = DaemonProcess::allocateDaemonProcess(NEGOTIATOR);
    if (!d) return false;
    RefHolder<DaemonProcess> held(d, __PRETTY_FUNCTION__);
    if (d->validate() < 1) return false;
    // The table keeps the reference.
    daemons.list[NEGOTIATOR] = held.detach();
    int failed = 0;
    d->startDaemonThread(&failed);
    if (failed) {
        daemons.list[NEGOTIATOR] = nullptr;
        d->rel_ref(__PRETTY_FUNCTION__);
        return false;
    }
    return true;
}

void Master::stopCentralManager() {
    DaemonProcess *d = nullptr;
    {
        MZ_WRITE_HOLD(hold, daemons.lock, "daemon_list_lock");
        d = daemons.list[NEGOTIATOR];
        if (!d) return;
        d->terminateDaemon();
        daemons.list[NEGOTIATOR] = nullptr;
    }
    // The bounded wait (SIGKILL after it) on a thread of its own: the
    // caller holds the role's lock.
    int rc = Thread::start(Thread::default_attrs, &wait_stopped_thread, d, 0,
                           "Master::stopCentralManager");
    if (rc < 0) daemons.waitStopped(d);
}

void Master::sendLocalCMnotifications(const std::string &cm) {
    // Queued after the table's lock is given up: queueing reads the
    // shut-down state, whose lock is above the table's.
    bool startd = false, schedd = false;
    {
        MZ_READ_HOLD(hold, daemons.lock, "daemon_list_lock");
        startd = daemons.list[STARTD] != nullptr;
        schedd = daemons.list[SCHEDD] != nullptr;
    }
    if (startd) orders.queueLocalDaemon(STARTD, new CMnotifyStreamCommandOut(cm));
    if (schedd) orders.queueLocalDaemon(SCHEDD, new CMnotifyStreamCommandOut(cm));
}

void Master::queueMasterOf(const std::string &host, OutboundTransAction *tx) {
    if (!tx) return;
    RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
    MachineQueue *q = nullptr;
    if (!shuttingDownNow()) {
        std::lock_guard<std::mutex> l(_master_queue_mutex);
        bool dgram = tx->socketType() == MZ_SOCKET_DGRAM;
        auto &queues = dgram ? _master_dgram_queues : _master_stream_queues;
        for (auto &e : queues)
            if (CmFailover::sameHost(e.first, host)) q = e.second;
        if (!q) {
            q = new MachineQueue(host.c_str(), dgram ? masterDgramPort() : masterPort(),
                                 dgram ? MZ_SOCKET_DGRAM : MZ_SOCKET_STREAM);
            q->setRetryDelay(500);
            q->setConnectTimeout(5000);
            queues.push_back({host, q});
        }
        q->enQueue(tx, nullptr);
    } else {
        tx->cancel();
    }
}

void Master::releaseMasterQueues() {
    std::vector<std::pair<std::string, MachineQueue *>> all;
    {
        std::lock_guard<std::mutex> l(_master_queue_mutex);
        all = _master_stream_queues;
        all.insert(all.end(), _master_dgram_queues.begin(), _master_dgram_queues.end());
        _master_stream_queues.clear();
        _master_dgram_queues.clear();
    }
    for (auto &e : all) e.second->rel_ref(__PRETTY_FUNCTION__);
}

std::vector<std::string> Master::clusterMachines() {
    std::vector<std::string> out;
    MzConfig *c = theConfig;
    if (!c) return out;
    StanzaSet machines = c->select_tree(STANZA_MACHINE);
    for (int i = 0; i < machines.count(); i++)
        if (!machines[i]->is_default()) out.push_back(machines[i]->name().data());
    return out;
}

CmRoleHold::CmRoleHold(Master *m) : _m(m) {
    _m->cmMutex.lock();
    _order = _m->cmSwitchOrder;
}

CmRoleHold::~CmRoleHold() {
    bool switched = _m->cmSwitchOrder != _order;
    _m->cmMutex.unlock();
    if (switched) _m->applyCmSwitch();
}

void Master::applyCmSwitch() {
    // Taken with the control given up and nothing else held; the switches
    // are applied in their order, a later one never undone by an earlier.
    int had = Thread::loseControl();
    {
        std::lock_guard<std::mutex> apply(cmApplyMutex);
        std::string name;
        uint64_t order;
        {
            std::lock_guard<std::mutex> l(cmMutex);
            name = cmSwitchName;
            order = cmSwitchOrder;
        }
        if (order > cmAppliedOrder) {
            cmChange(string(name.c_str()));
            cmAppliedOrder = order;
        }
    }
    if (had) Thread::gainControl();
}
