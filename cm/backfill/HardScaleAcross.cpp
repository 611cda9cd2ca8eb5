// Scale-across steps in the backfill cycle: the entry of the step decision
// (the main cluster's path, a local cluster's path, or the skip), the
// cycle's start and end (on the main the distribution of the idle
// scale-across jobs and the synchronisation with the local clusters; on a
// local the index of the idle scale-across steps and the orders served
// until the main lets it go), and the hook before each step of a pass on a
// local cluster. The pieces themselves are in cm/scaleacross/; this file
// gives them the scheduler and the daemon they work through.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/scaleacross/ScaleAcrossIdleSteps.h"
#include "cm/scaleacross/ScaleAcrossLocalOrders.h"
#include "cm/scaleacross/ScaleAcrossLocalSync.h"
#include "cm/scaleacross/ScaleAcrossMainStep.h"
#include "cm/scaleacross/ScaleAcrossSync.h"
#include "cm/scaleacross/ScaleAcrossTopDogMain.h"
#include "cm/state/ClassRec.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The tag under which role() and queueOrder() hold their references. The methods that walk the
// queues or dispatch a step use their own signature text instead.
const char *const kRef = "HardScaleAcross";
// One name for the start collection's lock, shared by the release and retake around a wait and by
// dispatchStep(), so the same lock is reported alike wherever it is taken or given up.
const char *const COLLECTION_LOCK = "JobStartPreemptCollection";

using PRT = PreemptResourcesTracker;

// This cluster's role: main, local (taking part, not main), or neither;
// and its SCALE_ACROSS_TIMEOUT.
struct Role {
    // main and local are never both true, and each implies multicluster. All three false means a
    // cluster outside any multicluster; multicluster alone means one that takes no part in
    // scale-across.
    bool multicluster = false;
    bool main = false;
    bool local = false;
    // Stands only while no cluster record is at hand; role() otherwise replaces it with the
    // cluster's own figure.
    int timeout = MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
};

// Works the role out anew on each call rather than keeping it, because a reconfiguration can
// change it between the start and the end of a cycle. Without a context, a configuration or a
// cluster the result has every flag false, and callers then take their skip path.
Role role() {
    Role r;
    BackfillContext *n = BackfillContext::the();
    // adopt takes over the reference that this_cluster() hands out, so it is given back on both
    // returns below.
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        n != nullptr && n->cm_config != nullptr ? n->cm_config->this_cluster() : nullptr, kRef);
    if (!cl) return r;
    r.multicluster = cl->multicluster != 0;
    r.main = r.multicluster && cl->isScaleAcrossMain();
    // The main test comes first: a cluster for which both tests would hold counts as main, never
    // as local.
    r.local = r.multicluster && !r.main && cl->isScaleAcrossLocal();
    r.timeout = cl->scale_across_timeout;
    return r;
}

// One meta command holding the messages, to the cluster's negotiator (null:
// the main cluster's).
void queue_meta(MzMCluster *cluster, const std::vector<MetaData *> &messages) {
    BackfillContext::the()->queue_meta_command(cluster, messages);
}

// The first top dog of the allocation list that holds step.
TopDog *top_dog_of(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    TopDogFilter top_dog;
    for (int i = 0; i < n->resource_list.size(); i++) {
        ResourceAllocation *a = n->resource_list[i];
        // The filter has to pass before the cast: the list holds allocations of other kinds too,
        // and only one that the filter accepts may be read as a TopDog.
        if (top_dog(a) && static_cast<TopDog *>(a)->step() == step) return static_cast<TopDog *>(a);
    }
    return nullptr;
}

// A step without a class, or a class with a negative limit, has no limit. INT_MAX lets callers
// compare counts without a special case: -1 becomes INT_MAX, while 0 stays 0 and allows no top
// dog.
int class_max_top_dogs(cmStep *step) {
    ClassRec *c = step->_class_rec;
    return c == nullptr || c->max_top_dogs < 0 ? INT_MAX : c->max_top_dogs;
}

// The values are matched by position, so they must keep the order that ScaleAcrossSync::Cycle
// expects. The synchronised flag, the step id and the cycle's time are written under the lock that
// stands first here.
ScaleAcrossSync::Cycle main_cycle(BackfillContext *n) {
    return ScaleAcrossSync::Cycle{n->_scale_across_lock,
                                  n->_scale_across_cluster_states,
                                  n->scale_across_timer,
                                  n->scale_across_event,
                                  n->sa_synchronized,
                                  n->sa_sync_step_id,
                                  n->sa_now};
}

