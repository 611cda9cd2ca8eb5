#include "startd/Startd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/StartdOrders.h"
#include "startd/StartdReports.h"

Startd *Startd::theStartd = nullptr;

namespace {

const char *const record_label = "MzMachine *Startd::machineRecord()";

// A stream endpoint bound to one address of the host (several startds of
// one host share a port, each on its own address).
class AddressListenInfo : public InetListenInfo {
  public:
    AddressListenInfo(const string &address, int port) : InetListenInfo(port), _address(address) {}

    const string &identity() override {
        if (_text.empty()) _text = string("address ") + _address + " port " + port;
        return _text;
    }

    // 0, or -1 (logged) when the address is not one or cannot be bound.
    int openBound() {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        if (port <= 0 || port > 65535 || inet_pton(AF_INET, _address.data(), &a.sin_addr) != 1) {
            dprintfx(D_ALWAYS, "%s: %s is not an address and port to listen on.\n",
                     dprintf_command(), identity().data());
            return -1;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot make a socket for %s: %s\n", dprintf_command(),
                     identity().data(), strerror(errno));
            return -1;
        }
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(fd, 128) != 0) {
            dprintfx(D_ALWAYS, "%s: Cannot listen on %s: %s\n", dprintf_command(),
                     identity().data(), strerror(errno));
            ::close(fd);
            return -1;
        }
        setFileDesc(new FileDesc(fd));
        _socket_type = SOCK_STREAM;
        return 0;
    }

  private:
    string _address;
    string _text;
};

bool is_loopback_name(const char *host) {
    return host && (strcmp(host, "localhost") == 0 || strcmp(host, "localhost.localdomain") == 0 ||
                    strcmp(host, "::1") == 0 || strncmp(host, "127.", 4) == 0);
}

// A connection from a loopback address comes from this host.
Machine *startd_peer(const char *host) {
    string name = is_loopback_name(host) ? Listener::local_host() : string(host ? host : "");
    Machine *m = Machine::find_machine(name.data());
    if (m) return m;
    return Listener::default_peer_machine(name.data());
}

int64_t free_bytes(const string &path, bool total) {
    struct statvfs v;
    if (path.empty() || statvfs(path.data(), &v) != 0) return 0;
    return int64_t(total ? v.f_blocks : v.f_bavail) * int64_t(v.f_frsize);
}

}  // namespace

StartdReportTimer::~StartdReportTimer() {
    update_interval(0);
    wait_till_inactive();
    post_ready();
}

void StartdReportTimer::IntervalAction() {
    if (Startd *d = Startd::theStartd) d->reportMachine();
}

Startd::Startd() : MzNetProcess(2) {
    theStartd = this;
    _start_time = int64_t(time(nullptr));
}

Startd::~Startd() {
    _report_timer.update_interval(0);
    releaseCmQueues();
    if (theStartd == this) theStartd = nullptr;
}

const char *Startd::myName() { return startdName; }

void Startd::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s -f [-d] [-C core_directory] -c comm_directory\n",
             programName().data());
}

int Startd::initialize(int argc, char **argv) {
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strcmp(argv[i], "-d") == 0) {
            ++_debug_mode;
        } else if (strcmp(argv[i], "-c") == 0) {
            if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] != '/') {
                dprintfx(D_ALWAYS, "%s: option -c needs an absolute directory.\n", myName());
                usage();
                return -1;
            }
            _comm = argv[++i];
        } else if (strcmp(argv[i], "-C") == 0) {
            ++i;  // the frame's
        } else if (strcmp(argv[i], "-f") != 0) {
            dprintfx(D_ALWAYS, "%s: unknown option %s.\n", myName(), argv[i]);
            usage();
            return -1;
        }
    }
    if (_comm.empty()) {
        dprintfx(D_ALWAYS, "%s: the communication directory (-c) is missing.\n", myName());
        usage();
        return -1;
    }
    // It starts steps as their owners and signals them: without root it
    // cannot do its work, and a half-working startd is worse than none.
    if (geteuid() != 0 || getuid() != 0) {
        dprintfx(D_ALWAYS, "%s: must be run as root (uid %d, effective uid %d); exiting.\n",
                 myName(), int(getuid()), int(geteuid()));
        return -1;
    }
    _unix_path = _comm + "/" + StartdUnixStreamFileName;
    registerStartdCommands(commandTable());
    return 0;
}

