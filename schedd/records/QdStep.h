// The schedd's step class. Every step the core library creates in the
// schedd is a QdStep, through Step::_allocFcn.
//
// It adds the step's machines with its status on each (kept in the spool),
// the step's scale-across timer, the count of machines whose startd update
// after a spool move is outstanding, and the checkpoint and vacate marks;
// its encode appends the schedd's items to the core step's by the stream's
// route flag.
#ifndef SCHEDD_QDSTEP_H
#define SCHEDD_QDSTEP_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "coremz/wire/AttributedList.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"
#include "coremz/wire/Vector.h"

class MachineUsage;
class QdClusterAttribute;
class ScheddStep;

// The clusters of a scale-across or multicluster step, each with what the
// schedd knows of the step there. Routed as the association lists are (per
// entry the cluster's key, the cluster, the attribute); a reader takes the
// clusters by name from the configured ones and reads the attribute into
// the entry. What a stream says of the cluster itself is read and dropped
// (a cluster is what the configuration says), and an entry of a cluster
// that is not configured is read and dropped with a log line, so that the
// rest of the step is still read.
class StepClusterList : public AttributedList<MzMCluster, QdClusterAttribute> {
  public:
    StepClusterList();
    ~StepClusterList() override;

  private:
    int decode_entry(MzStream &s, Element &key, int type, int m, bool fast) override;
};

class QdStep : public Step {
  public:
    // Route flags that select the schedd's forms.
    static constexpr uint32_t FULL_FORM_ROUTE_FLAG = 0x26000000;
    static constexpr uint32_t RESEND_ALL_ROUTE_FLAG = 0x23000019;
    // The resend to a peer cluster's central manager (RemoteSendAllJobs).
    static constexpr uint32_t REMOTE_RESEND_ALL_ROUTE_FLAG = 0x230000b5;
    static constexpr uint32_t JOB_QUERY_ROUTE_FLAG = 0x2100001f;
    // The negotiator's start orders (JobStart, ScaleAcrossDispatch): the
    // step carries its machines with their statuses, as in the spool.
    static constexpr uint32_t START_ORDER_ROUTE_FLAG = 0x32000003;
    static constexpr uint32_t SCALE_ACROSS_START_ROUTE_FLAG = 0x3200006e;
    // A local cluster's negotiator's LocalResourcesTx: its machines for a
    // scale-across step, in the same form.
    static constexpr uint32_t LOCAL_RESOURCES_ROUTE_FLAG = 0x3200006d;

    // A network of the step with its virtual addresses.
    struct VipNetwork {
        VipNetwork() : addresses(0, 5) {}
        string network;
        SimpleVector<string> addresses;
    };

    QdStep();
    ~QdStep() override;

    // The allocation hook installed as Step::_allocFcn.
    static Step *createQdStep();

    // The core step's items, then the schedd's for the route flag. 0 when
    // the core step's items could not be written.
    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;

    int moveSpoolMachineCount() const { return _movespool_machine_count; }
    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();

    // The step's cluster list (multicluster and scale-across steps). The
    // operations take no lock: the caller holds the step's lock.
    typedef StepClusterList::AttributedAssociation ClusterAssociation;
    typedef UiLink<ClusterAssociation> *ClusterCursor;
    // The list, made empty when absent.
    StepClusterList *getStepClusters();
    StepClusterList *stepClusters() const { return _step_clusters; }
    // Appends the cluster with a new attribute unless it is in the list.
    void addStepCluster(MzMCluster *cluster);
    // The configured cluster of that name, as above; an unknown name (or no
    // multicluster environment) changes nothing.
    void addStepCluster(const string &name);
    void addStepClusters(const std::vector<MzMCluster *> &clusters);
    void addStepClusters(const std::vector<string> &names);
    void removeStepCluster(MzMCluster *cluster);
    void removeStepCluster(const string &name);
    void removeStepClusters(const std::vector<MzMCluster *> &clusters);
    void removeStepClusters(const std::vector<string> &names);
    // Empties the list (it stays).
    void removeAllStepClusters();
    // Drops every entry whose attribute has no job map.
    void prepareStepClusters();
    // Cursor walks; null at the end or without a list (never made here).
    MzMCluster *firstStepCluster(ClusterCursor &cursor);
    MzMCluster *nextStepCluster(ClusterCursor &cursor);
    // The cluster of that name with the cursor on it; null when absent.
    MzMCluster *stepCluster(const string &name, ClusterCursor &cursor);
    // The attribute of the entry under the cursor; null without one.
    QdClusterAttribute *clusterAttribute(ClusterCursor &cursor);
    // Every attribute's state becomes state.
    void markClusterStates(int state);
    int stepClusterCount() const;

