// The negotiator's daemon object: the one `cm` of the process, reached
// through cm::thecm. It owns the negotiator's indexes, step queues, locks and
// the job-key pool.
//
// The object is the negotiator's process frame (MzNetProcess): its start-up,
// listeners, signals, configuration and periodic monitors live in
// cmDaemon.cpp, cmConfig.cpp and cmMonitor.cpp.
#ifndef CM_CM_H
#define CM_CM_H

#include <sys/time.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "util/BitVector.h"
#include "coremz/runtime/Event.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "cm/daemon/MonitorMachines.h"
#include "cm/daemon/NegotiateCycle.h"
#include "cm/zorbane/CleanZbPartitions.h"
#include "cm/daemon/MonitorLocalCMs.h"
#include "cm/daemon/PeerClusters.h"
#include "cm/scaleacross/ScaleAcrossIdleSteps.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/daemon/Rebalance.h"
#include "cm/daemon/ShowThreadCount.h"
#include "cm/inbound/PendingStatusUpdates.h"
#include "cm/inbound/StepIntake.h"
#include "cm/scheduler/ClassicNegotiation.h"
#include "cm/scheduler/StepStarter.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/TimedQueues.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class ClusterPort;
class Step;
class Job;
class Credential;
class Machine;
class MzConfig;
class cmStep;
class cmJob;
class cmMachine;
class ClassRec;
class RunClassRec;
class Node;
class Machine_Allocation;
class UserRec;
class GroupRec;
class UserGroupRec;
class Scheduler;
class cmFairShareHashtable;
class cmMachineGroup;
class cmReservation;
struct ReservationQueues;
class cmZbManager;
class cmZbMachine;
class cmZbPartitionManager;
class ClusterAvailabilityVSpace;
class FileDesc;
class ResourceAllocation;
class TopDog;
class MachineQueue;
class OutboundTransAction;
class InboundTransAction;
class ScanSteps;
class UserCommand;
class MzStream;
class Machine_Allocation;
struct EXPR;

class cm : public MzNetProcess, public ReservationContext, public StepIntakeHost {
  public:
    cm();
    ~cm() override;
    cm(const cm &) = delete;
    cm &operator=(const cm &) = delete;

    static cm *thecm;

    // Allocators the core library creates the negotiator's objects through.
    static Step *allocStep();
    static Job *allocJob();
    static Machine *alloccmMachine();

    // ---------------------------------------------------------- process frame
    // Fills the command table after the frame's command-line processing.
    int initialize(int argc, char **argv) override;
    // Configuration at start-up: init_params under the configuration write
    // lock, the machines' copies, the banner. Without a readable
    // configuration the process ends with status 1.
    void config() override;
    // Copies the configuration into the daemon (also run by reconfig).
    void init_params() override;
    // Listeners (stream, collector, Unix-domain; one that cannot be opened
    // ends the start-up with status 1), the notice to the local master, the
    // statistics timer and the negotiate thread.
    void startThreads() override;
    // The log is set up once the configuration is read (by config, so the
    // banner reaches it); the frame's later call changes nothing.
    void init_printer(int flags) override;

    const char *myName() override;
    const char *myDebugName() override { return "cm_debug"; }
    const char *myDCEName() override;
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    const char *netprocessUnixPath() override;
    void form_logfilename(string &name) override;
    const string &get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_cm() override {}
    void init_cm_recovery() override {}
    int transactionOrigin() override { return 3; }
    MzConfig *allocateConfig() override;
    // ---------------------------------------------- peer clusters (cm/daemon/PeerClusters.h)
    // The frame's hooks for a peer's up mark, handed to peers.
    void startClusterDownThread(MzMCluster *cluster) override { peers.startDownThread(cluster); }
    void startClusterUpThread(MzMCluster *cluster) override { peers.startUpThread(cluster); }
    // The Zorbane objects and settings (ZORBANE_ENABLED and the bridge).
    void init_zorbane();

