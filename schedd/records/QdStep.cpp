/*
 * Keeps the schedd's view of a step: the machines and clusters it runs on, their form in a stream,
 * and the timed wait of a scale-across step for machines. On encoding, the route flag decides
 * which items follow the core step's, each behind a tag by which decode later picks the reader.
 * For a scale-across step the clusters' machine lists are the source. generateMachineList builds
 * the step's own list from them, and placeTasksOnClusters puts the master task on whatever machine
 * leads that list, so its order must be settled first. The timer thread takes the step's lock
 * before it looks at the shared wait and cluster list.
 */
#include "schedd/records/QdStep.h"

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/DispatchTimeText.h"
#include "schedd/records/ScheddStep.h"

// One arming of a step's scale-across timer: the timer posts the event
// when it runs out or is cancelled; the waiting thread and the step share
// it, so a wait that the step has moved past is told apart from the
// current one.
struct QdStep::ScaleAcrossWait {
    Timer timer;
    Event event;
    ScheddStep *record = nullptr;  // the thread's reference
};

// --- the step's cluster list ---

StepClusterList::StepClusterList() { _locate_by_key = 1; }

StepClusterList::~StepClusterList() {}

// Reads one entry in two parts, the cluster and then the attribute. Both parts are consumed even
// when the entry is dropped, because the next entry starts right behind them in the stream. The
// second read is not tried once the first has failed.
int StepClusterList::decode_entry(MzStream &s, Element &key, int type, int, bool fast) {
    static const char *sig =
        "virtual int StepClusterList::decode_entry(MzStream&, Element&, int, int, bool)";
    // Both wire forms go through this one helper, so the order of the two parts is written the
    // same way for the fast and the tagged route.
    auto read = [&](Context *obj) {
        if (fast) return obj->routeFastPath(s);
        Element *target = obj;
        return Element::route_decode(s, target);
    };
    // The fast path hands the bytes straight to an object of a fixed type, so a different type has
    // to be refused before anything is read.
    if (fast && type != MzMCluster::route_type)
        return route_failure("list entry of a type not allowed here", type);
    // What the stream says of the cluster is read into a scratch record.
    MzMCluster scratch_cluster;
    RefHolder<MzMCluster> known = RefHolder<MzMCluster>::adopt(MzMCluster::locate(key), sig);
    if (!known) {
        QdClusterAttribute scratch_attribute;
        string name;
        key.to_string(name);
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Cluster %s is not a configured cluster; the step's entry for it "
                 "is dropped.\n",
                 sig, name.data());
        return read(&scratch_cluster) && read(&scratch_attribute)
                   ? 1
                   : route_failure("failed to read a list entry", 0);
    }
    AttributedAssociation *a = nullptr;
    UiLink<AttributedAssociation> *cur = nullptr;
    // An entry already held for this cluster is reused, matched by pointer. A cluster that comes
    // twice in the stream therefore ends as one entry, with the second attribute read over the
    // first.
    while (AttributedAssociation *e = _associations.next(cur)) {
        if (e->_object == known.get()) {
            a = e;
            break;
        }
    }
    if (a == nullptr) {
        a = add(*known);
        // The attribute learns its cluster here and not from the stream, since the stream's copy
        // of the cluster goes to the scratch record.
        a->_attribute->mCluster(known.get());
    }
    known.release();
    return read(&scratch_cluster) && read(a->_attribute)
               ? 1
               : route_failure("failed to read a list entry", 0);
}

// Makes the list on first use and takes the step's reference on it, which the destructor gives
// back. Code that only looks at the list tests _step_clusters instead, so that a step without
// clusters does not gain an empty list.
StepClusterList *QdStep::getStepClusters() {
    if (!_step_clusters) {
        _step_clusters = new StepClusterList();
        _step_clusters->get_ref("StepClusterList* QdStep::getStepClusters()");
    }
    return _step_clusters;
}

int QdStep::stepClusterCount() const { return _step_clusters ? _step_clusters->count() : 0; }

void QdStep::addStepCluster(MzMCluster *cluster) {
    if (!cluster) return;
    StepClusterList *list = getStepClusters();
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *a = list->_associations.next(cur)) {
        if (a->_object == nullptr) break;
        // Clusters are compared by pointer, so adding the same object twice leaves one entry with
        // its attribute as it was.
        if (a->_object == cluster) return;
    }
    list->add(*cluster)->_attribute->mCluster(cluster);
}