// The local side's bundle differs from the main's: it carries the mark that a response is due and
// leaves out the cycle's time. Here too the order is positional.
ScaleAcrossLocalSync::Sync local_sync(BackfillContext *n) {
    return ScaleAcrossLocalSync::Sync{n->_scale_across_lock,
                                      n->sa_synchronized,
                                      n->sa_sync_step_id,
                                      n->sa_sync_response_due,
                                      n->_scale_across_cluster_states,
                                      n->scale_across_timer};
}

ScaleAcrossLocalOrders::Sync local_orders_sync(BackfillContext *n) {
    return ScaleAcrossLocalOrders::Sync{n->_scale_across_lock, n->sa_synchronized,
                                        n->sa_sync_step_id, n->sa_now};
}

// Still synchronised on a step just served whose timer runs no more (it
// was cancelled while the main kept the step): nothing would end another
// wait for its orders, so the synchronisation is released rather than the
// step served again and again.
void release_if_stuck(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    const string id = step->id();
    {
        // Read in a block of its own so that this hold has ended before the write hold below is
        // asked for; a thread asking for the write side while it still reads would wait for
        // itself.
        MZ_READ_HOLD(hold, n->_scale_across_lock, "scale-across cycle lock");
        // Nothing is stuck if the synchronisation has ended or has moved on to another step.
        if (!n->sa_synchronized || std::strcmp(n->sa_sync_step_id.data(), id.data()) != 0) return;
    }
    if (step->_scale_across_step_data != nullptr) {
        MZ_READ_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        // A running timer will end the next wait by itself, so the synchronisation stays. A step
        // without scale-across data has no such timer and goes on to the release.
        if (step->getScaleAcross()._timer.armed()) return;
    }
    dprintfx(D_ALWAYS,
             "SA: step %s was served but its orders' timer is not running. Releasing "
             "synchronization.\n",
             id.data());
    // The flag and the step id change together under the write lock. The loop in
    // scale_across_cycle_end() reads the flag under the same lock and leaves once it is false.
    MZ_WRITE_HOLD(hold, n->_scale_across_lock, "scale-across cycle lock");
    n->sa_synchronized = false;
    n->sa_sync_step_id = string();
}

// Every caller of a step's scale-across scheduling (the pass, its
// fast-path round, a step a local serves under its main's synchronisation)
// holds the start collection for read and the step's lock shared around the
// step. Both are given up across a wait of the step's scheduling and taken
// back after it, with the process-wide control the wait took back first.
const char *const WAIT_SIG = "the wait of a scale-across step's scheduling";

// Gives the locks up in the reverse of the order in which they were taken: the step's first, then
// the collection's. It must be paired with retake_step_after_wait(), or the callers would later
// give up locks they no longer hold.
void release_step_for_wait(cmStep *step) {
    step->stepLock().v();
    mz_unlock(JobStartPreemptCollection::instance()->lock, COLLECTION_LOCK, WAIT_SIG);
}

// The collection's lock comes before the step's, the same order as in dispatchStep(). Taking the
// step's first could deadlock with a thread that holds the collection and wants the step.
void retake_step_after_wait(cmStep *step) {
    mz_read_lock(JobStartPreemptCollection::instance()->lock, COLLECTION_LOCK, WAIT_SIG);
    step->stepLock().pr_promote();
}

// Makes the data on first use. The result can still be null after that attempt, so both callers
// test it before they go on.
ScaleAcrossStepData *data_of(cmStep *step) {
    if (step->_scale_across_step_data == nullptr) step->initializeScaleAcrossStepData();
    return step->_scale_across_step_data;
}

// What the scheduler gives every piece: the time axis and the top dogs.
class SchedulerParts {
  public:
    // Keeps a reference to the scheduler, which must outlive this object; the services below are
    // made on the stack of a Hard method and end with it.
    explicit SchedulerParts(Hard &hard, int timeout) : _hard(hard), _timeout(timeout) {}

