/*
 * Holds what a cluster gave one step: the machines with their statuses, the state, the dispatch
 * time and the places of its task instances. encode chooses by the stream's route flag what to
 * write, fetch hands out the element for one specification, insert stores a received number, and
 * decode leaves reading to the base class. The object keeps a counted reference on its cluster and
 * on each placed task instance, and gives them back in the destructor. takeTaskPlacements depends
 * on the machine list, which must be filled first.
 */
#include "schedd/records/QdClusterAttribute.h"

#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/wire/NetStream.h"

#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"

namespace {

typedef AttributedList<MzMachine, Status>::AttributedAssociation MachineAssociation;

const char *const encode_sig = "virtual int QdClusterAttribute::encode(MzStream&)";

}  // namespace

QdClusterAttribute::QdClusterAttribute() {
    // A machine the schedd does not know yet (a spooled step read back at
    // start-up) is made by its name, as the step's own list does.
    machines._locate_by_key = 0;
}

QdClusterAttribute::~QdClusterAttribute() {
    if (jobMap()) dprintfx(D_MUSTER, "SA: Freeing job map buffer.\n");
    if (credMap()) dprintfx(D_MUSTER, "SA: Freeing cred map buffer.\n");
    // Setting null gives back the reference on the current cluster and takes no new one.
    mCluster(nullptr);
    clearTaskPlacements();
}

void QdClusterAttribute::clearTaskPlacements() {
    for (TaskPlacement &p : _placements)
        p.instance->rel_ref("void QdClusterAttribute::clearTaskPlacements()");
    // Emptied along with the references, so that a second call, such as the destructor's, does not
    // give them back twice.
    _placements.clear();
}

// Replaces the placements with those of the step sent. An entry holds the node's index k, the
// task's index j within that node, and the instance. Instances on a machine that is not in the
// machine list are logged and left out, so with an empty list none are kept.
void QdClusterAttribute::takeTaskPlacements(Step &sent) {
    static const char *sig = "void QdClusterAttribute::takeTaskPlacements(Step&)";
    clearTaskPlacements();
    int k = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = sent.nodes._list.next(nc); n; n = sent.nodes._list.next(nc), k++) {
        int j = 0;
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc), j++) {
            // The loop still raises j for a master task, so the indices stay positions in the
            // node's full list: with the master first, the next task is recorded with j = 1.
            if (t->parallel_type == Task::MASTER) continue;
            UiLink<TaskInstance> *ic = nullptr;
            for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                bool here = false;
                UiLink<MachineAssociation> *mc = nullptr;
                // The instance carries its machine's name and no pointer is at hand, so the match
                // is made by name.
                while (MachineAssociation *a = machines._associations.next(mc))
                    if (a->_object && a->_object->name() == ti->machine_name) here = true;
                if (!here) {
                    dprintfx(D_ALWAYS,
                             "%s: Task instance %d of step %s is on machine %s, which is not one "
                             "of the machines its cluster gave the step; it is left out.\n",
                             sig, ti->task_id, sent.id().data(), ti->machine_name.data());
                    continue;
                }
                // One reference per entry, so the instance outlives the step it came from;
                // clearTaskPlacements gives it back.
                ti->get_ref(sig);
                _placements.push_back(TaskPlacement{k, j, ti});
            }
        }
    }
}

Context *QdClusterAttribute::createNew() { return new QdClusterAttribute(); }

void QdClusterAttribute::mCluster(MzMCluster *cluster) {
    static const char *sig = "void QdClusterAttribute::mCluster(MzMCluster*)";
    if (cluster == _mcluster) return;
    // The new reference is taken before the old one goes, in case the old cluster's release would
    // otherwise drop the last hold on the new one.
    if (cluster) cluster->get_ref(sig);
    if (_mcluster) _mcluster->rel_ref(sig);
    _mcluster = cluster;
}

// Writes the part of the attribute that the stream's route flag asks for. Zero means that an item
// failed, and items before it may already be in the stream. A flag without a case writes nothing
// and still counts as success.
int QdClusterAttribute::encode(MzStream &s) {
    switch (s.routeFlag()) {
        case QdStep::FULL_FORM_ROUTE_FLAG: {
            const MZ_Specification items[] = {MZ_ClusterAttributeState, MZ_ClusterAttributeMachines,
                                              MZ_ClusterAttributeDispatchTime};
            for (MZ_Specification item : items)
                if (!route_variable(s, item, encode_sig)) return 0;
            const struct {
                MZ_Specification item;
                const datum *map;
            } maps[] = {{MZ_ClusterAttributeJobMap, jobMap()},
                        {MZ_ClusterAttributeCredMap, credMap()}};
            for (const auto &m : maps) {
                // A missing map is left out together with its tag, so the stream holds no empty
                // block for it.
                if (m.map == nullptr) continue;
                int tag = m.item;
                // A copy of the datum header alone, so that route cannot change the stored one;
                // the bytes it points to are not duplicated.
                datum block = *m.map;
                if (!s.route(tag) || !s.route(block)) {
                    dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 2,
                             "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                             specification_name(m.item), static_cast<long>(m.item), encode_sig);
                    return 0;
                }
                dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                         specification_name(m.item), static_cast<long>(m.item), encode_sig);
            }
            return 1;
        }
        case QdStep::JOB_QUERY_ROUTE_FLAG:
            // A job query gets the machines alone, without state, dispatch time or maps.
            return route_variable(s, MZ_ClusterAttributeMachines, encode_sig);
        default:
            return 1;
    }
}

