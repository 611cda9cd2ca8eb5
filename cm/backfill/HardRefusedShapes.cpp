#include "cm/backfill/HardRefusedShapes.h"

#include <atomic>
#include <cstring>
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
std::atomic<uint64_t> next_serial{0};

// The log lines of the map, the check and the placement driver: a step is
// passed over only while every one is off.
constexpr uint64_t DECISION_LOGS =
    D_NEGOTIATE | D_RESERVATION | D_FULLDEBUG | D_RESOURCE | D_PERF | D_PERF_DETAIL | D_LOCKING;

// What the key's walk reads of a step's texts, nodes and tasks is given to
// one of three readers: the hash of a key, the copy an entry keeps, and the
// comparison of a step with that copy.
class ShapeHash {
  public:
    void number(uint64_t v) { _h = (_h ^ v) * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull; }
    // Eight bytes at a time, the rest as one word.
    void text(const char *t, size_t n) {
        number(n);
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            memcpy(&w, t + i, 8);
            number(w);
        }
        if (i < n) {
            uint64_t w = 0;
            memcpy(&w, t + i, n - i);
            number(w);
        }
    }
    uint64_t value() const { return _h ^ (_h >> 29); }

  private:
    uint64_t _h = 0xcbf29ce484222325ull;
};

class ShapeCopy {
  public:
    explicit ShapeCopy(std::string &out) : _out(out) {}
    void number(uint64_t v) { _out.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void text(const char *t, size_t n) {
        number(n);
        _out.append(t, n);
    }

  private:
    std::string &_out;
};

class ShapeCompare {
  public:
    explicit ShapeCompare(const std::string &copy) : _at(copy.data()), _end(_at + copy.size()) {}
    // A number as one word, not through memcmp: most of what is compared.
    void number(uint64_t v) {
        uint64_t w = 0;
        if (!_same || static_cast<size_t>(_end - _at) < sizeof w) {
            _same = false;
            return;
        }
        memcpy(&w, _at, sizeof w);
        if (w != v) {
            _same = false;
            return;
        }
        _at += sizeof w;
    }
    void text(const char *t, size_t n) {
        number(n);
        if (n > 0) take(t, n);
    }
    bool equal() const { return _same && _at == _end; }

  private:
    void take(const void *p, size_t n) {
        if (!_same || static_cast<size_t>(_end - _at) < n || memcmp(_at, p, n) != 0) {
            _same = false;
            return;
        }
        _at += n;
    }
    const char *_at;
    const char *_end;
    bool _same = true;
};

// The step whose key was just made, until the look-up that follows reads
// its token (null: none). Only one thread decides the steps of a cycle;
// each keeps its own.
thread_local const cmStep *keyed_step = nullptr;

// Whether the step keyed last has no token yet (its texts, nodes and
// tasks were walked for its key's hash): the look-up that follows gives
// it the entry's token when it is alike; a step whose refusal is kept
// gets the entry's own.
thread_local bool keyed_fresh = false;

// Both readers at once: a token's bytes and the hash of its key.
class ShapeHashCopy {
  public:
    explicit ShapeHashCopy(std::string &out) : _copy(out) {}
    void number(uint64_t v) {
        _hash.number(v);
        _copy.number(v);
    }
    void text(const char *t, size_t n) {
        _hash.text(t, n);
        _copy.text(t, n);
    }
    uint64_t value() const { return _hash.value(); }

  private:
    ShapeHash _hash;
    ShapeCopy _copy;
};

template <class R>
void text_of(R &r, const string &t) {
    r.text(t.data(), static_cast<size_t>(t.length()));
}

bool limited(const UserGroupRec *r) {
    return r != nullptr && (r->maxjobs >= 0 || r->max_total_tasks >= 0);
}

// The texts, nodes and tasks of the key, in one order for every reader;
// false when a node names a host list (not passed over).
template <class R>
bool walk_shape(cmStep *step, bool user_named, bool group_named, R &r) {
    text_of(r, step->stepVars().step_class);
    if (user_named) {
        Job *j = step->job();
        const char *name =
            j != nullptr && j->credential() != nullptr ? j->credential()->user_name.data() : "";
        r.text(name, strlen(name));
    }
    if (group_named) text_of(r, step->stepVars().group);
    text_of(r, step->task_geometry.str());
    r.number(static_cast<uint64_t>(step->_node_order.size()));
    for (int i = 0; i < step->_node_order.size(); i++)
        r.number(static_cast<uint64_t>(static_cast<int64_t>(step->_node_order[i])));
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n != nullptr; n = step->nodes._list.next(nc)) {
        if (n->host_list_index >= 0) return false;
        r.number(static_cast<uint64_t>(static_cast<uint32_t>(n->min_instances)) << 32 |
                 static_cast<uint32_t>(n->max_instances));
        r.number(static_cast<uint64_t>(static_cast<int64_t>(n->initiatorCount(0))));
        text_of(r, n->requirements);
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            // A task's mark: a task is told apart from a resource request.
            r.number(0x5441534bull);
            r.number(static_cast<uint64_t>(static_cast<uint32_t>(t->parallel_type)) << 32 |
                     static_cast<uint32_t>(t->num_tasks));
            UiLink<ResourceReq> *rc = nullptr;
            for (ResourceReq *q = t->resources._list.next(rc); q != nullptr;
                 q = t->resources._list.next(rc)) {
                text_of(r, q->name);
                r.number(static_cast<uint64_t>(q->amount));
            }
        }
        r.number(0x454e44ull);  // the node's end
    }
    return true;
}