    // Index 0 is the present: v0Time() and the cycle's own time are both read from it.
    time_t spaceTime(int i) { return static_cast<time_t>(virtual_spaces()->time(i)); }
    // The step the cycle holds is named as a placement names it: the
    // availability space, if made now, gives it up for its walk.
    int addSpace(time_t t, cmStep *held) {
        cmStep *was = _hard.interfere_step;
        // Set only for the length of the call and then put back, so that a placement already under
        // way finds the step it had named.
        _hard.interfere_step = held;
        const int r = _hard.addVirtualSpace(static_cast<long>(t));
        _hard.interfere_step = was;
        return r;
    }
    int moveSpace(int i, time_t t) { return _hard.moveVirtualSpace(i, static_cast<long>(t)); }
    void removeSpace(int i) { _hard.removeVirtualSpace(i); }
    // The current and the last index together mark the stretch of time that a placement looks at.
    // Code that moves them for a purpose of its own saves them here first and puts them back with
    // setIndices().
    void indices(int &current, int &last) {
        VirtualSpaces *vs = virtual_spaces();
        current = vs->current_index;
        last = vs->last_index;
    }
    void setIndices(int current, int last) {
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = current;
        vs->last_index = last;
    }
    // A top dog of the step at space from start: recorded with its
    // resources taken there, as the top-dog search makes one.
    void topDog(cmStep *step, int space, time_t start, time_t considered_at) {
        VirtualSpaces *vs = virtual_spaces();
        // The caller may be in the middle of a search with its own stretch of the time axis, so
        // both indices are saved and put back at the end.
        const int saved_current = vs->current_index, saved_last = vs->last_index;
        TopDog *td = new TopDog(step);
        td->virtual_space_index = space;
        td->setStartTime(static_cast<long>(start));
        td->computed_at = considered_at;
        td->recordUsage();
        // The resources must be taken at the top dog's own space, not at the one the caller was
        // looking at. The current index is set first, then the last index is worked out for the
        // step, in the same order as makeCurrentSpace().
        vs->current_index = space;
        vs->last_index = _hard.computeLastInterferingVirtualSpace(step);
        // The step's machines stay locked for the whole decrease, so their virtual resources are
        // not changed from elsewhere halfway through.
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::decreaseVirtualResourcesBy(step, PRT::TERMINATE, false);
        PRT::unlockMachinesOf(step);
        vs->current_index = saved_current;
        vs->last_index = saved_last;
    }
    // The step's own pointer is looked at first, which spares the walk over the allocation list
    // when it is set.
    bool hasTopDog(cmStep *step) { return step->_top_dog != nullptr || top_dog_of(step); }
    // Goes by the allocation list and returns false when no top dog there holds the step. The
    // removal is left to the scheduler.
    bool withdrawTopDog(cmStep *step) {
        TopDog *td = top_dog_of(step);
        if (td == nullptr) return false;
        _hard.removeTopDogConsumer(td);
        return true;
    }
    int topDogs() { return _hard.countActiveTopDogs(); }
    int maxTopDogs() { return BackfillContext::the()->max_top_dogs; }
    // A step without a class counts 0 top dogs. Together with the INT_MAX limit from
    // class_max_top_dogs() the class limit can never stop such a step.
    int classTopDogs(cmStep *step) {
        return step->_class_rec != nullptr ? step->_class_rec->top_dogs : 0;
    }
    // A missing class and a class without a name both give an empty string, so the text can go
    // straight into a message.
    string className(cmStep *step) {
        ClassRec *c = step->_class_rec;
        return string(c != nullptr && c->name != nullptr ? c->name : "");
    }
    // Hands the step to the start collection, which orders its start.
    void start(cmStep *step) { JobStartPreemptCollection::instance()->addStartingCMStep(step); }
    int timeout() const { return _timeout; }
    Hard &hard() { return _hard; }

  private:
    Hard &_hard;
    int _timeout;
};

// The main cluster's synchronisation exchanges.
class SyncServices : public ScaleAcrossSync::Services {
  public:
    explicit SyncServices(int timeout) : _timeout(timeout) {}
    void queue(MzMCluster *cluster, const std::vector<MetaData *> &messages) override {
        queue_meta(cluster, messages);
    }
    int timeoutSeconds() override { return _timeout; }
    // The exchange with the locals waits for their responses, and the step's locks must not be
    // held during that wait. The two calls are a pair, as in the other services.
    void releaseForWait(cmStep *step) override { release_step_for_wait(step); }
    void retakeAfterWait(cmStep *step) override { retake_step_after_wait(step); }

  private:
    int _timeout;
};

