#include "cm/inbound/ModifyJobInboundTransaction.h"

#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/state/UserRec.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"

namespace {

const char *const SIG = "virtual void ModifyJobInboundTransaction::do_command()";
const int64_t LIMIT_MAX = 0x7fffffff;

const char *keyword_name(int type) {
    static const char *const names[] = {
        "UNKNOWN",        "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
        "JOB_CLASS",      "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
        "ZB_SIZE",        "ZB_SHAPE",        "ZB_CONNECTION",     "ZB_PARTITION",
        "ZB_ROTATE",      "ZB_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
        "CLUSTER_OPTION", "DSTG_RESOURCES",  "ZB_PARTITION_TYPE", "ZB_USER_LIST",
        "STARTDATE",      "WALL_CLOCK_LIMIT"};
    return type >= 1 && type <= MzModifyParms::LAST_TYPE ? names[type] : names[0];
}

bool admin_only(int type) {
    return type == MzModifyParms::WCLIMIT_ADD_MIN || type == MzModifyParms::PREEMPTABLE ||
           type == MzModifyParms::SYSPRIO || type == MzModifyParms::STARTDATE ||
           type == MzModifyParms::WALL_CLOCK_LIMIT;
}

bool wall_clock_type(int type) {
    return type == MzModifyParms::WCLIMIT_ADD_MIN || type == MzModifyParms::WALL_CLOCK_LIMIT;
}

bool zorbane_type(int type) {
    switch (type) {
        case MzModifyParms::ZB_SIZE:
        case MzModifyParms::ZB_SHAPE:
        case MzModifyParms::ZB_CONNECTION:
        case MzModifyParms::ZB_PARTITION:
        case MzModifyParms::ZB_ROTATE:
        case MzModifyParms::ZB_REQUIREMENTS:
        case MzModifyParms::ZB_PARTITION_TYPE:
        case MzModifyParms::ZB_USER_LIST:
            return true;
    }
    return false;
}

bool not_for_scale_across(int type) {
    switch (type) {
        case MzModifyParms::CONSUMABLE_CPUS:
        case MzModifyParms::CONSUMABLE_MEMORY:
        case MzModifyParms::WCLIMIT_ADD_MIN:
        case MzModifyParms::ACCOUNT_NO:
        case MzModifyParms::PREEMPTABLE:
        case MzModifyParms::RESOURCES:
        case MzModifyParms::NODE_RESOURCES:
        case MzModifyParms::WALL_CLOCK_LIMIT:
            return true;
    }
    return false;
}

// The kind of element each keyword's value must be.
int value_kind(int type) {
    switch (type) {
        case MzModifyParms::CONSUMABLE_MEMORY:
        case MzModifyParms::WALL_CLOCK_LIMIT:
            return MZ_Int64Element;
        case MzModifyParms::CONSUMABLE_CPUS:
        case MzModifyParms::WCLIMIT_ADD_MIN:
        case MzModifyParms::PREEMPTABLE:
        case MzModifyParms::SYSPRIO:
        case MzModifyParms::ZB_SIZE:
        case MzModifyParms::ZB_CONNECTION:
        case MzModifyParms::ZB_ROTATE:
        case MzModifyParms::ZB_PARTITION_TYPE:
        case MzModifyParms::STARTDATE:
            return MZ_IntegerElement;
    }
    return MZ_StringElement;
}

// The requirement of that name (case ignored), or null.
ResourceReq *find_req(ContextList<ResourceReq> &list, const char *name) {
    UiLink<ResourceReq> *cur = nullptr;
    for (ResourceReq *r = list._list.next(cur); r != nullptr; r = list._list.next(cur))
        if (strcasecmp(r->name.data(), name) == 0) return r;
    return nullptr;
}

bool is_data_staging(cmStep *step) {
    return step->dstg_resources.count() > 0 || step->vars.step_class == "data_stage";
}

bool value_int(MzModifyParms *p, size_t i, int &out) {
    return i < p->values.size() && p->values[i] != nullptr && p->values[i]->to_int(out);
}

bool value_int64(MzModifyParms *p, size_t i, int64_t &out) {
    long v = 0;
    if (i >= p->values.size() || p->values[i] == nullptr || !p->values[i]->to_int64(v))
        return false;
    out = v;
    return true;
}

string value_text(MzModifyParms *p, size_t i) {
    string out;
    if (i < p->values.size() && p->values[i] != nullptr) p->values[i]->to_string(out);
    return out;
}

// The words of a class stanza list setting, separated by blanks or commas.
bool listed_in(const string &list, const string &name) {
    std::string text(list.data());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t,", at);
        if (end == std::string::npos) end = text.size();
        if (end > at && text.compare(at, end - at, name.data()) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Whether the class stanza admits the name under its include and exclude
// settings (the "users" or "groups" pair).
bool class_admits(ConfigStanza *stanza, const char *what, const string &name) {
    if (stanza == nullptr) return false;
    string include = stanza->get_string((string("include_") + what).data());
    string exclude = stanza->get_string((string("exclude_") + what).data());
    if (!include.empty() && !listed_in(include, name)) return false;
    return !listed_in(exclude, name);
}

ConfigStanza *class_stanza(const char *name) {
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    if (config == nullptr) return nullptr;
    ConfigStanza *s = config->find_stanza(name, STANZA_CLASS);
    if (s == nullptr) s = config->find_stanza("default", STANZA_CLASS);
    return s;
}

// Where a step is in its user's and group's class queues.
enum ClassQueues { IN_NONE = 0, IN_QUEUED = 1, IN_NOT_QUEUED = 2 };

// Out of the user's and the group's class queues, wherever the step is.
int take_out_of_class_queues(cmStep *step) {
    AuxClassRec *uc = step->_user_class_rec, *gc = step->_group_class_rec;
    if (uc == nullptr || gc == nullptr) return IN_NONE;
    if (uc->queued_queue.dequeue(step)) {
        gc->queued_queue.dequeue(step);
        return IN_QUEUED;
    }
    if (uc->not_queued_queue.dequeue(step)) {
        gc->not_queued_queue.dequeue(step);
        return IN_NOT_QUEUED;
    }
    return IN_NONE;
}

void put_back_into_class_queues(cmStep *step, int where) {
    AuxClassRec *uc = step->_user_class_rec, *gc = step->_group_class_rec;
    if (uc == nullptr || gc == nullptr || where == IN_NONE) return;
    if (where == IN_QUEUED) {
        uc->queued_queue.enqueue(step, nullptr);
        gc->queued_queue.enqueue(step, nullptr);
    } else {
        uc->not_queued_queue.enqueue(step, nullptr);
        gc->not_queued_queue.enqueue(step, nullptr);
    }
}

// Around a change that moves the step in the queues' orders. A waiting step
// (Idle and queued, Hold, Deferred, Not Queued) leaves every queue and is
// admitted again, which also decides anew whether it is held, deferred or
// queued; a step in any other state keeps its place and only leaves and
// re-enters its class queues.
struct Requeue {
    bool full = false;
    int where = IN_NONE;
};

Requeue requeue_out(ReservationContext *negotiator, cmStep *step) {
    Requeue r;
    int st = step->state_code;
    r.full =
        negotiator != nullptr && (st == Step::HOLD || st == Step::DEFERRED ||
                                  st == Step::NOTQUEUED || (st == Step::IDLE && step_queued(step)));
    if (r.full) negotiator->dequeue_step(step);
    r.where = take_out_of_class_queues(step);
    return r;
}

void requeue_in(ReservationContext *negotiator, cmStep *step, const Requeue &r) {
    step->recreate_step_vector = 1;
    if (r.full) {
        negotiator->add_to_user(step);
        negotiator->enqueue_step(step);
    } else {
        put_back_into_class_queues(step, r.where);
    }
}

}  // namespace

int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    if (limit > LIMIT_MAX) return -1;
    int64_t sum = 0;
    if (__builtin_add_overflow(limit, seconds, &sum) || sum > LIMIT_MAX || sum < limit)
        return LIMIT_MAX;
    return sum;
}

bool modify_terminating(int st) {
    return st == Step::COMPLETE_PENDING || st == Step::REMOVE_PENDING || st == Step::COMPLETED ||
           st == Step::REMOVED || st == Step::CANCELED || st == Step::TERMINATED;
}

bool modify_running_like(int st) {
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
           st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
}

bool modify_idle_like(int st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::VACATED || st == Step::REJECTED;
}

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() = default;

int ModifyJobInboundTransaction::check_step(cmStep *step) {
    step_seen = 1;
    if (step == nullptr || check_permission(step) == 0) {
        dprintfx(D_ALWAYS, "User %s is not allowed to change step %s\n", _user_name.data(),
                 step != nullptr ? step->id().data() : "");
        return 0;
    }
    int st = step->state_code;
    if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED ||
        st == Step::CANCELED || st == Step::NOTRUN) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    return 1;
}

