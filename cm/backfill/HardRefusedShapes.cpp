#include "cm/backfill/HardRefusedShapes.h"

#include <ctime>
#include <utility>

#include "cm/backfill/Hard.h"
#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

namespace {

thread_local RefusedShapes *current_refusals = nullptr;

// The log lines of the map, the check and the placement driver: a step is
// passed over only while every one is off.
constexpr uint64_t DECISION_LOGS =
    D_NEGOTIATE | D_RESERVATION | D_FULLDEBUG | D_RESOURCE | D_PERF | D_PERF_DETAIL | D_LOCKING;

class KeyText {
  public:
    explicit KeyText(std::string &key) : _key(key) {}
    template <class T>
    void add(T v) {
        _key.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void text(const char *t) {
        if (t != nullptr) _key += t;
        _key += '\0';
    }
    void text(const string &t) {
        _key.append(t.data(), static_cast<size_t>(t.length()));
        _key += '\0';
    }

  private:
    std::string &_key;
};

bool limited(const UserGroupRec *r) {
    return r != nullptr && (r->maxjobs >= 0 || r->max_total_tasks >= 0);
}

}  // namespace

RefusedShapes *RefusedShapes::active() { return current_refusals; }

void RefusedShapes::voidActive() {
    if (current_refusals != nullptr) current_refusals->clear();
}

RefusedShapes::Scope::Scope() {
    if (current_refusals != nullptr) return;
    _own = std::make_unique<RefusedShapes>();
    current_refusals = _own.get();
}

RefusedShapes::Scope::~Scope() {
    if (_own != nullptr && _own->passed_over > 0)
        dprintfx(D_NEGOTIATE,
                 "Refusals of this cycle: %ld kept, %ld steps passed over with a kept refusal.\n",
                 _own->kept, _own->passed_over);
    if (_own != nullptr && current_refusals == _own.get()) current_refusals = nullptr;
}

std::string RefusedShapes::keyOf(Hard &, cmStep *step, bool map_due, int last_space) {
    std::string key;
    if (dprintf_flag_is_set(DECISION_LOGS)) return key;
    if (step->state_code != Step::IDLE || (step->vars.flags & StepVars::FLAG_COSCHEDULE) ||
        step->isScaleAcross() || step->JobIsZorbane || step->reservation_binding != 0 ||
        !step->reservation_id.str().empty() || step->adapters.count() > 0 ||
        !step->vars.rset.str().empty() || step->vars.mcm_task_option >= 0 ||
        step->pcore_req.taskAffinity() || step->node_usage == 3 || step->_top_dog != nullptr)
        return key;
    key.reserve(160);
    KeyText k(key);
    if (map_due) {
        // Never mapped: its map is made afresh, from its shape's.
        if ((step->_node_machines.size() > 0 && step->_node_machines[0] != nullptr) ||
            step->_shared_node_machines != nullptr || step->_node_qualified.size() != 0 ||
            step->_shared_qualified != nullptr || step->recreate_step_vector != 0 ||
            !step->_node_map.empty())
            return std::string();
        k.add('F');
    } else {
        // Its map is kept: the static reasons it holds, and the machines
        // that can run it (none: it stops before the check).
        if (step->_machine_usable == 0 || step->_query_message.shared() == nullptr)
            return std::string();
        k.add('K');
        k.add(reinterpret_cast<uintptr_t>(step->_query_message.shared().get()));
        k.add(step->_machine_usable);
    }
    k.add(last_space);
    k.add(step->flags);
    k.add(static_cast<uint8_t>(
        ((step->_schedd_marks.load() & cmStep::SCHEDD_UNAVAILABLE) != 0 ? 1 : 0) |
        (step->vars.wall_clock_limit._hard == -1 ? 2 : 0) |
        (step->job() != nullptr && step->job()->isInteractive() ? 4 : 0)));
    k.add(step->vars.blocking_type);
    k.add(step->vars.blocking_factor);
    k.add(step->node_usage);
    k.add(step->total_tasks);
    // The records: the class always, the others where a limit is set, with
    // the names the reason lines print.
    k.add(reinterpret_cast<uintptr_t>(step->_class_rec));
    k.text(step->vars.step_class);
    UserRec *u = step->_user_rec;
    if (limited(u)) {
        k.add(reinterpret_cast<uintptr_t>(u));
        Job *j = step->job();
        k.text(j != nullptr && j->credential() != nullptr ? j->credential()->user_name.data() : "");
    } else {
        k.add(uintptr_t{0});
    }
    GroupRec *g = step->_group_rec;
    if (limited(g)) {
        k.add(reinterpret_cast<uintptr_t>(g));
        k.text(step->vars.group);
    } else {
        k.add(uintptr_t{0});
    }
    AuxClassRec *a = step->_user_class_rec;
    k.add(a != nullptr && (a->maxjobs >= 0 || a->max_total_tasks >= 0)
              ? reinterpret_cast<uintptr_t>(a)
              : uintptr_t{0});
    cmMachine *schedd = step->_schedd_machine;
    k.add(schedd != nullptr && schedd->max_jobs_scheduled >= 0 ? reinterpret_cast<uintptr_t>(schedd)
                                                               : uintptr_t{0});
    // The nodes and their tasks.
    k.text(step->task_geometry.str());
    k.add(step->_node_order.size());
    for (int i = 0; i < step->_node_order.size(); i++) k.add(step->_node_order[i]);
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n != nullptr; n = step->nodes._list.next(nc)) {
        if (n->host_list_index >= 0) return std::string();
        k.add('N');
        k.add(n->min_instances);
        k.add(n->max_instances);
        k.add(n->initiatorCount(0));
        k.text(n->requirements);
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            k.add('T');
            k.add(t->parallel_type);
            k.add(t->num_tasks);
            UiLink<ResourceReq> *rc = nullptr;
            for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
                 r = t->resources._list.next(rc)) {
                k.text(r->name);
                k.add(r->amount);
            }
        }
    }
    return key;
}

