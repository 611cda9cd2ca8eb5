/*
 * Carries out one modify request against one job step and answers the requester. do_command reads
 * the request, finds the step, takes the update-queues lock and then the step's write lock, and
 * runs common_checks before apply. Refusals collect in codes, ids and messages through refuse and
 * go out together in send_ack_vector. A change is answered first, and the request object then
 * passes to the schedd's queue when the outcome is DONE_ORDER. Changes to sysprio and start date
 * sit between requeue_out and requeue_in, so the step is off its queues while they are made.
 */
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

// Keywords for which common_checks demands permission 2. The step's owner, who has permission 1,
// is refused with -13 for these and accepted for the others.
bool admin_only(int type) {
    return type == MzModifyParms::WCLIMIT_ADD_MIN || type == MzModifyParms::PREEMPTABLE ||
           type == MzModifyParms::SYSPRIO || type == MzModifyParms::STARTDATE ||
           type == MzModifyParms::WALL_CLOCK_LIMIT;
}

// These two keywords have their own state test in common_checks, because a wall-clock limit may be
// changed while the step runs.
bool wall_clock_type(int type) {
    return type == MzModifyParms::WCLIMIT_ADD_MIN || type == MzModifyParms::WALL_CLOCK_LIMIT;
}

// Used twice: common_checks refuses these with -23 unless the step's job_type is 4, and the
// default branch of apply sends them to handle_zorbane. A ZB keyword left out of this list would
// skip the first test and end in apply's final -1 refusal.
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

// Keywords refused with -31 for a scale-across step. Those left out, such as JOB_CLASS, SYSPRIO
// and STARTDATE, pass that test.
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
    // apply compares this with the type of the request's first value before any handler runs, so a
    // new keyword that carries a number must be listed here or its requests are refused.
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
    // Falls to the names and lists sent as text, such as JOB_CLASS, ACCOUNT_NO, ZB_SHAPE and the
    // resource keywords, and also to type 0.
    return MZ_StringElement;
}

// Either sign is enough: data staging resources on the step, or the class named data_stage.
// common_checks uses it to keep RESOURCES and DSTG_RESOURCES apart, and apply to refuse making
// such a step preemptable.
bool is_data_staging(cmStep *step) {
    return step->dstg_resources.count() > 0 || step->stepVars().step_class == "data_stage";
}

// Where a step is in its user's and group's class queues.
enum ClassQueues { IN_NONE = 0, IN_QUEUED = 1, IN_NOT_QUEUED = 2 };

// Out of the user's and the group's class queues, wherever the step is.
int take_out_of_class_queues(cmStep *step) {
    // Both records are needed; with either one null nothing is touched and IN_NONE is returned,
    // which makes the later put-back do nothing as well.
    AuxClassRec *uc = step->_user_class_rec, *gc = step->_group_class_rec;
    if (uc == nullptr || gc == nullptr) return IN_NONE;
    // The user's queue decides for both records. The group's result is not looked at, so this
    // relies on the step being in the same kind of queue in the two records.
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
    // The records are read from the step again, so if they were replaced since the step was taken
    // out, it goes into the new ones. The queue kind still comes from the earlier take-out.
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

}  // namespace