// Resolves the name in steps: configuration, local cluster, its multicluster record, then the
// remote cluster. A null at one step ends the lookup before getStepClusters is reached, so a
// failed lookup does not create the list either.
void QdStep::addStepCluster(const string &name) {
    static const char *sig = "void QdStep::addStepCluster(string&)";
    // The process's own configuration is preferred; the installed one serves while theConfig is
    // still null.
    MzConfig *c = MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig);
    if (!local) return;
    RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(local->getMCluster(), sig);
    RefHolder<MzMCluster> cluster =
        RefHolder<MzMCluster>::adopt(mc ? local->getRemoteCluster(name) : nullptr, sig);
    if (cluster) addStepCluster(cluster.get());
}

void QdStep::addStepClusters(const std::vector<MzMCluster *> &clusters) {
    for (MzMCluster *c : clusters) addStepCluster(c);
}

void QdStep::addStepClusters(const std::vector<string> &names) {
    for (const string &n : names) addStepCluster(n);
}

void QdStep::removeStepCluster(MzMCluster *cluster) {
    if (!_step_clusters || !cluster) return;
    UiLink<ClusterAssociation> *cur = nullptr;
    if (!_step_clusters->find(*cluster, cur)) return;
    // find left the cursor on the matching link. The association is taken from it before the
    // unlinking, because delete_elem only takes the link out and the association has to be deleted
    // separately.
    ClusterAssociation *a = cur->element;
    UiLink<ClusterAssociation> *del = nullptr;
    _step_clusters->_associations.delete_elem(a, del);
    delete a;
}

// Removes the first entry of that name and stops. Going on is not possible with this cursor, which
// still points at the link just taken out.
void QdStep::removeStepCluster(const string &name) {
    if (!_step_clusters) return;
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *a = _step_clusters->_associations.next(cur)) {
        if (a->_object && a->_object->name() == name) {
            UiLink<ClusterAssociation> *del = nullptr;
            _step_clusters->_associations.delete_elem(a, del);
            delete a;
            return;
        }
    }
}

void QdStep::removeStepClusters(const std::vector<MzMCluster *> &clusters) {
    if (!_step_clusters) return;
    for (MzMCluster *c : clusters) removeStepCluster(c);
}

void QdStep::removeStepClusters(const std::vector<string> &names) {
    if (!_step_clusters) return;
    for (const string &n : names) removeStepCluster(n);
}

void QdStep::removeAllStepClusters() {
    if (!_step_clusters) return;
    while (ClusterAssociation *a = _step_clusters->_associations.delete_first()) delete a;
}

void QdStep::prepareStepClusters() {
    if (!_step_clusters) return;
    // The entries to drop are gathered in a first pass and deleted in a second, because unlinking
    // an entry under the cursor would break the walk.
    std::vector<ClusterAssociation *> drop;
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *a = _step_clusters->_associations.next(cur))
        if (!a->_attribute || !a->_attribute->jobMap()) drop.push_back(a);
    for (ClusterAssociation *a : drop) {
        UiLink<ClusterAssociation> *del = nullptr;
        _step_clusters->_associations.delete_elem(a, del);
        delete a;
    }
}

MzMCluster *QdStep::firstStepCluster(ClusterCursor &cursor) {
    // A null cursor stands for the position before the first entry, so starting a walk is the same
    // as taking the next step from null.
    cursor = nullptr;
    return nextStepCluster(cursor);
}

MzMCluster *QdStep::nextStepCluster(ClusterCursor &cursor) {
    if (!_step_clusters) return nullptr;
    ClusterAssociation *a = _step_clusters->_associations.next(cursor);
    // An entry without a cluster object gives null just as the end of the list does, so a loop
    // that tests the returned cluster stops there.
    return a ? a->_object : nullptr;
}

// The cursor is passed by reference and stays on the hit, so the caller can go straight to
// clusterAttribute for what is known of the step on that cluster.
MzMCluster *QdStep::stepCluster(const string &name, ClusterCursor &cursor) {
    for (MzMCluster *c = firstStepCluster(cursor); c; c = nextStepCluster(cursor))
        if (c->name() == name) return c;
    return nullptr;
}

