#include "schedd/QdStep.h"

#include "coremz/MzStream.h"
#include "coremz/Timer.h"
#include "coremz/debug.h"

QdStep::QdStep() {}

QdStep::~QdStep() {
    if (_scale_across_timer) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
        _scale_across_timer = nullptr;
    }
}

Step *QdStep::createQdStep() { return new QdStep(); }

int QdStep::encode(MzStream &s) {
    // A base that could not write its items leaves the stream unusable; the
    // receiver must not be told that the step went out.
    if (!Step::encode(s))
        return 0;
    switch (s.routeFlag()) {
    case FULL_FORM_ROUTE_FLAG: {
        // The machines with their statuses go to the spool with the step.
        if (machineStatusList.count() == 0)
            return 1;
        int tag = MZ_StepMachineAssignments;
        return s.route(tag) && Element::route_encode(s, &machineStatusList);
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
    if (specno == MZ_StepMachineAssignments) {
        Element *target = &machineStatusList;
        return Element::route_decode(s, target);
    }
    return Step::decode(specno, s);
}

Status *QdStep::addMachine(MzMachine &machine, int statusState) {
    Status *st = machineStatusList.add(machine)->_attribute;
    st->state(statusState);
    return st;
}

Status *QdStep::machineStatus(const MzMachine *machine) {
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object == machine)
            return a->_attribute;
    return nullptr;
}

MzMachine *QdStep::machineAt(int i, Status **status) {
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    int at = 0;
    while (auto *a = machineStatusList._associations.next(cur)) {
        if (at++ == i) {
            if (status)
                *status = a->_attribute;
            return a->_object;
        }
    }
    if (status)
        *status = nullptr;
    return nullptr;
}

void QdStep::getStartdNodes(SimpleVector<Vector<string> > &lists) {
    // A step of one cluster: its machines form the one list.
    Vector<string> names(0, 5);
    UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
    while (auto *a = machineStatusList._associations.next(cur))
        if (a->_object)
            names.insert(a->_object->name());
    lists.insert(names);
}

void QdStep::incrementMoveSpoolMachineCount() {
    _movespool_machine_count++;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, _movespool_machine_count);
}

void QdStep::decrementMoveSpoolMachineCount() {
    _movespool_machine_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, _movespool_machine_count);
}

void QdStep::scaleAcrossTimer(Timer *t) {
    if (_scale_across_timer && _scale_across_timer != t) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
    }
    _scale_across_timer = t;
}