// A token written from the step as it is now.
std::shared_ptr<const cmStepShapeToken> token_of(cmStep *step, bool user_named, bool group_named) {
    auto made = std::make_shared<cmStepShapeToken>();
    ShapeHashCopy both(made->copy);
    walk_shape(step, user_named, group_named, both);
    made->hash = both.value();
    made->user_named = user_named;
    made->group_named = group_named;
    return made;
}

}  // namespace

RefusedShapes *RefusedShapes::active() { return current_refusals; }

RefusedShapes::RefusedShapes() : serial(next_serial.fetch_add(1) + 1) {}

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

bool RefusedShapes::Key::operator==(const Key &o) const {
    return static_reasons == o.static_reasons && class_rec == o.class_rec && user == o.user &&
           group == o.group && user_class == o.user_class && schedd == o.schedd &&
           shape == o.shape && usable == o.usable && last_space == o.last_space &&
           flags == o.flags && blocking_type == o.blocking_type &&
           blocking_factor == o.blocking_factor && node_usage == o.node_usage &&
           total_tasks == o.total_tasks && nodes == o.nodes && marks == o.marks;
}

size_t RefusedShapes::KeyHash::operator()(const Key &k) const {
    ShapeHash h;
    h.number(k.static_reasons);
    h.number(k.class_rec);
    h.number(k.user ^ (k.group << 1) ^ (k.user_class << 2) ^ (k.schedd << 3));
    h.number(k.shape);
    h.number(static_cast<uint64_t>(static_cast<uint32_t>(k.usable)) << 32 |
             static_cast<uint32_t>(k.last_space));
    h.number(static_cast<uint64_t>(static_cast<uint32_t>(k.flags)) << 32 |
             static_cast<uint32_t>(k.total_tasks));
    h.number(static_cast<uint64_t>(static_cast<uint32_t>(k.blocking_type)) << 32 |
             static_cast<uint32_t>(k.blocking_factor));
    h.number(static_cast<uint64_t>(static_cast<uint32_t>(k.node_usage)) << 32 |
             static_cast<uint32_t>(k.nodes) << 8 | k.marks);
    return static_cast<size_t>(h.value());
}

bool RefusedShapes::keyOf(Hard &, cmStep *step, bool map_due, int last_space, Key &k) {
    keyed_step = nullptr;
    // Changed since its token was written (its map is due again).
    if (step->recreate_step_vector != 0) step->dropShapeToken();
    if (dprintf_flag_is_set(DECISION_LOGS)) return false;
    if (step->state_code != Step::IDLE || (step->stepVars().flags & StepVars::FLAG_COSCHEDULE) ||
        step->isScaleAcross() || step->JobIsZorbane || step->reservation_binding != 0 ||
        !step->reservation_id.str().empty() || step->adapters.count() > 0 ||
        !step->stepVars().rset.str().empty() || step->stepVars().mcm_task_option >= 0 ||
        step->pcore_req.taskAffinity() || step->node_usage == 3 || step->_top_dog != nullptr)
        return false;
    k = Key();
    if (map_due) {
        // Never mapped: its map is made afresh, from its shape's.
        if ((step->_node_machines.size() > 0 && step->_node_machines[0] != nullptr) ||
            step->_shared_node_machines != nullptr || step->_node_qualified.size() != 0 ||
            step->_shared_qualified != nullptr || step->recreate_step_vector != 0 ||
            !step->_node_map.empty())
            return false;
    } else {
        // Its map is kept: the static reasons it holds, and the machines
        // that can run it (none: it stops before the check).
        if (step->_machine_usable == 0 || step->_query_message.shared() == nullptr) return false;
        k.static_reasons = reinterpret_cast<uintptr_t>(step->_query_message.shared().get());
        k.usable = step->_machine_usable;
    }
    k.last_space = last_space;
    k.flags = step->flags;
    k.marks = static_cast<uint8_t>(
        ((step->_schedd_marks.load() & cmStep::SCHEDD_UNAVAILABLE) != 0 ? 1 : 0) |
        (step->stepVars().wall_clock_limit._hard == -1 ? 2 : 0) |
        (step->job() != nullptr && step->job()->isInteractive() ? 4 : 0));
    k.blocking_type = step->stepVars().blocking_type;
    k.blocking_factor = step->stepVars().blocking_factor;
    k.node_usage = step->node_usage;
    k.total_tasks = step->total_tasks;
    // The records: the class always, the others where a limit is set (their
    // names, which the reason lines print, are among the texts).
    k.class_rec = reinterpret_cast<uintptr_t>(step->_class_rec);
    if (limited(step->_user_rec)) k.user = reinterpret_cast<uintptr_t>(step->_user_rec);
    if (limited(step->_group_rec)) k.group = reinterpret_cast<uintptr_t>(step->_group_rec);
    AuxClassRec *a = step->_user_class_rec;
    if (a != nullptr && (a->maxjobs >= 0 || a->max_total_tasks >= 0))
        k.user_class = reinterpret_cast<uintptr_t>(a);
    cmMachine *schedd = step->_schedd_machine;
    if (schedd != nullptr && schedd->max_jobs_scheduled >= 0)
        k.schedd = reinterpret_cast<uintptr_t>(schedd);
    k.nodes = step->nodes._list.count();
    keyed_step = nullptr;
    const bool user_named = k.user != 0;
    const bool group_named = k.group != 0;
    const cmStepShapeToken *t = step->_shape_token.get();
    keyed_fresh = false;
    if (t != nullptr && t->user_named == user_named && t->group_named == group_named) {
        k.shape = t->hash;
        keyed_step = step;
        return true;
    }
    step->dropShapeToken();
    ShapeHash h;
    if (!walk_shape(step, user_named, group_named, h)) return false;
    k.shape = h.value();
    keyed_fresh = true;
    keyed_step = step;
    return true;
}