QdClusterAttribute *QdStep::clusterAttribute(ClusterCursor &cursor) {
    if (!_step_clusters || !cursor || !cursor->element) return nullptr;
    return cursor->element->_attribute;
}

void QdStep::markClusterStates(int state) {
    if (!_step_clusters) return;
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *a = _step_clusters->_associations.next(cur))
        if (a->_attribute) a->_attribute->state = state;
}

// --- the scale-across wait ---

int QdStep::startSATimer(ScheddStep *record) {
    static const char *sig = "int QdStep::startSATimer(ScheddStep*)";
    // Ends an earlier wait first, so that one wait at most is current. The earlier thread wakes,
    // finds that its wait is no longer the step's, and leaves.
    cancelSATimer();
    // The default holds when there is no configuration or no local cluster; otherwise the
    // cluster's own setting replaces it.
    int seconds = MzCluster::DEFAULT_SCALE_ACROSS_TIMEOUT;
    MzConfig *c = MzNetProcess::theConfig ? MzNetProcess::theConfig : MzConfig::installed();
    if (RefHolder<MzCluster> local =
            RefHolder<MzCluster>::adopt(c ? c->this_cluster() : nullptr, sig))
        seconds = local->scale_across_timeout;
    // Shared ownership lets the timer and event live until both the step and the thread have let
    // go, in whichever order that happens.
    auto wait = std::make_shared<ScaleAcrossWait>();
    // The timer takes milliseconds: a timeout of 300 seconds is passed as 300000. Nothing has been
    // stored in the step yet, so a failure here needs no undoing.
    if (wait->timer.enable(seconds * 1000, &wait->event) != 1) {
        dprintfx(D_ALWAYS, "%s: Cannot arm the scale across timer for step %s.\n", sig,
                 id().data());
        return 0;
    }
    // The wait and its record are in place before the thread starts, because the thread reads both
    // and may run at once.
    _sa_wait = wait;
    // Taken on behalf of the thread, which gives it back as its last act. Taken after the start,
    // it could come later than the thread's release.
    record->get_stepRef(sig);
    wait->record = record;
    // A thread argument is a plain pointer, so a heap copy of the shared pointer carries the
    // thread's share of the wait. The thread deletes that copy, or this method does when no thread
    // started.
    auto *arg = new std::shared_ptr<ScaleAcrossWait>(wait);
    string name = string("Scale across timer for step ") + id();
    int rc =
        Thread::start(Thread::default_attrs, &QdStep::scaleAcrossTimerThread, arg, 0, name.data());
    // Of the negative results, -99 alone is not treated as a failure; the wait then stays armed
    // and 1 is returned.
    if (rc < 0 && rc != -99) {
        // Thread::start logged why.
        _sa_wait.reset();
        wait->timer.cancel();
        dprintfx(D_ALWAYS, "%s: Cannot start scale across timer thread for step %s.\n", sig,
                 id().data());
        // No thread exists to take over the copy and the reference, so both go back here;
        // otherwise the record would stay referenced for good.
        delete arg;
        record->rel_stepRef(sig);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Step %s waits %d seconds for the machines of its clusters.\n", sig,
             id().data(), seconds);
    return 1;
}

void QdStep::cancelSATimer() {
    std::shared_ptr<ScaleAcrossWait> wait;
    // The member is emptied before the timer is cancelled. The cancel wakes the waiting thread,
    // which must then find that its wait is not the current one. Calling this without a wait does
    // nothing.
    wait.swap(_sa_wait);
    if (wait) wait->timer.cancel();
}

void QdStep::scaleAcrossTimerThread(void *p) {
    static const char *sig = "static void QdStep::scaleAcrossTimerThread(void*)";
    auto *arg = static_cast<std::shared_ptr<ScaleAcrossWait> *>(p);
    // The thread copies its share to the stack and frees the carrier at once, so no later path has
    // to remember it.
    std::shared_ptr<ScaleAcrossWait> wait = *arg;
    delete arg;
    // Returns both when the time has run out and when the wait was cancelled; scaleAcrossTimer
    // tells the two apart.
    wait->event.wait();
    ScheddStep *record = wait->record;
    // The step is asked for again through the record, since the record may no longer have one
    // after the wait. The record itself is kept alive by the thread's reference until the last
    // line.
    if (QdStep *st = record->step()) st->scaleAcrossTimer(record, wait);
    record->rel_stepRef(sig);
}