// The main cluster's scheduling of one step, its top-dog attempt and the
// commit.
class MainServices : public ScaleAcrossMainStep::Services, public ScaleAcrossTopDogMain::Services {
  public:
    // Made for the scheduling of one step. The scheduler and the step's data are held by reference
    // and must outlive it. The same time-out goes to the step's parts and to the synchronisation,
    // so both work by one figure.
    MainServices(Hard &hard, ScaleAcrossStepData &data, int timeout)
        : _parts(hard, timeout), _data(data), _sync(timeout) {}

    // commit
    time_t v0Time() override { return _parts.spaceTime(0); }
    void queue(MzMCluster *cluster, const std::vector<MetaData *> &messages) override {
        queue_meta(cluster, messages);
    }
    void assignMainNode(cmStep *step) override {
        // The caller holds the step's lock shared, while a new main node changes the step. The
        // lock is raised for that change and then lowered to the level that the caller will give
        // up.
        step->stepLock().promote();
        BackfillContext::the()->reassignStepMainNode(step);
        step->stepLock().demote();
    }
    void startStep(cmStep *step) override { _parts.start(step); }

    // the step
    bool hasTopDog(cmStep *step) override { return _parts.hasTopDog(step); }
    bool withdrawTopDog(cmStep *step) override { return _parts.withdrawTopDog(step); }
    void clearTopDogFudge(cmStep *step) override { step->_wall_clock_fudge = 0; }
    bool globalCheck(cmStep *step, int &max_nodes, int &max_tasks) override {
        // Turns the check's result round: 1 means that the step does not fit and becomes false,
        // any other value becomes true.
        return _parts.hard().globalResource_check(step, max_nodes, max_tasks) != 1;
    }
    int topDogCount() override { return _parts.topDogs(); }
    int maxTopDogs() override { return _parts.maxTopDogs(); }
    int classTopDogCount(cmStep *step) override { return _parts.classTopDogs(step); }
    int classMaxTopDogs(cmStep *step) override { return class_max_top_dogs(step); }
    string className(cmStep *step) override { return _parts.className(step); }
    int timeoutSeconds() override { return _parts.timeout(); }
    void synchronize(cmStep *step) override {
        // The bundle is built for each call from the context's present state rather than kept in
        // the services.
        ScaleAcrossSync::Cycle cycle = main_cycle(BackfillContext::the());
        ScaleAcrossSync::synchronizeWithLocalClusters(step, &_data, cycle, _sync);
    }
    void activeClusters(cmStep *step, std::vector<MzMCluster *> &out) override {
        ScaleAcrossSync::Cycle cycle = main_cycle(BackfillContext::the());
        ScaleAcrossSync::getScaleAcrossActiveSynchronizedClusters(step, _data, cycle, out);
    }
    void setQueryMessage(cmStep *step, const string &text) override {
        _parts.hard().setQueryMessage(step, text, false);
    }
    bool topDog(cmStep *step, const std::vector<MzMCluster *> &clusters,
                ScaleAcrossClusterResources &resources) override {
        // This object implements both service interfaces, so the top-dog attempt works with the
        // same scheduler, step data and time-out as the step that asked for it.
        return ScaleAcrossTopDogMain::schedule_scale_across_top_dog_main(step, _data, clusters,
                                                                         resources, *this);
    }

    // the top-dog attempt
    time_t tNow() override {
        // scale_across_cycle_start() writes this time under the write side of the same lock. It
        // stays the same through the cycle, unlike the wall clock.
        MZ_READ_HOLD(hold, BackfillContext::the()->_scale_across_lock, "scale-across cycle lock");
        return BackfillContext::the()->sa_now;
    }
    time_t spaceTime(int i) override { return _parts.spaceTime(i); }
    int addVirtualSpace(time_t time, cmStep *step) override { return _parts.addSpace(time, step); }
    int moveVirtualSpace(int i, time_t time) override { return _parts.moveSpace(i, time); }
    void removeVirtualSpace(int i) override { _parts.removeSpace(i); }
    void spaceIndices(int &current, int &last) override { _parts.indices(current, last); }
    void setSpaceIndices(int current, int last) override { _parts.setIndices(current, last); }
    // Leaves the indices moved. The caller has to save them before and put them back after, as
    // checkMain() does.
    void makeCurrentSpace(cmStep *step, int space) override {
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = space;
        vs->last_index = _parts.hard().computeLastInterferingVirtualSpace(step);
    }
    void makeTopDog(cmStep *step, int space, time_t start, time_t considered_at) override {
        _parts.topDog(step, space, start, considered_at);
    }
    void setTopDogQueryMessage(cmStep *step, const string &text) override {
        _parts.hard().setQueryMessage(step, text, false);
    }
    void releaseForWait(cmStep *step) override { release_step_for_wait(step); }
    void retakeAfterWait(cmStep *step) override { retake_step_after_wait(step); }