namespace modify_job {

const char *const SIG = "virtual void ModifyJobInboundTransaction::do_command()";

const char *keyword_name(int type) {
    // Indexed by the keyword number, so the order must follow the MzModifyParms values. It has 22
    // entries, 0 to 21; a larger LAST_TYPE needs a new name here, or the lookup below reads past
    // the end.
    static const char *const names[] = {
        "UNKNOWN",        "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
        "JOB_CLASS",      "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
        "ZB_SIZE",        "ZB_SHAPE",        "ZB_CONNECTION",     "ZB_PARTITION",
        "ZB_ROTATE",      "ZB_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
        "CLUSTER_OPTION", "DSTG_RESOURCES",  "ZB_PARTITION_TYPE", "ZB_USER_LIST",
        "STARTDATE",      "WALL_CLOCK_LIMIT"};
    return type >= 1 && type <= MzModifyParms::LAST_TYPE ? names[type] : names[0];
}

// A missing or null entry gives false before any conversion is tried. Handlers in apply set their
// variable to 0 first and ignore the result, since the kind of the value has been checked by then.
bool value_int(MzModifyParms *p, size_t i, int &out) {
    return i < p->values.size() && p->values[i] != nullptr && p->values[i]->to_int(out);
}

bool value_int64(MzModifyParms *p, size_t i, int64_t &out) {
    // The element converts into a long, so the value passes through a local one; out keeps its old
    // content when the entry is missing or does not convert.
    long v = 0;
    if (i >= p->values.size() || p->values[i] == nullptr || !p->values[i]->to_int64(v))
        return false;
    out = v;
    return true;
}

// A missing or null entry yields the empty string, so a caller cannot tell it from an empty text
// sent by the requester.
string value_text(MzModifyParms *p, size_t i) {
    string out;
    if (i < p->values.size() && p->values[i] != nullptr) p->values[i]->to_string(out);
    return out;
}

// Takes the step off the queues before a field they may depend on changes. The result must go to
// requeue_in, with the locks held by do_command kept across the pair.
Requeue requeue_out(ReservationContext *negotiator, cmStep *step) {
    Requeue r;
    int st = step->state_code;
    // A full requeue is for steps that wait with the negotiator: held, deferred, not queued, or
    // idle and really queued. For other states, such as running, and without a negotiator, the
    // step leaves just the class queues.
    r.full =
        negotiator != nullptr && (st == Step::HOLD || st == Step::DEFERRED ||
                                  st == Step::NOTQUEUED || (st == Step::IDLE && step_queued(step)));
    if (r.full) negotiator->dequeue_step(step);
    r.where = take_out_of_class_queues(step);
    return r;
}

void requeue_in(ReservationContext *negotiator, cmStep *step, const Requeue &r) {
    step->recreate_step_vector = 1;
    // Follows the choice recorded on the way out, not the present state, so a state that changes
    // in between cannot send the step back by the wrong route. A true full also guarantees that
    // negotiator is not null.
    if (r.full) {
        negotiator->add_to_user(step);
        negotiator->enqueue_step(step);
    } else {
        put_back_into_class_queues(step, r.where);
    }
}

}  // namespace modify_job

using namespace modify_job;

int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds) {
    // A limit already above the cap gives -1, which a caller can tell from a capped sum. A limit
    // equal to the cap passes and comes back as the cap.
    if (limit > LIMIT_MAX) return -1;
    int64_t sum = 0;
    // Three cases end at the cap: the 64-bit addition overflows, the sum passes the cap, or the
    // sum is below the limit. The last is what a negative number of seconds gives: 3600 and -300
    // make 3300, which returns the cap and not a shorter limit, so negative extensions have to be
    // turned away earlier.
    if (__builtin_add_overflow(limit, seconds, &sum) || sum > LIMIT_MAX || sum < limit)
        return LIMIT_MAX;
    return sum;
}

// Tested before the other state groups in common_checks, where it gives -20 for every keyword.
bool modify_terminating(int st) {
    return st == Step::COMPLETE_PENDING || st == Step::REMOVE_PENDING || st == Step::COMPLETED ||
           st == Step::REMOVED || st == Step::CANCELED || st == Step::TERMINATED;
}

// Preempted steps and those on the way in or out of preemption count as running here, so their
// wall-clock limits can still be changed.
bool modify_running_like(int st) {
    return st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
           st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING;
}

// Besides the waiting states this takes in VACATED and REJECTED. A state in none of the three
// groups is refused with -16 for the wall-clock keywords.
bool modify_idle_like(int st) {
    return st == Step::IDLE || st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED ||
           st == Step::VACATED || st == Step::REJECTED;
}

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() = default;