void QdStep::scaleAcrossTimer(ScheddStep *record, const std::shared_ptr<ScaleAcrossWait> &wait) {
    static const char *sig = "void QdStep::scaleAcrossTimer(ScheddStep*)";
    // The lock comes before the comparison with _sa_wait, so a handler that holds the step's lock
    // cannot start or cancel a wait between the check and the vacate.
    record->Lock(sig);
    wait->event.reset();
    // Only the current wait, run out, of a step that still waits: a
    // cancelled wait, or one the step moved past, does nothing.
    bool current = _sa_wait == wait;
    if (current && wait->timer.expired() && (flags & Step::FLAG_SCALE_ACROSS_WAIT)) {
        // The wait is over whether or not machines are missing, so scaleAcrossWaitArmed is already
        // false when vacateStep runs. The caller's shared pointer still keeps the object alive.
        _sa_wait.reset();
        bool missing = false;
        ClusterCursor cur = nullptr;
        // One cluster without machines is enough, and the walk stops there: with counts 2, 0 and 4
        // the third cluster is not looked at. An entry without an attribute does not count as
        // missing.
        for (MzMCluster *c = firstStepCluster(cur); c && !missing; c = nextStepCluster(cur)) {
            QdClusterAttribute *a = clusterAttribute(cur);
            if (a && a->machines.count() == 0) missing = true;
        }
        if (missing) {
            dprintfx(D_ALWAYS, "%s: Step %s timed out waiting for resources.\n", sig,
                     record->stepId().data());
            // Called with the step's lock still held. Without a current ScheddStepOrders the
            // timeout is only logged.
            if (ScheddStepOrders *d = ScheddStepOrders::current()) d->vacateStep(record);
        }
    }
    record->UnLock(sig);
}

QdStep::QdStep() {}

QdStep::~QdStep() {
    while (MachineUsage *mu = _machine_usages.delete_first()) mu->rel_ref("QdStep::~QdStep()");
    // A waiting thread holds a reference on the step's record: none waits
    // here any more.
    cancelSATimer();
    // Gives back the reference from getStepClusters. The list is not deleted directly, because it
    // is a counted object that others may still hold.
    if (_step_clusters) _step_clusters->rel_ref("QdStep::~QdStep()");
}

Step *QdStep::createQdStep() { return new QdStep(); }

void QdStep::contextLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextLock(s);
}

void QdStep::contextReadLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextReadLock(s);
}

// Makes the same test as the two lock methods, so a lock that was skipped is also not released.
// The write owner must therefore not change between a context lock and its unlock.
void QdStep::contextUnLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextUnLock(s);
}

int QdStep::encode(MzStream &s) {
    // A base that could not write its items leaves the stream unusable; the
    // receiver must not be told that the step went out.
    if (!Step::encode(s)) return 0;
    // An empty machine list writes no tag at all, so a reader then gets no call for it and its
    // list is not touched.
    switch (s.routeFlag()) {
        case FULL_FORM_ROUTE_FLAG:
        case START_ORDER_ROUTE_FLAG:
        case SCALE_ACROSS_START_ROUTE_FLAG:
        case LOCAL_RESOURCES_ROUTE_FLAG: {
            // The machines with their statuses go to the spool with the step.
            if (machineStatusList.count() > 0) {
                int tag = MZ_StepMachineAssignments;
                if (!s.route(tag) || !routeMachines(s)) return 0;
            }
            // A scale-across step keeps its clusters in the spool.
            if (s.routeFlag() == FULL_FORM_ROUTE_FLAG && _step_clusters &&
                (stepVars().flags & StepVars::FLAG_SCALE_ACROSS)) {
                int tag = MZ_StepClusterList;
                Element *list = _step_clusters;
                if (!s.route(tag) || !Element::route_encode(s, list)) return 0;
            }
            return 1;
        }
        case RESEND_ALL_ROUTE_FLAG:
        case REMOTE_RESEND_ALL_ROUTE_FLAG:
        case JOB_QUERY_ROUTE_FLAG:
            // The negotiator takes a resent step back on the machines it
            // runs on, and the job query shows them: both forms carry the
            // machines with the step's status on each (a query's data
            // filter may leave them out).
            if (machineStatusList.count() > 0 &&
                (s.fieldFilter() == nullptr || s.fieldFilter()->wants(MZ_StepMachineAssignments))) {
                int tag = MZ_StepMachineAssignments;
                if (!s.route(tag) || !routeMachines(s)) return 0;
            }
            // A resent scale-across step names the clusters it was sent to
            // (its run clusters), from which the negotiator rebuilds what it
            // waits for: 40120, then the names as a vector of strings.
            if (s.routeFlag() != JOB_QUERY_ROUTE_FLAG && _step_clusters &&
                (stepVars().flags & StepVars::FLAG_SCALE_ACROSS)) {
                // The names are collected first because they go out as one vector, whose length
                // must count only the entries that have a cluster.
                Vector<string> names(0, 5);
                UiLink<ClusterAssociation> *cur = nullptr;
                while (ClusterAssociation *a = _step_clusters->_associations.next(cur))
                    if (a->_object != nullptr) names.insert(a->_object->name());
                int tag = MZ_StepScaleAcrossClusters;
                if (!s.route(tag) || !names.route(s)) return 0;
            }
            return 1;
        default:
            // Under other route flags the step goes out with the core items alone, which counts as
            // success.
            return 1;
    }
}

