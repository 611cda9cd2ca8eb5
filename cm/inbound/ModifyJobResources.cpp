// A job modification (ModifyJobInboundTransaction.h), part: the consumables, the resource
// requirements, the class and the Zorbane settings.
#include "cm/inbound/ModifyJobInboundTransaction.h"
#include "cm/inbound/ModifyJobShared.h"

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

// The requirement of that name (case ignored), or null.
ResourceReq *find_req(ContextList<ResourceReq> &list, const char *name) {
    // The walk starts from a null cursor, which next() moves along the list. With two requirements
    // of the same name the first one is returned. The result points into the list, so it must not
    // be kept across a clearList().
    UiLink<ResourceReq> *cur = nullptr;
    for (ResourceReq *r = list._list.next(cur); r != nullptr; r = list._list.next(cur))
        if (strcasecmp(r->name.data(), name) == 0) return r;
    return nullptr;
}

// The words of a class stanza list setting, separated by blanks or commas.
bool listed_in(const string &list, const string &name) {
    // Words are compared whole and, unlike the names in find_req, with regard to case: "staff" is
    // not found in "staff2 Staff". In "a, b" the word "a" ends at 1, the blank at 2 yields an
    // empty word that is passed over, and "b" runs from 3 to the end.
    std::string text(list.data());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t,", at);
        if (end == std::string::npos) end = text.size();
        // An empty word lies between two adjacent separators. Skipping it also means that an empty
        // name never counts as listed.
        if (end > at && text.compare(at, end - at, name.data()) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Whether the class stanza admits the name under its include and exclude
// settings (the "users" or "groups" pair).
bool class_admits(ConfigStanza *stanza, const char *what, const string &name) {
    // Without a stanza nothing is admitted.
    if (stanza == nullptr) return false;
    string include = stanza->get_string((string("include_") + what).data());
    string exclude = stanza->get_string((string("exclude_") + what).data());
    // An empty include setting admits every name, and the exclude setting has the last word. With
    // include "a b" and exclude "b", a is admitted, while b and c are not.
    if (!include.empty() && !listed_in(include, name)) return false;
    return !listed_in(exclude, name);
}

// Falls back to the "default" stanza when the class has none of its own, and returns null when
// there is no negotiator, no configuration or neither stanza. Both callers hand the result to
// RefHolder::adopt, so a caller has to release it.
ConfigStanza *class_stanza(const char *name) {
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    if (config == nullptr) return nullptr;
    ConfigStanza *s = config->find_stanza(name, STANZA_CLASS);
    if (s == nullptr) s = config->find_stanza("default", STANZA_CLASS);
    return s;
}

// The refusal of an amount that is not valid for the consumable resource.
void invalid_amount_text(string &text, const char *cmd, const char *name) {
    // Only builds the text. Passing it to refuse() and returning REFUSED is left to the caller.
    dprintfToBuf(text, D_NOHEADER, 2, 175,
                 "%1$s: The value associated with consumable resource \"%2$s\" is not valid.\n",
                 cmd, name);
}

}  // namespace

using namespace modify_job;

// Sets a single amount for one resource on the step's tasks, leaving their other requirements
// alone. It makes two passes over the nodes, the first only checking, so that a refusal leaves the
// step as it was.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_consumable(
    cmStep *step, MzModifyParms *parms) {
    // The CPU count arrives as an int and is widened, the memory amount as a 64-bit value. Any
    // type other than CONSUMABLE_CPUS is handled as memory here.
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
    // Only a negative amount is refused; zero is accepted and stored like any other value.
    if (amount < 0) {
        string text;
        invalid_amount_text(text, dprintf_command(), name);
        refuse(-28, id, text);
        return REFUSED;
    }
    // Every node is checked before any task changes.
    UiLink<Node> *cur = nullptr;
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur)) {
        // A resource may be required by the node or by its tasks, but not by both. This handler
        // writes to the tasks, so a node that already names the resource stops the request.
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
    // A job_type of 1 is what this code treats as a parallel step, whose master task gets special
    // handling below.
    bool parallel = step->job_type == 1;
    cur = nullptr;
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            // An existing requirement is changed in place, even on a master task; a missing one is
            // added, except on the master of a parallel step. With amount 4, a worker holding 2
            // goes to 4, a worker holding none gains a requirement of 4, and a master holding none
            // stays without.
            if (ResourceReq *r = find_req(t->resources, name)) {
                r->amount = amount;
            } else if (!(parallel && t->parallel_type == Task::MASTER)) {
                t->resources.insert_last(new ResourceReq(string(name), amount));
            }
        }
    }
    // Reached only after the tasks have changed; the refusals above return before the flag is set.
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

