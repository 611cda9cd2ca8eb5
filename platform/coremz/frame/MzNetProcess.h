// The process frame of the daemons: their configuration, log, signals and
// the hooks a daemon overrides. One object per process
// (MzNetProcess::theMzNetProcess).
//
// Start-up through NetProcess::main: initialize (options, then the command
// table) -> config (init_params: allocateConfig, the files read, the
// settings common to every daemon) -> init_printer (the log from
// form_logfilename, get_debugflags, get_max_log_size,
// get_max_logbuffer_size, get_trunc_on_open) -> set_sigs -> startThreads.
//
// Signals registered with registerSignal reach handleSighup (1),
// handleSigint (2), handleSigquit (3), handleSigterm (15), handleSigusr1,
// handleSigusr2, handleSigcont and handleSigtstp on the frame's signal
// thread (in a single-threaded process: on its dispatcher thread).
#ifndef COREMZ_MZNETPROCESS_H
#define COREMZ_MZNETPROCESS_H

#include <atomic>
#include <mutex>

#include "coremz/frame/NetProcess.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/string.h"

class MzConfig;
class MzPrinter;
class Printer;
class Step;
class Machine;
class MzSwitchAdapter;
class MzMCluster;
class OutboundTransAction;
class MachineQueue;

class MzNetProcess : public NetProcess {
  public:
    explicit MzNetProcess(int kind);
    ~MzNetProcess() override;

    int kind() const { return _kind; }

    // Life cycle.
    int initialize(int argc, char **argv) override;
    // init_params().
    void config() override;
    // Registers SIGINT, SIGTERM and SIGHUP, then hands SIGPIPE to the origin
    // thread's signal operation (ignored from then on).
    void set_sigs() override;
    const char *myDebugName() override { return "mznetprocess_debug"; }

    // Logs.
    // Makes the command table (empty) that the daemon's initialize fills.
    virtual void initCommandTable();
    // Builds the process's printer from the log hooks (again on a later
    // call, so new settings take effect) and makes it the default printer.
    // flags are the caller's (the frame passes 1); the log is the same.
    void init_printer(int flags) override;
    // The log file; empty (the default) logs to standard error.
    virtual void form_logfilename(string &name);
    // Debug categories as text (see MzPrinter::set_debug_flags); default
    // none beyond D_ALWAYS.
    virtual const string &get_debugflags();
    // Bytes; 0 = no limit (default).
    virtual int get_max_log_size() { return 0; }
    virtual int get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual void init_log() {}

    // Initialisation.
    // Make sure the SPOOL and EXECUTE directories exist. 0, or -1 (logged).
    virtual int init_spool();
    virtual int init_execute();
    virtual int check_path_permissions() { return 0; }
    // The process's user name from its effective user id.
    virtual int init_userid();
    virtual int reinit_userid();
    virtual void init_accounting() {}
    virtual void init_cm() {}
    virtual void init_cm_recovery() {}
    // Reads the configuration (the first time into a new object from
    // allocateConfig; theConfig stays null when that fails) and the
    // settings common to every daemon. A daemon calls it again to
    // reconfigure, holding the configuration lock for write; a re-read that
    // fails keeps the previous configuration.
    virtual void init_params();
    // 0 when the last read of the files in init_params succeeded, else -1.
    int configResult() const { return _config_rc; }
    virtual void do_init_params() {}
    virtual void do_sec_setup() {}
    virtual void init_queues() {}
    // The ports of the negotiator, its collector, the schedd and its status
    // port, the master (stream and datagram) and the startd, from the
    // configuration or the defaults.
    virtual void set_daemon_port_numbers();
    virtual int minOrvexinstalled() { return 0; }

    // Central manager. The process talks to the current central manager:
    // the one a change-over last named (cmChange), else the first of
    // CENTRAL_MANAGERS. It keeps up to three queues toward it, made on
    // first use: toward the negotiator's stream port, toward its collector
    // port, and a second one toward the stream port for updates that must
    // not wait behind the other transactions.
    enum { CM_NEGOTIATOR_QUEUE = 0, CM_COLLECTOR_QUEUE = 1, CM_UPDATE_QUEUE = 2, CM_QUEUES = 3 };
    // Puts tx on the queue which toward the current central manager (made
    // first when create is set). Non-zero when queued; 0 without a central
    // manager or port, without the queue (create unset), or once the
    // shut-down has closed the queues to new ones.
    int queueCentralManager(int which, OutboundTransAction *tx, bool create = true);
    // queueCentralManager for the negotiator queue and the collector queue.
    virtual int queueNegotiator(OutboundTransAction *tx);
    virtual int queueCollector(OutboundTransAction *tx);
    // Makes the queue which when it is missing; non-zero when it is there.
    int openCentralManagerQueue(int which);
    // The change-over: name becomes the current central manager. Every
    // queue that is missing or sends to another central manager is
    // replaced by one toward name (blocked when the queues are), and what
    // waits on the old one moves over in its order; cmQueueChanged is told
    // of each. The old queues are released after their threads end.
    virtual void cmChange(const string &name);
    // For the retry hooks: a transaction whose send failed on a queue
    // toward an earlier central manager is put on the queue which toward
    // the current one. 1 when it moved (the hook then answers 2), else 0.
    int followCentralManager(OutboundTransAction *tx, int which);
    string currentCentralManager();
    // Blocks every queue toward the central manager, those made later too;
    // unBlockCmQueues lets them send again. drainNegotiator and
    // unBlockNegotiator do the same.
    void drainCmQueues();
    void unBlockCmQueues();
    virtual void drainNegotiator();
    void unBlockNegotiator();
    // Whether the queues toward the central manager are blocked.
    bool cmQueuesDrained();
    // Drops the queues toward the central manager and the master (each
    // last release waits for its queue's thread). The destructor does it;
    // a daemon does it before its own members go.
    void releaseCmQueues();
    // Whether two names are the same central manager (default: the same
    // name, ignoring case).
    virtual bool sameCentralManager(const char *a, const char *b);
    // The first of CENTRAL_MANAGERS ("" without one).
    string centralManager();