int ModifyJobInboundTransaction::check_permission(cmStep *step) {
    if (_user_name.empty()) return 0;
    if (requesterIsAdministrator()) return 2;
    Job *job = step != nullptr ? step->job() : nullptr;
    if (job != nullptr && job->credential() != nullptr &&
        job->credential()->user_name == _user_name)
        return 1;
    return 0;
}

void ModifyJobInboundTransaction::refuse(int code, const string &id, const string &message) {
    codes.insert(code);
    ids.insert(id);
    if (!message.empty()) messages.insert(message);
}

void ModifyJobInboundTransaction::send_success() {
    if (_stream == nullptr) return;
    _stream->encode();
    int ok = 0;
    _result = _stream->route(ok) && _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(0) to mzmodify command.\n");
}

void ModifyJobInboundTransaction::send_ack_vector() {
    if (_stream == nullptr) return;
    _stream->encode();
    int refused = -1;
    if (!(_stream->route(refused) && _stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to mzmodify command.\n");
        _result = 0;
        return;
    }
    Element *e = Element::allocate_array(29, &codes);
    _result = e != nullptr && Element::route_encode(*_stream, e);
    Element::discard(e);
    if (!_result) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to mzmodify command.\n");
        return;
    }
    e = Element::allocate_array(55, &ids);
    _result = e != nullptr && Element::route_encode(*_stream, e);
    Element::discard(e);
    if (!_result) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to mzmodify command.\n");
        return;
    }
    if (_stream->remoteVersion() > 149) {
        e = Element::allocate_array(55, &messages);
        _result = e != nullptr && Element::route_encode(*_stream, e);
        Element::discard(e);
        if (!_result) {
            dprintfx(D_ALWAYS,
                     "ModifyJob: Cannot send vector of error messages to mzmodify command.\n");
            return;
        }
    }
    _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
}