    // the search space
    int checkMain(cmStep *step, int virtual_space, time_t time, bool &fits) override {
        // Set before the first return, so the caller reads a defined answer even when the space
        // could not be moved.
        fits = false;
        const int moved = _parts.moveSpace(virtual_space, time);
        // A result of 0 or less counts as a failed move. Nothing has been changed in the indices
        // at this point, so nothing has to be put back.
        if (moved <= 0) return -1;
        int saved_current = 0, saved_last = 0;
        _parts.indices(saved_current, saved_last);
        // Uses the index that the move returned, not the one passed in, because the space can
        // stand at another place on the axis afterwards. If space 4 comes back as 2, the check
        // runs at 2 and the caller is told 2.
        makeCurrentSpace(step, moved);
        // Starts with no bound on nodes or tasks. What the check leaves in them is dropped, since
        // only whether the step fits matters here.
        int max_nodes = INT_MAX, max_tasks = INT_MAX;
        fits = globalCheck(step, max_nodes, max_tasks);
        _parts.setIndices(saved_current, saved_last);
        return moved;
    }
    void queueOrder(MzMCluster *cluster, cmStep *step,
                    MetaOrderScheduleMaxSubStep *order) override {
        // The caller's reference on order is given back here; the envelope
        // takes its own.
        RefHolder<MetaOrderScheduleMaxSubStep> given =
            RefHolder<MetaOrderScheduleMaxSubStep>::adopt(order, kRef);
        RefHolder<MetaOrderForScheduling> envelope(new MetaOrderForScheduling(), kRef);
        envelope->_step_id = step->id();
        // The envelope's own reference keeps the order alive once given ends with this method. The
        // step id goes on the envelope so that the receiver can tell which step the order is for.
        envelope->setMetaData(order);
        queue_meta(cluster, {envelope.get()});
    }

  private:
    SchedulerParts _parts;
    ScaleAcrossStepData &_data;
    SyncServices _sync;
};

// A local cluster's orders for one step.
class LocalServices : public ScaleAcrossLocalOrders::Services {
  public:
    // Used for both halves of a local's work on a step, the scheduling and what follows it. Each
    // half makes its own object, so nothing may be kept in it from one to the other.
    LocalServices(Hard &hard, int timeout) : _parts(hard, timeout) {}

