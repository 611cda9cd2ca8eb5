#include "Kbdd.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KbddSettings.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/Version.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

Kbdd *Kbdd::theKbdd = nullptr;

namespace {

// Ends the process at once with status 0, its output written: the other
// threads are not waited for.
void end_now() {
    fflush(nullptr);
    _exit(0);
}

}  // namespace

XEventCommand::XEventCommand() : OutboundTransAction(MZ_CMD_X_EVENT, MZ_SOCKET_DGRAM) {}

void XEventCommand::do_command() { _result = _stream->endofrecord(TRUE) ? 1 : 0; }

KeyboardTimer::KeyboardTimer() { set_action_takes_control(); }

// The orphan check runs with the process-wide control, the keyboard check
// without it; the control is not kept between ticks (the timer's thread
// holding it from one tick to the next kept the daemon's other threads
// waiting for it).
void KeyboardTimer::IntervalAction() {
    Kbdd *k = Kbdd::theKbdd;
    if (k == nullptr) return;
    {
        ControlHold control;
        k->check_orphan();
    }
    if (KbddGeneric *p = k->platform()) p->checkKeyboard();
}

Kbdd::Kbdd(int kind) : MzNetProcess(kind) { theKbdd = this; }

Kbdd::~Kbdd() {
    _keyboard_timer.stop();
    if (MachineQueue *q = _startd_queue.exchange(nullptr)) {
        // The reference taken when the queue was made.
        string name = q->description();
        int left = q->rel_ref("virtual Kbdd::~Kbdd()");
        dprintfx(D_LOCKING, "%s: Machine Queue %s reference count decremented to %d\n",
                 "virtual Kbdd::~Kbdd()", name.data(), left);
    }
    delete _platform;
    _platform = nullptr;
    if (theKbdd == this) theKbdd = nullptr;
}

const char *Kbdd::myName() { return kbddName; }
const char *Kbdd::myDCEName() { return kbddName_DCE; }

int Kbdd::initialize(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i]; ++i)
        if (strcmp(argv[i], "-v") == 0 && argc == 2) {
            printf("%-16s %s  %s  %s  %s  %d\n", kbddName, MIROZ_RELEASE, MIROZ_BUILD_NAME,
                   MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, 194);
            fflush(stdout);
            ::exit(0);
        }
    int rc = MzNetProcess::initialize(argc, argv);
    if (rc < 0) return rc;
    // The master's options: -f (foreground), -c COMM, -C core directory.
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            _comm = argv[++i];
        } else if (strcmp(argv[i], "-C") == 0 && i + 1 < argc) {
            ++i;
        } else if (strcmp(argv[i], "-f") != 0) {
            dprintfx(D_ALWAYS, "%s: unknown option %s.\n", myName(), argv[i]);
            return -1;
        }
    }
    return 0;
}

void Kbdd::init_platform() {
    delete _platform;
    _platform = allocKbddLinux();
}

void Kbdd::init_params() {
    MzNetProcess::init_params();
    MzConfig *c = theConfig;
    if (c) {
        if (_comm.empty()) _comm = c->param_string("COMM");
        string logdir = c->param_string("LOGDIR");
        string deflt = logdir.empty() ? string() : logdir + "/KbdLog";
        // The log stays the one of the start.
        if (_log_file.empty()) _log_file = c->param_string("KBDD_LOG", deflt.data());
        _debug_flags = c->param_string("KBDD_DEBUG");
        _max_log_size = c->param_int("MAX_KBDD_LOG", MzConfig::DEFAULT_MAX_LOG_SIZE, 0);
        _log_buffer_size = c->param_int("KBDD_LOG_BUFFER", 0, 0);
        _trunc_on_open = c->param_bool("TRUNC_KBDD_LOG_ON_OPEN", false) ? 1 : 0;
        // The log is open before the keywords and the banner are logged.
        if (!_log_open) {
            init_printer(1);
            _log_open = true;
        }
        // The display's authority file; the copy stays in the environment.
        string xauth = string("XAUTHORITY=") + c->param_string("KBDD_XAUTHORITY");
        putenv(strdup(xauth.data()));
    }
    if (_platform) _platform->init_x_kbdd();
    init_wakeup_timers();
}

void Kbdd::init_wakeup_timers() {
    char *value = param("polling_frequency");
    std::string log;
    _polling_frequency = readPollingFrequency(value, log);
    free(value);
    dprintfx(D_ALWAYS, "%s", log.c_str());
    _polling_interval = _polling_frequency * 1000;
    _keyboard_timer.update_interval(_polling_interval.load());
}

void Kbdd::config() {
    init_platform();
    init_params();
    // A check before the queue is there sends nothing.
    string path = commDirectory() + "/" + StartdUnixDgramFileName;
    _startd_queue = new MachineQueue(path.data(), MZ_SOCKET_DGRAM);
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "***          MIROZ_KBDD STARTING UP          ***\n");
    dprintfx(D_ALWAYS, "**************************************************\n");
    dprintfx(D_ALWAYS, "\n");
}

void Kbdd::set_sigs() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    Thread::origin_thread->ignore_signal(SIGPIPE);
}

void Kbdd::update_startd() {
    Kbdd *k = theKbdd;
    MachineQueue *q = k ? k->_startd_queue.load() : nullptr;
    if (q != nullptr) q->enQueue(new XEventCommand(), nullptr);
}

void Kbdd::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT. Exiting Keybdd.\n");
    end_now();
}

void Kbdd::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Exiting Keybdd.\n");
    end_now();
}

void Kbdd::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM. Exiting Keybdd.\n");
    end_now();
}

void Kbdd::handleSighup() {
    dprintfx(D_ALWAYS, "SIGHUP received: rereading config files.\n");
    MZ_CONFIG_WRITE_HOLD(hold, configLock());
    init_params();
}