    // The wait of a scale-across step for its clusters' machines: one arming
    // of the timer with the thread that waits for it. startSATimer (step
    // lock held) arms SCALE_ACROSS_TIMEOUT seconds and starts the thread
    // with a reference on the record; 1 when the wait runs, 0 when the
    // timer could not be armed or the thread could not start (logged; the
    // caller refuses the dispatch). cancelSATimer ends the current wait
    // (its thread then does nothing).
    int startSATimer(ScheddStep *record);
    void cancelSATimer();
    bool scaleAcrossWaitArmed() const { return _sa_wait != nullptr; }
    // The thread's routine: the wait, then scaleAcrossTimer, then the
    // record's reference goes.
    static void scaleAcrossTimerThread(void *arg);

    // Set by the checkpoint order handler for an order of kind 5, cleared
    // when the step is vacated.
    unsigned char ckptOrderFlag = 0;
    // Set once a checkpoint abort order is queued to the step's startd.
    unsigned char ckptAbortFlag = 0;
    // The step is to be removed once its checkpoint ends or fails (a
    // removal came while an interactive step's checkpoint ran).
    unsigned char removeAfterCkpt = 0;
    // The client that waits for the result of the step's checkpoint (port
    // -1: none); set by the checkpoint order handler.
    LazyString ckptRequesterHost;
    int ckptRequesterPort = -1;
    // The type of the checkpoint order in progress (0: none).
    int ckptOrderType = 0;
    // Set when the schedd vacates the step; sent with the step's status.
    unsigned char vacateFlag = 0;
    // When the step was last held, and last held by the system.
    int64_t last_hold_time = 0;
    int64_t last_system_hold_time = 0;
    // The step this one was preempted for (emptied by a resume).
    LazyString preemptingStepId;
    // Processor seconds of the step already merged into the fair-share
    // table (a vacated step's usage is merged, and its total grows with
    // each dispatch).
    double fairShareCharged = 0;

    // Machines of the step: each machine the step was dispatched to, with
    // the step's status on it. Stored with the step in the spool (full
    // form), so that a restarted schedd knows where its steps run.
    AttributedList<MzMachine, Status> machineStatusList;
    int machineCount() const { return machineStatusList.count(); }
    // Adds a machine with a new status of the given state; the status.
    Status *addMachine(MzMachine &machine, int statusState);
    // The step's status on that machine; null when it is not one of the
    // step's machines.
    Status *machineStatus(const MzMachine *machine);
    // The i-th machine (from 0) and its status; null past the end.
    MzMachine *machineAt(int i, Status **status = nullptr);
    // The index of machine among the step's machines (as machineAt counts
    // them); -1 when it is not one of them or is null.
    int machineIndex(const MzMachine *machine);
    // One list of machine names per cluster of the step (a step of one
    // cluster: one list), in machine order: the machines it runs on.
    void getStartdNodes(SimpleVector<Vector<string> > &lists);

    // The step's lock as the schedd's handlers hold it: the thread that
    // holds it for writing (ScheddStep::Lock) may route the step's job,
    // whose step list would take the step's read lock again; the context
    // locks are left alone on that thread.
    void contextLock(MzStream *s) override;
    void contextReadLock(MzStream *s) override;
    void contextUnLock(MzStream *s) override;
    void markWriteOwner() { _write_owner.store(std::this_thread::get_id()); }
    void clearWriteOwner() { _write_owner.store(std::thread::id()); }
    bool writeLockedHere() const { return _write_owner.load() == std::this_thread::get_id(); }