const string &Startd::commDirectory() { return _comm; }

const char *Startd::netprocessUnixPath() {
    return _unix_path.empty() ? nullptr : _unix_path.data();
}

int Startd::netprocessStreamPort() {
    std::lock_guard<std::mutex> l(_settings_mutex);
    return _settings.address.empty() ? startdPort() : 0;
}

string Startd::machineName() {
    std::lock_guard<std::mutex> l(_settings_mutex);
    return _settings.machine;
}

void Startd::readSettings() {
    MzConfig *c = theConfig;
    StartdSettings s;
    if (c) {
        s.machine = c->param_string("STARTD_MACHINE");
        s.address = c->param_string("STARTD_ADDRESS");
        s.interval = c->param_int("STARTD_INTERVAL", 0);
        s.cpus = c->param_int("STARTD_CPUS", 0);
        string logdir = c->param_string("LOGDIR");
        string deflt = logdir.empty() ? string() : logdir + "/StartLog";
        s.log_file = c->param_string("STARTD_LOG", deflt.data());
        s.debug_flags = c->param_string("STARTD_DEBUG");
        s.max_log_size = c->param_int("MAX_STARTD_LOG", 0);
        s.log_buffer_size = c->param_int("STARTD_LOG_BUFFER", 0);
        s.trunc_on_open = c->param_bool("TRUNC_STARTD_LOG_ON_OPEN", false) ? 1 : 0;
    }
    if (s.machine.empty()) s.machine = Listener::local_host();
    if (s.interval <= 0) s.interval = DEFAULT_INTERVAL;
    if (s.cpus < 0) s.cpus = 0;
    std::lock_guard<std::mutex> l(_settings_mutex);
    // The address and the log are those of the start: the endpoint and the
    // log file are open.
    if (!_settings.machine.empty()) {
        s.address = _settings.address;
        s.log_file = _settings.log_file;
    }
    _settings = s;
}

void Startd::init_params() {
    MzNetProcess::init_params();
    readSettings();
    _config_time = int64_t(time(nullptr));
}

void Startd::config() {
    init_params();
    init_printer(1);
    if (!theConfig) {
        dprintfx(D_ALWAYS, "%s: Cannot start without a configuration.\n", myName());
        exit(1);
    }
    init_execute();
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          MIROZ_STARTD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "%s: machine %s, communication directory %s.\n", myName(),
             machineName().data(), _comm.data());
}

int Startd::openOwnEndpoint() {
    string address;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        address = _settings.address;
    }
    if (address.empty()) return 0;
    AddressListenInfo *info = new AddressListenInfo(address, startdPort());
    _own_endpoint = info;
    if (info->openBound() != 0 || startStreamConnectionThread(info) != 0) return -1;
    return 0;
}

void Startd::startThreads() {
    listener()->setPeerMachineFcn(&startd_peer);
    if (openOwnEndpoint() != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on its address. This process will exit now.\n",
                 myName());
        exit(1);
    }
    startListeners();
    int interval;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        interval = _settings.interval;
    }
    dprintfx(D_ALWAYS, "%s: reporting to the central manager every %d seconds.\n", myName(),
             interval);
    reportMachine();
    _report_timer.update_interval(interval * 1000);
}

void Startd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Startd::handleSigterm() {
    dprintfx(D_ALWAYS, "%s: SIGTERM received, shutting down.\n", myName());
    // No step runs under this startd yet, so there is nothing to vacate.
    reportShutdown(5000);
    shutdown();
}

void Startd::handleSigint() { handleSigterm(); }

void Startd::handleSighup() {
    static const char *sig = "virtual void Startd::handleSighup()";
    dprintfx(D_ALWAYS, "%s: SIGHUP received, reading the configuration again.\n", myName());
    configLock().write_lock(sig);
    init_params();
    configLock().unlock(sig);
    init_printer(1);
    int interval;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        interval = _settings.interval;
    }
    _report_timer.update_interval(interval * 1000);
    reportMachine();
}

