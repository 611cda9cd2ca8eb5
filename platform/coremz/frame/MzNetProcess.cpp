#include "coremz/frame/MzNetProcess.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

MzNetProcess *MzNetProcess::theMzNetProcess = nullptr;
MzConfig *MzNetProcess::theConfig = nullptr;

namespace {

string user_name_of(uid_t uid) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return string(res->pw_name);
    return string((int)uid);
}

// Creates dir and its missing parents (mode 0755); 0 when it exists after.
int make_directory(const string &dir) {
    if (dir.empty()) return -1;
    std::string path(dir.data());
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// The directory of a daemon's log file is made when it is missing, as the
// spool and communication directories are, so that a machine on the built-in
// defaults logs to its files from the first start.
int make_log_directory(const string &file) {
    const char *slash = strrchr(file.data(), '/');
    if (slash == nullptr || slash == file.data()) return 0;
    return make_directory(string(file.data(), (int)(slash - file.data())));
}

int prepare_directory(const char *keyword) {
    if (!MzNetProcess::theConfig) return -1;
    string dir = MzNetProcess::theConfig->param_string(keyword);
    if (dir.empty()) {
        dprintfx(D_ALWAYS, "%s is not set.\n", keyword);
        return -1;
    }
    if (make_directory(dir) != 0) {
        dprintfx(D_ALWAYS, "Cannot create the %s directory %s: %s\n", keyword, dir.data(),
                 strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

MzNetProcess::MzNetProcess(int kind) : _kind(kind) {
    theMzNetProcess = this;
    // Transactions to the negotiators of peer clusters go on machine queues.
    ClusterCmQueue::install();
    SemaphoreConfig::set_process_lock(&_config_lock);
    _user_name = user_name_of(geteuid());
}

MzNetProcess::~MzNetProcess() {
    releaseCmQueues();
    if (_printer_installed && Printer::defPrinter() == _printer)
        Printer::setDefPrinter(_previous_printer);
    delete _printer;
    if (_owns_config && theConfig) {
        if (MzConfig::current() == theConfig) MzConfig::setCurrent(nullptr);
        delete theConfig;
        theConfig = nullptr;
    }
    if (SemaphoreConfig::process_lock() == &_config_lock)
        SemaphoreConfig::set_process_lock(nullptr);
    if (theMzNetProcess == this) theMzNetProcess = nullptr;
}

int MzNetProcess::initialize(int argc, char **argv) {
    int rc = NetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    init_userid();
    initCommandTable();
    return 0;
}

void MzNetProcess::initCommandTable() { commandTable(); }

string MzNetProcess::centralManager() {
    string cms = theConfig ? theConfig->param_string("CENTRAL_MANAGERS") : string();
    const char *s = cms.data();
    while (*s == ' ' || *s == '\t' || *s == ',') ++s;
    const char *e = s;
    while (*e && *e != ' ' && *e != '\t' && *e != ',') ++e;
    return string(s, (int)(e - s));
}

string MzNetProcess::currentCentralManager() {
    std::lock_guard<std::mutex> l(_queue_mutex);
    return _notified_cm.empty() ? centralManager() : _notified_cm;
}

bool MzNetProcess::sameCentralManager(const char *a, const char *b) {
    return a && b && *a && strcasecmp(a, b) == 0;
}

int MzNetProcess::cmQueuePort(int which) const {
    return which == CM_COLLECTOR_QUEUE ? _collector_port : _negotiator_port;
}

MachineQueue *MzNetProcess::makeCmQueue(int which, const string &cm) {
    if (cm.empty() || cmQueuePort(which) <= 0) return nullptr;
    MachineQueue *q = new MachineQueue(cm.data(), cmQueuePort(which), MZ_SOCKET_STREAM);
    if (_cm_queues_drained) q->drain();
    return q;
}

int MzNetProcess::queueCentralManager(int which, OutboundTransAction *tx, bool create) {
    if (!tx || which < 0 || which >= CM_QUEUES) return 0;
    std::lock_guard<std::mutex> l(_queue_mutex);
    CmQueue &slot = _cm_queues[which];
    if (!slot.queue) {
        if (!create || _queues_closed) return 0;
        string cm = _notified_cm.empty() ? centralManager() : _notified_cm;
        slot.queue = makeCmQueue(which, cm);
        if (!slot.queue) return 0;
        slot.cm = cm;
    }
    slot.queue->enQueue(tx, nullptr);
    return 1;
}

int MzNetProcess::queueNegotiator(OutboundTransAction *tx) {
    return queueCentralManager(CM_NEGOTIATOR_QUEUE, tx);
}

int MzNetProcess::queueCollector(OutboundTransAction *tx) {
    return queueCentralManager(CM_COLLECTOR_QUEUE, tx);
}

int MzNetProcess::openCentralManagerQueue(int which) {
    if (which < 0 || which >= CM_QUEUES) return 0;
    std::lock_guard<std::mutex> l(_queue_mutex);
    CmQueue &slot = _cm_queues[which];
    if (!slot.queue && !_queues_closed) {
        string cm = _notified_cm.empty() ? centralManager() : _notified_cm;
        slot.queue = makeCmQueue(which, cm);
        if (slot.queue) slot.cm = cm;
    }
    return slot.queue ? 1 : 0;
}

namespace {
// The last release of a queue waits for its thread, which may be waiting
// for the process-wide control to send a transaction, or asking
// followCentralManager (under the queue lock) about one it failed to send:
// neither may be held here.
void release_queue(MachineQueue *q, const char *label) {
    if (!q) return;
    ControlGiveUp give_up;
    q->rel_ref(label);
}
}  // namespace

void MzNetProcess::cmChange(const string &name) {
    MachineQueue *old[CM_QUEUES] = {};
    int moved[CM_QUEUES] = {};
    bool changed[CM_QUEUES] = {};
    {
        std::lock_guard<std::mutex> l(_queue_mutex);
        _notified_cm = name;
        for (int i = 0; i < CM_QUEUES && !_queues_closed; i++) {
            CmQueue &slot = _cm_queues[i];
            if (slot.queue && sameCentralManager(slot.cm.data(), name.data())) continue;
            MachineQueue *q = makeCmQueue(i, name);
            if (!q) continue;
            old[i] = slot.queue;
            slot.queue = q;
            slot.cm = name;
            moved[i] = old[i] ? old[i]->moveTransactions(q) : 0;
            changed[i] = true;
        }
    }
    for (int i = 0; i < CM_QUEUES; i++)
        release_queue(old[i], "virtual void MzNetProcess::cmChange(const string&)");
    for (int i = 0; i < CM_QUEUES; i++)
        if (changed[i]) cmQueueChanged(i, moved[i], name);
}

int MzNetProcess::followCentralManager(OutboundTransAction *tx, int which) {
    if (!tx || which < 0 || which >= CM_QUEUES) return 0;
    std::lock_guard<std::mutex> l(_queue_mutex);
    MachineQueue *on = tx->queue();
    if (!on) return 0;
    for (const CmQueue &slot : _cm_queues)
        if (on == slot.queue) return 0;
    MachineQueue *to = _cm_queues[which].queue;
    if (!to) return 0;
    to->enQueue(tx, nullptr);
    return 1;
}

void MzNetProcess::drainCmQueues() {
    std::lock_guard<std::mutex> l(_queue_mutex);
    _cm_queues_drained = true;
    for (CmQueue &slot : _cm_queues)
        if (slot.queue) slot.queue->drain();
}

void MzNetProcess::unBlockCmQueues() {
    std::lock_guard<std::mutex> l(_queue_mutex);
    _cm_queues_drained = false;
    for (CmQueue &slot : _cm_queues)
        if (slot.queue) slot.queue->unBlockQueue(nullptr);
}

bool MzNetProcess::cmQueuesDrained() {
    std::lock_guard<std::mutex> l(_queue_mutex);
    return _cm_queues_drained;
}

void MzNetProcess::drainNegotiator() { drainCmQueues(); }

void MzNetProcess::unBlockNegotiator() { unBlockCmQueues(); }

void MzNetProcess::releaseCmQueues() {
    MachineQueue *queues[CM_QUEUES + 1] = {};
    {
        std::lock_guard<std::mutex> l(_queue_mutex);
        for (int i = 0; i < CM_QUEUES; i++) {
            queues[i] = _cm_queues[i].queue;
            _cm_queues[i].queue = nullptr;
        }
        queues[CM_QUEUES] = _master_queue;
        _master_queue = nullptr;
    }
    for (MachineQueue *q : queues) release_queue(q, "void MzNetProcess::releaseCmQueues()");
}

int MzNetProcess::queueLocalMaster(OutboundTransAction *tx) {
    if (!tx) return 0;
    std::unique_lock<std::mutex> l(_queue_mutex);
    if (!_master_queue) {
        if (_master_port <= 0 || _queues_closed || shuttingDown()) {
            l.unlock();
            // Cancelling may release the caller's reference: ours keeps the
            // order until it is done.
            RefHolder<OutboundTransAction> held(tx, __PRETTY_FUNCTION__);
            tx->cancel();
            return 0;
        }
        _master_queue =
            new MachineQueue(Listener::local_host().data(), _master_port, MZ_SOCKET_STREAM);
    }
    _master_queue->enQueue(tx, nullptr);
    return 1;
}

int MzNetProcess::localMasterPending() {
    std::lock_guard<std::mutex> l(_queue_mutex);
    return _master_queue ? _master_queue->pending() : 0;
}

void MzNetProcess::do_shutdown() {
    NetProcess::do_shutdown();
    // The queues made so far stay until the process ends (their threads
    // may be sending the last notices); no new one is made.
    std::lock_guard<std::mutex> l(_queue_mutex);
    _queues_closed = true;
}

void MzNetProcess::config() { init_params(); }

void MzNetProcess::init_params() {
    if (!theConfig) {
        MzConfig *cfg = allocateConfig();
        if (cfg && cfg->config("", 0) == 0) {
            theConfig = cfg;
            _owns_config = true;
            _config_rc = 0;
        } else {
            _config_rc = -1;
            dprintfx(D_ALWAYS, "%s: no configuration could be read%s%s\n", myName(),
                     cfg ? ": " : "", cfg ? cfg->last_error().data() : "");
            delete cfg;
            return;
        }
    } else if ((_config_rc = theConfig->reInit()) != 0) {
        _config_rc = -1;
        dprintfx(D_ALWAYS,
                 "%s: the configuration could not be read again, the previous one stays: %s\n",
                 myName(), theConfig->last_error().data());
    }
    MzConfig::setCurrent(theConfig);
    MzIdentity::configure(*theConfig);
    set_daemon_port_numbers();
    do_init_params();
}

MzConfig *MzNetProcess::allocateConfig() { return new MzConfig(); }

void MzNetProcess::set_daemon_port_numbers() {
    MzConfig *c = theConfig;
    // A port of 0 is the service's port (the services database, else the
    // built-in one), where the daemon listens: the daemons and commands
    // that connect to it use the same. The startd has no service: 0 there
    // is no port.
    auto port_of = [c](const char *keyword, int builtin, const char *service, bool stream) {
        int port = c ? c->param_int(keyword, builtin) : builtin;
        if (port == 0 && service) port = service_port(service, stream);
        return port;
    };
    _negotiator_port = port_of("NEGOTIATOR_PORT", 9614, NegotiatorService, true);
    _collector_port = port_of("NEGOTIATOR_UPDATE_PORT", 9612, NegotiatorCollectorService, true);
    _schedd_port = port_of("SCHEDD_PORT", 9605, ScheddService, true);
    _schedd_status_port = port_of("SCHEDD_UPDATE_PORT", 9606, ScheddStatusService, true);
    _master_port = port_of("MASTER_PORT", 9616, MasterService, true);
    _master_dgram_port = port_of("MASTER_HEARTBEAT_PORT", 9617, MasterDgramService, false);
    _startd_port = port_of("MIROZ_STARTD_PORT", 9611, nullptr, true);
}

int MzNetProcess::init_spool() { return prepare_directory("SPOOL"); }

int MzNetProcess::init_execute() { return prepare_directory("EXECUTE"); }

int MzNetProcess::init_userid() {
    _user_name = user_name_of(geteuid());
    return 0;
}

int MzNetProcess::reinit_userid() { return init_userid(); }

const string &MzNetProcess::getProcessUidName() { return _user_name; }

const string &MzNetProcess::commDirectory() {
    std::lock_guard<std::mutex> l(_comm_mutex);
    if (_comm_directory.empty() && theConfig) _comm_directory = theConfig->param_string("COMM");
    return _comm_directory;
}

void MzNetProcess::form_logfilename(string &name) { name = ""; }

const string &MzNetProcess::get_debugflags() {
    static const string none;
    return none;
}

void MzNetProcess::init_printer(int) {
    string file;
    form_logfilename(file);
    string flags = get_debugflags();
    if (!_printer) _printer = new MzPrinter(nullptr, D_ALWAYS);
    int unknown = _printer->set_debug_flags(flags.data());
    if (file.empty()) {
        _printer->setOutput(new PrinterToStderr());
        _printer->setBufferSize(get_max_logbuffer_size());
    } else if (make_log_directory(file) != 0 ||
               _printer->openLog(file.data(), get_max_log_size(), get_max_logbuffer_size(),
                                 get_trunc_on_open()) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot open the log file %s: %s\n", myName(), file.data(),
                 strerror(errno));
    }
    if (!_printer_installed) {
        _previous_printer = Printer::defPrinter();
        _printer_installed = true;
    }
    Printer::setDefPrinter(_printer);
    if (unknown > 0)
        dprintfx(D_ALWAYS, "%s: unknown debug flags in \"%s\" are ignored.\n", myName(),
                 flags.data());
}

void MzNetProcess::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

void MzNetProcess::handleSigint() { shutdown(); }

void MzNetProcess::handleSigterm() { shutdown(); }

int MzNetProcess::registerSignal(int sig) {
    switch (sig) {
        case SIGHUP:
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
        case SIGTSTP:
        case SIGUSR1:
        case SIGUSR2:
        case SIGCONT:
            return Thread::register_signal_handler(sig, &MzNetProcess::signal_entry);
        default:
            return -1;
    }
}

void MzNetProcess::signal_entry(int sig) {
    if (MzNetProcess *p = theMzNetProcess) p->deliverSignal(sig);
}

void MzNetProcess::deliverSignal(int sig) { handleSignal(sig); }

void MzNetProcess::handleSignal(int sig) {
    switch (sig) {
        case SIGHUP:
            // The configuration is read again in place: a hang-up during
            // the start-up waits for it, so that the start-up never reads
            // half of one configuration and half of the next.
            waitForStartup();
            handleSighup();
            break;
        case SIGINT:
            handleSigint();
            break;
        case SIGQUIT:
            handleSigquit();
            break;
        case SIGTERM:
            handleSigterm();
            break;
        case SIGTSTP:
            handleSigtstp();
            break;
        case SIGUSR1:
            handleSigusr1();
            break;
        case SIGUSR2:
            handleSigusr2();
            break;
        case SIGCONT:
            handleSigcont();
            break;
        case SIGPIPE:
            handleSigpipe();
            break;
        default:
            break;
    }
}
