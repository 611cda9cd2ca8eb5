// The schedd's daemon object, reachable everywhere as
// QdDaemon::theQdDaemon (and as MzNetProcess::theMzNetProcess); the folders
// below this one reach what they need of it through the interfaces of
// schedd/context (its registry, its step orders, its spool) and its
// history (schedd/history/ScheddHistoryAccess.h), which it implements. It
// holds the schedd's state: the job and step registry, the reservation
// tree, the fair-share table, the spool queues, the listeners, the timers,
// the step counters and the daemon state.
//
// Start-up (through the frame's main): initialize (the command line, then
// the command table) -> config (the configuration, the log, the spool
// queues, the banner) -> set_sigs -> startThreads (the fair-share records
// from the spool, the stream and status listeners, the timers, the reset
// notice to the central manager). SIGHUP rereads the configuration;
// SIGTERM, SIGQUIT and SIGINT end the process through shutdown (the frame's
// exit, whose stop runs do_shutdown once), which tells the central manager
// and exits with the recorded status.
//
// Registry: the job tree and the step tree under globalScheddTreeLock, and
// the look-ups, insertions and deletions every handler goes through, are
// the registry's (schedd/records/ScheddJobRegistry.h, with the rules for
// references); the daemon answers the folders' interfaces with it.
#ifndef SCHEDD_QDDAEMON_H
#define SCHEDD_QDDAEMON_H

#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "util/BTree.h"
#include "coremz/net/AllCommands.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/model/Step.h"
#include "schedd/commands/ScheddApiClient.h"
#include "schedd/commands/ScheddCmLink.h"
#include "schedd/commands/ScheddDaemonControl.h"
#include "schedd/commands/ScheddHold.h"
#include "schedd/commands/ScheddReservations.h"
#include "schedd/commands/ScheddResync.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddIntakeHost.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddRemoteJobs.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepHost.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/fanout/ScheddDestinations.h"
#include "schedd/fanout/ScheddInitiateExec.h"
#include "schedd/fanout/ScheddMpich.h"
#include "schedd/fanout/ScheddTree.h"
#include "schedd/history/ScheddCkptList.h"
#include "schedd/history/ScheddHistory.h"
#include "schedd/history/ScheddFairShareOrder.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/history/ScheddJobMail.h"
#include "schedd/history/ScheddTracker.h"
#include "schedd/intake/ScheddIntake.h"
#include "schedd/intake/ScheddJobFiles.h"
#include "schedd/intake/ScheddJobNotices.h"
#include "schedd/multicluster/RemoteJobCopyBack.h"
#include "schedd/multicluster/RemoteJobIntake.h"
#include "schedd/multicluster/RemoteJobMail.h"
#include "schedd/peers/ScheddInbound.h"
#include "schedd/records/ScheddJobRegistry.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/steps/ScheddCoschedule.h"
#include "schedd/steps/ScheddForced.h"
#include "schedd/steps/ScheddJobEnds.h"
#include "schedd/steps/ScheddScaleAcross.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/daemon/ScheddDumps.h"
#include "schedd/daemon/ScheddSpoolFailure.h"
#include "schedd/daemon/ScheddSpoolQueues.h"
#include "schedd/daemon/ScheddSpoolTimer.h"
#include "schedd/daemon/ScheddTimers.h"
#include "schedd/daemon/ScheddWorkers.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class PlainHold;
class SemaphoreHolder;
class ClusterInfo;
class FairShareData;
class FairShareHashtable;
class FairShareQueue;
class Job;
class JobQueue;
class Machine;
class MachineQueue;
class Reservation;
class ReservationQueue;
class QdJob;
class QdStep;
class ScheddJob;
class ScheddStep;
class Step;
class Status;
class MzMachine;
class Status;
class DispatchUsage;
class MzMCluster;
class ClusterKeys;
class ScheddClusterPort;
class HierarchicalCommunique;

class LocalResourcesInboundTransaction;

