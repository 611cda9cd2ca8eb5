/*
 * Runs one execute machine: it takes steps, hands them to starter processes, relays their statuses
 * to the schedd and reports the machine to the central manager. Control goes from initialize
 * (options, root check, socket paths) through config to startThreads, which opens the endpoints,
 * recovers steps and sets two timers going. The timers come back through theStartd to report the
 * machine and to reap ended starters. Settings are shared under one mutex and the outbound queues
 * under another, and both are held just long enough to copy or change them. Orders from the
 * network pass a refusal check that gives a reason text, or null when the order may be served.
 */
#include "startd/Startd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coremz/config/ConfigInt.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/Version.h"
#include "coremz/wire/MzStream.h"
#include "startd/StartdAdapters.h"
#include "startd/StartdOrders.h"
#include "startd/StartdReports.h"
#include "startd/StartdServices.h"
#include "startd/StartdStarter.h"

// The way in for the timers, which hold no pointer to their Startd. The constructor sets it, and
// the destructor clears it last, after the timers and listeners have stopped.
std::atomic<Startd *> Startd::theStartd{nullptr};

namespace {

// Labels both ends of one reference: machineRecord takes it and detaches it, and reportMachine
// adopts it under the same text.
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
        // The range test is on the int, since the cast to uint16_t above wraps: 65537 would become
        // port 1 and bind without complaint. inet_pton takes dotted numbers only, so a host name
        // in STARTD_ADDRESS is refused here too.
        if (port <= 0 || port > 65535 || inet_pton(AF_INET, _address.data(), &a.sin_addr) != 1) {
            dprintfx(D_ALWAYS, "%s: %s is not an address and port to listen on.\n",
                     dprintf_command(), identity().data());
            return -1;
        }
        // Close-on-exec keeps the listening socket out of the programs this daemon starts; one
        // that inherited it would hold the port after the startd had ended.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot make a socket for %s: %s\n", dprintf_command(),
                     identity().data(), strerror(errno));
            return -1;
        }
        // Lets a startd that is started again bind at once, while connections of the previous one
        // still linger in TIME_WAIT.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(fd, 128) != 0) {
            // Logged before the close, which could overwrite errno.
            dprintfx(D_ALWAYS, "%s: Cannot listen on %s: %s\n", dprintf_command(),
                     identity().data(), strerror(errno));
            ::close(fd);
            return -1;
        }
        // Reached only with a socket that is bound and listening; the failure paths above set no
        // descriptor on the endpoint.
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
    // A loopback name is replaced by the host's own name, because the refusal checks compare
    // machine names: without this, a local sender would appear as "localhost" and masterRefusal
    // would turn it away. A null host becomes an empty name.
    string name = is_loopback_name(host) ? Listener::local_host() : string(host ? host : "");
    Machine *m = Machine::find_machine(name.data());
    if (m) return m;
    return Listener::default_peer_machine(name.data());
}

// Gives bytes, or 0 for an empty path or a failed statvfs, so a caller cannot tell a failure from
// a full disk. Both factors are widened before the multiplication: 2,000,000 blocks of 4096 bytes
// are 8,192,000,000, too many for 32 bits. f_bavail leaves out the blocks reserved for root.
int64_t free_bytes(const string &path, bool total) {
    struct statvfs v;
    if (path.empty() || statvfs(path.data(), &v) != 0) return 0;
    return int64_t(total ? v.f_blocks : v.f_bavail) * int64_t(v.f_frsize);
}

}  // namespace

// The interval goes to zero before the wait, so that the timer is not armed again while the
// destructor waits for a running action to end.
StartdReportTimer::~StartdReportTimer() {
    update_interval(0);
    wait_till_inactive();
    post_ready();
}

// The pointer is loaded once into a local, so the one tested is the one used even if theStartd is
// cleared in between.
void StartdReportTimer::IntervalAction() {
    if (Startd *d = Startd::theStartd) d->reportMachine();
}

StartdReapTimer::~StartdReapTimer() {
    update_interval(0);
    wait_till_inactive();
    post_ready();
}