int ModifyJobInboundTransaction::common_checks(cmStep *step, int type, int permission) {
    string id = step->id();
    const char *cmd = dprintf_command();
    _type = type;
    if (is_data_staging(step) && type == MzModifyParms::RESOURCES) {
        string text;
        dprintfToBuf(text, D_NOHEADER, 38, 45,
                     "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                     cmd, "resources", id.data());
        refuse(-28, id, text);
        return 0;
    }
    if (!is_data_staging(step) && type == MzModifyParms::DSTG_RESOURCES) {
        string text;
        dprintfToBuf(text, D_NOHEADER, 38, 46,
                     "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                     cmd, id.data());
        refuse(-28, id, text);
        return 0;
    }
    if (step->isScaleAcross() && step->_top_dog != nullptr) {
        dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", id.data());
        refuse(-32, id);
        return 0;
    }
    const char *kw = keyword_name(type);
    if (admin_only(type) ? permission != 2 : permission == 0) {
        dprintfx(D_FULLDEBUG,
                 admin_only(type) ? "User %s is not a MZ administrator.\n"
                                  : "User %s is not the step owner.\n",
                 _user_name.data());
        dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", _user_name.data(), kw,
                 id.data());
        refuse(admin_only(type) ? -13 : -14, id);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed permission check.\n", SIG);
    int st = step->state_code;
    if (modify_terminating(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is in a terminating state.\n", id.data());
        refuse(-20, id);
        return 0;
    }
    if (wall_clock_type(type)) {
        if (modify_running_like(st)) {
            dprintfx(D_FULLDEBUG, "Step %s is in a running-like state.\n", id.data());
        } else if (modify_idle_like(st)) {
            dprintfx(D_FULLDEBUG, "Step %s is in a idle-like state.\n", id.data());
        } else {
            dprintfx(D_FULLDEBUG, "Step %s is in a neither running-like nor idle-like state.\n",
                     id.data());
            refuse(-16, id);
            return 0;
        }
    } else if (type != MzModifyParms::PREEMPTABLE && type != MzModifyParms::SYSPRIO &&
               !modify_idle_like(st)) {
        dprintfx(D_FULLDEBUG, "Step %s is not in an idle-like state.\n", id.data());
        refuse(-12, id);
        return 0;
    }
    if (not_for_scale_across(type) && step->isScaleAcross()) {
        dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n",
                 id.data());
        refuse(-31, id);
        return 0;
    }
    if (zorbane_type(type) && step->job_type != 4) {
        dprintfx(D_ALWAYS, "Zorbane job attributes can not be modified for non zorbane step %s\n",
                 id.data());
        refuse(-23, id);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Passed step state check.\n", SIG);
    if ((type == MzModifyParms::ZB_CONNECTION || type == MzModifyParms::ZB_ROTATE ||
         type == MzModifyParms::ZB_REQUIREMENTS) &&
        !step->vars.zb_partition.empty()) {
        dprintfx(D_ALWAYS,
                 "Zorbane job attributes ZB_CONNECTION, ZB_ROTATE, or ZB_REQUIREMENTS can not be "
                 "modified for step %s because ZB_PARTITION is set.\n",
                 id.data());
        refuse(-27, id);
        return 0;
    }
    return 1;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::apply(cmStep *step,
                                                                        MzModifyParms *parms, int) {
    int type = parms->types.size() > 0 ? parms->types[0] : 0;
    _type = type;
    string id = step->id();
    // A value of the wrong kind for its keyword changes nothing.
    bool kind_ok = !parms->values.empty() && parms->values[0] != nullptr &&
                   parms->values[0]->type() == value_kind(type) &&
                   (type != MzModifyParms::WALL_CLOCK_LIMIT ||
                    (parms->values.size() > 1 && parms->values[1] != nullptr &&
                     parms->values[1]->type() == MZ_Int64Element));
    if (!kind_ok) {
        dprintfx(D_ALWAYS, "The value for %s of step %s is not of the right kind.\n",
                 keyword_name(type), id.data());
        string text;
        dprintfToBuf(text, D_NOHEADER, 38, 47,
                     "%1$s: The value given for the keyword %2$s is not of the right kind.\n",
                     dprintf_command(), keyword_name(type));
        refuse(-1, id, text);
        return REFUSED;
    }
    ReservationContext *negotiator = ReservationContext::the();
    switch (type) {
        case MzModifyParms::CONSUMABLE_CPUS:
        case MzModifyParms::CONSUMABLE_MEMORY:
            return handle_consumable(step, parms);
        case MzModifyParms::JOB_CLASS:
            return handle_class(step, parms);
        case MzModifyParms::ACCOUNT_NO: {
            string account = value_text(parms, 0);
            dprintfx(D_FULLDEBUG, "Modify ACCOUNT_NO to be %s\n", account.data());
            step->vars.account = account;
            return DONE_ORDER;
        }
        case MzModifyParms::PREEMPTABLE: {
            int v = 0;
            value_int(parms, 0, v);
            if (v == 1) {
                if (is_data_staging(step)) {
                    dprintfx(D_ALWAYS,
                             "Step %s cannot be made preemptable because it is data stage step\n",
                             id.data());
                    refuse(-34, id);
                    return REFUSED;
                }
                step->preemptable = 1;
            } else if (v == 0) {
                if (step->preemptable && step->overlapWithReservation(0)) {
                    dprintfx(D_ALWAYS,
                             "Step %s can not be made non preemptable because overlaps with an "
                             "existing reservation\n",
                             id.data());
                    refuse(-21, id);
                    return REFUSED;
                }
                step->preemptable = 0;
            }
            return DONE_ORDER;
        }
        case MzModifyParms::SYSPRIO: {
            int v = 0;
            value_int(parms, 0, v);
            dprintfx(D_FULLDEBUG, "Modify SYSPRIO to be a fixed value %d\n", v);
            Requeue out = requeue_out(negotiator, step);
            if (v != step->sysprio) {
                step->previous_sysprio = step->sysprio;
                step->sysprio = v;
            }
            step->flags |= Step::FLAG_SYSPRIO_FIXED;
            step->computed_sysprio = v;
            requeue_in(negotiator, step, out);
            cycle_wanted = 1;
            return DONE_ORDER;
        }
        case MzModifyParms::STARTDATE: {
            int v = 0;
            value_int(parms, 0, v);
            dprintfx(D_FULLDEBUG, "Modify the startdate of step %s from %lld to %lld.\n", id.data(),
                     static_cast<long long>(step->vars.start_date), static_cast<long long>(v));
            Requeue out = requeue_out(negotiator, step);
            step->vars.start_date = v;
            requeue_in(negotiator, step, out);
            cycle_wanted = 1;
            return DONE_ORDER;
        }
        case MzModifyParms::RESOURCES:
        case MzModifyParms::NODE_RESOURCES:
        case MzModifyParms::DSTG_RESOURCES:
            return handle_resources(step, parms);
        case MzModifyParms::CLUSTER_OPTION: {
            // Scale-across scheduling is not configured for this cluster.
            dprintfx(D_ALWAYS, "Cannot change %s of step %s \n", keyword_name(type), id.data());
            string text;
            dprintfToBuf(text, D_NOHEADER, 38, 48,
                         "%1$s: The keyword %2$s cannot be modified by this central manager.\n",
                         dprintf_command(), keyword_name(type));
            refuse(-30, id, text);
            return REFUSED;
        }
        case MzModifyParms::WCLIMIT_ADD_MIN:
        case MzModifyParms::WALL_CLOCK_LIMIT:
            return handle_wall_clock(step, parms);
        default:
            if (zorbane_type(type)) return handle_zorbane(step, parms);
    }
    refuse(-1, id);
    return REFUSED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_consumable(
    cmStep *step, MzModifyParms *parms) {
    bool cpus = _type == MzModifyParms::CONSUMABLE_CPUS;
    int64_t amount = 0;
    if (cpus) {
        int v = 0;
        value_int(parms, 0, v);
        amount = v;
    } else {
        value_int64(parms, 0, amount);
    }
    const char *name = cpus ? "ConsumableCpus" : "ConsumableMemory";
    dprintfx(D_FULLDEBUG,
             cpus ? "Modify ConsumableCpus to be %lld\n" : "Modify ConsumableMemory to be %lld\n",
             static_cast<long long>(amount));
    string id = step->id();
    if (amount < 0) {
        string text;
        dprintfToBuf(text, D_NOHEADER, 2, 175,
                     "%1$s: The value associated with consumable resource \"%2$s\" is not "
                     "valid.\n",
                     dprintf_command(), name);
        refuse(-28, id, text);
        return REFUSED;
    }
    // Every node is checked before any task changes.
    UiLink<Node> *cur = nullptr;
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur)) {
        if (find_req(n->resources, name) != nullptr) {
            string text;
            dprintfToBuf(text, D_NOHEADER, 2, 213,
                         "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is "
                         "specified by both the \"resources\" and \"node_resources\" "
                         "statements.\n",
                         dprintf_command(), name);
            dprintfx(D_ALWAYS, "%s", text.data());
            refuse(-28, id, text);
            return REFUSED;
        }
    }
    bool parallel = step->job_type == 1;
    cur = nullptr;
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            if (ResourceReq *r = find_req(t->resources, name)) {
                r->amount = amount;
            } else if (!(parallel && t->parallel_type == Task::MASTER)) {
                t->resources.insert_last(new ResourceReq(string(name), amount));
            }
        }
    }
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_resources(
    cmStep *step, MzModifyParms *parms) {
    static const char *sig = "ModifyJobInboundTransaction::handle_resources";
    const char *cmd = dprintf_command();
    const char *kw = keyword_name(_type);
    bool node_level = _type == MzModifyParms::NODE_RESOURCES;
    string id = step->id();
    string text = value_text(parms, 0);
    dprintfx(D_FULLDEBUG, "Modify %s to be \"%s\".\n", kw, text.data());
    auto refuse_with = [&](const string &message) {
        string m = message;
        dprintfx(D_ALWAYS, "%s", m.data());
        while (m.length() > 0 && m.data()[m.length() - 1] == '\n') m = m.substr(0, m.length() - 1);
        refuse(-28, id, m);
        return REFUSED;
    };

    std::vector<JcfResourceEntry> wanted;
    if (!text.empty()) {
        string why;
        if (jcfScanResources(text.data(), wanted, why) != 0) {
            string m;
            dprintfToBuf(m, D_NOHEADER, 2, 214,
                         "%1$s: 2512-355 The string \"%2$s\" associated with the \"%3$s\" keyword "
                         "does not contain valid consumable resources information.\n",
                         cmd, text.data(), node_level ? "node_resources" : "resources");
            return refuse_with(m);
        }
    }
    // The task whose requirements a node requirement must not repeat: for a
    // parallel step one that is not the master, else the first.
    bool parallel = step->job_type == 1;
    UiLink<Node> *nc = nullptr;
    Node *first_node = step->nodes._list.next(nc);
    Task *chosen = nullptr;
    nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n != nullptr && chosen == nullptr;
         n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            if (chosen == nullptr && (!parallel || t->parallel_type != Task::MASTER)) chosen = t;
    }
    // The class's limits.
    std::vector<JcfResourceEntry> limits;
    if (RefHolder<ConfigStanza> stanza =
            RefHolder<ConfigStanza>::adopt(class_stanza(step->vars.step_class.data()), sig)) {
        string limit_text = stanza->get_string(node_level ? "max_node_resources" : "max_resources");
        stanza.release();
        string why;
        if (!limit_text.empty()) jcfScanResources(limit_text.data(), limits, why);
    }
    RefHolder<MzCluster> cluster;
    if (node_level && ReservationContext::the() != nullptr &&
        ReservationContext::the()->cm_config != nullptr)
        cluster =
            RefHolder<MzCluster>::adopt(ReservationContext::the()->cm_config->this_cluster(), sig);

    std::vector<JcfResourceEntry> accepted;
    Outcome outcome = DONE_ORDER;
    string failure;
    for (const JcfResourceEntry &e : wanted) {
        string &m = failure;
        if (e.nameFlag == 1) {
            dprintfToBuf(m, D_NOHEADER, 2, 145,
                         "%1$s: The string \"%2$s\" is not a valid consumable resource name. "
                         "Ignoring this resource.\n",
                         cmd, e.name.data());
            outcome = REFUSED;
            break;
        }
        if (e.nameFlag == 2) {
            dprintfx(D_ALWAYS,
                     "%s: The consumable resource \"%s\" is specified more than once. Accepting "
                     "only the first specification.\n",
                     cmd, e.name.data());
            continue;
        }
        if (e.amountFlag == 2) {
            dprintfx(D_ALWAYS,
                     "%s: The value associated with consumable resource \"%s\" is greater than "
                     "INT64_MAX. It is set to: %lld.\n",
                     cmd, e.name.data(), e.amount);
        } else if (e.amountFlag == 1) {
            dprintfToBuf(m, D_NOHEADER, 2, 175,
                         "%1$s: The value associated with consumable resource \"%2$s\" is not "
                         "valid.\n",
                         cmd, e.name.data());
            outcome = REFUSED;
            break;
        }
        if (cluster && cluster->resources.getResource(e.name, 0) != nullptr) {
            dprintfToBuf(m, D_NOHEADER, 2, 212,
                         "%1$s: 2512-589 Syntax error: The floating resource \"%2$s\" cannot be "
                         "specified using the \"%3$s\" keyword.\n",
                         cmd, e.name.data(), "node_resources");
            outcome = REFUSED;
            break;
        }
        ContextList<ResourceReq> *other =
            node_level ? (chosen != nullptr ? &chosen->resources : nullptr)
                       : (first_node != nullptr ? &first_node->resources : nullptr);
        if (other != nullptr && find_req(*other, e.name.data()) != nullptr) {
            dprintfToBuf(m, D_NOHEADER, 2, 213,
                         "%1$s: 2512-590 Syntax error: The consumable resource \"%2$s\" is "
                         "specified by both the \"resources\" and \"node_resources\" "
                         "statements.\n",
                         cmd, e.name.data());
            outcome = REFUSED;
            break;
        }
        bool over = false;
        for (const JcfResourceEntry &lim : limits)
            if (strcasecmp(lim.name.data(), e.name.data()) == 0 && lim.amount < e.amount)
                over = true;
        if (over) {
            dprintfToBuf(m, D_NOHEADER, 2, 220,
                         "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds "
                         "the maximum allowed for the \"%3$s\" class.\n",
                         cmd, e.name.data(), step->vars.step_class.data());
            outcome = REFUSED;
            break;
        }
        accepted.push_back(e);
    }
    cluster.release();
    if (outcome == REFUSED) return refuse_with(failure);
    // Every check passed: the requirements are replaced.
    nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n != nullptr; n = step->nodes._list.next(nc)) {
        if (node_level) {
            n->resources.clearList();
            for (const JcfResourceEntry &e : accepted)
                n->resources.insert_last(new ResourceReq(e.name, e.amount));
            continue;
        }
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            if (parallel && t->parallel_type == Task::MASTER) continue;
            t->resources.clearList();
            for (const JcfResourceEntry &e : accepted)
                t->resources.insert_last(new ResourceReq(e.name, e.amount));
        }
    }
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_class(
    cmStep *step, MzModifyParms *parms) {
    static const char *sig = "ModifyJobInboundTransaction::handle_class";
    string id = step->id();
    string target = value_text(parms, 0);
    string current = step->vars.step_class;
    dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", target.data());
    if (current == "data_stage" || target == "data_stage") {
        dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", current.data(),
                 target.data());
        refuse(-33, id);
        return REFUSED;
    }
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    ConfigStanza *own =
        config != nullptr ? config->find_stanza(target.data(), STANZA_CLASS) : nullptr;
    RefHolder<ConfigStanza> stanza =
        RefHolder<ConfigStanza>::adopt(own != nullptr ? own : class_stanza(target.data()), sig);
    if (!stanza || target.empty()) {
        // No class of that name and no default class: refused, not fatal.
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", SIG);
        stanza.release();
        refuse(-17, id);
        return REFUSED;
    }
    Job *job = step->job();
    string owner = job != nullptr && job->credential() ? job->credential()->user_name : string();
    string group = step->vars.group;
    bool group_ok = class_admits(stanza.get(), "groups", group);
    bool user_ok = class_admits(stanza.get(), "users", owner);
    if (!group_ok)
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", target.data(),
                 group.data());
    if (!user_ok)
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", target.data(),
                 owner.data());
    if (!user_ok || !group_ok) {
        stanza.release();
        if (!user_ok)
            refuse(-17, owner);
        else
            refuse(-18, group);
        return REFUSED;
    }
    int class_prio = stanza->get_int("priority", 0);
    stanza.release();

    ClassRec *new_rec = _target_class;
    if (negotiator != nullptr && !_class_looked_up) {
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                sig);
        new_rec = negotiator->do_get_class(target.data());
    }
    if (new_rec == nullptr || step->_user_rec == nullptr || step->_group_rec == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", SIG);
        refuse(-17, id);
        return REFUSED;
    }

    dprintfx(D_FULLDEBUG, "queues before changing class name:\n");
    negotiator->show_queues(step);
    AuxClassRec *old_uc = step->_user_class_rec;
    Requeue out = requeue_out(negotiator, step);
    // The step's queued count moves with it to the new class's records.
    if (out.full && step_queued(step)) negotiator->unqueue_step(step);

    step->vars.step_class = target;
    step->_class_rec = new_rec;
    step->_user_class_rec = step->_user_rec->get_uclass(new_rec);
    step->_group_class_rec = step->_group_rec->get_gclass(new_rec);
    step->class_sysprio = class_prio;

    if ((step->flags & Step::FLAG_SYSPRIO_FIXED) == 0) {
        int value = step->calculate_sysprio();
        if (value != step->sysprio) {
            step->previous_sysprio = step->sysprio;
            step->sysprio = value;
        }
        step->computed_sysprio = value;
    }
    requeue_in(negotiator, step, out);
    if (old_uc != nullptr && old_uc->at_limit && old_uc->test_maxqueued(1))
        old_uc->check_maxqueued();
    dprintfx(D_FULLDEBUG, "queues after changing class name:\n");
    negotiator->show_queues(step);
    cycle_wanted = 1;
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_zorbane(
    cmStep *step, MzModifyParms *parms) {
    string id = step->id();
    StepVars &v = step->vars;
    int n = 0;
    string text = value_text(parms, 0);
    auto clear_partition = [&v]() {
        if (!v.zb_partition.empty()) {
            v.zb_connection = 0;
            v.flags |= StepVars::FLAG_ZB_ROTATE;
            v.zb_rotate = 1;
            v.zb_requirements = "";
        }
        v.zb_partition = "";
    };
    switch (_type) {
        case MzModifyParms::ZB_SIZE:
            value_int(parms, 0, n);
            if (n < 1) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for ZB_SIZE.  ZB_SIZE value must be be "
                         "greater than zero.  Step %s ZB_SIZE will not be changed. \n",
                         SIG, n, id.data());
                refuse(-24, id);
                return REFUSED;
            }
            dprintfx(D_FULLDEBUG, "Modify ZB_SIZE to be %d\n", n);
            v.zb_size = n;
            v.zb_shape.x = v.zb_shape.y = v.zb_shape.z = 0;
            clear_partition();
            return DONE_ORDER;
        case MzModifyParms::ZB_SHAPE: {
            dprintfx(D_FULLDEBUG, "Modify ZB_SHAPE to be %s\n", text.data());
            int x = 0, y = 0, z = 0;
            char rest = 0;
            if (sscanf(text.data(), "%dx%dx%d%c", &x, &y, &z, &rest) != 3 || x < 1 || y < 1 ||
                z < 1) {
                dprintfx(D_ALWAYS,
                         "%s: %s is not valid for ZB_SHAPE.  SHAPE must be specified as XxYxZ "
                         "where X, Y and Z are integers greater than zero.  Step will not be "
                         "changed. \n",
                         SIG, text.data());
                refuse(-22, id);
                return REFUSED;
            }
            v.zb_shape.x = x;
            v.zb_shape.y = y;
            v.zb_shape.z = z;
            v.zb_size = 0;
            clear_partition();
            return DONE_ORDER;
        }
        case MzModifyParms::ZB_CONNECTION:
            value_int(parms, 0, n);
            if (n != 0 && n != 1 && n != 3) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for ZB_CONNECTION.  Valid values are %d "
                         "(TORUS), %d (MESH) and %d (PREFER_TORUS).  Step %s ZB_CONNECTION will "
                         "not be changed. \n",
                         SIG, n, 1, 0, 3, id.data());
                refuse(-25, id);
                return REFUSED;
            }
            dprintfx(D_FULLDEBUG, "Modify ZB_CONNECTION to be %d\n", n);
            v.zb_connection = n;
            return DONE_ORDER;
        case MzModifyParms::ZB_PARTITION:
            if (text.empty()) {
                dprintfx(D_ALWAYS,
                         "%s: Requested Zorbane partition name cannot be set to an empty string.  "
                         "Step %s ZB_PARTITION will not be changed. \n",
                         SIG, id.data());
                refuse(-26, id);
                return REFUSED;
            }
            dprintfx(D_FULLDEBUG, "Modify ZB_PARTITION to be %s\n", text.data());
            v.zb_partition = text;
            v.zb_size = 0;
            v.zb_shape.x = v.zb_shape.y = v.zb_shape.z = 0;
            v.zb_connection = 0;
            v.flags |= StepVars::FLAG_ZB_ROTATE;
            v.zb_rotate = 1;
            v.zb_requirements = "";
            return DONE_ORDER;
        case MzModifyParms::ZB_ROTATE:
            value_int(parms, 0, n);
            dprintfx(D_FULLDEBUG, "Modify ZB_ROTATE to be %s\n", n ? "True" : "False");
            if (n) {
                v.flags |= StepVars::FLAG_ZB_ROTATE;
            } else {
                v.flags &= ~StepVars::FLAG_ZB_ROTATE;
            }
            v.zb_rotate = n ? 1 : 0;
            return DONE_ORDER;
        case MzModifyParms::ZB_REQUIREMENTS:
        case MzModifyParms::ZB_USER_LIST: {
            const char *kw = keyword_name(_type);
            if (text.empty()) {
                // Refused with a code of its own, so the lists stay parallel.
                dprintfx(D_ALWAYS,
                         "%s: %s cannot be set to an empty string.  Step %s will not "
                         "be changed. \n",
                         SIG, kw, id.data());
                refuse(-1, id);
                return REFUSED;
            }
            dprintfx(D_FULLDEBUG, "Modify %s to be %s\n", kw, text.data());
            if (_type == MzModifyParms::ZB_REQUIREMENTS) {
                v.zb_requirements = text;
                return DONE_ORDER;
            }
            v.zb_user_list.clear();
            std::string all(text.data());
            size_t at = 0;
            while (at < all.size()) {
                size_t end = all.find(' ', at);
                if (end == std::string::npos) end = all.size();
                if (end > at) v.zb_user_list.insert(string(all.substr(at, end - at).c_str()));
                at = end + 1;
            }
            return DONE_ORDER;
        }
        case MzModifyParms::ZB_PARTITION_TYPE:
            value_int(parms, 0, n);
            if (n < 0 || n > 4) {
                dprintfx(D_ALWAYS,
                         "%s: %d is not a valid value for ZB_PARTITION_TYPE.  Valid values are %d "
                         "(HPC), %d (HTC_SMP) ,%d (HTC_DUAL), %d (HTC_VN) and %d "
                         "(HTC_LINUX_SMP).  Step %s ZB_PARTITION_TYPE will not be changed. \n",
                         SIG, n, 0, 1, 2, 3, 4, id.data());
                refuse(-25, id);
                return REFUSED;
            }
            dprintfx(D_FULLDEBUG, "Modify ZB_PARTITION_TYPE to be %d\n", n);
            v.zb_partition_type = n;
            return DONE_ORDER;
    }
    refuse(-1, id);
    return REFUSED;
}

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep *step, int64_t seconds,
                                                              int noTimer) {
    string id = step->id();
    MzLimit &cur = step->vars.wall_clock_limit;
    MzLimit &orig = step->vars.orig_wall_clock_limit;
    if (cur._hard == -1) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id.data());
        return 0;
    }
    if (cur._hard >= LIMIT_MAX || orig._hard >= LIMIT_MAX) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id.data());
        return 0;
    }
    ReservationContext *negotiator = ReservationContext::the();
    bool in_queue = false;
    if (!noTimer && negotiator != nullptr) {
        in_queue = negotiator->wallclock_hard_queue.dequeue(step) != 0;
        if (in_queue)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s "
                     "from wallclockhardqueue\n",
                     id.data());
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Hard Wall Clock Limit queue.\n", id.data());
    }
    int64_t old_cur = cur._hard, old_orig = orig._hard;
    cur._hard = extend_wall_clock_limit(old_cur, seconds);
    orig._hard = extend_wall_clock_limit(old_orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_cur), static_cast<long long>(cur._hard));
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_orig), static_cast<long long>(orig._hard));
    step->adj_expected_end_time(static_cast<int>(cur._hard - old_cur));
    if (in_queue) {
        // The queue keeps the reference it held.
        negotiator->wallclock_hard_queue.enqueue(step);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with "
                 "end_time of %d to wallclockhardqueue\n",
                 id.data(), step->_expected_end_time);
    }
    return 1;
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep *step, int64_t seconds,
                                                              int noTimer) {
    string id = step->id();
    if (step->_soft_limit_passed) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", id.data());
        return 0;
    }
    MzLimit &cur = step->vars.wall_clock_limit;
    MzLimit &orig = step->vars.orig_wall_clock_limit;
    if (cur._soft == -1) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id.data());
        return 0;
    }
    if (cur._soft >= LIMIT_MAX || orig._soft >= LIMIT_MAX) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id.data());
        return 0;
    }
    ReservationContext *negotiator = ReservationContext::the();
    bool in_queue = false;
    if (!noTimer && negotiator != nullptr) {
        in_queue = negotiator->wallclock_soft_queue.dequeue(step) != 0;
        if (in_queue)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s "
                     "from wallclocksoftqueue\n",
                     id.data());
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Soft Wall Clock Limit queue.\n", id.data());
    }
    int64_t old_cur = cur._soft, old_orig = orig._soft;
    cur._soft = extend_wall_clock_limit(old_cur, seconds);
    orig._soft = extend_wall_clock_limit(old_orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_cur), static_cast<long long>(cur._soft));
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_orig), static_cast<long long>(orig._soft));
    step->adj_soft_limit_end_time(static_cast<int>(cur._soft - old_cur));
    if (in_queue) {
        negotiator->wallclock_soft_queue.enqueue(step);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with "
                 "end_time of %d to wallclocksoftqueue\n",
                 id.data(), step->_soft_limit_end_time);
    }
    return 1;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_wall_clock(
    cmStep *step, MzModifyParms *parms) {
    string id = step->id();
    MzLimit &cur = step->vars.wall_clock_limit;
    MzLimit &orig = step->vars.orig_wall_clock_limit;
    int64_t hard_add = 0, soft_add = 0;
    bool hard_part = false, soft_part = false;
    if (_type == MzModifyParms::WCLIMIT_ADD_MIN) {
        dprintfx(D_FULLDEBUG, "Command type is WCLIMIT_ADD_MIN.\n");
        int minutes = 0;
        value_int(parms, 0, minutes);
        if (minutes < 0) {
            string text;
            dprintfToBuf(text, D_NOHEADER, 38, 49,
                         "%1$s: %2$d minutes cannot be added to a wall clock limit; the number "
                         "must not be negative.\n",
                         dprintf_command(), minutes);
            refuse(-35, id, text);
            return REFUSED;
        }
        hard_add = soft_add = static_cast<int64_t>(minutes) * 60;
        hard_part = soft_part = true;
    } else {
        dprintfx(D_FULLDEBUG, "Command type is WALL_CLOCK_LIMIT.\n");
        int64_t hard = 0, soft = 0;
        value_int64(parms, 0, hard);
        value_int64(parms, 1, soft);
        dprintfx(D_FULLDEBUG, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n",
                 static_cast<long long>(hard), static_cast<long long>(soft));
        if (cur._hard != -1) {
            dprintfx(D_FULLDEBUG, "The original hard wall_clock_limit is %lld\n",
                     static_cast<long long>(cur._hard));
            if (hard <= cur._hard) {
                refuse(-35, id);
                return REFUSED;
            }
            hard_add = hard - cur._hard;
            hard_part = true;
        }
        if (cur._soft != -1) {
            dprintfx(D_FULLDEBUG, "The original soft wall_clock_limit is %lld\n",
                     static_cast<long long>(cur._soft));
            if (soft <= cur._soft) {
                refuse(-35, id);
                return REFUSED;
            }
            soft_add = soft - cur._soft;
            soft_part = true;
        }
    }
    dprintfx(D_FULLDEBUG,
             "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             static_cast<long long>(hard_add), static_cast<long long>(soft_add));

    ReservationContext *negotiator = ReservationContext::the();
    int soft_entry = _type == MzModifyParms::WALL_CLOCK_LIMIT ? 1 : 0;
    if (!modify_idle_like(step->state_code)) {
        dprintfx(D_FULLDEBUG, "The step %s is Running-like.\n", id.data());
        int64_t larger = hard_add > soft_add ? hard_add : soft_add;
        if (step->overlapWithReservation(
                static_cast<int>(larger > LIMIT_MAX ? LIMIT_MAX : larger))) {
            dprintfx(D_ALWAYS,
                     "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s "
                     "would overlap with a reservation if its wall clock limit is extended.\n",
                     id.data());
            refuse(-19, id);
            return REFUSED;
        }
        int noTimer = 0;
        if (negotiator != nullptr && negotiator->schedulerType() == 2) {
            parms->types[0] |= 0x1000;
            noTimer = 1;
        }
        bool any = false;
        if (hard_part && extend_hard_wall_clock_limit(step, hard_add, noTimer)) {
            parms->types[0] |= 0x10000;
            any = true;
        }
        if (soft_part && extend_soft_wall_clock_limit(step, soft_add, noTimer)) {
            parms->types[0] |= 0x100000;
            any = true;
        }
        return any ? DONE_ORDER : DONE_NO_ORDER;
    }

    dprintfx(D_FULLDEBUG, "The step %s is Idle-like.\n", id.data());
    if (cur._hard == -1) hard_part = false;
    if (cur._soft == -1) soft_part = false;
    if (hard_part && !(cur._hard < LIMIT_MAX && orig._hard < LIMIT_MAX)) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id.data());
        hard_part = false;
    }
    if (soft_part && !(cur._soft < LIMIT_MAX && orig._soft < LIMIT_MAX)) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id.data());
        soft_part = false;
    }
    if (!hard_part && !soft_part) {
        dprintfx(D_FULLDEBUG, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n",
                 id.data());
        return DONE_NO_ORDER;
    }
    Requeue out = requeue_out(negotiator, step);
    if (hard_part) {
        dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._hard), static_cast<long long>(orig._hard));
        cur._hard = extend_wall_clock_limit(cur._hard, hard_add);
        orig._hard = extend_wall_clock_limit(orig._hard, hard_add);
        dprintfx(D_FULLDEBUG, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._hard), static_cast<long long>(orig._hard));
        parms->types[0] |= 0x10000;
    } else {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id.data());
    }
    if (soft_part) {
        dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._soft), static_cast<long long>(orig._soft));
        cur._soft = extend_wall_clock_limit(cur._soft, soft_add);
        orig._soft = extend_wall_clock_limit(orig._soft, soft_add);
        dprintfx(D_FULLDEBUG, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._soft), static_cast<long long>(orig._soft));
        while (parms->types.size() <= soft_entry) parms->types.insert(0);
        parms->types[soft_entry] |= 0x100000;
    } else {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id.data());
    }
    requeue_in(negotiator, step, out);
    cycle_wanted = 1;
    return DONE_ORDER;
}