    void queueMain(const std::vector<MetaData *> &messages) override {
        queue_meta(nullptr, messages);
    }
    Accumulator *scheduleStep(cmStep *step) override {
        return _parts.hard().schedule_step(step, 0);
    }
    MetaResourceAllocation *createMap(cmStep *step, Accumulator *acc) override {
        return MetaResourceAllocation::createMap(step, acc);
    }
    Accumulator *trim(cmStep *step, MetaResourceAllocation *share, Accumulator *placed) override {
        // No share means nothing to trim to, and the answer is then null rather than the untrimmed
        // placement.
        return share != nullptr ? share->trim(step, placed) : nullptr;
    }
    int machinesOf(Accumulator *acc) override {
        // Adds up the run lists of each accumulator in the chain. With a first one whose lists
        // hold 2 and 0 machines and a second whose single list holds 1, the result is 3; a null
        // chain gives 0.
        int count = 0;
        for (Accumulator *a = acc; a != nullptr; a = a->next_accumulator)
            for (int i = 0; i < a->max_nodes; i++) count += a->runlist[i].count();
        return count;
    }
    // The accumulators come from this service as plain pointers, so the one who uses them gives
    // them back here. Null is allowed, as for any delete.
    void deleteAccumulator(Accumulator *acc) override { delete acc; }
    void virtualAssign(cmStep *step, Accumulator *acc) override {
        _parts.hard().virtual_assign_step(step, acc);
    }
    time_t spaceTime(int i) override { return _parts.spaceTime(i); }
    int addVirtualSpace(time_t time, cmStep *step) override { return _parts.addSpace(time, step); }
    int moveVirtualSpace(int i, time_t time) override { return _parts.moveSpace(i, time); }
    void removeVirtualSpace(int i) override { _parts.removeSpace(i); }
    void spaceIndices(int &current, int &last) override { _parts.indices(current, last); }
    void setSpaceIndices(int current, int last) override { _parts.setIndices(current, last); }
    void makeTopDog(cmStep *step, int space, time_t start, time_t considered_at) override {
        _parts.topDog(step, space, start, considered_at);
    }
    int topDogCount() override { return _parts.topDogs(); }
    int maxTopDogs() override { return _parts.maxTopDogs(); }
    int classTopDogCount(cmStep *step) override { return _parts.classTopDogs(step); }
    int classMaxTopDogs(cmStep *step) override { return class_max_top_dogs(step); }
    string className(cmStep *step) override { return _parts.className(step); }
    void startStep(cmStep *step) override { _parts.start(step); }
    std::vector<std::pair<time_t, time_t>> containers(cmStep *step) override {
        std::vector<std::pair<time_t, time_t>> out;
        // Made on first use by a walk of every step: the step, held as the
        // cycle holds it, is given up for it (the step index sits above it).
        cmStep *held =
            step != nullptr && step->stepLock().promotable_held_by_caller() ? step : nullptr;
        // A step that the caller does not hold is passed as null, since a lock that is not held
        // cannot be given up for the walk.
        ClusterAvailabilityVSpace *space =
            BackfillContext::the()->getClusterAvailabilityVSpace(held);
        // Without a space or its list the result is empty, so callers see no containers rather
        // than an error. Null entries are left out too, which can make the result shorter than the
        // list.
        if (space == nullptr || space->containers == nullptr) return out;
        for (ResourceUpdatingContainer *c : *space->containers)
            if (c != nullptr)
                out.emplace_back(static_cast<time_t>(c->getStartTime()),
                                 static_cast<time_t>(c->getExpectedEndTime()));
        return out;
    }
    // The wall clock at the moment of the call, where the main's tNow() gives the fixed time of
    // its cycle. Two calls can differ, above all across a wait.
    time_t now() override { return time(nullptr); }
    void releaseForWait(cmStep *step) override { release_step_for_wait(step); }
    void retakeAfterWait(cmStep *step) override { retake_step_after_wait(step); }

  private:
    SchedulerParts _parts;
};

// A local cluster's side of the synchronisation in its own cycle.
class LocalSyncServices : public ScaleAcrossLocalSync::Services {
  public:
    // The index, the time and the position are held by reference: dispatchStep() works on the
    // caller's own variables, which must outlive this object.
    LocalSyncServices(Hard &hard, ScaleAcrossIdleSteps &idle, int timeout, time_t &local_time,
                      int &position)
        : _parts(hard, timeout), _idle(idle), _local_time(local_time), _position(position) {}

    void queueMain(const std::vector<MetaData *> &messages) override {
        queue_meta(nullptr, messages);
    }
    cmStep *idleStep(const string &id) override { return _idle.find(id); }
    bool hasTopDog(cmStep *step) override { return _parts.hasTopDog(step); }
    bool withdrawTopDog(cmStep *step) override { return _parts.withdrawTopDog(step); }
    // Given for a top dog made under the main's orders; the main's services set the same field
    // back to 0.
    void setTopDogFudge(cmStep *step, int seconds) override { step->_wall_clock_fudge = seconds; }
    void dispatchStep(cmStep *step) override {
        static const char *sig = "void Hard::processScaleAcrossSynchronization(cmStep*, ...)";
        JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
        Hard &hard = _parts.hard();
        // Taken before the locks: the step's scheduling can give them up across a wait, and this
        // reference keeps the step in being meanwhile and for release_if_stuck() below.
        RefHolder<cmStep> held(step, sig);
        {
            // Traced under this function's text, as the dispatching pass
            // traces the collection's lock; the step's lock is untraced.
            SemaphoreHolder collection(coll->lock, SemaphoreHolder::READ, COLLECTION_LOCK, sig);
            // Taken after the collection's lock, the order that retake_step_after_wait() repeats.
            // It has to be promotable rather than plainly shared, because work on the step may
            // need to raise it.
            PlainHold step_lock(step->stepLock(), PlainHold::PROMOTABLE);
            hard.do_dispatching_schedule_step(step, _position, _local_time, nullptr);
            // Runs under the same two holds as the scheduling, so no one else can take the step
            // between its decision and what follows from it.
            hard.do_dispatching_post_schedule_step(step);
        }
        // Called after the block, with both holds ended, since it takes the step's scale-across
        // lock and the cycle's lock itself. Without it the cycle's end could serve the same step
        // over and over.
        release_if_stuck(step);
        held.release();
    }
    bool isScaleAcross(cmStep *step) override { return step->isScaleAcross(); }