void StartdReapTimer::IntervalAction() {
    if (Startd *d = Startd::theStartd) {
        // Reaping goes first, so the limit check works on the step table as it stands once ended
        // starters have been collected.
        d->reapStarters();
        d->checkCpuLimits();
    }
}

Startd::Startd() : MzNetProcess(2) {
    theStartd = this;
    // Reported later as the time the state was entered, and used as the earliest moment from which
    // keyboard idle time is counted.
    _start_time = int64_t(time(nullptr));
}

Startd::~Startd() {
    // Nothing may reach this object once it goes: the timers' actions end
    // and no new one starts (each timer is stopped for good), then the
    // listeners stop and their threads are joined, all before a member is
    // taken apart or theStartd is cleared.
    _report_timer.stop();
    _reap_timer.stop();
    do_shutdown();
    releaseCmQueues();
    std::map<pid_t, MachineQueue *> starters;
    std::map<std::string, MachineQueue *> schedds;
    {
        // The maps are emptied under the lock but their references dropped after it, so that
        // whatever a queue does when it goes does not run with _queue_mutex held.
        std::lock_guard<std::mutex> l(_queue_mutex);
        starters.swap(_starter_queues);
        schedds.swap(_schedd_queues);
    }
    for (auto &q : starters) q.second->rel_ref("Startd");
    for (auto &q : schedds) q.second->rel_ref("Startd");
    if (_own_endpoint) {
        // Its listener stops first: it serves the endpoint until then.
        listener()->stop();
        delete _own_endpoint;
    }
    if (theStartd == this) theStartd = nullptr;
}

const char *Startd::myName() { return startdName; }

void Startd::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER,
             "Usage: %s -f [-d] [-v] [-C core_directory] -c comm_directory\n",
             programName().data());
}

// The name is cut after its last slash and padded to 16 columns, so "/usr/sbin/Miroz_startd"
// prints 12 letters, 4 blanks and a separating blank, and the release starts at offset 17. The
// daemon test compares programs from that offset, so the width matters. A null program falls back
// to startdName.
void Startd::printVersion(const char *program) {
    const char *base = program ? strrchr(program, '/') : nullptr;
    base = base ? base + 1 : (program ? program : startdName);
    printf("%-16s %s  %s  %s  %s  %d\n", base, MIROZ_RELEASE, MIROZ_BUILD_NAME, MIROZ_RELEASE_DATE,
           MIROZ_BUILD_OS, 194);
    fflush(stdout);
}

// Returns 0 when the daemon may go on and a negative value when it must not. The -v pass runs over
// all arguments before the frame is initialized, so the version can be had without root, without
// -c and even beside a wrong option.
int Startd::initialize(int argc, char **argv) {
    // -v: the version line on standard output, and nothing else is done.
    for (int i = 1; i < argc && argv[i]; ++i)
        if (strcmp(argv[i], "-v") == 0) {
            printVersion(argv[0]);
            ::exit(0);
        }
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strcmp(argv[i], "-d") == 0) {
            ++_debug_mode;
        } else if (strcmp(argv[i], "-c") == 0) {
            // A missing value and a relative path are refused alike. The directory is the prefix
            // of the socket paths below and is also handed to the starters, so it has to mean the
            // same in another process.
            if (i + 1 >= argc || !argv[i + 1] || argv[i + 1][0] != '/') {
                dprintfx(D_ALWAYS, "%s: option -c needs an absolute directory.\n", myName());
                usage();
                return -1;
            }
            _comm = argv[++i];
        } else if (strcmp(argv[i], "-C") == 0) {
            // Steps over the option's value, which would otherwise be taken for an unknown option.
            // With -C as the last argument, i passes argc and the loop ends.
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
    // Set only once all the checks have passed; until then the two path getters return null.
    _unix_path = _comm + "/" + StartdUnixStreamFileName;
    _unix_dgram_path = _comm + "/" + StartdUnixDgramFileName;
    registerStartdCommands(commandTable());
    return 0;
}

const string &Startd::commDirectory() { return _comm; }

const char *Startd::netprocessUnixPath() {
    return _unix_path.empty() ? nullptr : _unix_path.data();
}

const char *Startd::netprocessUnixDgramPath() {
    return _unix_dgram_path.empty() ? nullptr : _unix_dgram_path.data();
}