void ModifyJobInboundTransaction::do_command() {
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_PERF, "@@@ ModifyJob\n");
    MzModifyParms *parms = new MzModifyParms(0);
    _stream->decode();
    if (!parms->route(*_stream) || negotiator == nullptr) {
        // Nothing is changed for a request that could not be read; the
        // command is answered so that it does not wait.
        dprintfx(D_ALWAYS, "Error found processing Modify command\n");
        delete parms;
        send_ack_vector();
        return;
    }
    int type = parms->types.size() > 0 ? parms->types[0] : 0;
    if (type < 1 || type > MzModifyParms::LAST_TYPE || parms->step_ids.size() == 0) {
        dprintfx(D_ALWAYS, "Unknown modify command type\n");
        delete parms;
        send_ack_vector();
        return;
    }
    _type = type;
    _step_id = parms->step_ids[0];
    // The requester is the connection's user, whatever the request says.
    parms->user_name = _user_name;
    dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", _user_name.data(), _step_id.data());
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath", SIG);
    RefHolder<cmStep> step =
        RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&_step_id), SIG);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath", SIG);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s does not exist\n", _step_id.data());
        refuse(-15, _step_id);
        send_ack_vector();
        delete parms;
        return;
    }
    dprintfx(D_FULLDEBUG, "User %s requested to modify %s of step %s\n", _user_name.data(),
             keyword_name(type), _step_id.data());

    const char *label = "ModifyCommand::do_command";
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           label);
    if (type == MzModifyParms::JOB_CLASS) {
        // The class index sits above the step's lock: the new class is
        // looked up first.
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                label);
        _target_class = negotiator->do_get_class(value_text(parms, 0).data());
        _class_looked_up = true;
    }
    ContextHold hold(step.get(), ContextHold::WRITE);

    int permission = check_permission(step.get());
    Outcome outcome = REFUSED;
    if (common_checks(step.get(), type, permission))
        outcome = apply(step.get(), parms, permission == 2);

    if (outcome == REFUSED) {
        hold.release();
        queues.release();
        step.release();
        send_ack_vector();
        delete parms;
        return;
    }
    queues.release();
    RefHolder<cmMachine> schedd(step->_schedd_machine, SIG);
    hold.release();
    send_success();

    if (outcome == DONE_ORDER && schedd) {
        schedd->queueSchedd(new ModifyJobOutboundTransaction(parms));
        parms = nullptr;
    }
    delete parms;
    schedd.release();
    step.release();
    if (cycle_wanted) {
        negotiator->cycle_wanted = 1;
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        negotiator->tapNegotiatorThread();
    }
}