// Its list of finished states is not that of modify_terminating: NOTRUN is refused here, while
// COMPLETE_PENDING and TERMINATED pass.
int ModifyJobInboundTransaction::check_step(cmStep *step) {
    step_seen = 1;
    // The null test comes first because check_permission accepts a null step and would give an
    // administrator 2 for it, after which the state could not be read.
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
    // An unauthenticated connection has no user name and stops here, before the administrator
    // test. That test precedes the ownership test, so an administrator who owns the step gets 2
    // and not 1.
    if (_user_name.empty()) return 0;
    if (requesterIsAdministrator()) return 2;
    // A step without a job, or a job without a credential, has no known owner and yields 0.
    Job *job = step != nullptr ? step->job() : nullptr;
    if (job != nullptr && job->credential() != nullptr &&
        job->credential()->user_name == _user_name)
        return 1;
    return 0;
}

void ModifyJobInboundTransaction::refuse(int code, const string &id, const string &message) {
    // The code and the id are added together so that the two lists stay parallel. The message is
    // added only when there is one, so an index into messages need not match an index into codes.
    codes.insert(code);
    ids.insert(id);
    if (!message.empty()) messages.insert(message);
}

void ModifyJobInboundTransaction::send_success() {
    if (_stream == nullptr) return;
    _stream->encode();
    int ok = 0;
    // The result is 1 only when both the integer and the end of the record went out.
    _result = _stream->route(ok) && _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(0) to mzmodify command.\n");
}