    // ----------------------------- scale-across distribution (ScaleAcrossDistribution.cpp)
    // On the main cluster: asks the job's schedd to submit the job to every
    // requested local cluster that is up with known contact (an empty list
    // or "any": every local cluster taking part); the others get their
    // reason line in the step's distribution message (and query messages).
    void distribute_job(cmJob *job) override;
    // One target, under the step's _scale_across_lock.
    void insert_sending_list(cmStep *step, MzMCluster *cluster, Vector<string> &names);
    // The messages, in order, as one meta command to the cluster's
    // negotiator (null: the main cluster's); 1 when queued.
    int queue_meta_command(MzMCluster *cluster, const std::vector<MetaData *> &messages) override;
    // On a local cluster: reports the step's arrival to the main cluster.
    void distributed_step_arrived(const string &stepId);
    // The admission of a new / an already known scale-across step. A known
    // Idle step that comes again is a termination for the start-and-preempt
    // collection of the backfill scheduler (taken before the step's lock).
    void processNewScaleAcrossStep(cmStep *step) override;
    void processDuplicateScaleAcrossStep(cmStep *known, cmStep *arrived) override;
    // On the main cluster: a scale-across step that is Pending, Starting,
    // Running or Vacate Pending when it comes from its schedd holds this
    // negotiator's machine (its main node) in its first node again. The
    // caller holds the step's lock for writing.
    void reassignStepMainNode(cmStep *step) override;
    // The two job-map slots after each job of a scale-across resend (code
    // 181): each an XDR int specification (0: empty) and, when not 0, a byte
    // buffer decoded into the job. Marks the job's first step distributed.
    // 0 when the stream failed (the batch ends); a map that cannot be
    // applied is logged and the job kept.
    int receiveJobMaps(MzStream &stream, cmJob *job) override;
    virtual int default_timer_interval() { return 60; }

    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Stops the daemon and ends the process with the exit status (0 unless
    // set): the frame's exit. Does not return.
    void shutdown() override;
    int commandTableDaemon() override { return MZ_NEGOTIATOR_TABLE; }

    // The peer machine of a connection: a configured machine of that host
    // name (connections from the loopback address come from this host), or
    // a machine object of the connection's own for any other host.
    static Machine *peerMachine(const char *host);
    bool machineIsConfigured(const string &name) override;

    // ---------------------------------------------------------- configuration
    void reconfig();
    // Applies the pending status updates and takes in the new jobs (the
    // loop's, cm/daemon/NegotiateCycle.h).
    void processPendingWork() { cycle.processPendingWork(); }

    // Pending status updates: the daemon's queue of them (pending_updates,
    // cm/inbound/PendingStatusUpdates.h). pendingStatusUpdate queues one
    // report (step, code) from any thread; the entry owns the step
    // reference the caller took.
    void pendingStatusUpdate(cmStep *step, AllCommands code) override {
        pending_updates.queue(step, code);
    }
    // The number of updates pending.
    int pendingStatusUpdates() { return pending_updates.count(); }
    // Moves every pending update into steps and codes (fast-path updates
    // first, each group in arrival order); returns the number moved.
    int pendingStatusUpdates(SimpleVector<cmStep *> &steps, SimpleVector<AllCommands> &codes) {
        return pending_updates.take(steps, codes);
    }
    // Applies every pending update in that order; returns their number. The
    // caller holds serverpath and update_queues_lock.
    int processPendingStatusUpdates() { return pending_updates.processAll(); }
    // Applies one update and releases its step reference.
    void processPendingStatusUpdate(cmStep *step, AllCommands code) {
        PendingStatusUpdates::processOne(step, code);
    }

    // ---------------------------------------------------------- monitors
    void monitor_machines(int interval);

    // --- configuration
    // Parses the configuration's SYSPRIO keyword as the right-hand side of
    // "SYSPRIO"; an absent or unparsable value gives "SYSPRIO = 0" (the
    // latter logged). Returns 1 when the configured value is in force.
    int set_sysprio_expression(const MzConfig *config);
    // The same for MACHPRIO with its default "MACHPRIO = 0 - (LoadAvg)".
    int set_machprio_expression(const MzConfig *config);
    // --- members of the daemon object, in order
    UiList<cmMachine> machine_down_list;
    ShowThreadCount thread_count_timer;
    MonitorMachines monitor_machines_timer;
    Rebalance rebalance_timer;
    CleanZbPartitions clean_partitions_timer;
    MonitorLocalCMs monitor_local_cms_timer;
    // The peer clusters: their up marks, the contacts and the port for
    // other clusters.
    PeerClusters peers{this};
    // The step intake from the schedds (cm/inbound/StepIntake.h), with the
    // credentials of the jobs taken in.
    StepIntake intake{*this, *this};
    // The start of steps (cm/scheduler/StepStarter.h).
    StepStarter starter{*this};
    // The default scheduler's classic negotiation and its waiting steps'
    // reasons (cm/scheduler/ClassicNegotiation.h).
    ClassicNegotiation classic{*this, starter};
    PendingStatusUpdates pending_updates{*this};
    string unix_path;
    // The negotiate loop, the requests for a cycle and the pending
    // reconfiguration (cm/daemon/NegotiateCycle.h).
    NegotiateCycle cycle{*this};
    // The loop's dispatch event under its old name, while callers move.
    Event &dispatch_event = cycle.dispatch_event;
    // The Zorbane query machine and the bridge's log (init_zorbane); null
    // for a cluster without Zorbane.
    cmZbMachine *zb_query_machine = nullptr;
    FileDesc *bridge_log_read = nullptr;
    FileDesc *bridge_log_write = nullptr;
    FILE *bridge_log_file = nullptr;
    int bridge_log_fd = -1;
    // The scale-across cycle's state (its lock, timer, event, the clusters
    // it waits on, the synchronisation and the idle steps) is the backfill
    // context's.

    void incMachineIndex(cmMachine *m) override;
    int schedulerType() const override;
    SchedulerHooks *runningScheduler() override;
    void tapNegotiatorThread() override { cycle.tapNegotiatorThread(); }
    void send_job_not_run(cmStep *step) override;

    // The user commands' scans and the machines' status walk are the
    // context's (scan_steps, send_status: cm/state/cmStepScan.cpp).
    // Calls callback once with the daemon object (the cluster's status).
    void send_cluster_status(int (*callback)(cm *, void *), void *argument);
    // A send_status callback: orders the machine's schedd, when it is
    // available, to send again its jobs for the peer cluster (an
    // MzMCluster). Always 1.
    static int sendRefetchTx(cmMachine *machine, void *cluster);

    // The step intake from the schedds: forwards to intake (NegotiatorContext
    // says what each does).
    int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code) override {
        return intake.receive_steps(stream, jobs, code, nullptr);
    }
    int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code,
                      std::vector<cmJob *> *sent) override {
        return intake.receive_steps(stream, jobs, code, sent);
    }
    void process_received_steps(Vector<cmJob *> *jobs) override {
        intake.process_received_steps(jobs);
    }
    bool scheddUpForIntake(cmMachine *m) override { return StepIntake::scheddIsUp(m); }

    // The classic negotiation is the service classic's
    // (cm/scheduler/ClassicNegotiation.h).
    //
    // The adapters of the machine for the step's first node, as the classic
    // negotiation counts them: the instances they serve, 0 when they cannot
    // serve every requirement.
    int check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                            int unused);
    // Reconfiguration: a running-step limit that was set (old_limit 0 or
    // more) and now lets more steps run marks the Idle steps of the user's
    // or group's class-user queues (of the schedd's steps) for a rescan
    // (cmConfig.cpp).
    static void rescan_raised_limit(UserGroupRec *r, int old_limit, const char *what);
    static void rescan_raised_schedd_limit(cmMachine *m, int old_limit);

    // The start of steps: forwards to starter (StepStarter says what each
    // does).
    int assign_step(Machine_Allocation *alloc, cmStep *step, Vector<cmMachine *> *machines) {
        return starter.assign_step(alloc, step, machines);
    }
    void start_step(cmStep *step) override { starter.start_step(step); }
    void adjust_loadavg(cmStep *step) override { starter.adjust_loadavg(step); }
    void adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *counts) {
        starter.adjust_loadavg_machs(machines, counts);
    }
    void release_assigned(cmMachine *m) override { starter.release_assigned(m); }

    void requestCycle() override { cycle.requestCycle(); }

  protected:
    // The frame's stop (listeners, queues), then the timers and the log.
    void do_shutdown() override;

  private:
    // The machines of the configuration: a record for every machine stanza.
    void add_configured_machines();
    // User, group and class limits, copied again from their stanzas. 0 when
    // a "default" stanza the limits fall back to is missing (nothing is
    // changed then).
    int reconfig_records();
    void reconfig_machines();

    // serverpath's and the queues' holds of config or reconfig while it
    // reads the configuration (null otherwise): init_params gives them up
    // while it chooses the scheduler.
    struct ConfigReadHolds;
    ConfigReadHolds *_read_holds = nullptr;
    std::atomic<bool> _printer_ready{false};
    string _debug_flags;
};

#endif