RefusedShapes::Refusal *RefusedShapes::find(const Key &key, cmStep *step, const Epoch &epoch) {
    if (!(epoch == _epoch)) {
        clear();
        _epoch = epoch;
        keyed_step = nullptr;
        keyed_fresh = false;
        return nullptr;
    }
    // The token or the walk the step's key was just made from.
    const bool keyed = keyed_step == step;
    keyed_step = nullptr;
    const bool fresh = keyed && keyed_fresh;
    keyed_fresh = false;
    const bool tokened = keyed && !fresh && step->_shape_token != nullptr;
    auto it = _refusals.find(key);
    Entry *e = it != _refusals.end() ? &it->second : nullptr;
    if (e == nullptr || e->token == nullptr) return nullptr;
    if (tokened) {
        if (step->_shape_token == e->token) return &e->refusal;
        const std::string &copy = step->_shape_token->copy;
        if (e->token->copy.size() != copy.size() ||
            memcmp(e->token->copy.data(), copy.data(), copy.size()) != 0)
            return nullptr;
        step->_shape_token = e->token;
        return &e->refusal;
    }
    ShapeCompare same(e->token->copy);
    walk_shape(step, key.user != 0, key.group != 0, same);
    if (!same.equal()) return nullptr;
    // Alike: a step without a token holds the refused step's from now on
    // (one decided in full gets one when its refusal is kept).
    if (fresh) step->_shape_token = e->token;
    return &e->refusal;
}

RefusedShapes::Refusal *RefusedShapes::store(const Key &key, cmStep *step, Refusal refusal,
                                             const Epoch &epoch) {
    if (!(epoch == _epoch)) {
        clear();
        _epoch = epoch;
    }
    keyed_step = nullptr;
    keyed_fresh = false;
    Entry entry;
    // Written from the step as it is now; the step's own token when that is
    // what it holds (the steps found alike take it from the entry).
    std::shared_ptr<const cmStepShapeToken> made = token_of(step, key.user != 0, key.group != 0);
    const cmStepShapeToken *own = step->_shape_token.get();
    if (own != nullptr && own->user_named == made->user_named &&
        own->group_named == made->group_named && own->copy == made->copy)
        entry.token = step->_shape_token;
    else
        entry.token = std::move(made);
    if (own == nullptr) step->_shape_token = entry.token;
    entry.refusal = std::move(refusal);
    auto it = _refusals.insert_or_assign(key, std::move(entry)).first;
    kept++;
    return &it->second.refusal;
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
    out.global = step->_global_reasons.kept();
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
    // Sharing drops what the step held; its entries are made as many as
    // the refused step's first.
    if (step->_node_machines.size() != r.vector_count) {
        step->dropNodeMachines(0, step->_node_machines.size());
        step->_node_machines.resize(r.vector_count);
    }
    step->shareNodeMachines(r.vectors, r.vector_count);
    step->_node_map = r.node_map;
    if (r.qualified != nullptr) step->_shared_qualified = r.qualified;
    step->_map_machine_count = r.map_machine_count;
    step->max_cluster_tasks = r.max_cluster_tasks;
    step->max_cluster_tasks_virtual = r.max_cluster_tasks_virtual;
    step->_query_message = r.static_reasons;
    step->_map_time = r.undetermined ? 0 : static_cast<int>(time(nullptr));
}

void RefusedShapes::applyCheck(cmStep *step, Refusal &r) {
    step->_global_reasons = r.global;
    step->flags = r.flags;
    if (r.result == nullptr || r.result->phase != StepScheduleResult::_current_schedule_phase)
        r.result = r.maker != nullptr ? StepScheduleResult::makeShared(
                                            r.code, r.maker, r.maker_numbers[0], r.maker_numbers[1])
                                      : StepScheduleResult::makeShared(r.code, r.text_before_id,
                                                                       r.text_after_id, r.names_id);
    if (StepScheduleResult::takeShared(r.result)) return;
    // A decision that has recorded something keeps its own result.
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
