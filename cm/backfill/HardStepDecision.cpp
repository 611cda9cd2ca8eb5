// The backfill cycle's decision for one step of a queue pass: skip it, start
// it now (planned in V0 and handed to the start collection), start it by
// preemption, hold it as a top dog at its earliest future start, or leave it
// waiting with the reasons the job query shows.
//
// The reasons carry user text (step ids, class names): each is formatted
// once and the texts are joined by concatenation, never used as formats.
#include <typeinfo>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardRefusedShapes.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/ReasonText.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *const NOT_ENOUGH_NOW = "Not enough resources to start now.\n";

// The placement line of a refused step without further reasons: one text
// for every step, never changed.
const string &not_enough_now() {
    static const string text(NOT_ENOUGH_NOW);
    return text;
}

// The global top-dog refusal, made once per limit and thread; its version
// counts the times it was made.
struct GlobalRefusal {
    string text;
    int made_for = 0;
    bool made = false;
    uint64_t version = 0;
};
thread_local GlobalRefusal global_refusal;

// A text kept for every step (the two above) is known by where it is and
// its version: while both stand it reads as it did. Null for any other.
const string *kept_text(const string &t, uint64_t &version) {
    version = 0;
    if (&t == &not_enough_now()) return &t;
    if (&t == &global_refusal.text) {
        version = global_refusal.version;
        return &t;
    }
    return nullptr;
}

bool interrupt_pending() {
    BackfillContext *n = BackfillContext::the();
    return n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load();
}

time_t v0_time() { return static_cast<time_t>(virtual_spaces()->time(0)); }

bool coscheduled(cmStep *step) {
    return (step->stepVars().flags & StepVars::FLAG_COSCHEDULE) && step->getCmJob() != nullptr;
}

// Every collected placement reason appended to text in order; the list is
// emptied.
void take_reasons(string &text) {
    for (const string &r : SchedulingReasons::reasons) text += r;
    SchedulingReasons::clear();
}

void multicluster_of(bool &configured, bool &main_cluster, bool &local_cluster) {
    // Read once a cycle (a reconfiguration takes effect at the next one);
    // outside a cycle, at every decision.
    thread_local uint64_t read_in = 0;
    thread_local bool was[3] = {false, false, false};
    const RefusedShapes *cycle = RefusedShapes::active();
    if (cycle != nullptr && cycle->serial == read_in) {
        configured = was[0];
        main_cluster = was[1];
        local_cluster = was[2];
        return;
    }
    configured = main_cluster = local_cluster = false;
    BackfillContext *n = BackfillContext::the();
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        n->cm_config != nullptr ? n->cm_config->this_cluster() : nullptr, "multicluster_of");
    if (cl) {
        configured = cl->multicluster != 0;
        main_cluster = configured && cl->isScaleAcrossMain();
        local_cluster = configured && !main_cluster && cl->isScaleAcrossLocal();
    }
    read_in = cycle != nullptr ? cycle->serial : 0;
    was[0] = configured;
    was[1] = main_cluster;
    was[2] = local_cluster;
}

// Whether a step of the step's job carries a data-staging mark.
bool job_stages_data(cmStep *step) {
    cmJob *job = step->getCmJob();
    if (job == nullptr) return DstgSchedHelper::isDstgStep(step);
    UiLink<Step> *cur = nullptr;
    // Asked for every step a pass decides: the marks are read first, and
    // the step's type only where one is set.
    for (Step *s = job->steps._list.next(cur); s != nullptr; s = job->steps._list.next(cur)) {
        if ((s->stepVars().flags & DstgSchedHelper::DSTG_MARKS) == 0) continue;
        cmStep *c = dynamic_cast<cmStep *>(s);
        if (c != nullptr && DstgSchedHelper::isDstgStep(c)) return true;
    }
    return false;
}