  private:
    SchedulerParts _parts;
    ScaleAcrossIdleSteps &_idle;
    time_t &_local_time;
    int &_position;
};

}  // namespace

// Asks for the role before it touches the step's data, so a cluster outside scale-across makes
// none. Both skips only write to the log and leave the step as it is.
void Hard::schedule_scale_across_step(cmStep *step) {
    const Role r = role();
    const string id = step->id();
    if (!r.main && !r.local) {
        dprintfx(D_ALWAYS,
                 "SA: Skip scale-across step %s. Scale-Across environment is not configured.\n",
                 id.data());
        return;
    }
    ScaleAcrossStepData *data = data_of(step);
    if (data == nullptr) {
        dprintfx(D_ALWAYS, "SA: Skip scale-across step %s: it has no scale-across data.\n",
                 id.data());
        return;
    }
    if (r.main) {
        dprintfx(D_NEGOTIATE, "SA: This cluster is the MAIN cluster.\n");
        // Lives only for this call, which is what allows it to hold the scheduler and the step's
        // data by reference.
        MainServices services(*this, *data, r.timeout);
        ScaleAcrossMainStep::schedule_scale_across_step_main(step, *data, services);
    } else {
        dprintfx(D_NEGOTIATE, "SA: This cluster is a LOCAL cluster.\n");
        LocalServices services(*this, r.timeout);
        ScaleAcrossLocalOrders::Sync sync = local_orders_sync(BackfillContext::the());
        ScaleAcrossLocalOrders::schedule_scale_across_step_local(step, *data, sync, services);
    }
}

// Acts on a local cluster only; the main has nothing to do at this point. Unlike the scheduling it
// makes no data: a step without any was never scheduled across clusters, and getScaleAcross()
// needs it to be there.
void Hard::post_schedule_scale_across_step(cmStep *step) {
    const Role r = role();
    if (!r.local || step->_scale_across_step_data == nullptr) return;
    LocalServices services(*this, r.timeout);
    ScaleAcrossLocalOrders::Sync sync = local_orders_sync(BackfillContext::the());
    ScaleAcrossLocalOrders::post_schedule_scale_across_step(step, step->getScaleAcross(), sync,
                                                            services);
}

// Works in three rounds over the main's queue: hand out the jobs, wait for each step, then prepare
// each one. The references collected in the first round keep the steps alive through the waits,
// when the queue can change.
void Hard::initializeScaleAcrossStepsMain() {
    static const char *sig = "void Hard::initializeScaleAcrossStepsMain()";
    BackfillContext *n = BackfillContext::the();
    {
        // The states of the last cycle go before any step is prepared, so a cluster is not judged
        // by old answers. The lock is given up before the distribution and its waits.
        MZ_WRITE_HOLD(hold, n->_scale_across_lock, "scale-across cycle lock");
        n->_scale_across_cluster_states.clear();
    }
    // Every distribution is out before the first wait.
    std::vector<RefHolder<cmStep>> steps;
    // Each step comes with a reference of its own. Adopting it at once gives it back for the steps
    // that are passed over.
    for (cmStep *s : queue_steps(n->globalwaitpath, sig)) {
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(s, sig);
        // Only steps that have their data get into the list, which is why getScaleAcross() can be
        // used below without a test.
        if (s->isScaleAcross() && data_of(s) != nullptr) {
            if (cmJob *job = s->getCmJob()) n->distribute_job(job);
            steps.push_back(std::move(held));
        }
    }
    // A loop of its own: waiting in the first one would hold back the later steps' jobs until an
    // earlier step had arrived or timed out.
    for (RefHolder<cmStep> &s : steps) s->waitForDistribute();
    ScaleAcrossSync::Cycle cycle = main_cycle(n);
    for (RefHolder<cmStep> &s : steps) {
        ScaleAcrossSync::prepare_scale_across_step_main(s.get(), s->getScaleAcross(), cycle);
        // Given back step by step, so a finished step is not kept until the last one is prepared.
        s.release();
    }
}

