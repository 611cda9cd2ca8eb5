// A step being preempted for starting steps: its state tests, its lock, its
// indirect preemptors and its preemption by the class rule's method.
#include "cm/backfill/PreemptPendingCMStepContainer.h"

#include <algorithm>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/StartCollectionSupport.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

namespace {

// The reason text of a preemption the collection makes on its own.
const char *const OWN_REASON = "Mirozen";

// Lets the log lines name a missing step without touching it. The string is a temporary, so its
// data() is good only within the call it is passed to; callers that need the name for longer keep
// a copy.
string id_of(cmStep *s) { return s != nullptr ? s->id() : string("(none)"); }

}  // namespace

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep *s) : step(s) {
    // The destructor gives this reference back under the same label, so step must keep its value
    // for the entry's whole life. After a change the destructor would release a step that was not
    // referenced here, and a set ordered by the step's address could no longer find the entry.
    if (step != nullptr) step->get_ref("PreemptPendingCMStepContainer");
}

PreemptPendingCMStepContainer::~PreemptPendingCMStepContainer() {
    if (step != nullptr) step->rel_ref("PreemptPendingCMStepContainer");
}

int PreemptPendingCMStepContainer::getPreemptMethod() {
    return method == SUSPEND ? PreemptResourcesTracker::SUSPEND
                             : PreemptResourcesTracker::TERMINATE;
}

bool PreemptPendingCMStepContainer::isPreempted() {
    // The flag wins over the state, so a reported preemption counts even while the step still
    // looks Running. A missing step counts as preempted too. A Starting step is neither preempted
    // nor preemptable, so neither test can stand in for the negation of the other.
    if (preempted) return true;
    if (step == nullptr) return true;
    switch (step->state_code) {
        case Step::PREEMPTED:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::VACATED:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

bool PreemptPendingCMStepContainer::isPreemptable() {
    return step != nullptr &&
           (step->state_code == Step::RUNNING || step->state_code == Step::PENDING);
}

void PreemptPendingCMStepContainer::lock_step() {
    startcoll::write_lock(step, "void PreemptPendingCMStepContainer::lock_step()", __LINE__);
}

void PreemptPendingCMStepContainer::unlock_step() {
    startcoll::release(step, "void PreemptPendingCMStepContainer::unlock_step()", __LINE__);
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingCMStepContainer *s) {
    const string p = id_of(step);
    const string st = id_of(s != nullptr ? s->step : nullptr);
    auto it = std::find(indirect_preemptors.begin(), indirect_preemptors.end(), s);
    if (it == indirect_preemptors.end()) {
        dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", p.data(),
                 st.data());
        return;
    }
    indirect_preemptors.erase(it);
    dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", p.data(),
             st.data());
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies() {
    // The walk goes over a copy, so it stays valid even if a called entry reaches back and changes
    // indirect_preemptors.
    const std::list<StartingCMStepContainer *> waiting = indirect_preemptors;
    for (StartingCMStepContainer *s : waiting) s->removeIndirectDependency(this);
    indirect_preemptors.clear();
}

void PreemptPendingCMStepContainer::preempt(const char *reason) {
    lock_step();
    if (step != nullptr) preemptLocked(reason);
    unlock_step();
}

void PreemptPendingCMStepContainer::preemptLocked(const char *reason) {
    if (step == nullptr) return;
    const string sid = step->id();
    const int state = step->state_code;
    // Tested before isPreemptable, which is false for both of these states and would turn the
    // request into a mere log line. The flag keeps an entry that is already listed from being
    // added again.
    if (state == Step::STARTING || state == Step::RESUME_PENDING) {
        // Preempted when its start is reported.
        if (!on_to_be_preempted_list)
            JobStartPreemptCollection::instance()->addToBePreemptedStep(this);
        return;
    }
    if (!isPreemptable()) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n",
                 sid.data(), Step::stateName(state));
        return;
    }
    // The reason is text for the schedd, never a format.
    if (reason != nullptr)
        step->preempt_reason = reason;
    else if (preemptor != nullptr && preemptor->step != nullptr)
        step->preempt_reason = preemptor->step->id();
    else
        step->preempt_reason = "";
    string own(OWN_REASON);
    // The second argument of terminate is a code of its own, not the entry's method: REMOVE is 2
    // here but passes 0, and USER_HOLD is 4 but passes 2. Passing method straight through would
    // end steps in the wrong way.
    switch (method) {
        case SUSPEND:
            step->preempt_nohold();
            break;
        case VACATE:
            step->terminate(own, 1);
            break;
        case REMOVE:
            step->terminate(own, 0);
            break;
        case SYSTEM_HOLD:
            step->terminate(own, 3);
            break;
        case USER_HOLD:
            step->terminate(own, 2);
            break;
        default:
            break;
    }
    // The state is read again, so the line shows what the call above made of the step, while sid
    // and state were taken before it.
    dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", sid.data(),
             Step::stateName(step->state_code));
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", id_of(step).data(),
             step != nullptr ? Step::stateName(step->state_code) : "");
    dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
             id_of(preemptor != nullptr ? preemptor->step : nullptr).data());
    dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
    for (StartingCMStepContainer *s : indirect_preemptors)
        dprintfx(D_NEGOTIATE, "BF PR:         - indirect preemptor step = %s\n",
                 id_of(s != nullptr ? s->step : nullptr).data());
}
