// The execute-machine daemon: one Startd object per process, driven by the
// daemon frame.
//
//     Miroz_startd -f [-d] [-C dir] -c COMM
//     Miroz_startd -v    (the version line on standard output)
//
// It runs as root only. It listens on its stream port (MIROZ_STARTD_PORT,
// on STARTD_ADDRESS when one is configured, else on every address) and on
// its Unix-domain socket in the communication directory COMM; it reports its
// machine (StartdInfo, 20) to the collector port of the central manager at
// start and every STARTD_INTERVAL seconds; SIGTERM sends StartdShutdown (27)
// and ends the process with status 0; SIGHUP rereads the configuration.
//
// A start order's step runs under a starter the startd forks
// (StartdSteps); the starter's statuses go on to the step's schedd, and the
// schedd's orders reach the starter as signals (StartdOrders).
//
// Several instances may run on one host: each with its own configuration
// file, directories, machine name (STARTD_MACHINE) and address.
#ifndef STARTD_STARTD_H
#define STARTD_STARTD_H

#include <atomic>
#include <map>
#include <string>
#include <vector>
#include <cstdint>
#include <mutex>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/string.h"
#include "startd/StartdSteps.h"

class InetListenInfo;
class Job;
class MachineQueue;
class Status;
class Machine;
class MzMachine;
class MzStream;
class OutboundTransAction;

// Every STARTD_INTERVAL: the machine report to the central manager.
class StartdReportTimer : public IntervalTimer {
  public:
    StartdReportTimer() {}
    ~StartdReportTimer() override;
    void IntervalAction() override;
};

// Every second: the starters that ended are reaped.
class StartdReapTimer : public IntervalTimer {
  public:
    StartdReapTimer() {}
    ~StartdReapTimer() override;
    void IntervalAction() override;
};

// What a startd instance reads from its configuration.
// An adapter stanza the machine's stanza names (StartdAdapters.cpp).
struct StartdAdapterStanza {
    string name, network_type, interface_address, interface_netmask, interface_name;
    int64_t network_id = 1;  // the switch network the adapter is on
};

struct StartdSettings {
    string machine;       // STARTD_MACHINE, default the host name
    string address;       // STARTD_ADDRESS, empty: every address
    int interval = 0;     // STARTD_INTERVAL seconds
    int cpus = 0;         // STARTD_CPUS, 0: the host's count
    string starter;       // STARTER, the starter program
    string starter_core;  // STARTER_COREDUMP_DIR, its -C
    string log_file;
    string debug_flags;
    int max_log_size = 0;
    int log_buffer_size = 0;
    int trunc_on_open = 0;
    // The machine's adapter_stanzas, read with the configuration; none:
    // the host's interfaces are its adapters.
    std::vector<StartdAdapterStanza> adapters;
};

class Startd : public MzNetProcess {
  public:
    Startd();
    ~Startd() override;

    // Set while the object lives; cleared in its destructor once no timer
    // or listener thread can read it any more.
    static std::atomic<Startd *> theStartd;

    // Default seconds between machine reports.
    enum { DEFAULT_INTERVAL = 120 };

    // The version line of program (its base name), as every program of
    // the system prints it.
    static void printVersion(const char *program);
    // The command line; refuses to go on without root and without -c.
    int initialize(int argc, char **argv) override;
    void usage() override;
    const char *myName() override;
    const char *netprocessService() override { return nullptr; }
    // The configured port when the startd listens on every address; 0 when
    // it listens on its own address (its own endpoint, opened at start).
    int netprocessStreamPort() override;
    const char *netprocessUnixPath() override;
    // <COMM>/startd_unix_dgram: the keyboard daemon's notices (28).
    const char *netprocessUnixDgramPath() override;
    // The directory given with -c.
    const string &commDirectory() override;

    void config() override;
    void init_params() override;
    void form_logfilename(string &name) override { name = _settings.log_file; }
    const string &get_debugflags() override { return _settings.debug_flags; }
    int get_max_log_size() override { return _settings.max_log_size; }
    int get_max_logbuffer_size() override { return _settings.log_buffer_size; }
    int get_trunc_on_open() override { return _settings.trunc_on_open; }

    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void handleSighup() override;
    void startThreads() override;
    // The shut-down ends the process (with the exit status set so far).
    void shutdown() override;

    // The name this instance reports and answers under.
    string machineName();
    // How often -d was given.
    int debugMode() const { return _debug_mode; }

    // A fresh record of the machine (with a reference for the caller).
    MzMachine *machineRecord();
    // Queues a machine report toward the collector port; 1 when queued.
    int reportMachine();
    // Sends StartdShutdown and waits at most wait_ms for it to leave the
    // queue; 1 when it was sent.
    int reportShutdown(int wait_ms);

    // Null when the sender of an order may give it, else why not: an
    // authenticated connection of root or the daemons' user from a machine
    // of the configuration, or, on a local cluster of scale-across
    // scheduling, from a schedd of the main cluster's stanza.
    const char *orderRefusal(MzStream &stream, Machine *peer);
    // Whether name has a machine stanza in the configuration.
    bool machineIsConfigured(const string &name);

    // The step's directory under EXECUTE; empty for an id that cannot be a
    // file name (a step id is letters, digits, '.', '_' and '-' only).
    string stepDirectory(const string &stepId);