// Replaces the whole requirement list, on the nodes for NODE_RESOURCES and on the tasks otherwise.
// Entries are scanned, checked one by one and gathered in accepted, and the step is touched only
// when the request as a whole has passed. One refused entry therefore drops the entire request.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_resources(
    cmStep *step, MzModifyParms *parms) {
    static const char *sig = "ModifyJobInboundTransaction::handle_resources";
    const char *cmd = dprintf_command();
    const char *kw = keyword_name(_type);
    bool node_level = _type == MzModifyParms::NODE_RESOURCES;
    string id = step->id();
    string text = value_text(parms, 0);
    dprintfx(D_FULLDEBUG, "Modify %s to be \"%s\".\n", kw, text.data());
    // The log line keeps its closing newline, while the text given to refuse() has its trailing
    // newlines removed. Returning REFUSED from here lets callers log, refuse and leave in one
    // statement.
    auto refuse_with = [&](const string &message) {
        string m = message;
        dprintfx(D_ALWAYS, "%s", m.data());
        while (m.length() > 0 && m.data()[m.length() - 1] == '\n') m = m.substr(0, m.length() - 1);
        refuse(-28, id, m);
        return REFUSED;
    };

    std::vector<JcfResourceEntry> wanted;
    // An empty value is not an error: nothing is scanned, wanted stays empty, and the replacement
    // at the end clears the lists.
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
    // Fetching first_node has already moved the cursor, so it is reset; otherwise the search would
    // pass over the first node's tasks.
    nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n != nullptr && chosen == nullptr;
         n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        // The inner loop runs on to the end of the node's tasks, but the null test keeps the first
        // match. In a step that is not parallel a master task qualifies too.
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            if (chosen == nullptr && (!parallel || t->parallel_type != Task::MASTER)) chosen = t;
    }
    // The class's limits.
    std::vector<JcfResourceEntry> limits;
    // The limits come from the step's present class, or from the default stanza if that class has
    // none. With no stanza or no limit setting, limits stays empty and no amount is capped.
    if (RefHolder<ConfigStanza> stanza =
            RefHolder<ConfigStanza>::adopt(class_stanza(step->stepVars().step_class.data()), sig)) {
        string limit_text = stanza->get_string(node_level ? "max_node_resources" : "max_resources");
        stanza.release();
        string why;
        if (!limit_text.empty()) jcfScanResources(limit_text.data(), limits, why);
    }
    // Filled only for node requirements. For task requirements the holder stays empty, which
    // switches off the floating resource test in the loop.
    RefHolder<MzCluster> cluster;
    if (node_level && ReservationContext::the() != nullptr &&
        ReservationContext::the()->cm_config != nullptr)
        cluster =
            RefHolder<MzCluster>::adopt(ReservationContext::the()->cm_config->this_cluster(), sig);

    // Failures in the loop set outcome and failure and then break instead of returning, so that
    // cluster is released in one place before the refusal goes out.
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
        // A repeated name is logged and skipped, and the first entry stands. This comes before the
        // amount tests, so a bad amount on a repeat does not refuse the request.
        if (e.nameFlag == 2) {
            dprintfx(D_ALWAYS,
                     "%s: The consumable resource \"%s\" is specified more than once. Accepting "
                     "only the first specification.\n",
                     cmd, e.name.data());
            continue;
        }
        // An amount that was too large is only logged and goes on with the value already in the
        // entry, which still has to pass the class limit below. An amountFlag of 1 refuses the
        // request.
        if (e.amountFlag == 2) {
            dprintfx(D_ALWAYS,
                     "%s: The value associated with consumable resource \"%s\" is greater than "
                     "INT64_MAX. It is set to: %lld.\n",
                     cmd, e.name.data(), e.amount);
        } else if (e.amountFlag == 1) {
            invalid_amount_text(m, cmd, e.name.data());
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
        // The list of the opposite level: a node requirement is compared with the chosen task, a
        // task requirement with the first node. One task or node stands for the rest here. If
        // there is none, the pointer is null and the comparison is skipped.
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
        // The limit itself is allowed: with a limit of 4, a request for 4 passes and one for 5 is
        // refused. A resource without a limit entry is not capped, and if a name had several
        // entries the smallest would decide.
        bool over = false;
        for (const JcfResourceEntry &lim : limits)
            if (strcasecmp(lim.name.data(), e.name.data()) == 0 && lim.amount < e.amount)
                over = true;
        if (over) {
            dprintfToBuf(m, D_NOHEADER, 2, 220,
                         "%1$s: 2512-596 The amount of the \"%2$s\" resource requested exceeds "
                         "the maximum allowed for the \"%3$s\" class.\n",
                         cmd, e.name.data(), step->stepVars().step_class.data());
            outcome = REFUSED;
            break;
        }
        accepted.push_back(e);
    }
    cluster.release();
    if (outcome == REFUSED) return refuse_with(failure);
    // Every check passed: the requirements are replaced.
    nc = nullptr;
    // The new list takes the place of the old one and is not merged with it. A task holding A 1
    // and B 2 that receives only B 3 ends with B 3 alone. An amount set earlier through
    // handle_consumable is likewise lost unless the new list repeats it.
    for (Node *n = step->nodes._list.next(nc); n != nullptr; n = step->nodes._list.next(nc)) {
        if (node_level) {
            n->resources.clearList();
            for (const JcfResourceEntry &e : accepted)
                n->resources.insert_last(new ResourceReq(e.name, e.amount));
            continue;
        }
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            // The master of a parallel step keeps the requirements it has, just as it is passed
            // over when chosen is picked.
            if (parallel && t->parallel_type == Task::MASTER) continue;
            t->resources.clearList();
            for (const JcfResourceEntry &e : accepted)
                t->resources.insert_last(new ResourceReq(e.name, e.amount));
        }
    }
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