// When an address is configured, the port is taken by openOwnEndpoint on that address alone, and 0
// here keeps the frame from taking it too. A socket on all addresses would stop a second startd on
// this host from using the same port.
int Startd::netprocessStreamPort() {
    std::lock_guard<std::mutex> l(_settings_mutex);
    return _settings.address.empty() ? startdPort() : 0;
}

// Returns a copy made under the lock, since a SIGHUP may replace the settings at any moment.
string Startd::machineName() {
    std::lock_guard<std::mutex> l(_settings_mutex);
    return _settings.machine;
}

// Fills a local set and installs it in one assignment under the mutex, so readers see the old
// settings or the new ones and no mixture. It also copes with a null configuration, in which case
// the fallbacks below supply the machine name, the starter and the interval.
void Startd::readSettings() {
    MzConfig *c = theConfig;
    StartdSettings s;
    if (c) {
        s.machine = c->param_string("STARTD_MACHINE");
        s.address = c->param_string("STARTD_ADDRESS");
        s.interval = c->param_int("STARTD_INTERVAL", 0, 0, MAX_CONFIG_INTERVAL_SECONDS);
        s.cpus = c->param_int("STARTD_CPUS", 0, 0);
        string bin = c->param_string("BIN");
        // With BIN set to /opt/mz/bin the default is that directory, a slash and starterName.
        // Without BIN it stays empty, and the search beside the startd's own program below takes
        // over.
        string def = bin.empty() ? string() : bin + "/" + starterName;
        s.starter = c->param_string("STARTER", def.data());
        s.starter_core = c->param_string("STARTER_COREDUMP_DIR");
        string logdir = c->param_string("LOGDIR");
        string deflt = logdir.empty() ? string() : logdir + "/StartLog";
        s.log_file = c->param_string("STARTD_LOG", deflt.data());
        s.debug_flags = c->param_string("STARTD_DEBUG");
        s.max_log_size = c->param_int("MAX_STARTD_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0);
        s.log_buffer_size = c->param_int("STARTD_LOG_BUFFER", 0, 0);
        s.trunc_on_open = c->param_bool("TRUNC_STARTD_LOG_ON_OPEN", false) ? 1 : 0;
    }
    if (s.machine.empty()) s.machine = Listener::local_host();
    // Has to follow the fallback for the machine name, as the adapters are looked up by that name.
    if (c) readAdapterStanzas(*c, s.machine, s.adapters);
    if (s.starter.empty()) {
        // Beside the startd's own program.
        char self[4096];
        // readlink writes no terminating zero; asking for one byte less than the buffer leaves
        // room to add it. "/opt/mz/Miroz_startd" is then cut to "/opt/mz". If the link cannot be
        // read, /usr/sbin stands.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        string dir = "/usr/sbin";
        if (n > 0) {
            self[n] = '\0';
            char *slash = strrchr(self, '/');
            if (slash) *slash = '\0';
            dir = self;
        }
        s.starter = dir + "/" + starterName;
    }
    // An absent or zero STARTD_INTERVAL becomes the default; passed on as 0 it would stop the
    // report timer.
    if (s.interval <= 0) s.interval = DEFAULT_INTERVAL;
    if (s.cpus < 0) s.cpus = 0;
    std::lock_guard<std::mutex> l(_settings_mutex);
    // The address and the log are those of the start: the endpoint and the
    // log file are open.
    if (!_settings.machine.empty()) {
        // A machine name already present marks a second or later read. The other settings, the
        // machine name among them, do take their new values then.
        s.address = _settings.address;
        s.log_file = _settings.log_file;
    }
    _settings = s;
}

void Startd::init_params() {
    MzNetProcess::init_params();
    readSettings();
    // Sent with the machine record, so the central manager can tell when this startd last read its
    // configuration.
    _config_time = int64_t(time(nullptr));
}

void Startd::config() {
    init_params();
    init_printer(1);
    // Tested only after init_printer, so the message goes through the printer that has just been
    // set up.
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

// Returns 0 when no address is configured, as the frame then listens itself, and -1 when the
// endpoint cannot be opened or served.
int Startd::openOwnEndpoint() {
    string address;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        address = _settings.address;
    }
    if (address.empty()) return 0;
    AddressListenInfo *info = new AddressListenInfo(address, startdPort());
    // Stored before it is opened, so that the destructor owns and deletes it whether or not the
    // opening succeeds.
    _own_endpoint = info;
    if (info->openBound() != 0 || startStreamConnectionThread(info) != 0) return -1;
    return 0;
}

void Startd::startThreads() {
    // Set before any endpoint is served, so that the first connection already has its loopback
    // name resolved.
    listener()->setPeerMachineFcn(&startd_peer);
    if (openOwnEndpoint() != 0) {
        dprintfx(D_ALWAYS, "%s: Cannot listen on its address. This process will exit now.\n",
                 myName());
        exit(1);
    }
    // Steps of an earlier startd are taken back before the frame's listeners start, and the
    // adopted ones are confirmed once those listeners run.
    recoverSteps();
    startListeners();
    confirmAdoptedSteps();
    int interval;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        interval = _settings.interval;
    }
    dprintfx(D_ALWAYS, "%s: reporting to the central manager every %d seconds.\n", myName(),
             interval);
    // The first report goes out at once; the timer would send it only after a full interval.
    reportMachine();
    reportAdaptersAndPower();
    // The timers count in milliseconds and the setting is in seconds: 30 becomes 30000. They start
    // last, when the steps and the endpoints are in place.
    _report_timer.update_interval(interval * 1000);
    _reap_timer.update_interval(1000);
}