// The resume record of a preempted step the cycle starts or holds: resumed
// by the negotiator at resume_at. The caller holds the step's lock
// (promotable read).
void record_resume(cmStep *step, time_t now, time_t resume_at) {
    step->stepLock().promote();
    step->_preemptor = "N/A";
    step->_preempt_event_time = static_cast<int64_t>(now);
    step->_resume_event_time = static_cast<int64_t>(resume_at);
    step->_preempt_event_kind = 1;
    step->_preemptor_kind = 1;
    step->generatePreemptionLog();
    step->stepLock().demote();
}

// The decisions that start a step, preempt, plan a top dog or stage data
// (12 to 18) change what the cluster-wide check reads: the refusals kept in
// the pass are void after them.
void exit_decision(int point) {
    if (point >= 12 && point <= 18) RefusedShapes::voidActive();
    dprintfx(D_PERF, "do_dispatching_schedule_step: Exiting(%d)\n", point);
}

// Why the step can not become a top dog (empty: it can). The text of the
// global limit is made once per limit and thread and returned as it is
// kept; any other is made into own.
const string &top_dog_refusal(Hard &hard, cmStep *step, cmReservation *res, string &own) {
    BackfillContext *n = BackfillContext::the();
    if (!own.empty()) own = string();
    string &text = own;
    ClassRec *c = step->_class_rec;
    // Asked of every step the cycle leaves waiting: appended, not formatted.
    if (hard.countActiveTopDogs() >= n->max_top_dogs) {
        // The same text for every step while the limit stands: made once
        // per limit (per thread), not once per step.
        GlobalRefusal &g = global_refusal;
        if (!g.made || g.made_for != n->max_top_dogs) {
            g.text =
                (ReasonText() << "This step can not become a top-dog. Global MAX_TOP_DOGS limit of "
                              << n->max_top_dogs << " reached.\n")
                    .str();
            g.made_for = n->max_top_dogs;
            g.made = true;
            g.version++;
        }
        return g.text;
    } else if (c != nullptr && c->max_top_dogs >= 0 && c->top_dogs >= c->max_top_dogs) {
        text = (ReasonText() << "This step can not become a top-dog. MAX_TOP_DOGS limit of "
                             << c->max_top_dogs << " reached for class \""
                             << (c->name != nullptr ? c->name : "") << "\".\n")
                   .str();
    } else if (res != nullptr) {
        text =
            "This step can not become a top-dog. No top-dogs are allowed for "
            "reservation-firm-bound steps.\n";
    }
    return own;
}

// Whether a decision of step that finds no placement now goes on to
// nothing that reads what its map left in the schedule result (a
// preemption attempt, a top-dog search). refusal: the step's top-dog
// refusal when it was asked for (a step bound in state 8 is not asked).
// refusal points at the text (own holds it when it is not one kept for
// every step).
bool refusal_ends_there(Hard &hard, cmStep *step, const string *&refusal, string &own) {
    const int support = BackfillContext::the()->preemption_support;
    if (support != 0 && support != 1) return false;
    if (step->reservation_binding == 8) return true;
    refusal = &top_dog_refusal(hard, step, nullptr, own);
    return !refusal->empty();
}

// A step the cycle's cluster does not schedule for being, or not being, a
// scale-across step: the reason is given and true returned (a scale-across
// step is still handed to the scale-across scheduling).
bool not_this_clusters(Hard &hard, cmStep *step, const string &id, time_t now, bool multicluster,
                       bool sa_main, bool sa_local) {
    const char *sa_text = nullptr;
    if (sa_main && !step->isScaleAcross())
        sa_text =
            "This is not a scale-across step. The main cluster does not schedule non "
            "scale-across steps.\n";
    else if (!sa_main && !sa_local && step->isScaleAcross())
        sa_text = multicluster ? "This is a scale-across step but the scheduling cluster is "
                                 "not the main cluster.\n"
                               : "This is a scale-across step but the current configuration "
                                 "does not support scale-across scheduling.\n";
    if (sa_text == nullptr) return false;
    dprintfx(D_NEGOTIATE, "SA: Skipping step %s. %s", id.data(), sa_text);
    SchedulingReasons::add(sa_text);
    hard.setQueryMessage(step, sa_text, true);
    hard.setConsideredAt(step, now);
    if (step->isScaleAcross()) hard.schedule_scale_across_step(step);
    return true;
}