int QdStep::decode(MZ_Specification specno, MzStream &s) {
    // routeMachines serves both directions and takes the direction from the stream, so the written
    // and the read layout are kept in one place.
    if (specno == MZ_StepMachineAssignments) return routeMachines(s);
    if (specno == MZ_StepClusterList) {
        if (s.routeFlag() != FULL_FORM_ROUTE_FLAG) {
            // Only the schedd's own form carries the clusters: a list in
            // anything a peer sends is read and dropped.
            StepClusterList scratch;
            Element *e = &scratch;
            return Element::route_decode(s, e);
        }
        Element *e = getStepClusters();
        if (!Element::route_decode(s, e)) return 0;
        // Runs after the whole list is read, because an entry's job map is only known once its
        // attribute has been decoded.
        prepareStepClusters();
        return 1;
    }
    if (specno == MZ_StepScaleAcrossClusters) {
        // A resent step's run clusters are the negotiator's to read; the
        // schedd keeps its own list.
        Vector<string> names(0, 5);
        // The names are read in full although they are not kept, since the items behind them would
        // otherwise be misread.
        return names.route(s);
    }
    return Step::decode(specno, s);
}

int QdStep::routeMachines(MzStream &s) {
    typedef AttributedList<MzMachine, Status>::AttributedAssociation Association;
    if (s.isEncoding()) {
        // The count must match the pairs that follow. Two machines go out as 2, name, status,
        // name, status, and the loop below skips no association, so the two stay in step.
        int n = machineStatusList.count();
        if (!s.route(n)) return 0;
        UiLink<Association> *cur = nullptr;
        while (Association *a = machineStatusList._associations.next(cur)) {
            string name = a->_object->name();
            Element *status = a->_attribute;
            if (!s.route(name) || !Element::route_encode(s, status)) return 0;
        }
        return 1;
    }
    // Read back: each machine by its name (the machine the schedd knows by
    // that name, or a new one), its status decoded into a fresh record. The
    // list read replaces the one the step had.
    int n = 0;
    // The count is read and checked before the old list is emptied, so a count that cannot be read
    // leaves the step's machines as they were. A failure further on leaves the new list filled up
    // to that point.
    if (!s.route(n) || n < 0) return 0;
    while (Association *old = machineStatusList._associations.delete_first()) delete old;
    for (int i = 0; i < n; i++) {
        string name;
        if (!s.route(name) || name.empty()) return 0;
        StringElement key(name);
        MzMachine *m = MzMachine::allocate(key);
        if (m == nullptr) return 0;
        // The association is added first and its new status is decoded in place, so the list
        // already owns the record that is being filled.
        Element *status = machineStatusList.add(*m)->_attribute;
        if (!Element::route_decode(s, status)) return 0;
    }
    return 1;
}

// Makes no search of its own for the machine. A caller that wants each machine once asks
// machineStatus first, as generateMachineList does.
Status *QdStep::addMachine(MzMachine &machine, int statusState) {
    Status *st = machineStatusList.add(machine)->_attribute;
    st->state(statusState);
    return st;
}