void ModifyJobInboundTransaction::send_ack_vector() {
    if (_stream == nullptr) return;
    _stream->encode();
    // The -1 is a record of its own, so the reader can learn of the refusal before it starts on
    // the lists. Empty lists are sent too, as happens when the request could not be read.
    int refused = -1;
    if (!(_stream->route(refused) && _stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to mzmodify command.\n");
        _result = 0;
        return;
    }
    Element *e = Element::allocate_array(29, &codes);
    _result = e != nullptr && Element::route_encode(*_stream, e);
    // Discarded before the result is tested, so the early return on a failed send does not leak
    // the array. The other two lists follow the same order.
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
    // An older peer expects two lists, so the third must be withheld from it: version 149 gets
    // none, version 150 gets the messages.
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

// The first check that fails decides the code and ends the checks, so their order is visible to
// the requester. An owner who asks for SYSPRIO on a completed step gets -13 for the permission,
// not -20 for the state.
int ModifyJobInboundTransaction::common_checks(cmStep *step, int type, int permission) {
    string id = step->id();
    const char *cmd = dprintf_command();
    _type = type;
    // The two resource keywords exclude each other: this one is refused on a data stage step, and
    // DSTG_RESOURCES just below on any other step.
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
    // With permission 1, SYSPRIO fails because 1 is not 2, while JOB_CLASS passes because 1 is not
    // 0. The same split selects the trace text and the code, -13 or -14.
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
    // Running-like and idle-like steps are both accepted for a wall-clock change; the handler sees
    // to the difference.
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
        // PREEMPTABLE and SYSPRIO are exempt from this test, so they can be set on a running step.
        // The remaining keywords need a step that is still waiting.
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
    // ZB_SIZE, ZB_SHAPE and ZB_PARTITION are not in this list, so a step with a partition can
    // still be given another request.
    if ((type == MzModifyParms::ZB_CONNECTION || type == MzModifyParms::ZB_ROTATE ||
         type == MzModifyParms::ZB_REQUIREMENTS) &&
        !step->stepVars().zb_partition.empty()) {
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
    // The kind is settled before the switch, so the handlers can convert without looking at the
    // result. WALL_CLOCK_LIMIT needs two 64-bit values, the hard limit and then the soft one.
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
    // May be null when apply is called on its own; requeue_out and requeue_in then deal with the
    // class queues alone.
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
            step->editStepVars().account = account;
            return DONE_ORDER;
        }
        case MzModifyParms::PREEMPTABLE: {
            int v = 0;
            value_int(parms, 0, v);
            // Values other than 0 and 1 change nothing and still count as done, so the requester
            // gets a 0 and the order goes to the schedd.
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
                // The reservation test matters only when the step gives up being preemptable; a
                // step that is already not preemptable skips it.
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
            // The previous value is replaced only on a real change. Going from 100 to 140 records
            // 100, and asking for 140 again leaves that 100 in place.
            if (v != step->sysprio) {
                step->previous_sysprio = step->sysprio;
                step->sysprio = v;
            }
            // Set even when the number stays the same, so a request for the present value still
            // fixes the priority.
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
                     static_cast<long long>(step->stepVars().start_date),
                     static_cast<long long>(v));
            Requeue out = requeue_out(negotiator, step);
            // Written while the step is off the queues, so that requeue_in puts it back under the
            // new date.
            step->editStepVars().start_date = v;
            requeue_in(negotiator, step, out);
            cycle_wanted = 1;
            return DONE_ORDER;
        }
        case MzModifyParms::RESOURCES:
        case MzModifyParms::NODE_RESOURCES:
        case MzModifyParms::DSTG_RESOURCES:
            return handle_resources(step, parms);
        // Refused with -30 whatever the value, provided it was a string; one of another kind has
        // already been refused with -1.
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
    // Reached by a type that has no case and is not a ZB keyword. The code goes out without a
    // message.
    refuse(-1, id);
    return REFUSED;
}

void ModifyJobInboundTransaction::do_command() {
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_ALWAYS, "Got Modify command\n");
    dprintfx(D_PERF, "@@@ ModifyJob\n");
    // Owned here until the schedd's order takes it over, so each early return below has to delete
    // it.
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
    // Type and step id are checked before anything is looked up or locked. No code is added, so
    // the requester gets -1 with empty lists.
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
    // Taken before the step's lock and held until the change is complete, so the queues do not
    // move while the step is taken out and put back.
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           label);
    if (type == MzModifyParms::JOB_CLASS) {
        // The class index sits above the step's lock: the new class is
        // looked up first.
        SemaphoreHolder classes(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                                label);
        _target_class = negotiator->do_get_class(value_text(parms, 0).data());
        // Set whatever the lookup returned, so a null _target_class together with this flag means
        // that the class was looked for. The classpath lock ends with this block, before the step
        // is locked.
        _class_looked_up = true;
    }
    // Held from the permission and state checks through the change, so the state that was checked
    // is the state that is changed.
    ContextHold hold(step.get(), ContextHold::WRITE);

    int permission = check_permission(step.get());
    Outcome outcome = REFUSED;
    if (common_checks(step.get(), type, permission))
        outcome = apply(step.get(), parms, permission == 2);

    if (outcome == REFUSED) {
        // Both locks are given up before the answer is sent; otherwise a slow requester would keep
        // the queues and the step locked while it reads.
        hold.release();
        queues.release();
        step.release();
        send_ack_vector();
        delete parms;
        return;
    }
    queues.release();
    // The reference to the schedd's machine is taken while the step is still held, so the machine
    // can be used after the step's lock is gone.
    RefHolder<cmMachine> schedd(step->_schedd_machine, SIG);
    hold.release();
    send_success();

    if (outcome == DONE_ORDER && schedd) {
        schedd->queueSchedd(new ModifyJobOutboundTransaction(parms));
        // The outbound transaction has the request now; clearing the pointer turns the delete
        // below into a no-op.
        parms = nullptr;
    }
    delete parms;
    schedd.release();
    step.release();
    // Left to the end, when the locks and references are gone. The negotiator's flag is set before
    // the tap, so the woken thread finds it set.
    if (cycle_wanted) {
        negotiator->cycle_wanted = 1;
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        negotiator->tapNegotiatorThread();
    }
}