// No free starter anywhere and no top dog to be had: the step is given up
// at once (true), with its reasons.
bool nothing_to_be_had(Hard &hard, cmStep *step, time_t now, bool sa_main) {
    BackfillContext *n = BackfillContext::the();
    if (!(hard.machines_with_free_initiators == 0 && hard.machines_with_free_dstg_initiators == 0 &&
          hard.countActiveTopDogs() >= n->max_top_dogs &&
          !(step->isScaleAcross() && step->_top_dog != nullptr) &&
          (step->_class_rec == nullptr || step->_class_rec->preempt_rules == nullptr) && !sa_main))
        return false;
    string message = NOT_ENOUGH_NOW;
    string limit;
    dprintfToBuf(limit, 2,
                 "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d "
                 "reached.\n",
                 n->max_top_dogs);
    message += limit;
    dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n",
             step->id().data());
    hard.setStaticReasonsWith(step, {&message});
    hard.setConsideredAt(step, now);
    return true;
}

// A step whose SYSPRIO is below the threshold is not run (true), with the
// reason. A signed comparison: the threshold equal to the step's SYSPRIO
// lets it through.
bool below_sysprio_threshold(Hard &hard, cmStep *step, time_t now) {
    BackfillContext *n = BackfillContext::the();
    if (!(n->sysprio_threshold > step->sysprio)) return false;
    string message;
    dprintfToBuf(message, 2,
                 "Step %s can not be run because its q_sysprio (%d) is below the threshold "
                 "(%d) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                 step->id().data(), step->sysprio, n->sysprio_threshold);
    dprintfx(D_NEGOTIATE, "%s", message.data());
    hard.setQueryMessage(step, message, true);
    hard.setConsideredAt(step, now);
    return true;
}

// Logs the top dogs of the cycle (each with its amounts over the spaces
// when D_FULLDEBUG is on), or that there are none yet.
void log_top_dogs(Hard &hard, const VirtualSpaces *vs) {
    BackfillContext *n = BackfillContext::the();
    bool any = false;
    const bool listed = dprintf_flag_is_set(D_FULLDEBUG);
    for (int i = 0; i < n->resource_list.size(); i++) {
        TopDog *td = dynamic_cast<TopDog *>(n->resource_list[i]);
        if (td == nullptr) continue;
        any = true;
        if (!listed) break;
        string amounts;
        for (int p = 0; p < vs->count; p++) amounts += td->usage.getVirtual(p);
        dprintfx(D_FULLDEBUG,
                 "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
                 amounts.data(), td->step() ? td->step()->id().data() : "", td->virtual_space_index,
                 static_cast<int>(td->getStartTime()));
    }
    if (!any)
        dprintfx(D_NEGOTIATE, "BF PR: There are no top_dogs yet.\n");
    else if (!listed && dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE, "BF PR: there are %d total top-dogs active.\n",
                 hard.countActiveTopDogs());
}

// Plans the step that found no placement now as a top dog; when it does
// not become one and the search was not interrupted, its reasons say that
// there are not enough resources for it as a top dog. The decision's exit:
// 16 a top dog, 17 interrupted, 18 none.
int top_dog_decision(Hard &hard, cmStep *step, bool preempted, time_t now,
                     const string &no_placement) {
    TopDog *td = hard.compute_top_dog_start_time(step);
    if (td != nullptr) {
        if (preempted) record_resume(step, now, static_cast<time_t>(td->getStartTime()));
        string top_dog;
        dprintfToBuf(top_dog, 2, "This%s step is a top-dog.\n",
                     coscheduled(step) ? " coschedule" : "");
        hard.setStaticReasonsWith(step, {&no_placement, &top_dog});
        hard.setConsideredAt(step, now);
        return 16;
    }
    if (BackfillContext::the()->dispatch_interrupted) return 17;
    string second = "Not enough resources for this step as top-dog.\n";
    take_reasons(second);
    hard.setStaticReasonsWith(step, {&no_placement, &second});
    hard.setConsideredAt(step, now);
    return 18;
}

// Starts the step that found a placement now: a preempted step is to be
// resumed, any other is assigned its machines; either is then on the
// collection of the steps to start.
void start_now(Hard &hard, cmStep *step, Accumulator *acc, bool preempted, time_t now) {
    if (preempted)
        record_resume(step, now, now);
    else
        hard.virtual_assign_step(step, acc);
    JobStartPreemptCollection::instance()->addStartingCMStep(step);
}

// Whether the step that found no placement now was started by preempting
// others (tried when preemption is enabled, and not for a scale-across
// step); the fast-path interrupt is off meanwhile.
bool started_by_preemption(Hard &hard, cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    const int support = n->preemption_support;
    const bool preemption = support != 0 && support != 1;
    dprintfx(
        D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
        preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    if (!preemption || step->isScaleAcross()) return false;
    const bool interruptible = n->fastpath_interrupt_enabled.exchange(false);
    const bool started = hard.schedule_step_using_preemption(step);
    if (interruptible) n->fastpath_interrupt_enabled = true;
    return started;
}

// Whether text reads as the kept copy, which was read from kept_at at
// kept_version (a text kept for every step, or null).
bool same_text(const string &text, const string &copy, const string *kept_at,
               uint64_t kept_version) {
    uint64_t version = 0;
    const string *at = kept_text(text, version);
    if (at != nullptr && at == kept_at && version == kept_version) return true;
    return copy == text;
}

// The reasons of a step that cannot be backfilled: a step of a kept
// refusal whose messages would be put together from what its key's first
// step's were takes those; the first step's are kept for the others.
void not_backfilled_reasons(Hard &hard, cmStep *step, RefusedShapes::Refusal *kept,
                            const string &no_placement, const string &refusal) {
    static const string not_backfilled("Not enough resources for this step to be backfilled.\n");
    if (kept != nullptr && kept->messages != nullptr &&
        kept->messages_reasons == step->_query_message.shared() &&
        same_text(no_placement, kept->messages_placement, kept->messages_placement_at,
                  kept->messages_placement_version) &&
        same_text(refusal, kept->messages_refusal, kept->messages_refusal_at,
                  kept->messages_refusal_version)) {
        step->shareMessages(kept->messages);
    } else {
        std::shared_ptr<const string> made;
        hard.setStaticReasonsWith(step, {&no_placement, &not_backfilled, &refusal}, &made);
        if (kept != nullptr && made != nullptr && kept->messages == nullptr) {
            kept->messages = std::move(made);
            kept->messages_reasons = step->_query_message.shared();
            kept->messages_placement = no_placement;
            kept->messages_refusal = refusal;
            kept->messages_placement_at = kept_text(no_placement, kept->messages_placement_version);
            kept->messages_refusal_at = kept_text(refusal, kept->messages_refusal_version);
        }
    }
}

}  // namespace

int Hard::countActiveTopDogs() {
    BackfillContext *n = BackfillContext::the();
    int count = 0;
    // Asked for every step a cycle decides: the type is told by its id
    // (TopDog is final) rather than by a cast.
    TopDogFilter top_dog;
    for (int i = 0; i < n->resource_list.size(); i++) {
        ResourceAllocation *a = n->resource_list[i];
        if (!top_dog(a)) continue;
        TopDog *td = static_cast<TopDog *>(a);
        cmStep *s = td->step();
        if (s != nullptr && coscheduled(s) && s->_considered_in_pass != 0) continue;
        count++;
    }
    return count;
}

string Hard::topDogRefusal(cmStep *step, cmReservation *res) {
    string own;
    return top_dog_refusal(*this, step, res, own);
}

void Hard::do_dispatching_schedule_step(cmStep *step, int &position, time_t &, cmReservation *res) {
    JobStartPreemptCollection::instance();
    BackfillContext *n = BackfillContext::the();
    // The id is made only for the log lines that are on: this runs for every
    // idle step of every cycle.
    const string id = dprintf_flag_is_set(D_NEGOTIATE) ? step->id() : string();
    dprintfx(D_PERF, "do_dispatching_schedule_step: Entered\n");
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", id.data());

    if (interrupt_pending()) {
        n->dispatch_interrupted = true;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
        return exit_decision(1);
    }
    if (step->_cm_flags & cmStep::CM_NEW) {
        dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping newly arrived step %s.\n", id.data());
        return exit_decision(2);
    }
    if (step->_top_dog != nullptr && !step->isScaleAcross()) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching skipping step %s because it is already a top dog.\n",
                 id.data());
        return exit_decision(3);
    }

    StepScheduleResult::setupScheduleResult(step);
    clearQueryData(step);
    SchedulingReasons::clear();
    VirtualSpaces *vs = virtual_spaces();
    vs->current_index = 0;
    const time_t now = v0_time();

    bool multicluster = false, sa_main = false, sa_local = false;
    multicluster_of(multicluster, sa_main, sa_local);
    if (not_this_clusters(*this, step, id, now, multicluster, sa_main, sa_local))
        return exit_decision(4);
    if (step->_waiting_start) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n",
                 id.data());
        return exit_decision(5);
    }
    if (step->state_code == Step::PREEMPT_PENDING) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n",
                 id.data());
        return exit_decision(6);
    }
    const bool preempted = step->state_code == Step::PREEMPTED;
    if (!preempted && step->state_code != Step::IDLE) {
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in "
                 "state %s; ignoring this step\n",
                 Step::stateName(step->state_code));
        return exit_decision(7);
    }

    // No free starter anywhere and no top dog to be had: given up at once.
    if (nothing_to_be_had(*this, step, now, sa_main)) return exit_decision(8);
    if (below_sysprio_threshold(*this, step, now)) return exit_decision(9);

    if (res != nullptr && arrivedOccurrenceDispatchingTime(step, res) == 0)
        return exit_decision(10);

    log_top_dogs(*this, vs);

    // A step of a key whose refusal by the cluster-wide check is known in
    // this pass takes it as it stands (cm/backfill/HardRefusedShapes.h):
    // its map and the check are not made again.
    const bool map_due =
        !preempted && (step->_map_machine_count < n->MachineNumber ||
                       step->recreate_step_vector > 0 || step->_map_time <= machine_change_time);
    RefusedShapes *refusals = RefusedShapes::active();
    RefusedShapes::Key refusal_key;
    bool keyed = false;
    RefusedShapes::Epoch epoch;
    RefusedShapes::Refusal *known = nullptr;
    // The refusal kept for this step's key (its own or the one it is
    // passed over with): its messages are kept for the steps after it.
    RefusedShapes::Refusal *kept = nullptr;
    // A passed-over step's top-dog refusal, asked once: nothing between
    // here and the end of its decision changes what it reads.
    static const string no_refusal;
    const string *known_refusal = &no_refusal;
    string refusal_own;
    if (refusals != nullptr && !preempted && res == nullptr && !multicluster && !sa_local_cycle) {
        epoch = {vs->count, RequirementMemo::generation(), n->MachineNumber, bitmap_width,
                 n->resource_list.size()};
        const long t0 = vs->time(0);
        if (!job_stages_data(step) &&
            !reservations_to_place(t0, saturated_end(t0, step->expectedWallClockRemaining()), true))
            keyed = RefusedShapes::keyOf(*this, step, map_due,
                                         computeLastInterferingVirtualSpace(step), refusal_key);
        if (keyed) {
            known = refusals->find(refusal_key, step, epoch);
            if (known != nullptr && !refusal_ends_there(*this, step, known_refusal, refusal_own))
                known = nullptr;
            kept = known;
        }
    }

    dprintfx(D_NEGOTIATE, "Looking at step %s\n", id.data());
    dprintfx(D_NEGOTIATE,
             "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             id.data(), step->_map_machine_count, n->MachineNumber, step->_map_time,
             machine_change_time);
    if (preempted) {
        dprintfx(D_NEGOTIATE, "step %s is PREEMPTED.\n", id.data());
    } else if (known != nullptr) {
        if (map_due) {
            map_evaluations = 0;
            RefusedShapes::applyMap(step, *known);
        }
    } else {
        if (map_due) create_vector_map(step);
        if (step->_machine_usable == 0 && !sa_main) {
            addStaticReasons(step);
            setConsideredAt(step, now);
            return exit_decision(11);
        }
    }

    dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", id.data(), position,
             bitmap_width);
    if (StepScheduleResult *r = StepScheduleResult::currentIfMade()) r->phase = 1;

    SimpleVector<ResourceAllocation *> removed(0, 5);
    cmReservation *held = nullptr;
    // A step passed over is outside any reservation and not bound to one,
    // with the reservation lines off: nothing is taken off the axis for it
    // and nothing put back.
    if (known == nullptr) reservation_prepare_schedule_step(step, res, removed, held);
    Accumulator *acc = nullptr;
    bool done = false;
    if (step->isScaleAcross()) {
        // The distribution writes its text under the step's scale-across
        // lock, from another thread: read it under the same lock.
        string distribution;
        {
            MZ_READ_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
            distribution = step->_distribution_message;
        }
        setQueryMessage(step, distribution, true);
        schedule_scale_across_step(step);
        string reasons;
        take_reasons(reasons);
        setQueryMessage(step, reasons, false);
        setConsideredAt(step, now);
        done = true;
    } else if (known != nullptr) {
        RefusedShapes::applyCheck(step, *known);
        refusals->passed_over++;
    } else if (job_stages_data(step) && DstgSchedHelper::me()->checkScheduleDstgStep(step) != 0) {
        done = true;
    } else {
        const int64_t placements = placement_counter;
        acc = schedule_step(step, 0);
        // Refused by the cluster-wide check, before any placement: kept for
        // the steps of its key.
        RefusedShapes::Refusal refusal;
        const string *unused = nullptr;
        string unused_own;
        if (acc == nullptr && keyed && placements == placement_counter &&
            SchedulingReasons::reasons.empty() &&
            refusal_ends_there(*this, step, unused, unused_own) &&
            RefusedShapes::capture(step, map_due, step->id(), refusal))
            kept = refusals->store(refusal_key, step, std::move(refusal), epoch);
    }
    if (known == nullptr) reservation_post_schedule_step(removed, held);
    if (done) return exit_decision(12);

    if (interrupt_pending()) {
        delete acc;
        n->dispatch_interrupted = true;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, "
                 "before virtual_assign)\n");
        return exit_decision(13);
    }

    if (acc != nullptr) {
        start_now(*this, step, acc, preempted, now);
        delete acc;
        return exit_decision(14);
    }

    // Without placement lines (every refused step's case) the text is the
    // one line, not made again for each step.
    string with_reasons;
    if (!SchedulingReasons::reasons.empty()) {
        with_reasons = not_enough_now();
        take_reasons(with_reasons);
    }
    const string &no_placement = with_reasons.empty() ? not_enough_now() : with_reasons;
    if (started_by_preemption(*this, step)) return exit_decision(15);

    // A step bound to its reservation in state 8 may not become a top dog
    // (no text says so).
    if (known == nullptr) known_refusal = &top_dog_refusal(*this, step, res, refusal_own);
    const string &refusal = *known_refusal;
    if (refusal.empty() && step->reservation_binding != 8)
        return exit_decision(top_dog_decision(*this, step, preempted, now, no_placement));

    dprintfx(D_NEGOTIATE, "BF PR: %s", refusal.data());
    dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", id.data());
    not_backfilled_reasons(*this, step, kept, no_placement, refusal);
    setConsideredAt(step, now);
    exit_decision(19);
}

void Hard::do_dispatching_post_schedule_step(cmStep *step) {
    dprintfx(D_PERF, "do_dispatching_post_schedule_step: Entered\n");
    if (step->isScaleAcross()) post_schedule_scale_across_step(step);
    step->stepLock().promote();
    StepScheduleResult::transferScheduleResult();
    step->stepLock().demote();
    dprintfx(D_PERF, "do_dispatching_post_schedule_step: Exiting(%d)\n", 0);
}