// Matches by pointer, unlike machineNamed: another object with the same name is not found here.
Status *QdStep::machineStatus(const MzMachine *machine) {
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object == machine) return a->_attribute;
    return nullptr;
}

MzMachine *QdStep::machineAt(int i, Status **status) {
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    int at = 0;
    while (auto *a = machineStatusList._associations.next(cur)) {
        // The position is compared before it is raised, so i = 0 takes the first machine. With two
        // machines, i = 2 meets only positions 0 and 1 and falls through to null, as a negative i
        // does; the status is then set to null too.
        if (at++ == i) {
            if (status) *status = a->_attribute;
            return a->_object;
        }
    }
    if (status) *status = nullptr;
    return nullptr;
}

int QdStep::machineIndex(const MzMachine *machine) {
    if (!machine) return -1;
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    int at = 0;
    while (auto *a = machineStatusList._associations.next(cur)) {
        if (a->_object == machine) return at;
        at++;
    }
    return -1;
}

// Appends to lists without clearing it, so the caller decides what was there before.
void QdStep::getStartdNodes(SimpleVector<Vector<string> > &lists) {
    static const char *sig = "void QdStep::getStartdNodes(SimpleVector<Vector<string> >&)";
    if ((stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && _step_clusters) {
        // One list per cluster that has an attribute, in cluster order.
        ClusterCursor cur = nullptr;
        for (MzMCluster *c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
            QdClusterAttribute *a = clusterAttribute(cur);
            // A cluster without an attribute gets no list, while one with an attribute but no
            // machines gets an empty list. Positions can therefore differ from the cluster order:
            // if the second of three clusters has no attribute, the third one's list has index 1.
            if (!a) continue;
            dprintfx(D_HIERARCHICAL, "%s: Step %s, cluster %s, machine count is %d.\n", sig,
                     id().data(), c->name().data(), a->machines.count());
            Vector<string> names(0, 5);
            UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *mc = nullptr;
            while (auto *m = a->machines._associations.next(mc)) {
                if (!m->_object) continue;
                dprintfx(D_HIERARCHICAL,
                         "%s: Step %s, cluster %s, adding machine %s as element %d to vector "
                         "%d.\n",
                         sig, id().data(), c->name().data(), m->_object->name().data(),
                         names.size(), lists.size());
                names.insert(m->_object->name());
            }
            lists.insert(names);
        }
        return;
    }
    // A step of one cluster: its machines form the one list.
    Vector<string> names(0, 5);
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object) names.insert(a->_object->name());
    // Added even when it is empty, so a step of one cluster yields exactly one list.
    lists.insert(names);
}

void QdStep::incrementMoveSpoolMachineCount() {
    // The count lives in this object only and encode does not write it, so a step read back into a
    // new object starts from 0.
    _movespool_machine_count++;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__,
             _movespool_machine_count);
}

void QdStep::decrementMoveSpoolMachineCount() {
    _movespool_machine_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__,
             _movespool_machine_count);
}

// --- dispatch lists ---

MzMachine *QdStep::machineNamed(const string &name) {
    // Compares names because a task instance carries its machine only by name.
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object && a->_object->name() == name) return a->_object;
    return nullptr;
}

// Walks the nodes and their tasks to the first master task and lets that one decide. If it has no
// instance, or its machine is not in the step's list, the result is null and no later task is
// tried.
MzMachine *QdStep::masterMachine() {
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n; n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (t->parallel_type != Task::MASTER) continue;
            UiLink<TaskInstance> *ic = nullptr;
            TaskInstance *ti = t->instances.next(ic);
            return ti ? machineNamed(ti->machine_name) : nullptr;
        }
    }
    return nullptr;
}

bool QdStep::verifyMasterMachine() {
    // A step without a master task (a serial step) runs where its first
    // machine is.
    bool hasMaster = false;
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n && !hasMaster; n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc))
            if (t->parallel_type == Task::MASTER) hasMaster = true;
    }
    if (machineCount() == 0) return false;
    // Null from masterMachine alone would not tell a step without a master task from one whose
    // master machine is missing, hence the separate search above. A serial step with one machine
    // passes; a step whose master names a machine outside the list does not.
    return !hasMaster || masterMachine() != nullptr;
}