    // Dispatch lists.
    // The machine of the step's list whose name is name; null when absent.
    MzMachine *machineNamed(const string &name);
    // The machine of the master task's first instance; null without one.
    MzMachine *masterMachine();
    // Whether the step has machines and, when it has a master task, the
    // master task's machine is one of them.
    bool verifyMasterMachine();
    // Puts the master machine first in the step's machine list, and in the
    // machine list of the first cluster that holds it, whose entry then
    // leads the cluster list.
    void moveMasterMachineToFront();
    // The step's machine list: as the negotiator sent it (one cluster); a
    // scale-across step's is made of the machines of its clusters alone, in
    // cluster order, then machine order, each machine once, with the
    // status its cluster holds.
    void generateMachineList();
    // A scale-across step's task instances, made again over the machines
    // of its clusters: the master task's on the step's first machine; each
    // other task's, cluster by cluster in cluster order, where that
    // cluster placed them (QdClusterAttribute::taskPlacements), numbered
    // from 0 across the step. A cluster that sent no placement gives each
    // of its machines the task's count of the first node's tasks.
    void placeTasksOnClusters();
    // Forgets the dispatch of the step's peer clusters (their machines,
    // states and dispatch times); the step's own machine list stays until
    // the next start replaces it.
    void removeDispatchData();
    // Whether every cluster of the step sent the step's dispatch time
    // (true without clusters); each that did not is logged.
    bool matchingDispatchTimes();
    // The lowest protocol version known among the step's machines (0
    // when none is known).
    int lowestDaemonVersion();
    // The step's usage record of machine, made on first use.
    MachineUsage *findMachineUsage(MzMachine *machine);
    int machineUsageCount() const { return _machine_usages.count(); }
    // End of dispatch lists.

    // The virtual addresses of a parallel step checkpointed through the
    // Quiescor product (QdStepVip.cpp; the file's records and the servers'
    // side are in QdStepVipFile.h). The caller holds the step's write lock.
    // Before the first start: the addresses taken from the servers and
    // given to the step, its machines and its adapters, and the text of the
    // virtual-address file into text (empty when the step needs none). 0,
    // or -1 with everything taken given back and why in why.
    int addQuiescorVirtualInfo(string &text, string &why);
    // Writes text as the owner into "<ckptDir>/.ckpt_vip.dat" (the
    // directory and its missing parents made as the owner). Without the
    // step's lock. 0, or -1 with why.
    static int writeVipFile(const string &text, const string &ckptDir, const string &owner,
                            string &why);
    // At a restart from the checkpoint: the file read back as the owner,
    // checked against the step and its addresses taken again (only when
    // each server confirms they are free or still this step's). 0, or -1
    // with why.
    int addQuiescorVirtualRestartInfo(string &why);
    // Gives back every virtual address the step holds (once per taking;
    // failures logged). The step's address fields keep their values.
    void releaseVirtualAddresses();
    // Whether the step's start goes through the above: parallel, with the
    // Quiescor-checkpoint flag, not an MPICH step.
    bool usesQuiescorVirtualAddresses();
    // The step's checkpoint directory: its checkpoint file when that is
    // absolute, else the checkpoint directory, "/" and the file.
    string ckptDirectory();
    // The user name of the job's credential ("" when none).
    string ownerName() const;

  private:
    std::atomic<std::thread::id> _write_owner{};
    UiList<MachineUsage> _machine_usages;
    // The machines in the spool form: their count, then per machine its
    // name and the step's status on it. Only the names are stored, so a
    // step read back never overwrites what the schedd knows of a machine.
    int routeMachines(MzStream &s);

    struct ScaleAcrossWait;
    // What the waiting thread acts on, under the step's write lock.
    void scaleAcrossTimer(ScheddStep *record, const std::shared_ptr<ScaleAcrossWait> &wait);

    StepClusterList *_step_clusters = nullptr;
    std::shared_ptr<ScaleAcrossWait> _sa_wait;
    int _movespool_machine_count = 0;
    // Set once the step's virtual addresses were given back, cleared when
    // it takes them again (so no address goes back twice, which could free
    // one another step was given meanwhile). Not kept: after a restart of
    // the schedd the addresses a step names are given back once.
    bool _vip_released = false;
};

#endif