class QdDaemon : public MzNetProcess,
                 public ScheddRegistry,
                 public ScheddStepOrders,
                 public ScheddCmReports,
                 public ScheddRemoteJobs,
                 public ScheddSpoolAccess,
                 public ScheddHistoryAccess,
                 public ScheddStepHost,
                 public ScheddIntakeHost {
  public:
    // Installs the schedd's machine, job and step classes as the core
    // library's factories and makes this object QdDaemon::theQdDaemon.
    explicit QdDaemon(int kind = 1);
    ~QdDaemon() override;
    QdDaemon(const QdDaemon &) = delete;
    QdDaemon &operator=(const QdDaemon &) = delete;

    static QdDaemon *theQdDaemon;

    // Daemon states (scheddState): NORMAL, DRAINED, DRAINING, FLUSHED,
    // FLUSHING (ScheddStepHost::DaemonState).

    // --- frame hooks ---
    // The frame's options, then every code of the command table.
    int initialize(int argc, char **argv) override;
    // init_params, the log, the spool directory and the three spool queues
    // (a queue that cannot be opened ends the process with status 1), then
    // the start-up banner.
    void config() override;
    // The fair-share records from the spool (unreadable: status 28), the
    // stream and status listeners (one that cannot listen: status 1), the
    // timers, the start-up threads, then the reset notice.
    void startThreads() override;
    // SIGQUIT, SIGINT, SIGTERM and SIGHUP; SIGPIPE ignored.
    void set_sigs() override;
    // The frame's reading, then the values the schedd keeps (log settings,
    // the debug-dump switch).
    void init_params() override;
    // The CM update queue toward the negotiator's stream port.
    void init_queues() override;
    // Ends the process with the exit status: the frame's exit, which runs
    // do_shutdown once. Never returns.
    void shutdown() override;
    int commandTableDaemon() override { return MZ_SCHEDD_TABLE; }
    // 0, 1, 2, ... without gaps or repeats, also across threads.
    int switchTableIndex() override;
    MzConfig *allocateConfig() override;
    const char *myName() override;
    const char *myDCEName() override;
    const char *myDebugName() override { return "schedd_debug"; }
    const char *netprocessService() override;
    // SCHEDD_PORT; 9605 without a configuration.
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    // Log settings: SCHEDD_LOG, SCHEDD_DEBUG, MAX_SCHEDD_LOG,
    // SCHEDD_LOG_BUFFER, TRUNC_SCHEDD_LOG_ON_OPEN.
    void form_logfilename(string &name) override;
    const string &get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    // The log is set up once, by config (so the banner is in it).
    void init_printer(int flags) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    // Rereads the configuration under the configuration lock held for
    // write; the debug dumps; the timers get their new intervals.
    void handleSighup() override;

    // --- start-up pieces ---
    // SCHEDD_INTERVAL (0: 120 s) for the central-manager timer,
    // CKPT_CLEANUP_INTERVAL (0 or less: stopped; else run at once and then
    // every interval).
    void init_wakeup_timers();
    // The worker threads start-up and the shut-down wait for
    // (ScheddWorkers.h).
    ScheddWorkers workers{scheddName};
    int startOrderThread(void (*routine)(void *), void *arg, const char *name) override {
        return workers.start(routine, arg, name);
    }
    // Queues the reset notice with the frame's negotiator queue; its result.
    // held_jobs_mark: a notice that only asks that the negotiator ask for
    // every job held here, made after the job notices' link failed when
    // the negotiator had asked that many times (ResetCMOutboundTransaction);
    // -1 for any other notice.
    int resetCM(int64_t held_jobs_mark = -1) override;
    // Timer actions.
    virtual void centralManagerTick();
    // The central-manager timer, now.
    void wakeCentralManagerUpdate() override { cmUpdateTimer.wakeup(); }
    int startdPortNumber() override { return startdPort(); }
    // The checkpoint clean-up (CkptCleanupTimer's action): see the
    // checkpoint file list below.
    virtual void ckptCleanup() { ckptList.ckptCleanup(); }

    // --- spool queues (ScheddSpoolQueues.h) ---
    int createReservationQueue() { return spoolQueues.createReservationQueue(); }
    int createJobQueue() { return spoolQueues.createJobQueue(); }
    int createFairShareQueue() { return spoolQueues.createFairShareQueue(); }

    // The debug dumps of the trees (ScheddDumps.h).
    ScheddDumps dumps{*this};

    // The core library's machine factory in the schedd: a ScheddMachine.
    static Machine *allocateMachine();

    // The job and step registry's answers to the folders' interfaces
    // (schedd/records/ScheddJobRegistry.h).
    int insertJob(QdJob *job, int fromSpool) override { return registry.insertJob(job, fromSpool); }
    ScheddJob *findJob(string &jobId) override { return registry.findJob(jobId); }
    ScheddStep *findStep(QdStep *step, const char *label) override {
        return registry.findStep(step, label);
    }
    ScheddStep *findStep(const string &stepId, const char *label) override {
        return registry.findStep(stepId, label);
    }
    void deleteJob(Job *job) override { registry.deleteJob(job); }
    std::vector<ScheddJob *> heldJobs(const char *label) override {
        return registry.heldJobs(label);
    }
    int stepCount() override { return registry.stepCount(); }
    void displayScheddStepTree(const char *label) override {
        registry.displayScheddStepTree(label);
    }

    // Acts on a newly inserted step by its state (step dispatch); called
    // with the step's write lock held.
    void enqueueStep(ScheddStep *record) override { stepMachine.enqueueStep(record); }

    // Reservation tree order: byte order of the reservation ids.
    static int reservation_id_compare(const void *element, const void *key);

    // Members, in the order they are built.
    // The job tree and the step tree with their lock.
    ScheddJobRegistry registry{[this](ScheddStep *record) { enqueueStep(record); },
                               [this](ScheddStep *record) { dequeueStep(record); }};
    Semaphore globalScheddReservationTreeLock;
    // The step state machine with the step counters, their lock and the
    // daemon state (schedd/steps/ScheddStepMachine.h); the members below
    // are its own, under the daemon's names.
    ScheddStepMachine stepMachine{*this, *this, *this, *this, *this};
    ScheddStepMachine &steps() override { return stepMachine; }
    int daemonState() override { return stepMachine.scheddState; }
    void countSubmittedSteps(int steps) override {
        count_lock.p();
        performanceCounts[0] += steps;
        count_lock.v();
    }
    Semaphore &count_lock = stepMachine.count_lock;
    BTree globalScheddReservationTree;
    BT_Path globalScheddReservationTreePath;
    FairShareHashtable *globalScheddFairShareHashtable;
    ContextTimer cmUpdateTimer;
    CkptCleanupTimer ckptCleanupTimer;
    UiList<Job> recoveryList;
    std::atomic<int> &scheddState = stepMachine.scheddState;
    // The three spool queues; the members below are its own, under the
    // daemon's names.
    ScheddSpoolQueues spoolQueues{spoolFailure};
    string &jobQueuePath = spoolQueues.jobQueuePath;
    JobQueue *&jobQueue = spoolQueues.jobQueue;
    JobQueue *spoolJobQueue() override { return jobQueue; }
    ReservationQueue *&reservationQueue = spoolQueues.reservationQueue;
    FairShareQueue *&fairShareQueue = spoolQueues.fairShareQueue;
    // A failed spool access, the drain it asks for and the recovery.
    ScheddSpoolFailure spoolFailure{this};
    void setDrainedBeforeSpoolError(bool drained) override {
        spoolFailure.drainedBefore = drained ? 1 : 0;
    }
    // Under count_lock: the steps by state, and the performance counts.
    int (&stepCounts)[13] = stepMachine.stepCounts;
    int (&performanceCounts)[5] = stepMachine.performanceCounts;
    int switchTableIndexValue = 0;
    Semaphore switchTableLock;

    // Spool recovery and the central manager link
    // Start-up recovery from the job queue: every job read back enters the
    // registry, job files of no job are removed. A spool that cannot be read
    // ends the process with status 28.
    void readReservationQueue();
    static int reservationFromSpool(Reservation *r);
    void readJobQueue();
    static int jobFromSpool(Job *job);
    void doScanQueueJob(Job *job);
    // Removes every spool file "job*" whose job queue key belongs to no job
    // of the recovery list (the job queue's own pair stays). 0, or -1 when
    // the directory cannot be listed.
    int removeJobFilesFromSpool();
    // Removes a job's checkpoint files, staged executables and job command
    // file; final 0 keeps what the next occurrence of a reservation needs.
    // At a job's end on the job-end thread (final 1) the files are left in
    // that round's list instead and removed with the round's other files.
    void clearSpoolDirectory(Job *job, int final) override;
    // A spool file a job's end removes: its path, what it is (CHECKPOINT,
    // EXECUTABLE of a step, or the job's COMMAND_FILE), the job and step
    // its removal names in the log.
    struct SpoolRemoval {
        enum Kind { CHECKPOINT, EXECUTABLE, COMMAND_FILE };
        string path;
        Kind kind;
        string jobId;
        int step;
    };
    // The job-end round's list on this thread, or null: clearSpoolDirectory
    // removes the files itself.
    static thread_local std::vector<SpoolRemoval> *roundRemovals;
    // Removes the files side by side on the spool's workers (with the
    // executables' write lock held); each success logs its line.
    void removeSpoolFiles(const std::vector<SpoolRemoval> &files);
    void spoolRound(const std::function<void()> &round) override;
    void clearJobQueueKey(int key) override;
    // Puts the three queues on the compaction timer (reservation, job,
    // fair-share queue) and sets its threshold and period.
    void initJobQueueTimer();
    // The drain and the resume that a spool failure and its recovery ask
    // for.
    virtual void drainForSpool() { control.drain(true); }
    virtual void resumeAfterSpool() { control.resume(false); }
    JobQueueTimer jobQueueTimer{75};
    // The link with the central manager (schedd/commands/ScheddCmLink.h):
    // the own machine record, the machine update, the silence of the
    // central manager and the send-ResetCM request flag.
    ScheddCmLink cmLink{*this, *this, *this, *this};
    class MzMachine *ownMachine() {
        return cmLink.ownMachine();
    }
    void updateMzMachine() { cmLink.updateMzMachine(); }
    void updateCentralManager(bool atStart = false) { cmLink.updateCentralManager(atStart); }
    // The frame's change-over to name; the silence of the central manager
    // counts from now.
    void cmChange(const string &name) override {
        cmLink.cmChanged();
        MzNetProcess::cmChange(name);
    }
    // Held shared while a staged executable is sent to a starter and
    // exclusively while the spool files of a step are removed, so that a
    // file is never removed while it is being sent.
    Semaphore executableLock{1, 0, 0};
    Semaphore &stagedExecutablesLock() override { return executableLock; }
    // Framework hooks. cmRecovery tells the master of this machine (code 66)
    // once the central manager has been silent for longer than the time-out
    // threshold; the cluster hooks mark a remote cluster down or up.
    void cmRecovery(string cmName, int seconds) override { cmLink.cmRecovery(cmName, seconds); }
    void startClusterDownThread(MzMCluster *c) override { ScheddCmLink::setClusterUp(c, false); }
    void startClusterUpThread(MzMCluster *c) override { ScheddCmLink::setClusterUp(c, true); }
    // Asks the multicluster object for contact with the remote central
    // managers when this cluster is the scale-across main cluster.
    void requestRemoteCMContacts() { ScheddCmLink::requestRemoteCMContacts(); }
    // Mails the administrators that SSL cannot be set up on this machine.
    void sendSslFailureMail() { ScheddCmLink::sendSslFailureMail(theConfig); }
    // The links with other clusters (schedd/daemon/ScheddClusterPort.h): the
    // key material of a gateway, read by init_params (what cannot be used
    // turns multicluster processing off and mails the administrators), and
    // the port for other clusters, opened by startThreads.
    void takeClusterLinkSettings();
    void startClusterPort();
    void stopClusterPort();
    ScheddClusterPort *clusterPort() const { return _cluster_port; }
    // The send-ResetCM request flag of the move-spool work (under
    // sendResetCMLock).
    void pleaseSendResetCM() { cmLink.pleaseSendResetCM(); }
    void resetSendResetCM() { cmLink.resetSendResetCM(); }
    int doISendResetCM() { return cmLink.doISendResetCM(); }
    // The machine update was answered, or was not: the silence of the
    // central manager, which cmRecovery is told about.
    void cmAnswered() { cmLink.cmAnswered(); }
    void cmNotAnswering() { cmLink.cmNotAnswering(); }
    int cmTimeoutThreshold() { return ScheddCmLink::cmTimeoutThreshold(); }
    // End of spool recovery and the central manager link

    // Reservations (schedd/ScheddReservations.cpp). The next reservation
    // number, drawn from the reservation queue under
    // globalScheddReservationTreeLock; -1 without a reservation queue.
    int createRid() override;

    // Job intake
    // The next job number, on disk before it is handed out; -1 when the job
    // queue cannot give one. With yield the process-wide control is given
    // up during the sync: never when the caller holds a job's lock (a
    // thread with the control may be waiting for that job, as the central
    // manager's resend of all jobs does).
    int createCluster(bool yield = true) override;
    // This schedd's host name as it names its jobs.
    string scheddHostName() override;
    // Takes a submitted job from stream (GetJobid's companion, code 34):
    // checks the sender, enters and stores the job, receives its files and
    // credentials and queues the new-job notice.
    // 0 when the connection is to be closed (schedd/intake/ScheddIntake.h).
    int jobArrivedFromSubmit(class MzStream &stream) override {
        return jobIntake.jobArrived(stream);
    }
    // The job's files as they arrive, and a job held or not run for them
    // (schedd/intake/ScheddJobFiles.h).
    ScheddJobFiles jobFiles{*this, *this, *this};
    ScheddJobIntake jobIntake{*this, *this, *this, *this, *this, *this, *this, jobFiles};
    int receiveSubmitExecutables(MzStream &stream, Job *job) override {
        return jobFiles.receiveSubmitExecutables(stream, job);
    }
    int receiveSubmitUsersJCF(MzStream &stream, Job *job) override {
        return jobFiles.receiveSubmitUsersJCF(stream, job);
    }
    // A job received from another cluster, checked, stored and announced
    // to the central manager (schedd/multicluster/RemoteJobIntake.cpp);
    // 0, or -1 with the message for the submitter.
    int processRemoteJob(ScheddJob *record, string &message) {
        return process_remote_job(*this, *this, *this, *this, record, message);
    }
    // A submitted job for another cluster
    // (schedd/multicluster/RemoteJobSender.h, which each of these forwards
    // to): admitRemoteJob says whether this schedd sends it (an outbound
    // schedd, one known peer cluster named) and sets the fields of its cluster
    // information this schedd vouches for; false with the reason (and in
    // refusal, when given, the first answer the submitter gets when the job is
    // refused or cannot be entered: 0, or to another schedd of this cluster
    // that forwards a move again, 2 when this schedd has the job in hand
    // already, 3 while it still takes it in). sendRemoteJob queues it to the
    // inbound schedds of its cluster: 0 queued, 1 no cluster information, -4
    // the cluster's inbound schedds cannot be reached.
    bool admitRemoteJob(Job *job, string &why, int *refusal = nullptr) override;
    // A job this outbound schedd took for another cluster and has not
    // handed over yet (it is not this cluster's to run); resendRemoteJob
    // sends such a job found at start-up.
    bool isOutboundRemoteJob(Job *job) override;
    // A job that leaves the choice among several clusters to the cluster
    // metric exit: the exit runs on a thread of its own (holding a
    // reference on the record), the job goes to the cluster it names, or
    // is removed when it names none. sendRemoteJob starts it for such a
    // job.
    int startMetricThread(ScheddJob *record);
    void metricProcess(ScheddJob *record);
    void resendRemoteJob(Job *job);
    int sendRemoteJob(ClusterInfo *clusterInfo, ScheddJob *record, string &commandName) override;
    // A job from another cluster whose steps have all ended sends its
    // cluster output files home (schedd/multicluster/RemoteJobCopyBack.cpp):
    // true when the copy-back is queued (the job is removed when it ends).
    bool copyOutputFilesBack(ScheddJob *record) override { return copy_output_files_back(record); }
    // Mail about a job, to this cluster's users or through a schedd of the
    // named cluster; the administrators about an unreachable cluster
    // (schedd/multicluster/RemoteJobMail.cpp).
    void sendRemoteMail(string &user, string &submitHost, string &subject, string &message,
                        string *cluster) override {
        send_remote_mail(user, submitHost, subject, message, cluster);
    }
    void sendLocalMailAdmin(string &cluster, string &, string &, string &text,
                            string &undelivered) override {
        send_local_mail_admin(cluster, text, undelivered);
    }
    void putJobOnUserHold(Job *job) { jobFiles.putJobOnUserHold(job); }
    void dontRun(Job *job, string &message) { jobFiles.dontRun(job, message); }
    // Puts a job notice on the CM update queue (the negotiator queue
    // without one); non-zero when queued. Any update but a group of step
    // reports (joinable) closes the open report group first, so no later
    // report overtakes it.
    int queueJobUpdateToNegotiator(OutboundTransAction *tx, bool joinable = false) override;
    // A step report to the central manager, in the open group of reports
    // (JobReportGroup) or a new one; the caller keeps its reference.
    // Non-zero when queued.
    int queueStepReport(class JobStatusOutboundTransaction *report) override {
        return reports.queueStepReport(report);
    }
    // Reports queued from now on form a new group.
    void closeReportGroup() { ScheddStepReports::closeReportGroup(); }
    // The new-job notice of record: it joins a notice that has not gone out
    // yet or starts one on the CM update queue; a reservation's job goes
    // alone on the negotiator queue. Non-zero when queued.
    // (schedd/intake/ScheddJobNotices.h)
    int queueJobNotice(ScheddJob *record, bool reservation) {
        return ::queueJobNotice(*this, *this, record, reservation);
    }
    // End of job intake

    // Step dispatch and status: what start-up recovery drives. Each step
    // state change goes through requeueStep (uncount, change, count and
    // act on the new state); the state machine that turns the statuses
    // startds report into state changes is reached through updateJobStatus.
    // Callers hold the step's write lock unless noted otherwise.
    using enum ScheddStepMachine::StepCounter;
    // Takes the record's step out of the counters.
    void dequeueStep(ScheddStep *record) { stepMachine.dequeueStep(record); }
    // Moves the step to state (logging the change when it is a change).
    void requeueStep(ScheddStep *record, int state) override {
        stepMachine.requeueStep(record, state);
    }
    // Start-up pass after the job queue is read: every step requeued in its
    // state with the read-back mark cleared (takes the step locks itself).
    void requeueAllSteps();
    // A step recorded as in flight: a settled state is reported to the
    // central manager again, any other is verified with its startds (55).
    void verifyJobStatus(ScheddStep *record) { stepMachine.verifyJobStatus(record); }
    // Sends a job command (53 remove, 55 verify, 56 vacate, 89 complete)
    // to the step's startds that getDestinationNodes picks; 1 when every
    // machine's row gave 1 (the caller finishes the transition at once).
    int sendCommands(ScheddStep *record, QdStep *step, int command) {
        return ::sendCommands(*this, record, step, command);
    }
    // Sends a job command for a step to each listed startd. A startd that
    // cannot be reached is handled by jobCommandFailed.
    void sendHierJobCmd(string &stepId, int command, Vector<string> &nodes, Vector<string> *second,
                        long dispatchTime) override {
        fanoutTree.sendHierJobCmd(stepId, command, nodes, second, dispatchTime);
    }
    // A job command could not be delivered to machine (error code: 0x8 no
    // connection): the step is handled by the command (takes the step's
    // lock itself).
    void jobCommandFailed(const string &stepId, int command, int64_t dispatchTime,
                          const string &machine, int errorCode) override {
        fanoutTree.jobCommandFailed(stepId, command, dispatchTime, machine, errorCode);
    }
    // Verifying the step on machine index i failed: by the step's state the
    // step is rejected, vacated or removed on that machine.
    void noVerification(ScheddStep *record, int i) override { forced.noVerification(record, i); }
    // The forced transitions: each runs updateJobStatus with status 12
    // (reject), 13 (remove) or 15 (vacate) on a thread of its own
    // (schedd/steps/ScheddForced.h).
    ScheddForcedTransitions forced{*this};
    void forceReject(ScheddStep *record, int i, const string &reason) override {
        forced.forceReject(record, i, reason);
    }
    void forceRemove(ScheddStep *record, int i) override { forced.forceRemove(record, i); }
    void forceIdle(ScheddStep *record, int i) override { forced.forceIdle(record, i); }
    // A machine's new status meets the step's state.
    void updateJobStatus(ScheddStep *record, int statusState, int machineIndex) override {
        stepMachine.updateJobStatus(record, statusState, machineIndex);
    }
    // Thread body: under the step's write lock applies the status machine
    // last reported (jobStatusCommand), then releases the step reference
    // it was given.
    static void startJobStatusCommand(void *record, void *machine) {
        ScheddStepMachine::startJobStatusCommand(record, machine);
    }
    // Applies the stored status of machine: clears its pending flag and
    // hands it to updateJobStatus.
    void jobStatusCommand(MzMachine *machine, ScheddStep *record) override {
        stepMachine.jobStatusCommand(machine, record);
    }
    // Every step of the job has ended: its spool files go, and the job
    // leaves the job queue and the registry (runs on a thread of its own).
    void stepsHaveTerminated(ScheddJob *jobRecord) override {
        stepMachine.stepsHaveTerminated(jobRecord);
    }
    // A job whose steps ended under reservation_id comes back for the next
    // occurrence of that recurring reservation (one the schedd holds, not
    // cancelled, not past its expiration): its number, else -1.
    virtual int nextRecurringOccurrence(const string &reservation_id);
    // Brings a recurring job back for its next occurrence: its steps Idle
    // with their history marks cleared, the job kept, the central manager
    // told (171). False, with nothing changed, when the job does not recur.
    bool requeueRecurringJob(ScheddJob *jobRecord) override;
    // Writes the step to the job queue; a failure is logged.
    void storeStep(Step *step, const char *who) override { stepMachine.storeStep(step, who); }
    // Startd queues of the machines job commands go to (host, startd port),
    // made on first use and kept for the life of the daemon.
    MachineQueue *startdQueue(const string &machineName) override {
        return stepMachine.startdQueue(machineName);
    }
    // End of step dispatch and status

    // Accounting, job history, job mail, the monitor program and the
    // checkpoint file list (ScheddHistory.cpp, ScheddJobMail.cpp,
    // ScheddTracker.cpp, ScheddCkptList.cpp).
    // The kinds of job mail the step-state code asks notifyUser for, and
    // the step flag of a step removed while it was not running
    // (schedd/history/ScheddJobMail.h).
    using MailId = ScheddJobMail::MailId;
    using enum ScheddJobMail::MailId;
    enum { STEP_REMOVED_WHILE_IDLE = ScheddJobMail::STEP_REMOVED_WHILE_IDLE };
    // The accounting: its flags, the history objects and their lock
    // (schedd/history/ScheddHistory.h); the members below are its own,
    // under the daemon's names.
    ScheddHistory history{*this, *this};
    std::atomic<int> &accountingFlags = history.accountingFlags;
    class JobHistoryFile *&jobHistory = history.jobHistory;
    class ReservationHistoryFile *&reservationHistory = history.reservationHistory;
    Semaphore &historyObjectsLock = history.historyObjectsLock;
    std::atomic<int> &accountingBits() override { return accountingFlags; }
    void configAccounting() { history.configAccounting(); }
    void closeHistoryFiles() { history.closeHistoryFiles(); }
    int appendStepHistory(ScheddStep *record, bool store = true) override {
        return history.appendStepHistory(record, store);
    }
    int appendJobHistory(ScheddJob *jobRecord) override {
        return history.appendJobHistory(jobRecord);
    }
    int appendReservationHistory(Reservation *r) { return history.appendReservationHistory(r); }
    // GetHistory's use of an object: under historyObjectsLock (read) the
    // job (kind 0) or reservation history object, or null.
    class HistoryFile *historyFile(int kind) override {
        return history.historyFile(kind);
    }
    Semaphore &historyLock() override { return historyObjectsLock; }
    void storeUsage(ScheddStep *record, const string &machine, Status *status,
                    DispatchUsage &received) override {
        history.storeUsage(record, machine, status, received);
    }

    // Job mail (schedd/history/ScheddJobMail.h). notifyUser is the one
    // entry of the step-state code.
    void notifyUser(ScheddStep *record, int mailId, int state) override {
        ScheddJobMail::notifyUser(record, mailId, state);
    }
    static bool mailWanted(int notification, int id, int state, int completionCode,
                           bool errorMessage) {
        return ScheddJobMail::mailWanted(notification, id, state, completionCode, errorMessage);
    }
    void mailJobCompletion(ScheddStep *record, class Mailer &m, const string *extra) {
        ScheddJobMail::mailJobCompletion(record, m, extra);
    }
    void mailCompleteNonrestartable(ScheddStep *record, class Mailer &m) {
        ScheddJobMail::mailCompleteNonrestartable(record, m);
    }
    static void mailFormatTime(class Mailer &m, const char *label, int seconds) {
        ScheddJobMail::mailFormatTime(m, label, seconds);
    }

    // The monitor program and the job's state log (schedd/history/
    // ScheddTracker.h). The state log is written for every state change.
    static int trackerArguments(Step *step, int state, class ArgList &args) {
        return ScheddTracker::trackerArguments(step, state, args);
    }
    void writeGlobusLogFile(ScheddStep *record, int state) override {
        ScheddTracker::writeGlobusLogFile(record, state);
    }
    static int stateLogCode(int state) { return ScheddTracker::stateLogCode(state); }

    // The checkpoint file list: "ckpt_file_list" in the spool. A completing
    // step that checkpoints has its checkpoint base name recorded while
    // CKPT_CLEANUP_INTERVAL is above 0; at every interval the list goes to
    // CKPT_CLEANUP_PROGRAM (run as the daemons' user), and what it leaves is
    // put back (schedd/history/ScheddCkptList.h).
    ScheddCkptList ckptList{*this};
    void recordCkptFileName(Step *step) override { ckptList.recordCkptFileName(step); }
    // Children of the schedd are reaped by the core's process manager: made
    // on first use.
    static void ensureProcessManager() { ScheddTracker::ensureProcessManager(); }
    // End of accounting, job history, job mail, monitor and checkpoint list
    // Step records, state changes, reports and starts
    // The JobFlags order's change: uncount, the flags and hold times
    // replaced, count again.
    void requeueStepFlags(ScheddStep *record, int flags, long userHoldTime, long lastHoldTime,
                          long lastSystemHoldTime) override {
        stepMachine.requeueStepFlags(record, flags, userHoldTime, lastHoldTime, lastSystemHoldTime);
    }
    // Every machine at status 2: the step becomes Starting (unless Preempt
    // Pending), a parallel step gets its start-executable order, and the
    // step is stored.
    void tryToEnqueue(ScheddStep *record) { stepMachine.tryToEnqueue(record); }

    // Reports to the central manager (cluster null: the local one).
    // The report of the state's code (114, 9, 10, 11, 8, 12, 98, or the
    // remote forms); a state without a code sends nothing.
    // Built and queued by the step reports (schedd/steps/
    // JobStatusOutboundTransaction.h).
    ScheddStepReports reports{*this, count_lock, performanceCounts};
    void tellCM(ScheddStep *record, int state, MzMCluster *cluster = nullptr) override {
        reports.tellCM(record, state, cluster);
    }
    // Completed only, with the completion code.
    void tellCM(ScheddStep *record, int state, int completion, MzMCluster *cluster) override {
        reports.tellCM(record, state, completion, cluster);
    }
    // Rejected only, with the rejecting machine's name.
    void tellCM(ScheddStep *record, int state, const string &machine,
                MzMCluster *cluster) override {
        reports.tellCM(record, state, machine, cluster);
    }
    // Running only, local only: ResumedJob (99) when other is Resume
    // Pending, JobStarted (9) otherwise.
    void tellCM(ScheddStep *record, int state, Step::StepState other) override {
        reports.tellCM(record, state, other);
    }
    void tellClusterCMs(ScheddStep *record, int state) override {
        reports.tellClusterCMs(record, state);
    }
    void tellClusterCMs(ScheddStep *record, int state, int completion) {
        reports.tellClusterCMs(record, state, completion);
    }
    void tellClusterCMs(ScheddStep *record, int state, const string &machine) {
        reports.tellClusterCMs(record, state, machine);
    }
    // Counts (under count_lock), logs and queues a local report.
    void doTellCM(OutboundTransAction *tx, ScheddStep *record, int state) override {
        reports.doTellCM(tx, record, state);
    }

    // Resynchronisation: every job (route flag 0x23000019) in tree order,
    // each under its read lock, and the fair-share table or its wait mark.
    // The number of jobs.
    // (schedd/commands/ScheddResync.h)
    int sendAllJobs(MzStream &stream) { return ::sendAllJobs(*this, *this, *this, *this, stream); }

    // 1 when the step was marked Pending and its start orders went out,
    // -1 when the start was refused.
    // 1 when the step became Pending; -1 when the start is refused, with
    // the reason (sent back to the central manager with the answer) in
    // refusal when one is given.
    int initiateStepStart(ScheddStep *record, QdStep *step, string *refusal = nullptr) override {
        return stepMachine.initiateStepStart(record, step, refusal);
    }
    // Idle -> Pending with every machine's status at 1; 1 or -1.
    int markStepPending(ScheddStep *record) { return stepMachine.markStepPending(record); }
    // Pending or Starting -> Running once its machines show it runs.
    void markStepRunning(ScheddStep *record) { stepMachine.markStepRunning(record); }

    // The machine's row for a job command (53, 55, 56, 89): its name on
    // the destinations, on the secondary list or on neither; may requeue
    // its status. 1 when the machine needs no answer.
    int getDestinationNodes(int command, ScheddStep *record, MzMachine *machine, Status *status,
                            Vector<string> &destinations, Vector<string> &secondary) {
        return ::getDestinationNodes(command, record, machine, status, destinations, secondary);
    }

    // Rewrites the step in the job queue as it would be in state s (its
    // state is put back afterwards).
    void storeCompleteStepStatus(Step *step, int s) {
        stepMachine.storeCompleteStepStatus(step, s);
    }

    // Provided by the neighbouring work (scale-across dispatch, the Globus
    // log, the jobs of peer clusters, the job history).
    // The scale-across dispatch, its start once every cluster has sent
    // its machines, and LocalResourcesTx (109) (schedd/steps/
    // ScheddScaleAcross.h).
    ScheddScaleAcross scaleAcross{*this, *this, *this, *this};
    int dispatchScaleAcross(MzStream &stream, ScheddStep *record, QdStep *step,
                            Vector<string> &clusters) override {
        return scaleAcross.dispatchScaleAcross(stream, record, step, clusters);
    }
    int remoteSendAllJobs(MzStream &stream, string &cluster) override;
    // End of step records, state changes, reports and starts
    // The startd fan-out tree, the status reports and the step state
    // machine
    // Sends the start orders of a Pending step to the startds of its
    // machines, one fan-out message per list of machines (the entry point
    // of the step start; the step's write lock held).
    // (schedd/fanout/ScheddTree.h)
    ScheddFanoutTree fanoutTree{*this, *this, *this};
    void sendStartOrders(ScheddStep *record, QdStep *step) override {
        fanoutTree.sendStartOrders(record, step);
    }
    // Attaches a job command to a message whose destinations are set and
    // sends it (the message is the send's from then on).
    void sendHierJobCmd(HierarchicalCommunique *message, string &stepId, int command,
                        Vector<string> *second, long dispatchTime) override {
        fanoutTree.sendHierJobCmd(message, stepId, command, second, dispatchTime);
    }
    // Sends a message to its destinations, each on its startd queue; the
    // caller's reference goes with it.
    void sendCommunique(HierarchicalCommunique *message) override {
        fanoutTree.sendCommunique(message);
    }
    // The schedd's own machine name (the originator of its messages).
    string ownMachineName() override;

    // The state handlers of a machine's new status are the step machine's
    // own (schedd/steps/ScheddStepMachine.h).
    void switchToPreempted(ScheddStep *record) { stepMachine.switchToPreempted(record); }
    // Whether the step's job is interactive.
    static bool isInteractive(QdStep *step) { return ScheddStepMachine::isInteractive(step); }

    // The step transitions (the step's write lock held).
    void completeStep(ScheddStep *record, int state) { stepMachine.completeStep(record, state); }
    void removeStep(ScheddStep *record) override { stepMachine.removeStep(record); }
    void rejectStep(ScheddStep *record, int i) { stepMachine.rejectStep(record, i); }
    // The schedd refuses a start: machine names the machine the central
    // manager is to keep the step away from for a while (empty: none).
    void scheddRejectStep(ScheddStep *record, const string &machine = string()) {
        stepMachine.scheddRejectStep(record, machine);
    }
    void vacateStep(ScheddStep *record) override { stepMachine.vacateStep(record); }
    // Asks the central manager to hold the step: 0 user, 1 system hold.
    void holdStep(ScheddStep *record, int holdType) override {
        stepMachine.holdStep(record, holdType);
    }
    void resumeStep(ScheddStep *record) { stepMachine.resumeStep(record); }
    // Queues InitiateExecutable (64) for the step to the startd of machine
    // index i.
    void sendInitiateExec(ScheddStep *record, int i) override {
        InitiateExecOutboundTransaction::queueFor(*this, record, i);
    }
    // An MPICH step's master port to every machine of the step down the
    // fan-out tree, once the port is known and every machine is ready
    // (ScheddMpich.cpp; the step's write lock held).
    void tryToSendMasterPort(ScheddStep *record) { ::tryToSendMasterPort(*this, *this, record); }

    // Forced transitions by machine.
    void forceReject(ScheddStep *record, MzMachine *machine, const string &reason) override {
        forced.forceReject(record, machine, reason);
    }
    void forceRemoveByMachine(ScheddStep *record, MzMachine *machine) override {
        forced.forceRemoveByMachine(record, machine);
    }
    // The index of machine among the step's machines; -1 when absent.
    static int machineIndex(ScheddStep *record, MzMachine *machine) {
        return ScheddStepMachine::machineIndex(record, machine);
    }
    // End of the startd fan-out tree, the status reports and the state
    // machine

    // The API clients of interactive jobs (schedd/commands/
    // ScheddApiClient.h): an event
    // about the step's change to its job's client, and the answer to a
    // client that waits for the step's checkpoint when the step ends first.
    void tellAPI(ScheddStep *record) override { ::tellAPI(record); }
    void tellCkptAPI(ScheddStep *record) override { ::tellCkptAPI(record); }
    // Owned by the step records and the job start
    void doJobRemoveCommand(ScheddStep *record) override { jobEnds.doJobRemoveCommand(record); }
    // The hold requests to the central manager (schedd/commands/
    // ScheddHold.h).
    ScheddHoldRequests holds{*this, _user_name};
    void sendHoldCmd(ScheddStep *record, int holdType) override {
        holds.sendHoldCmd(record, holdType);
    }
    // The same request for every step of a job, by its id (a move that
    // failed lifts the central manager's move mark with it:
    // schedd/multicluster/RemoteJobMove.cpp).
    void holdJob(const string &jobId, int holdType) override { holds.holdJob(jobId, holdType); }
    // End of the declarations owned elsewhere

    // Job end, removal, termination and not-run orders, job check, preempt
    // and resume: the daemon's job ends (schedd/steps/ScheddJobEnds.h),
    // which each of these forwards to.
    ScheddJobEnds jobEnds{*this, *this, *this, *this, *this, *this};
    void terminateStep(ScheddStep *record, const string &user, int type) {
        jobEnds.terminateStep(record, user, type);
    }
    int completeJobCommand(string &jobId, time_t submitTime) override {
        return jobEnds.completeJobCommand(jobId, submitTime);
    }
    int jobCheckCommand(string &jobId, time_t submitTime) {
        return jobEnds.jobCheckCommand(jobId, submitTime);
    }
    void recordCanceller(ScheddStep *record, const string &user, const char *label) override {
        jobEnds.recordCanceller(record, user, label);
    }
    void terminateJob(ScheddJob *jobRecord) override { jobEnds.terminateJob(jobRecord); }
    void endJobs(const std::vector<ScheddJob *> &jobRecords) { jobEnds.endJobs(jobRecords); }
    void endWaitingJobs() { jobEnds.endWaitingJobs(); }
    void queueStartdOrder(ScheddStep *record, int code, int i) override {
        jobEnds.queueStartdOrder(record, code, i);
    }
    // End of job end

    // Queries, priority and flags, modification, drain, resume, flush,
    // purge, performance data (ScheddQuery.cpp, ScheddPrioFlags.cpp,
    // ScheddModify.cpp, ScheddDaemonControl.cpp).
    // JobPrio (5) and JobFlags (4): schedd/commands/ScheddPrioFlags.h.
    // Writes the step to the job queue: the store's result (negative when
    // it failed, errno set).
    int storeStepChecked(Step *step, const char *who) override {
        return stepMachine.storeStepChecked(step, who);
    }
    // The daemon state, the purge and the performance data
    // (ScheddDaemonControl.h).
    ScheddDaemonControl control{*this, *this, *this, *this, *this};
    int cancelStartdOrders(const string &host) override { return control.cancelStartdOrders(host); }
    void forceVacates(void *ids) override { ScheddDaemonControl::forceVacatesThread(ids); }
    // A completed (send true) or vacated step's usage merged into the
    // fair-share table; a completed step's goes to the central manager
    // while fair share is on (schedd/history/ScheddFairShareOrder.h).
    void mergeStepUsage(Step *step, bool send) override {
        ::mergeStepUsage(*this, *this, step, send);
    }
    FairShareHashtable *fairShareTable() override { return globalScheddFairShareHashtable; }
    FairShareQueue *fairShareSpool() override { return fairShareQueue; }
    // End of queries, priority and flags, modification and daemon control

  protected:
    // Tells the central manager, stops the frame, releases jobs, steps and
    // reservations and closes the spool queues; the frame's exit then ends
    // the process.
    void do_shutdown() override;
    // The change-over moved the job notices: logged.
    void cmQueueChanged(int which, int moved, const string &cm) override {
        ScheddCmLink::cmQueueChanged(which, moved, cm);
    }
    bool sameCentralManager(const char *a, const char *b) override {
        return ScheddCmLink::sameCentralManager(a, b);
    }

  private:
    std::shared_ptr<ClusterKeys> _cluster_keys;
    int _cluster_secure_port = 0;
    ScheddClusterPort *_cluster_port = nullptr;
    // Log settings read by init_params.
    string _log_file;
    string _debug_flags;
    int _max_log_size = 0;
    int _log_buffer_size = 0;
    int _trunc_on_open = 0;
    bool _printer_ready = false;
    // The configuration lock's write hold of the shut-down, kept until the
    // process ends (or this object goes).
    std::unique_ptr<SemaphoreHolder> _shutdown_config_hold;
    // The tree lock's hold of the shut-down, taken after the listeners
    // stopped and kept until the process ends (or this object goes).
    std::unique_ptr<PlainHold> _shutdown_tree_hold;
};

#endif