void QdStep::moveMasterMachineToFront() {
    typedef AttributedList<MzMachine, Status>::AttributedAssociation Association;
    MzMachine *m = masterMachine();
    if (!m) return;
    if (machineAt(0) != m) {
        UiLink<Association> *cur = nullptr;
        while (Association *a = machineStatusList._associations.next(cur)) {
            if (a->_object != m) continue;
            // The association itself moves: it keeps its references and
            // its status.
            UiLink<Association> *del = nullptr;
            machineStatusList._associations.delete_elem(a, del);
            UiLink<Association> *ins = nullptr;
            machineStatusList._associations.insert_first(a, ins);
            // The walk has to end here, since the link under the cursor was taken out of the list.
            break;
        }
    }
    if (!_step_clusters) return;
    // The master's cluster leads the cluster list (its order goes first).
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *c = _step_clusters->_associations.next(cur)) {
        // The call does two things: it reorders the cluster's machines and tells whether the
        // cluster holds the master. With clusters A, B and C and the master in C, the order
        // becomes C, A, B.
        if (!c->_attribute || !c->_attribute->moveMachineToFront(m)) continue;
        UiLink<ClusterAssociation> *del = nullptr;
        _step_clusters->_associations.delete_elem(c, del);
        UiLink<ClusterAssociation> *ins = nullptr;
        _step_clusters->_associations.insert_first(c, ins);
        return;
    }
}

void QdStep::generateMachineList() {
    // The negotiator's list is the step's list: a step of one cluster
    // keeps the machines in the order it received them.
    if (!(stepVars().flags & StepVars::FLAG_SCALE_ACROSS) || !_step_clusters) return;
    // A step across clusters runs on what its clusters gave it: the
    // machine its main cluster's dispatch names (the main node, where that
    // negotiator keeps the step) is no machine of the step's.
    while (auto *a = machineStatusList._associations.delete_first()) delete a;
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *c = _step_clusters->_associations.next(cur)) {
        if (!c->_attribute) continue;
        UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *mc = nullptr;
        while (auto *m = c->_attribute->machines._associations.next(mc)) {
            // The test against the list built so far keeps each machine once. A machine held by
            // two clusters takes its place and its status from the first.
            if (!m->_object || !m->_attribute || machineStatus(m->_object)) continue;
            // The step's list shares the status its cluster holds.
            auto *a = machineStatusList.add(*m->_object);
            static const char *sig = "void QdStep::generateMachineList()";
            // add made a new status for the entry; its reference is given back and the cluster's
            // status takes its place with a reference of its own. From then on a state set through
            // either list is seen in both.
            a->_attribute->rel_ref(sig);
            a->_attribute = m->_attribute;
            a->_attribute->get_ref(sig);
        }
    }
}

void QdStep::placeTasksOnClusters() {
    static const char *sig = "void QdStep::placeTasksOnClusters()";
    if (!(stepVars().flags & StepVars::FLAG_SCALE_ACROSS) || !_step_clusters) return;
    // Read once from the front of the step's list, so generateMachineList and
    // moveMasterMachineToFront must have done their work before this call.
    MzMachine *first = machineAt(0);
    int next_id = 0;
    int k = 0;
    UiLink<Node> *nc = nullptr;
    // k is the node's position and j the task's position within it, the pair by which a placement
    // names its task. Both advance in the loop headers, so the continue statements below do not
    // upset the count.
    for (Node *n = nodes._list.next(nc); n; n = nodes._list.next(nc), k++) {
        int j = 0;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc), j++) {
            // Cleared for each task first, so that a second call replaces the instances and does
            // not add to them.
            t->instances.clearList();
            if (t->parallel_type == Task::MASTER) {
                // The master task runs on the step's first machine, the
                // first machine of its first cluster.
                if (!first) continue;
                TaskInstance *ti = new TaskInstance();
                // The master's instance has the id -1 and takes no number from next_id, so the
                // other tasks still count from 0.
                ti->task_id = -1;
                ti->machine_name = first->name();
                t->addInstance(ti);
                continue;
            }
            UiLink<ClusterAssociation> *cur = nullptr;
            while (ClusterAssociation *c = _step_clusters->_associations.next(cur)) {
                QdClusterAttribute *a = c->_attribute;
                if (!a) continue;
                if (!a->taskPlacements().empty()) {
                    for (const QdClusterAttribute::TaskPlacement &p : a->taskPlacements()) {
                        if (p.node != k || p.task != j) continue;
                        // The cluster's own numbering is overwritten, because ids must be unique
                        // across all clusters of the step. The instance object itself is used and
                        // not copied, so the cluster's placement shows the new id too.
                        p.instance->task_id = next_id++;
                        t->addInstance(p.instance);
                    }
                    continue;
                }
                // A cluster that sent no placement: each of its machines
                // takes the task's count of the first node's tasks.
                if (k != 0) continue;
                UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *mc = nullptr;
                while (auto *m = a->machines._associations.next(mc)) {
                    if (!m->_object) continue;
                    // For a task with num_tasks 2, a first cluster of two machines takes the ids 0
                    // to 3, and a second cluster of one machine takes 4 and 5.
                    for (int i = 0; i < t->num_tasks; i++) {
                        TaskInstance *ti = new TaskInstance();
                        ti->task_id = next_id++;
                        ti->machine_name = m->_object->name();
                        t->addInstance(ti);
                    }
                }
            }
        }
    }
    dprintfx(D_MUSTER, "%s: Step %s has %d task instances on the machines of its clusters.\n", sig,
             id().data(), next_id);
}