void Startd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGHUP);
    // Writing to a peer that has closed its connection then fails with EPIPE and does not end the
    // daemon.
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Startd::handleSigterm() {
    dprintfx(D_ALWAYS, "%s: SIGTERM received, shutting down.\n", myName());
    // The steps are vacated first: their starters get SIGTERM, and have a
    // while to end.
    if (_steps.count() > 0) {
        _steps.vacateAll();
        // Waits at most 100 times 50 ms, about 5 seconds, and stops as soon as no step is left.
        // The loop reaps for itself, without waiting for the one-second timer.
        for (int i = 0; i < 100 && _steps.count() > 0; i++) {
            reapStarters();
            if (_steps.count() > 0) usleep(50000);
        }
    }
    // Must come before shutdown, which exits: the notice is only queued at first, and
    // reportShutdown gives it up to 5 seconds to be sent.
    reportShutdown(5000);
    shutdown();
}

void Startd::handleSigint() { handleSigterm(); }

void Startd::handleSighup() {
    static const char *sig = "virtual void Startd::handleSighup()";
    dprintfx(D_ALWAYS, "%s: SIGHUP received, reading the configuration again.\n", myName());
    {
        // Given back however the read ends, so a read that throws leaves no
        // reader waiting for ever.
        SemaphoreHolder hold(configLock(), SemaphoreHolder::WRITE, sig);
        // Only the read itself is under the write lock; the printer, the timer and the reports
        // follow after it has been given back.
        init_params();
    }
    init_printer(1);
    int interval;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        interval = _settings.interval;
    }
    _report_timer.update_interval(interval * 1000);
    // Reports straight away, so changed values do not wait for the next interval, which may be
    // long.
    reportMachine();
    reportAdaptersAndPower();
}

void Startd::shutdown() { exit(exitStatus()); }

void Startd::do_shutdown() {
    // The timers are quieted before the frame shuts down. The own endpoint is closed last and not
    // deleted here; the destructor does that after its listener has stopped.
    _report_timer.update_interval(0);
    _reap_timer.update_interval(0);
    MzNetProcess::do_shutdown();
    if (_own_endpoint) _own_endpoint->close();
}