void Startd::shutdown() { exit(exitStatus()); }

void Startd::do_shutdown() {
    _report_timer.update_interval(0);
    MzNetProcess::do_shutdown();
    if (_own_endpoint) _own_endpoint->close();
}

MzMachine *Startd::machineRecord() {
    StartdSettings s;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        s = _settings;
    }
    MzMachine *m = new MzMachine(s.machine);
    m->get_ref(record_label);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    m->set_cpus(s.cpus > 0 ? s.cpus : int(online > 0 ? online : 1));
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        int64_t unit = si.mem_unit ? int64_t(si.mem_unit) : 1;
        m->set_real_memory(int64_t(si.totalram) * unit);
        m->set_total_real_memory(int64_t(si.totalram) * unit);
        m->set_free_real_memory(int64_t(si.freeram) * unit);
        m->set_swap_space(int64_t(si.freeswap) * unit);
    }
    string execute = theConfig ? theConfig->param_string("EXECUTE") : string();
    m->set_disk(free_bytes(execute, false));
    m->set_tmp(free_bytes("/tmp", false));
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) m->set_load_average(load[0]);
    int64_t now = int64_t(time(nullptr));
    // No keyboard daemon reports to this startd: idle since it started.
    m->set_keyboard_idle(int(now - _start_time));
    m->set_startd_configtime(int(_config_time.load()));
    m->set_startd_state(string("Idle"));
    m->set_startd_enteredstate(int(_start_time));
    m->set_startd_running(0);
    m->set_opsys(string("Linux"));
    return m;
}

int Startd::reportMachine() {
    if (shuttingDown() || _shutdown_reported) return 0;
    MzMachine *m = machineRecord();
    StartdInfoOutboundTransaction *tx = new StartdInfoOutboundTransaction(m);
    m->rel_ref(record_label);
    tx->get_ref("int Startd::reportMachine()");
    int rc = queueCollector(tx);
    if (rc == 0)
        dprintfx(D_ALWAYS, "%s: Cannot report the machine: no central manager is known.\n",
                 myName());
    tx->rel_ref("int Startd::reportMachine()");
    return rc ? 1 : 0;
}

int Startd::reportShutdown(int wait_ms) {
    if (_shutdown_reported.exchange(true)) return 0;
    _report_timer.update_interval(0);
    StartdShutdownOutboundTransaction *tx = new StartdShutdownOutboundTransaction();
    tx->get_ref("int Startd::reportShutdown(int)");
    int sent = 0;
    if (queueCollector(tx) == 0) {
        dprintfx(D_ALWAYS, "%s: Cannot report the shut-down: no central manager is known.\n",
                 myName());
    } else {
        sent = tx->waitSent(wait_ms);
        dprintfx(D_ALWAYS, "%s: StartdShutdown %s the central manager.\n", myName(),
                 sent ? "sent to" : "could not be sent to");
    }
    tx->rel_ref("int Startd::reportShutdown(int)");
    return sent;
}

bool Startd::machineIsConfigured(const string &name) {
    MzConfig *c = theConfig;
    if (!c || name.empty()) return false;
    ConfigStanza *s = c->get_stanza(name.data(), STANZA_MACHINE);
    if (!s) return false;
    s->rel_ref("bool Startd::machineIsConfigured(const string&)");
    return true;
}

const char *Startd::orderRefusal(MzStream &stream, Machine *peer) {
    if (!stream.isAuthenticated()) return "the connection is not authenticated";
    if (stream.peerUid() != 0 && stream.peerUid() != int(geteuid()))
        return "the sender is neither root nor the daemons' user";
    if (!peer || !machineIsConfigured(peer->name()))
        return "the sending machine is not a machine of the cluster";
    return nullptr;
}

string Startd::stepDirectory(const string &stepId) {
    const char *p = stepId.data();
    if (!*p || strcmp(p, ".") == 0 || strcmp(p, "..") == 0) return string();
    for (; *p; ++p) {
        char ch = *p;
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
        if (!ok) return string();
    }
    string execute = theConfig ? theConfig->param_string("EXECUTE") : string();
    if (execute.empty()) return string();
    return execute + "/" + stepId;
}
