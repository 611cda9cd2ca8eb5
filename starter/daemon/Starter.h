// The starter's process object: one per process. The folders below reach
// it through StarterContext (process/StarterContext.h), which it hands to
// its job manager and its transactions.
// The startd starts one starter per step with "-p 195 -c <COMM>"; the
// starter listens on COMM/.<pid>_startd_sun, announces itself to the
// startd (AvailableStarter, 129) or, with -s, asks for its step
// (SendJobStep, 88), then serves the startd's orders on its single
// dispatcher thread until the job manager ends the process.
#ifndef STARTER_STARTER_H
#define STARTER_STARTER_H

#include <sys/types.h>

#include <vector>

#include "coremz/frame/MzSingleNetProcess.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/runtime/string.h"
#include "starter/process/StarterContext.h"

class Job;
class JobMgr;
class OutboundTransAction;
class Step;
class StepOrders;

class Starter : public MzSingleNetProcess, public StarterContext {
  public:
    enum { STARTD_PROTOCOL_VERSION = 195 };
    // Exit statuses.
    enum {
        EXIT_OK = 0,
        EXIT_VERSION = 1,
        EXIT_NO_PROTOCOL = 2,
        EXIT_PROTOCOL_NOT_NUMERIC = 3,
        EXIT_PROTOCOL_MISMATCH = 4,
        EXIT_USAGE = 5,
        EXIT_BAD_STEP_ID = 6,
        EXIT_NO_JOB = 7,
        EXIT_NOT_ANNOUNCED = 8,
        EXIT_COMM_MISMATCH = 9
    };
    Starter();
    ~Starter() override;

    // Frame overrides.
    int initialize(int argc, char **argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void exit(int status) override;
    void usage() override;
    const char *myName() override;
    const char *myDCEName() override;
    const char *netprocessUnixPath() override { return _startd_path.data(); }
    void init_printer(int flags) override;
    void form_logfilename(string &name) override;
    const string &get_debugflags() override { return _debug_flags; }
    int get_max_log_size() override { return _max_log_size; }
    int get_max_logbuffer_size() override { return _log_buffer_size; }
    int get_trunc_on_open() override { return _trunc_on_open; }
    void init_params() override;
    void check_orphan() override;
    MzConfig *allocateConfig() override;
    int commandTableDaemon() override;
    void set_reconfig_adapters() override { _reconfig_adapters = 1; }
    int get_reconfig_adapters() override { return _reconfig_adapters; }
    void clear_reconfig_adapters() override { _reconfig_adapters = 0; }
    void set_dynamic_adapters() override { _dynamic_adapters = 1; }
    int get_dynamic_adapters() override { return _dynamic_adapters; }
    void clear_dynamic_adapters() override { _dynamic_adapters = 0; }

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // StarterContext.
    MzSingleNetProcess &process() override { return *this; }

    // Step intake.
    void assignJob(Job *job) override;
    void processJob();
    Job *job() const override { return _job; }
    JobMgr *jobMgr() const override { return _job_mgr; }
    // Gives the job up (the job manager is deleted first).
    void releaseJob();

    // Sends tx to the startd: its Unix-domain socket first, its port when
    // that gave up. 1 when the send failed, else 0.
    int enqueueToStartd(OutboundTransAction *tx) override;

    // Limit notices of the startd: kinds 0, 2, 4 hard, 1, 3, 5 soft.
    void jobLimitExceeded(int kind) override;

    // The sockets of the step: the child socket ("_child_sun", reports of
    // the starter's children, served through the command table) and the
    // passed-descriptor socket ("_pos_sun"); both belong to the job owner
    // (mode 0600) and admit only that user and root. 0 listening, 1 failed
    // with the reason in error.
    int childListenSocket(Step *step, string &error) override;
    int enableBaseUnixSocket(string &error) override;
    const string &childSocketPath() const override { return _child_path; }
    void receiveOpenSocket(int fd, int command);

    void enableOrphanTimer();
    // A TCP listen socket served through the command table (the MPICH
    // master's); its port, or -1.
    int enableMasterListenSocket(InetListenInfo *info) override;

    // The administrator's identity (the product user, MIROZ_USER). Once the
    // configuration is read, the starter's effective ids are the
    // administrator's whenever it waits for its next event; its real and
    // saved ids stay root, and it acts on each event as root (the job's
    // children start as their owners from there). Without a usable
    // administrator (no password entry, or root) the starter stays root.
    int init_userid() override;
    // In a child before it becomes a prolog or epilog: every id becomes
    // the administrator's (taken in the parent: a child looks nothing up).
    // 0, or -1 (no administrator, or a switch failed).
    int setMirozUid() override;
    int adminUid() const override { return _admin_uid; }
    const string &adminHome() const override { return _admin_home; }

    const string &protocolVersion() const { return _protocol; }
    const string &commArgument() const override { return _comm_arg; }
    const string &requestedStep() const { return _requested_step; }
    int recovery() const { return _recovery; }

  private:
    void startBaseUnixConnection();
    void reportCommDirError();
    void setCoreDumpHandlers();
    void closeListenSockets();
    // The owner of the job's files and processes (-1 without a job).
    void jobOwner(uid_t &uid, gid_t &gid);
    void printVersion();
    // The identity switches of init_userid's wait hooks.
    void actAsRoot();
    void restAsAdministrator();
    // SIGINT and SIGQUIT: the order to the step, or the end of a starter
    // that has none yet.
    void orderOrExit(void (StepOrders::*order)(), const char *signal);

    int _orphan_timer = 0;
    pid_t _parent = 0;
    JobMgr *_job_mgr = nullptr;
    Job *_job = nullptr;
    string _protocol;
    string _requested_step;
    string _comm_arg;
    string _log_file;
    bool _log_formed = false;
    int _recovery = 0;
    UnixListenInfo *_child_info = nullptr;
    UnixListenInfo *_base_info = nullptr;
    string _child_path;
    string _startd_path;
    int _reconfig_adapters = 0;
    int _dynamic_adapters = 0;

    string _debug_flags;
    int _max_log_size = 0;
    int _log_buffer_size = 0;
    int _trunc_on_open = 0;
    int _polling = 0;

    string _admin_name;
    string _admin_group;
    string _admin_home;
    int _admin_uid = -1;
    int _admin_gid = -1;
    std::vector<gid_t> _admin_groups;
};

#endif