// Builds a fresh record and returns it with one reference that the caller must release. The
// settings are copied first, so the system calls below run without the lock.
MzMachine *Startd::machineRecord() {
    StartdSettings s;
    {
        std::lock_guard<std::mutex> l(_settings_mutex);
        s = _settings;
    }
    RefHolder<MzMachine> m(new MzMachine(s.machine), record_label);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // STARTD_CPUS wins when positive; otherwise the online processors count, and if sysconf fails
    // the machine still reports 1.
    m->set_cpus(s.cpus > 0 ? s.cpus : int(online > 0 ? online : 1));
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        // Memory in megabytes, swap space in kilobytes.
        const int64_t unit = si.mem_unit ? int64_t(si.mem_unit) : 1;
        // The kernel counts in units of mem_unit bytes. With a unit of 1, a totalram of 8589934592
        // gives 8192 megabytes.
        m->set_real_memory(int64_t(si.totalram) * unit / (1024 * 1024));
        m->set_total_real_memory(int64_t(si.totalram) * unit / (1024 * 1024));
        m->set_free_real_memory(int64_t(si.freeram) * unit / (1024 * 1024));
        m->set_swap_space(int64_t(si.freeswap) * unit / 1024);
    }
    // Free disk space in kilobytes.
    string execute = theConfig ? theConfig->param_string("EXECUTE") : string();
    // Stays 0 when EXECUTE is not configured.
    m->set_disk(free_bytes(execute, false) / 1024);
    m->set_tmp(free_bytes("/tmp", false) / 1024);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) m->set_load_average(load[0]);
    int64_t now = int64_t(time(nullptr));
    // Idle since the keyboard daemon's last notice, or since the start.
    int64_t used = std::max(_start_time, _keyboard_time.load());
    // Started at 1000, last notice at 1600 and now 1660 gives 60. A clock that was set back gives
    // 0, not a negative time.
    m->set_keyboard_idle(int(now > used ? now - used : 0));
    m->set_startd_configtime(int(_config_time.load()));
    // Taken once, so that the state, the number of running steps and the list of steps in one
    // record agree with each other.
    std::vector<std::string> ids = _steps.ids();
    // Suspended outranks drained. A drained machine with steps still running says "Draining" and
    // changes to "Drained" once the last is gone; without either flag, the steps alone decide
    // between "Busy" and "Idle".
    const char *state = _suspended ? "Suspend"
                        : _drained ? (ids.empty() ? "Drained" : "Draining")
                                   : (ids.empty() ? "Idle" : "Busy");
    m->set_startd_state(string(state));
    m->set_startd_enteredstate(int(_start_time));
    m->set_startd_running(int(ids.size()));
    for (const std::string &id : ids) m->append_step(string(id.c_str()));
    m->set_opsys(string("Linux"));
    // Comes after set_cpus, because it reads the count from the record.
    startdMachineAdapters(m.get(), s.machine, m->cpus, s.adapters);
    return m.detach();
}

int Startd::reportMachine() {
    // Once the shut-down has been announced no machine report may follow it, or the central
    // manager would hear from a machine it has just been told is going.
    if (shuttingDown() || _shutdown_reported) return 0;
    RefHolder<MzMachine> m = RefHolder<MzMachine>::adopt(machineRecord(), record_label);
    StartdInfoOutboundTransaction *tx = new StartdInfoOutboundTransaction(m.get());
    m.release();
    RefHolder<OutboundTransAction> held(tx, "int Startd::reportMachine()");
    int rc = queueCollector(tx);
    if (rc == 0)
        dprintfx(D_ALWAYS, "%s: Cannot report the machine: no central manager is known.\n",
                 myName());
    // Returns 1 when the report was queued, which does not mean it has arrived, and 0 when nothing
    // was queued.
    return rc ? 1 : 0;
}

int Startd::reportShutdown(int wait_ms) {
    // The exchange lets a single caller through, even if two arrive together; later calls return 0
    // without sending.
    if (_shutdown_reported.exchange(true)) return 0;
    _report_timer.update_interval(0);
    StartdShutdownOutboundTransaction *tx = new StartdShutdownOutboundTransaction();
    // Keeps the transaction alive after it has been queued, as waitSent still reads it below.
    RefHolder<OutboundTransAction> held(tx, "int Startd::reportShutdown(int)");
    int sent = 0;
    if (queueCollector(tx) == 0) {
        dprintfx(D_ALWAYS, "%s: Cannot report the shut-down: no central manager is known.\n",
                 myName());
    } else {
        sent = tx->waitSent(wait_ms);
        dprintfx(D_ALWAYS, "%s: StartdShutdown %s the central manager.\n", myName(),
                 sent ? "sent to" : "could not be sent to");
    }
    return sent;
}

