#include "schedd/QdStep.h"

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"

QdStep::QdStep() {}

QdStep::~QdStep() {
    while (MachineUsage *mu = _machine_usages.delete_first()) mu->rel_ref("QdStep::~QdStep()");
    if (_scale_across_timer) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
        _scale_across_timer = nullptr;
    }
}

Step *QdStep::createQdStep() { return new QdStep(); }

void QdStep::contextLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextLock(s);
}

void QdStep::contextReadLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextReadLock(s);
}

void QdStep::contextUnLock(MzStream *s) {
    if (!writeLockedHere()) Step::contextUnLock(s);
}

int QdStep::encode(MzStream &s) {
    // A base that could not write its items leaves the stream unusable; the
    // receiver must not be told that the step went out.
    if (!Step::encode(s)) return 0;
    switch (s.routeFlag()) {
        case FULL_FORM_ROUTE_FLAG:
        case START_ORDER_ROUTE_FLAG:
        case SCALE_ACROSS_START_ROUTE_FLAG: {
            // The machines with their statuses go to the spool with the step.
            if (machineStatusList.count() == 0) return 1;
            int tag = MZ_StepMachineAssignments;
            return s.route(tag) && routeMachines(s);
        }
        case RESEND_ALL_ROUTE_FLAG:
        case JOB_QUERY_ROUTE_FLAG:
            // The cluster items of these forms are written for multicluster
            // steps only; a step without clusters adds nothing.
            return 1;
        default:
            return 1;
    }
}

int QdStep::decode(MZ_Specification specno, MzStream &s) {
    if (specno == MZ_StepMachineAssignments) return routeMachines(s);
    return Step::decode(specno, s);
}

int QdStep::routeMachines(MzStream &s) {
    typedef AttributedList<MzMachine, Status>::AttributedAssociation Association;
    if (s.isEncoding()) {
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
    if (!s.route(n) || n < 0) return 0;
    while (Association *old = machineStatusList._associations.delete_first()) delete old;
    for (int i = 0; i < n; i++) {
        string name;
        if (!s.route(name) || name.empty()) return 0;
        StringElement key(name);
        MzMachine *m = MzMachine::allocate(key);
        if (m == nullptr) return 0;
        Element *status = machineStatusList.add(*m)->_attribute;
        if (!Element::route_decode(s, status)) return 0;
    }
    return 1;
}

Status *QdStep::addMachine(MzMachine &machine, int statusState) {
    Status *st = machineStatusList.add(machine)->_attribute;
    st->state(statusState);
    return st;
}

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
        if (at++ == i) {
            if (status) *status = a->_attribute;
            return a->_object;
        }
    }
    if (status) *status = nullptr;
    return nullptr;
}

void QdStep::getStartdNodes(SimpleVector<Vector<string> > &lists) {
    // A step of one cluster: its machines form the one list.
    Vector<string> names(0, 5);
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object) names.insert(a->_object->name());
    lists.insert(names);
}

void QdStep::incrementMoveSpoolMachineCount() {
    _movespool_machine_count++;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__,
             _movespool_machine_count);
}

void QdStep::decrementMoveSpoolMachineCount() {
    _movespool_machine_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__,
             _movespool_machine_count);
}

void QdStep::scaleAcrossTimer(Timer *t) {
    if (_scale_across_timer && _scale_across_timer != t) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
    }
    _scale_across_timer = t;
}

// --- dispatch lists ---

MzMachine *QdStep::machineNamed(const string &name) {
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object && a->_object->name() == name) return a->_object;
    return nullptr;
}

MzMachine *QdStep::masterMachine() {
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n; n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (t->parallel_type != Task::MASTER) continue;
            UiLink<TaskInstance> *ic = nullptr;
            TaskInstance *ti = t->instances._list.next(ic);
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
    return !hasMaster || masterMachine() != nullptr;
}

void QdStep::moveMasterMachineToFront() {
    typedef AttributedList<MzMachine, Status>::AttributedAssociation Association;
    MzMachine *m = masterMachine();
    if (!m || machineAt(0) == m) return;
    UiLink<Association> *cur = nullptr;
    while (Association *a = machineStatusList._associations.next(cur)) {
        if (a->_object != m) continue;
        // The association itself moves: it keeps its references and its
        // status.
        UiLink<Association> *del = nullptr;
        machineStatusList._associations.delete_elem(a, del);
        UiLink<Association> *ins = nullptr;
        machineStatusList._associations.insert_first(a, ins);
        return;
    }
}

void QdStep::generateMachineList() {
    // The negotiator's list is the step's list: a step of one cluster
    // keeps the machines in the order it received them. The merged list
    // of a step spread over peer clusters needs their cluster records.
    if (vars.flags & StepVars::FLAG_SCALE_ACROSS)
        MZ_NOT_BUILT("the merged machine list of a scale-across step");
}

void QdStep::removeDispatchData() {
    // The machines of the peer clusters are kept by the multicluster code.
    // The step's own list stays with its statuses as the handlers left
    // them (what the startds still hold of the step is removed by them);
    // the next start replaces it.
    if (vars.flags & StepVars::FLAG_SCALE_ACROSS)
        MZ_NOT_BUILT("the per-cluster machine lists of a scale-across step");
}

bool QdStep::matchingDispatchTimes() {
    // The step's own peer clusters are not kept here: nothing can differ.
    return true;
}

int QdStep::lowestDaemonVersion() {
    int lowest = 0;
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur)) {
        if (!a->_object) continue;
        int v = a->_object->getLastKnownVersion();
        if (v > 0 && (lowest == 0 || v < lowest)) lowest = v;
    }
    return lowest;
}

MachineUsage *QdStep::findMachineUsage(MzMachine *machine) {
    string name = machine ? machine->name() : string();
    UiLink<MachineUsage> *cur = nullptr;
    for (MachineUsage *mu = _machine_usages.next(cur); mu; mu = _machine_usages.next(cur))
        if (mu->machine_name == name) return mu;
    MachineUsage *mu = new MachineUsage(name);
    mu->get_ref("QdStep::findMachineUsage(MzMachine*)");
    _machine_usages.insert_last(mu);
    return mu;
}