// Builds the index anew from the queue. The walk's own reference to a step ends with each round,
// while the index keeps its own until it is cleared.
void Hard::initializeScaleAcrossIdleStepHash() {
    static const char *sig = "void Hard::initializeScaleAcrossIdleStepHash()";
    BackfillContext *n = BackfillContext::the();
    n->sa_idle_steps.clear();
    for (cmStep *s : queue_steps(n->globalwaitpath, sig)) {
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(s, sig);
        if (s->isScaleAcross()) n->sa_idle_steps.insert(s);
    }
}

// The order matters: the steps are distributed or indexed first, then the cycle's time is fixed,
// and only then does the main synchronise, with that time in its bundle.
void Hard::scale_across_cycle_start() {
    const Role r = role();
    // Set before the early return, so a cluster that has stopped being a local does not keep the
    // mark from an earlier cycle.
    sa_local_cycle = r.local;
    if (!r.multicluster) return;
    BackfillContext *n = BackfillContext::the();
    if (r.main)
        initializeScaleAcrossStepsMain();
    else
        initializeScaleAcrossIdleStepHash();
    {
        MZ_WRITE_HOLD(hold, n->_scale_across_lock, "scale-across cycle lock");
        // Fixed after the distribution's waits and taken from the time axis, so the scale-across
        // steps and the rest of the pass reckon from the same present.
        n->sa_now = static_cast<time_t>(virtual_spaces()->time(0));
    }
    if (r.main) {
        SyncServices services(r.timeout);
        ScaleAcrossSync::Cycle cycle = main_cycle(n);
        // No step and no data: this exchange is for the start of the cycle as a whole. The one for
        // a single step is made from MainServices::synchronize().
        ScaleAcrossSync::synchronizeWithLocalClusters(nullptr, nullptr, cycle, services);
    }
}

// The main lets the locals go and is done. A local stays here, serving one step after another,
// until it is no longer synchronised, so its cycle can last well beyond its own pass.
void Hard::scale_across_cycle_end(time_t &local_time) {
    const Role r = role();
    BackfillContext *n = BackfillContext::the();
    if (r.main) {
        SyncServices services(r.timeout);
        ScaleAcrossSync::Cycle cycle = main_cycle(n);
        ScaleAcrossSync::unsynchronizeWithLocalClusters(cycle, services);
        return;
    }
    if (!r.local) {
        // The index serves one cycle; its references go with it.
        n->sa_idle_steps.clear();
        return;
    }
    int position = 0;
    LocalSyncServices services(*this, n->sa_idle_steps, r.timeout, local_time, position);
    ScaleAcrossLocalSync::Sync sync = local_sync(n);
    // Each round tests the flag afresh, answers the main, and looks for the step to serve. The
    // loop ends only through that flag, whether the main clears it or release_if_stuck() does.
    for (;;) {
        {
            // Held for the test alone. Kept any longer, it would block the write hold that
            // release_if_stuck() takes further down in the same thread.
            MZ_READ_HOLD(hold, n->_scale_across_lock, "scale-across cycle lock");
            if (!n->sa_synchronized) break;
        }
        ScaleAcrossLocalSync::respondToMainWithSynchronization(sync, services);
        cmStep *s = ScaleAcrossLocalSync::getScaleAcrossSynchronizeStep(sync, services);
        // There is no step to serve yet. After the wait the loop starts again from the flag,
        // because the synchronisation may have ended meanwhile.
        if (s == nullptr) {
            ScaleAcrossLocalSync::waitNextScaleAcrossSynchronizeStep(sync);
            continue;
        }
        // The step alone, as a pass over it would take it.
        ScaleAcrossLocalSync::processScaleAcrossSynchronization(s, sync, services);
        services.dispatchStep(s);
    }
    // Cleared only after the loop, since the services look up the main's steps in it until then.
    n->sa_idle_steps.clear();
}

// Passes on the running pass's own position and time, so a step served in between is dispatched
// with the pass's values; scale_across_cycle_end() starts from position 0 instead.
void Hard::processScaleAcrossSynchronization(cmStep *step, int &position, time_t &local_time) {
    const Role r = role();
    if (!r.local) return;  // the role changed under a reconfiguration
    BackfillContext *n = BackfillContext::the();
    LocalSyncServices services(*this, n->sa_idle_steps, r.timeout, local_time, position);
    ScaleAcrossLocalSync::Sync sync = local_sync(n);
    ScaleAcrossLocalSync::processScaleAcrossSynchronization(step, sync, services);
}