bool Startd::machineIsConfigured(const string &name) {
    MzConfig *c = theConfig;
    // Without a configuration no machine counts as configured, so orders that depend on this are
    // refused.
    if (!c || name.empty()) return false;
    RefHolder<ConfigStanza> s =
        RefHolder<ConfigStanza>::adopt(c->get_stanza(name.data(), STANZA_MACHINE),
                                       "bool Startd::machineIsConfigured(const string&)");
    return bool(s);
}

// The order of the tests matters: the peer's uid means something only on an authenticated
// connection, and the machine is looked at last. The text returned is the reason for the refusal.
const char *Startd::orderRefusal(MzStream &stream, Machine *peer) {
    if (!stream.isAuthenticated()) return "the connection is not authenticated";
    if (stream.peerUid() != 0 && stream.peerUid() != int(geteuid()))
        return "the sender is neither root nor the daemons' user";
    if (peer && machineIsConfigured(peer->name())) return nullptr;
    // On a local cluster of scale-across scheduling the main cluster's
    // schedd starts and ends the steps it divided over the clusters, this
    // one among them.
    if (PeerIdentity::isScaleAcrossMainSchedd(stream, theConfig)) return nullptr;
    return "the sending machine is not a machine of the cluster";
}

// Admits a single path component only, so the result lies directly under EXECUTE. With EXECUTE at
// /x, "node1.4.0" gives /x/node1.4.0, while "../keep" fails at its slash and ".." is caught by
// name. An empty result means a bad id or no EXECUTE, and startStep refuses in both cases.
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

int Startd::startStep(Job *job, const string &stepId, int64_t dispatchTime, const string &schedd) {
    if (shuttingDown()) return -1;
    if (_drained || _suspended) {
        dprintfx(D_ALWAYS, "Step %s: the startd is %s; the start is refused.\n", stepId.data(),
                 _suspended ? "suspended" : "drained");
        return -1;
    }
    if (stepDirectory(stepId).empty()) {
        dprintfx(D_ALWAYS, "\"%s\" is not a step id; the start is refused.\n", stepId.data());
        return -1;
    }
    if (startRefusedForClass(job, stepId)) return -1;
    std::string program, core;
    {
        // Copied under the lock because a SIGHUP may replace the strings while the step is being
        // started.
        std::lock_guard<std::mutex> l(_settings_mutex);
        program = _settings.starter.data();
        core = _settings.starter_core.data();
    }
    // Run as it is named, never looked up along a search path.
    if (program.empty() || program[0] != '/') {
        dprintfx(D_ALWAYS, "Step %s: the starter \"%s\" is not an absolute path; not started.\n",
                 stepId.data(), program.c_str());
        return -1;
    }
    // The step may run again here before its last starter has cleaned up.
    _steps.awaitEnd(stepId, dispatchTime, 15000);
    return _steps.start(job, stepId, dispatchTime, schedd, program, _comm.data(), core);
}

// Answers a starter that has announced itself by its pid. The step table says which job is meant
// for that pid; a pid it does not know gets nothing.
void Startd::sendJobStep(pid_t pid) {
    string id;
    RefHolder<Job> job = RefHolder<Job>::adopt(_steps.jobForStarter(pid, id),
                                               "Job *StartdSteps::jobForStarter(pid_t, string&)");
    if (!job) {
        dprintfx(D_ALWAYS, "AvailableStarter: starter %d has no step to run.\n", int(pid));
        return;
    }
    JobStepOutboundTransaction *tx = new JobStepOutboundTransaction(job.get(), id);
    job.release();
    RefHolder<MachineQueue> q = starterQueue(pid);
    dprintfx(D_FULLDEBUG, "Step %s goes to its starter %d.\n", id.data(), int(pid));
    q->enQueue(tx, nullptr);
}

// Finds or makes the one queue for this starter. With the directory /c and pid 4711 the socket is
// /c/.4711_startd_sun. The holder takes its own reference while the lock is still held, so
// reapStarters can drop the map's reference without the queue vanishing under a sender.
RefHolder<MachineQueue> Startd::starterQueue(pid_t pid) {
    std::lock_guard<std::mutex> l(_queue_mutex);
    MachineQueue *&slot = _starter_queues[pid];
    if (!slot) {
        string path = _comm + "/." + int(pid) + "_startd_sun";
        slot = new MachineQueue(path.data(), MZ_SOCKET_STREAM);
    }
    return RefHolder<MachineQueue>(slot, "MachineQueue *Startd::starterQueue(pid_t)");
}