// Moves the step to another class. Every refusal comes before requeue_out, so a refused step never
// leaves its queues. After that the order is fixed: take the step out, switch name and records,
// recompute the priority, put it back, and then look at the old class again.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_class(
    cmStep *step, MzModifyParms *parms) {
    static const char *sig = "ModifyJobInboundTransaction::handle_class";
    string id = step->id();
    string target = value_text(parms, 0);
    string current = step->stepVars().step_class;
    dprintfx(D_FULLDEBUG, "Modify JOB_CLASS to be %s\n", target.data());
    // The data_stage class can be neither left nor entered by a modification, and this is tested
    // before any stanza is looked up.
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
    // The empty name needs its own test, because the lookup would otherwise settle for the default
    // stanza.
    if (!stanza || target.empty()) {
        // No class of that name and no default class: refused, not fatal.
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", SIG);
        stanza.release();
        refuse(-17, id);
        return REFUSED;
    }
    Job *job = step->job();
    // A step without a job or credential gets an empty owner name, which a class with an
    // include_users list does not admit.
    string owner = job != nullptr && job->credential() ? job->credential()->user_name : string();
    string group = step->stepVars().group;
    bool group_ok = class_admits(stanza.get(), "groups", group);
    bool user_ok = class_admits(stanza.get(), "users", owner);
    if (!group_ok)
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", target.data(),
                 group.data());
    if (!user_ok)
        dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", target.data(),
                 owner.data());
    // Both failures are logged above, but only one is reported back. The user comes first, with
    // -17 and the owner's name; the group's -18 is sent only when the user was admitted.
    if (!user_ok || !group_ok) {
        stanza.release();
        if (!user_ok)
            refuse(-17, owner);
        else
            refuse(-18, group);
        return REFUSED;
    }
    // Read now because the stanza is released on the next line, while the value is stored in the
    // step only after it has left the queues.
    int class_prio = stanza->get_int("priority", 0);
    stanza.release();

    ClassRec *new_rec = _target_class;
    // A lookup already made for this transaction is reused, even if it found nothing. Otherwise
    // the record is fetched under the classpath write lock, which is held only for this block.
    if (negotiator != nullptr && !_class_looked_up) {
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                sig);
        new_rec = negotiator->do_get_class(target.data());
    }
    // The user and group records are needed below to find the per-class records, so a step lacking
    // either is refused while it is still queued.
    if (new_rec == nullptr || step->_user_rec == nullptr || step->_group_rec == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", SIG);
        refuse(-17, id);
        return REFUSED;
    }

    dprintfx(D_FULLDEBUG, "queues before changing class name:\n");
    // The negotiator cannot be null here: without it no configuration and so no stanza would have
    // been found, and the handler would have returned.
    negotiator->show_queues(step);
    // Saved before the step's pointer is overwritten, since the old record is looked at once more
    // after the move.
    AuxClassRec *old_uc = step->_user_class_rec;
    // The step is taken out while it still carries its old class and records. What requeue_out
    // returns must reach requeue_in, which puts the step back.
    Requeue out = requeue_out(negotiator, step);
    // The step's queued count moves with it to the new class's records.
    if (out.full && step_queued(step)) negotiator->unqueue_step(step);

    // The class name and the three records describe the same class and have to change together,
    // between taking the step out and putting it back.
    step->editStepVars().step_class = target;
    step->_class_rec = new_rec;
    step->_user_class_rec = step->_user_rec->get_uclass(new_rec);
    step->_group_class_rec = step->_group_rec->get_gclass(new_rec);
    step->class_sysprio = class_prio;

    // A step with a fixed system priority keeps it across the change of class. For others the
    // calculation runs after the new records and class_sysprio are in place.
    if ((step->flags & Step::FLAG_SYSPRIO_FIXED) == 0) {
        int value = step->calculate_sysprio();
        // The previous value is overwritten only on a real change. Going from 50 to 70 leaves
        // previous_sysprio at 50; a result of 50 again would leave both fields alone.
        if (value != step->sysprio) {
            step->previous_sysprio = step->sysprio;
            step->sysprio = value;
        }
        step->computed_sysprio = value;
    }
    requeue_in(negotiator, step, out);
    // With the step gone, the old user and class record may have dropped below its limit. Only a
    // record marked as at its limit is tested, and only after requeue_in has finished the move.
    if (old_uc != nullptr && old_uc->at_limit && old_uc->test_maxqueued(1))
        old_uc->check_maxqueued();
    dprintfx(D_FULLDEBUG, "queues after changing class name:\n");
    negotiator->show_queues(step);
    cycle_wanted = 1;
    step->recreate_step_vector = 1;
    return DONE_ORDER;
}