int QdClusterAttribute::decode(MZ_Specification specno, MzStream &s) {
    return MzClusterAttribute::decode(specno, s);
}

Element *QdClusterAttribute::fetch(MZ_Specification specno) {
    static const char *sig = "virtual Element* QdClusterAttribute::fetch(MZ_Specification)";
    Element *e = nullptr;
    switch (specno) {
        case MZ_ClusterAttributeState:
            e = allocate_int(state);
            break;
        case MZ_ClusterAttributeMachines:
            // The member itself and not a copy, so changes made through this element reach the
            // attribute's own list.
            e = &machines;
            break;
        case MZ_ClusterAttributeDispatchTime: {
            // Travels as a 32-bit integer: a time beyond it is clamped,
            // never wrapped.
            int sent = i64toi32(dispatchTime);
            // Converting back shows whether the value was clamped: 2147483648 is sent as
            // 2147483647 and logged, while 2147483647 passes without a line.
            if (static_cast<int64_t>(sent) != dispatchTime)
                dprintfx(D_ALWAYS,
                         "%s: The dispatch time %lld does not fit the 32 bits it travels in; %d "
                         "is sent.\n",
                         sig, static_cast<long long>(dispatchTime), sent);
            e = allocate_int(sent);
            break;
        }
        default:
            dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 3,
                     "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                     sig, specification_name(specno), static_cast<long>(specno));
            break;
    }
    // An unknown specification arrives here with e still null, so it writes this line after the
    // one from the default case.
    if (e == nullptr)
        dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), sig, specification_name(specno), static_cast<long>(specno));
    return e;
}

// Takes over value and discards it whether or not it was stored. A null or non-integer element
// leaves the fields as they were, and the result is 1 in these cases too.
int QdClusterAttribute::insert(MZ_Specification specno, Element *value) {
    int v = 0;
    if (value && value->to_int(v)) {
        if (specno == MZ_StepRecordedState)
            state = v;
        else if (specno == MZ_ClusterAttributeDispatchTime)
            dispatchTime = static_cast<int64_t>(v);
    }
    Element::discard(value);
    return 1;
}

// Compares addresses, not names, so another object for the same machine is not found. The status
// returned still belongs to the association, and no reference is taken for the caller.
Status *QdClusterAttribute::machineStatus(const MzMachine *machine) {
    UiLink<MachineAssociation> *cur = nullptr;
    while (MachineAssociation *a = machines._associations.next(cur))
        if (a->_object == machine) return a->_attribute;
    return nullptr;
}

// Moves a machine's entry by unlinking it and inserting a new association first: A, B, C becomes
// C, A, B when asked for C. Null or an unlisted machine gives 0 and leaves the list unchanged.
int QdClusterAttribute::moveMachineToFront(MzMachine *machine) {
    if (machine == nullptr) return 0;
    UiLink<MachineAssociation> *cur = nullptr;
    MachineAssociation *first = machines._associations.next(cur);
    if (first && first->_object == machine) return 1;
    MachineAssociation *found = nullptr;
    // Starts again from first, since the cursor already stands on it and the next call goes on to
    // the second entry.
    for (MachineAssociation *a = first; a; a = machines._associations.next(cur)) {
        if (a->_object == machine) {
            found = a;
            break;
        }
    }
    if (found == nullptr) return 0;
    static const char *sig = "int QdClusterAttribute::moveMachineToFront(MzMachine*)";
    // The status stays with the machine: kept across the unlink.
    Status *status = found->_attribute;
    RefHolder<Status> kept(status, sig);
    UiLink<MachineAssociation> *del = nullptr;
    machines._associations.delete_elem(found, del);
    delete found;
    if (machineStatus(machine) != nullptr) {
        // A second entry of the same machine is first among them now.
        return 1;
    }
    MachineAssociation *a = new MachineAssociation(*machine);
    // The new association's own status makes way for the kept one.
    a->_attribute->rel_ref(sig);
    a->_attribute = status;
    // The association needs a reference of its own, because kept gives its one back on return.
    status->get_ref(sig);
    UiLink<MachineAssociation> *ins = nullptr;
    machines._associations.insert_first(a, ins);
    return 1;
}