void QdStep::removeDispatchData() {
    // The step's own list stays with its statuses as the handlers left
    // them (what the startds still hold of the step is removed by them);
    // the next start replaces it. The clusters forget their dispatch.
    if (!_step_clusters) return;
    UiLink<ClusterAssociation> *cur = nullptr;
    while (ClusterAssociation *c = _step_clusters->_associations.next(cur)) {
        QdClusterAttribute *a = c->_attribute;
        if (!a) continue;
        while (auto *m = a->machines._associations.delete_first()) delete m;
        a->clearTaskPlacements();
        // State and dispatch time go back to 0 along with the machines, so that nothing of the old
        // dispatch is compared with the next one. The entries stay, and the step keeps its
        // clusters.
        a->state = 0;
        a->dispatchTime = 0;
    }
}

bool QdStep::matchingDispatchTimes() {
    static const char *sig = "Boolean QdStep::matchingDispatchTimes()";
    bool same = true;
    ClusterCursor cur = nullptr;
    for (MzMCluster *c = firstStepCluster(cur); c; c = nextStepCluster(cur)) {
        QdClusterAttribute *a = clusterAttribute(cur);
        if (!a) break;
        if (a->dispatchTime == dispatch_time) continue;
        dprintfx(D_ALWAYS,
                 "%s: Dispatch time (%s) sent by cluster %s for step %s is inconsistent with the "
                 "step dispatch time (%s).\n",
                 sig, dispatchTimeText(a->dispatchTime).data(), c->name().data(), id().data(),
                 dispatchTimeText(dispatch_time).data());
        // The walk goes on after a mismatch, so that one call logs the other differing clusters as
        // well.
        same = false;
    }
    return same;
}

int QdStep::lowestDaemonVersion() {
    int lowest = 0;
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur)) {
        if (!a->_object) continue;
        int v = a->_object->getLastKnownVersion();
        // 0 stands for an unknown version and is left out, or it would always win as the lowest.
        // Known versions 0, 12 and 9 give 9.
        if (v > 0 && (lowest == 0 || v < lowest)) lowest = v;
    }
    return lowest;
}

// Finds the record by machine name and not by pointer, so a new machine object of the same name
// continues the same usage.
MachineUsage *QdStep::findMachineUsage(MzMachine *machine) {
    string name = machine ? machine->name() : string();
    UiLink<MachineUsage> *cur = nullptr;
    for (MachineUsage *mu = _machine_usages.next(cur); mu; mu = _machine_usages.next(cur))
        if (mu->machine_name == name) return mu;
    MachineUsage *mu = new MachineUsage(name);
    // This reference belongs to the step's list and is given back in the destructor. The caller
    // gets a plain pointer without a reference of its own.
    mu->get_ref("QdStep::findMachineUsage(MzMachine*)");
    _machine_usages.insert_last(mu);
    return mu;
}