int Startd::resendStatus(const string &stepId) {
    StartdStep step;
    // 0 means that the step is not known here; a known step gives 1 even if there is no status to
    // send yet.
    if (!_steps.find(stepId, step)) return 0;
    RefHolder<Status> last = RefHolder<Status>::adopt(
        _steps.lastStatus(stepId), "Status *StartdSteps::lastStatus(const string&)");
    if (!last) return 1;  // its starter has not reported yet
    relayStatus(step, last.get());
    last.release();
    return 1;
}

void Startd::resendAllStatuses() {
    // Works on a copy of the ids; a step that has gone in the meantime is skipped by resendStatus.
    for (const std::string &id : _steps.ids()) resendStatus(string(id.c_str()));
}

int Startd::sendJobLimit(const string &stepId, int kind) {
    StartdStep step;
    // A step without a running starter has nobody to tell, and gives 0 just as an unknown one
    // does. A return of 1 says the limit was queued, not that it was delivered.
    if (!_steps.find(stepId, step) || step.starter <= 0) return 0;
    int64_t hard = -1, soft = -1;
    _steps.wallClockLimit(stepId, hard, soft);
    // The wall-clock limit with the step's values.
    StarterLimitOutboundTransaction *tx =
        new StarterLimitOutboundTransaction(stepId, kind, MzLimit::RES_WALL_CLOCK, hard, soft);
    RefHolder<MachineQueue> q = starterQueue(step.starter);
    dprintfx(D_ALWAYS, "Step %s: %s wall-clock limit reached; JobLimit %d to its starter %d.\n",
             stepId.data(), kind == MZ_LIMIT_WALL_CLOCK_HARD ? "hard" : "soft", kind,
             int(step.starter));
    q->enQueue(tx, nullptr);
    return 1;
}

// Reads the list afresh on each call, so a reread configuration takes effect at once. Names are
// separated by blanks, tabs or commas in any mixture.
bool Startd::configuredCentralManager(const string &name) {
    if (name.empty()) return false;
    string cms = theConfig ? theConfig->param_string("CENTRAL_MANAGERS") : string();
    const char *p = cms.data();
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // The p > b test drops the empty piece that a trailing separator leaves: "cm1, cm2, "
        // gives cm1, cm2 and then nothing.
        if (p > b && sameCentralManager(string(b, int(p - b)).data(), name.data())) return true;
    }
    return false;
}

const char *Startd::centralManagerRefusal(MzStream &stream, Machine *peer) {
    if (const char *why = orderRefusal(stream, peer)) return why;
    if (configuredCentralManager(peer->name())) return nullptr;
    // The central manager in use now is accepted too, even if the list does not name it.
    string current = currentCentralManager();
    if (!current.empty() && sameCentralManager(current.data(), peer->name().data())) return nullptr;
    return "the sender is not a central manager of the configuration";
}

void Startd::newCentralManager(const string &name) {
    if (!configuredCentralManager(name)) {
        dprintfx(D_ALWAYS,
                 "CM_NOTIFY: %s is not a central manager of the configuration; the notice is "
                 "ignored.\n",
                 name.data());
        return;
    }
    // The change comes before the report, so that the report goes to the new central manager and
    // it learns of this machine without waiting for the timer.
    cmChange(name);
    reportMachine();
    dprintfx(D_ALWAYS, "CM_NOTIFY: the new central manager is %s.\n", name.data());
}

// One queue serves all the steps of a schedd, which is what keeps their messages in order. Unlike
// a starter's queue, it stays until the destructor.
RefHolder<MachineQueue> Startd::scheddQueue(const string &schedd) {
    std::lock_guard<std::mutex> l(_queue_mutex);
    MachineQueue *&slot = _schedd_queues[schedd.data()];
    if (!slot) slot = new MachineQueue(schedd.data(), scheddPort(), MZ_SOCKET_STREAM);
    return RefHolder<MachineQueue>(slot, "MachineQueue *Startd::scheddQueue(const string&)");
}