    // The steps and their starters.
    StartdSteps &steps() { return _steps; }
    // Starts a step of a start order from machine schedd: forks its
    // starter. As StartdSteps::start.
    int startStep(Job *job, const string &stepId, int64_t dispatchTime, const string &schedd);
    // The starter pid announced itself: its step goes to it (JobStepCmd).
    void sendJobStep(pid_t pid);
    // A status of the step from its starter goes on to the step's schedd;
    // a final one (the step ended) after the usage it carries (AcctUpdate).
    void relayStatus(const StartdStep &step, Status *status);
    // The queue toward the schedd on machine schedd, referenced for the
    // caller.
    RefHolder<MachineQueue> scheddQueue(const string &schedd);
    // Sends the step's last status to its schedd again: 1 when the step
    // runs here (with or without a status yet), 0 when it does not.
    int resendStatus(const string &stepId);
    // Sends the last status of each step whose starter this startd adopted
    // to the step's schedd once more; endUnheldStep ends one the schedd
    // refused, as a removal would (its processes are ended with its
    // starter): the schedd ended it while no startd ran here (a removal
    // that found the machine down, say), and nothing else would stop it.
    void confirmAdoptedSteps();
    void endUnheldStep(const string &stepId, int64_t dispatchTime);
    // Set only by the tests' startd program: asked before endUnheldStep
    // ends the step; true leaves it running.
    static bool (*keepUnheldStep)(const string &stepId);
    // Every step's last status to its schedd again.
    void resendAllStatuses();
    // The wall-clock limit of kind (2 hard, 3 soft) reached: JobLimit to the
    // step's starter. 1 when sent on its way, 0 for a step not run here.
    int sendJobLimit(const string &stepId, int kind);
    // Reaps the starters that ended.
    void reapStarters();
    // At start: the steps of the starters that outlived an earlier startd
    // (StartdRecovery.cpp).
    void recoverSteps();
    // The master's orders: drain (no new start), resume (starts again, and
    // suspended steps go on), flush (drain, and every starter is told to
    // flush its step), suspend (every starter suspends its step).
    enum MasterOrder { ORDER_DRAIN = 45, ORDER_RESUME = 46, ORDER_FLUSH = 47, ORDER_SUSPEND = 48 };
    void masterOrder(int code);
    bool drained() const { return _drained.load(); }
    // Null when the sender may give the master's orders, else why not: an
    // order's sender (orderRefusal) on this machine.
    const char *masterRefusal(MzStream &stream, Machine *peer);
    // Null when the sender may give the central manager's orders, else why
    // not: an order's sender (orderRefusal) that is a central manager of
    // the configuration.
    const char *centralManagerRefusal(MzStream &stream, Machine *peer);
    // Whether name is one of CENTRAL_MANAGERS.
    bool configuredCentralManager(const string &name);
    // The master names a new central manager: the reports go there from
    // now on (a name the configuration does not list is ignored, logged).
    void newCentralManager(const string &name);

    // --- the step services and the master's further orders
    // (StartdServices.cpp, StartdMasterOrders.cpp) ---
    // Queues tx to the starter of the step (consumed either way); 1 when
    // queued, 0 for a step without a starter here.
    int relayToStarter(const string &stepId, OutboundTransAction *tx);
    // A step's starter ended: the step's usage goes to its schedd as
    // AcctUpdate (60) when it has not gone ahead of the final status
    // (relayStatus sends it just before a final status); a step whose
    // starter sent no final status is ended here (reportUnreportedEnd).
    void stepEnded(const StartdStep &step, int waitStatus);
    // The starter ended without reporting the step's end (killed before
    // its first status, or before a recovering starter could take over):
    // what is left of the step is killed and the step's end goes to its
    // schedd as its starter would have sent it: REMOVED after a removal
    // order, REJECTED when it had not started to run, else VACATED.
    void reportUnreportedEnd(const StartdStep &step, int waitStatus);
    // Times the job CPU limits of the running steps (called every second).
    void checkCpuLimits();
    // The classes drained by the master (85 adds, 86 removes; 86 with no
    // class resumes every class).
    void drainClasses(const std::vector<std::string> &classes, bool drain);
    bool classDrained(const string &cls);
    // Whether the step's class is drained (logged when it is).
    bool startRefusedForClass(Job *job, const string &stepId);
    // The master's accounting event (61): noted in every running step's
    // usage.
    void accountingEvent(const string &event);
    // SendAllAdapters (120) and PowerStatus (189) to the collector port
    // (StartdAdapters.cpp).
    void reportAdaptersAndPower();
    // The keyboard daemon saw the keyboard or mouse used at when (28).
    void keyboardUsed(int64_t when);
    // The queue toward the starter's socket, referenced for the caller.
    RefHolder<MachineQueue> starterQueue(pid_t pid);

  protected:
    void do_shutdown() override;

  private:
    void readSettings();
    int openOwnEndpoint();

    StartdSettings _settings;
    std::mutex _settings_mutex;
    int _debug_mode = 0;
    string _comm;
    string _unix_path;
    string _unix_dgram_path;
    InetListenInfo *_own_endpoint = nullptr;
    StartdReportTimer _report_timer;
    std::atomic<int64_t> _config_time{0};
    int64_t _start_time = 0;
    std::atomic<bool> _shutdown_reported{false};
    std::atomic<bool> _drained{false};
    std::atomic<bool> _suspended{false};
    StartdSteps _steps;
    StartdReapTimer _reap_timer;
    std::mutex _queue_mutex;
    std::map<pid_t, MachineQueue *> _starter_queues;
    std::map<std::string, MachineQueue *> _schedd_queues;
    std::mutex _class_mutex;
    std::vector<std::string> _drained_classes;
    std::map<std::string, int> _cpu_limit_sent;  // step id -> kinds sent (bits)
    std::atomic<int64_t> _keyboard_time{0};      // last keyboard use (28)
};

#endif