    // The master of this machine (its stream port on this host). Puts tx
    // on the queue toward it (made on first use). Non-zero when queued; 0
    // without a master port or once the shut-down has begun (tx is then
    // cancelled).
    int queueLocalMaster(OutboundTransAction *tx);
    // Transactions on that queue, the one being sent included.
    int localMasterPending();

    virtual int transactionOrigin() { return 0; }
    virtual void cmRecovery(string, int) {}
    virtual void check_orphan() {}
    virtual int statusUpdateAck(int status, Step *) { return status; }
    virtual const string &getProcessUidName();
    virtual const char *myDCEName() { return "MzNetProcess_DCE"; }
    // The communication directory: copied from the configuration's COMM
    // setting at the first call that finds it empty, so a later
    // reconfiguration does not change it.
    virtual const string &commDirectory();

    // Adapters.
    virtual void adapterFailure(MzSwitchAdapter *) {}
    virtual void adapterRecovery(MzSwitchAdapter *) {}
    // The configuration object of this daemon's kind (plain MzConfig).
    virtual MzConfig *allocateConfig();
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}
    virtual int switchTableIndex() { return 0; }

    // Mail and clusters.
    virtual void sendRemoteMail(string &, string &, string &, string &, string *) {}
    virtual void sendLocalMailAdmin(string &, string &, string &, string &, string &) {}
    virtual void startClusterDownThread(MzMCluster *) {}
    virtual void startClusterUpThread(MzMCluster *) {}

    // Signals. SIGINT and SIGTERM shut the process down (main then returns
    // the exit status); the others do nothing.
    virtual void handleSigquit() {}
    virtual void handleSigint();
    virtual void handleSigterm();
    virtual void handleSighup() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // Makes the frame call the signal's handle* hook when it arrives. 0, or
    // -1 for a signal without a hook (SIGPIPE is ignored, not handled).
    int registerSignal(int sig);
    // Runs the hook of sig now.
    void handleSignal(int sig);

    // The process-wide configuration lock (installed as
    // SemaphoreConfig::process_lock while the object lives).
    SemaphoreConfig &configLock() { return _config_lock; }

    // Ports filled by set_daemon_port_numbers.
    int negotiatorPort() const { return _negotiator_port; }
    int collectorPort() const { return _collector_port; }
    int scheddPort() const { return _schedd_port; }
    int scheddStatusPort() const { return _schedd_status_port; }
    int masterPort() const { return _master_port; }
    int masterDgramPort() const { return _master_dgram_port; }
    int startdPort() const { return _startd_port; }

    static MzNetProcess *theMzNetProcess;
    // Null when no configuration could be read.
    static MzConfig *theConfig;

  protected:
    // Where a registered signal goes: here, handleSignal on the signal
    // thread.
    virtual void deliverSignal(int sig);

    // Stops the listeners; from then on no queue toward the central manager
    // or the master is made.
    void do_shutdown() override;
    // Told after the change-over replaced (or made) the queue which, with
    // the number of transactions moved onto it.
    virtual void cmQueueChanged(int /*which*/, int /*moved*/, const string & /*cm*/) {}

    int _kind;
    string _user_name;

  private:
    static void signal_entry(int sig);

    // The port a central-manager queue sends to.
    int cmQueuePort(int which) const;
    // A queue toward cm for which (blocked when the queues are); under
    // _queue_mutex.
    MachineQueue *makeCmQueue(int which, const string &cm);

    SemaphoreConfig _config_lock;
    // Guards the queues below and the central manager's name.
    std::mutex _queue_mutex;
    struct CmQueue {
        MachineQueue *queue = nullptr;
        string cm;  // the central manager it sends to
    };
    CmQueue _cm_queues[CM_QUEUES];
    string _notified_cm;
    bool _cm_queues_drained = false;
    bool _queues_closed = false;
    MachineQueue *_master_queue = nullptr;
    std::mutex _comm_mutex;
    string _comm_directory;
    MzPrinter *_printer = nullptr;
    Printer *_previous_printer = nullptr;
    bool _printer_installed = false;
    bool _owns_config = false;
    int _config_rc = -1;

    std::atomic<int> _negotiator_port{9614};
    std::atomic<int> _collector_port{9612};
    std::atomic<int> _schedd_port{9605};
    std::atomic<int> _schedd_status_port{9606};
    std::atomic<int> _master_port{9616};
    std::atomic<int> _master_dgram_port{9617};
    std::atomic<int> _startd_port{9611};
};

#endif