const RefusedShapes::Refusal *RefusedShapes::find(const std::string &key, const Epoch &epoch) {
    if (!(epoch == _epoch)) {
        clear();
        _epoch = epoch;
        return nullptr;
    }
    auto it = _refusals.find(key);
    return it == _refusals.end() ? nullptr : &it->second;
}

void RefusedShapes::store(const std::string &key, Refusal refusal, const Epoch &epoch) {
    if (!(epoch == _epoch)) {
        clear();
        _epoch = epoch;
    }
    _refusals.insert_or_assign(key, std::move(refusal));
    kept++;
}

void RefusedShapes::clear() { _refusals.clear(); }

bool RefusedShapes::capture(cmStep *step, bool map_due, const string &id, Refusal &out) {
    if (step->_global_reasons.empty()) return false;
    StepScheduleResult *result = StepScheduleResult::current();
    if (result == nullptr || !result->machines.empty()) return false;
    if (map_due) {
        // Made from the shape's result: the bits shared, task-geometry rows
        // shared too, nothing of the step's own.
        if (step->_shared_node_machines == nullptr) return false;
        const int count = step->_node_machines.size();
        for (int i = 0; i < count; i++)
            if (step->_node_machines[i] == nullptr) return false;
        const bool geometry = !step->task_geometry.str().empty();
        if (geometry ? step->_shared_qualified == nullptr
                     : step->_shared_qualified != nullptr || step->_node_qualified.size() != 0)
            return false;
        if (step->_query_message.shared() == nullptr) return false;
        out.mapped = true;
        out.vectors = step->_shared_node_machines;
        out.vector_count = count;
        out.node_map = step->_node_map;
        out.qualified = step->_shared_qualified;
        out.usable = step->_machine_usable;
        out.map_machine_count = step->_map_machine_count;
        out.max_cluster_tasks = step->max_cluster_tasks;
        out.max_cluster_tasks_virtual = step->max_cluster_tasks_virtual;
        out.undetermined = step->_map_time == 0;
        out.static_reasons = step->_query_message;
    }
    out.global = step->_global_reasons;
    out.flags = step->flags;
    out.code = result->global_code;
    out.maker = result->globalMaker(&out.maker_numbers[0], &out.maker_numbers[1]);
    if (out.maker != nullptr) return true;
    const string text = result->globalText();
    if (!text.empty() && !id.empty()) {
        const std::string all(text.data(), static_cast<size_t>(text.length()));
        const std::string name(id.data(), static_cast<size_t>(id.length()));
        const size_t at = all.find(name);
        if (at != std::string::npos) {
            // Named once, and only by its id.
            if (all.find(name, at + 1) != std::string::npos) return false;
            out.names_id = true;
            out.text_before_id = string(all.substr(0, at).c_str());
            out.text_after_id = string(all.substr(at + name.size()).c_str());
            return true;
        }
    }
    out.text_before_id = text;
    return true;
}

void RefusedShapes::applyMap(cmStep *step, const Refusal &r) {
    if (!r.mapped) return;
    step->_machine_usable = r.usable;
    step->dropNodeMachines(0, step->_node_machines.size());
    step->_node_machines.resize(r.vector_count);
    step->shareNodeMachines(r.vectors, r.vector_count);
    step->_node_map = r.node_map;
    if (r.qualified != nullptr) step->_shared_qualified = r.qualified;
    step->_map_machine_count = r.map_machine_count;
    step->max_cluster_tasks = r.max_cluster_tasks;
    step->max_cluster_tasks_virtual = r.max_cluster_tasks_virtual;
    step->_query_message = r.static_reasons;
    step->_map_time = r.undetermined ? 0 : static_cast<int>(time(nullptr));
}

void RefusedShapes::applyCheck(cmStep *step, const Refusal &r) {
    step->_global_reasons = r.global;
    step->flags = r.flags;
    StepScheduleResult *result = StepScheduleResult::current();
    if (result == nullptr) return;
    if (r.maker != nullptr) {
        StepScheduleResult::storeGlobalScheduleResult(r.code, r.maker, r.maker_numbers[0],
                                                      r.maker_numbers[1]);
        return;
    }
    if (r.code == 0 && r.text_before_id.empty() && !r.names_id) return;
    string text = r.text_before_id;
    if (r.names_id) {
        text += step->id();
        text += r.text_after_id;
    }
    StepScheduleResult::storeGlobalScheduleResult(r.code, "%s", text.data());
}