// Handles one Zorbane setting per call, chosen by _type. Size, shape and partition name are
// alternatives: setting one resets the other two. Each case checks its value before writing,
// because v refers to the step's own variables.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_zorbane(
    cmStep *step, MzModifyParms *parms) {
    string id = step->id();
    StepVars &v = step->editStepVars();
    int n = 0;
    string text = value_text(parms, 0);
    // Naming a partition resets connection, rotation and requirements, so dropping the name puts
    // the same defaults back. With partition "P1", a new size of 512 leaves connection 0, rotation
    // on and no requirements. If no partition was named, a connection of 3 set earlier survives.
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
            // Zero is refused as well, since a zb_size of 0 is what the shape and partition cases
            // store when the size does not apply.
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
            // A shape of all zeros means that none is set; the shape case accepts only dimensions
            // of at least 1.
            v.zb_shape.x = v.zb_shape.y = v.zb_shape.z = 0;
            clear_partition();
            return DONE_ORDER;
        case MzModifyParms::ZB_SHAPE: {
            dprintfx(D_FULLDEBUG, "Modify ZB_SHAPE to be %s\n", text.data());
            int x = 0, y = 0, z = 0;
            // Catches anything after the third number. "4x4x8" converts three items and passes;
            // "4x4x8x" converts four and "4x4" only two, so both are refused.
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
            // The accepted values are not a range: 2 is refused although 3 is valid.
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
            // Order matters between requests: a connection, rotation or requirement set before the
            // partition name is reset here, while one set afterwards stays.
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
            // The flag bit and zb_rotate hold the same fact and must change together. Any nonzero
            // value counts as true, so 5 is stored as 1.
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
            // The new list replaces the old one. Only blanks separate names here, not the tabs or
            // commas that listed_in accepts. In "ann  bob" the second blank gives an empty word
            // that is skipped, leaving two names. A value made up of blanks alone passes the empty
            // test and leaves the list empty.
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
            // Here the valid values do form a range, 0 to 4 inclusive.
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
    // Reached for a type that has no case above; the step is left unchanged.
    refuse(-1, id);
    return REFUSED;
}