void Startd::relayStatus(const StartdStep &step, Status *status) {
    ScheddStatusOutboundTransaction *tx =
        new ScheddStatusOutboundTransaction(step.id, step.dispatch_time, status);
    RefHolder<MachineQueue> q = scheddQueue(step.schedd);
    dprintfx(D_FULLDEBUG, "Step %s: status goes to the schedd on %s.\n", step.id.data(),
             step.schedd.data());
    // A new status is kept for a startd started again before it is shared
    // (the last one, sent again, is kept already).
    RefHolder<Status> last = RefHolder<Status>::adopt(
        _steps.lastStatus(step.id), "Status *StartdSteps::lastStatus(const string&)");
    // Compares the objects, not their contents: resendStatus passes the very status the table
    // holds, so a repeat is not saved again.
    if (status && status != last.get()) StartdSteps::saveRelayed(step.id, status);
    last.release();
    _steps.setLastStatus(step.id, status);
    // The schedd writes an ended step to its history and forgets it when
    // the final status comes: the step's usage goes ahead of it, on the
    // same queue, so it is there to be written.
    if (status && !step.usage_sent && status->isTerminated() && status->dispatchUsage()) {
        dprintfx(D_ALWAYS, "Step %s: its usage goes to the schedd on %s.\n", step.id.data(),
                 step.schedd.data());
        q->enQueue(new AcctUpdateOutboundTransaction(step.id, status), nullptr);
        // Recorded in the table, as step is only the caller's copy. A later resend looks the step
        // up again, finds the mark and does not send the usage twice.
        _steps.setUsageSent(step.id);
    }
    q->enQueue(tx, nullptr);
}

// Collects ended starters and drops their queues, so that a pid the system uses again gets a new
// queue. A starter that never had one is passed over.
void Startd::reapStarters() {
    std::vector<pid_t> ended = _steps.reap();
    std::vector<MachineQueue *> gone;
    {
        std::lock_guard<std::mutex> l(_queue_mutex);
        for (pid_t pid : ended) {
            auto it = _starter_queues.find(pid);
            if (it == _starter_queues.end()) continue;
            gone.push_back(it->second);
            _starter_queues.erase(it);
        }
    }
    // Dropped outside the lock, as in the destructor.
    for (MachineQueue *q : gone) q->rel_ref("Startd");
}

void Startd::masterOrder(int code) {
    switch (code) {
        case ORDER_DRAIN:
            // Stops new starts only; steps already running go on to their end.
            _drained = true;
            dprintfx(D_ALWAYS, "%s: drained: no new step starts here.\n", myName());
            break;
        case ORDER_RESUME:
            _drained = false;
            // SIGCONT goes out only if the machine really was suspended; resuming one that was
            // merely drained sends no signal.
            if (_suspended.exchange(false)) _steps.signalAll(SIGCONT);
            dprintfx(D_ALWAYS, "%s: resumed.\n", myName());
            break;
        case ORDER_FLUSH:
            // The flag is set before the signals, so a start asked for from then on is refused
            // while the running steps are being flushed.
            _drained = true;
            {
                const int told = _steps.signalAll(SIGUSR2);
                dprintfx(D_ALWAYS, "%s: flushed: %d steps told to flush.\n", myName(), told);
            }
            break;
        case ORDER_SUSPEND:
            // Leaves _drained as it is. startStep refuses on either flag, and a resume clears
            // both.
            _suspended = true;
            {
                const int told = _steps.signalAll(SIGUSR1);
                dprintfx(D_ALWAYS, "%s: suspended: %d steps told to suspend.\n", myName(), told);
            }
            break;
        default:
            // An unknown code changes nothing and so sends no report.
            return;
    }
    reportMachine();
}

const char *Startd::masterRefusal(MzStream &stream, Machine *peer) {
    if (const char *why = orderRefusal(stream, peer)) return why;
    string here = Listener::local_host();
    // Relies on startd_peer, which gives connections from a loopback address the host's own name,
    // the one compared here.
    if (!peer || !(peer->name() == here)) return "the sender is not on this machine";
    return nullptr;
}
