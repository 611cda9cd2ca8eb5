#include "cm/state/ScanSteps.h"

#include <vector>

#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

bool is_coscheduled(cmStep *step) {
    return (step->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0;
}
// A step of a recurring job: its own flag, or its job came as the next
// occurrence of a recurring job.
bool is_recurring(cmStep *step) {
    if (step->recurring != 0) return true;
    cmJob *job = dynamic_cast<cmJob *>(step->job());
    return job != nullptr && (job->marks & cmJob::MARK_RECURRING) != 0;
}

// The steps of a job in list order; coscheduled: only those with the
// coschedule bit.
std::vector<cmStep *> job_steps(Job *job, bool coscheduled) {
    std::vector<cmStep *> out;
    if (job == nullptr) return out;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        cmStep *step = dynamic_cast<cmStep *>(s);
        if (step == nullptr) continue;
        if (coscheduled && !is_coscheduled(step)) continue;
        out.push_back(step);
    }
    return out;
}

// The extension scans share this walk. has_flag tells whether a step
// stands for its job's related steps; mark is the step's visit mark of the
// scan; set_flag marks every step added for a job.
template <class HasFlag, class Mark>
void extend_by_job(ScanSteps &visitor, Vector<cmStep *> *steps, bool coscheduled, HasFlag has_flag,
                   Mark mark, bool set_flag) {
    static const char *sig = "void ScanSteps::extend_by_job(Vector<cmStep*>*)";
    bool any = false;
    for (int i = 0; i < steps->size(); i++) {
        cmStep *s = (*steps)[i];
        if (s != nullptr && has_flag(s)) {
            mark(s) = 0;
            any = true;
        }
    }
    if (!any) return;

    // The new list's references are held until it replaces the old one: a
    // throw from check_step gives them back and leaves the caller's list
    // as it was.
    std::vector<RefHolder<cmStep>> fresh;
    for (int i = 0; i < steps->size(); i++) {
        cmStep *s = (*steps)[i];
        if (s == nullptr) continue;
        if (!has_flag(s)) {
            fresh.emplace_back(s, sig);
            continue;
        }
        if (mark(s)) continue;  // its job was handled already
        std::vector<cmStep *> related = job_steps(s->job(), coscheduled);
        if (s->job() == nullptr) related.push_back(s);  // a step without a job stands alone
        bool accepted = true;
        for (cmStep *r : related) {
            if (accepted && visitor.check_step(r) != 1) accepted = false;
            mark(r) = 1;
        }
        mark(s) = 1;
        if (!accepted) continue;
        for (cmStep *r : related) {
            fresh.emplace_back(r, sig);
            if (set_flag) r->recurring = 1;
        }
    }
    for (int i = 0; i < steps->size(); i++)
        if ((*steps)[i] != nullptr) (*steps)[i]->rel_ref(sig);
    steps->clear();
    for (RefHolder<cmStep> &s : fresh) steps->insert(s.detach());
}

}  // namespace

void ScanSteps::update_step_list(cmStep *step, Vector<cmStep *> *result, ScanSteps *visitor) {
    if (step == nullptr || result == nullptr || visitor == nullptr) {
        string text;
        text.sprintf("Invalid entry to update_step_list (%p %p %p).", static_cast<void *>(step),
                     static_cast<void *>(result), static_cast<void *>(visitor));
        mzexcept(text.data(), "cm/ScanSteps", 146);
    }
    if (visitor->check_step(step) == 0) return;
    step->get_ref(nullptr);
    result->insert(step);
}

void ScanSteps::update_list(cmStep *step, void *result, void *visitor) {
    update_step_list(step, static_cast<Vector<cmStep *> *>(result),
                     static_cast<ScanSteps *>(visitor));
}

void ScanSteps::update_context_list(Context *step, void *result, void *visitor) {
    update_step_list(dynamic_cast<cmStep *>(step), static_cast<Vector<cmStep *> *>(result),
                     static_cast<ScanSteps *>(visitor));
}

void ScanSteps::process_step_list(Vector<cmStep *> *steps) {
    if (steps == nullptr) return;
    // Every entry's reference is held from the start, so that a throw from
    // one step's processing gives back the references of the steps not yet
    // reached as well; each is given back in turn as before.
    std::vector<RefHolder<cmStep>> entries;
    entries.reserve(static_cast<size_t>(steps->size()));
    for (int i = 0; i < steps->size(); i++)
        entries.push_back(RefHolder<cmStep>::adopt((*steps)[i], nullptr));
    for (RefHolder<cmStep> &entry : entries) {
        cmStep *s = entry.get();
        if (s == nullptr) continue;
        if (check_step(s) != 0 && s->state_code != Step::TERMINATED) process_step(s);
        entry.release();
    }
}

void ScanSteps::check_for_recurring_steps(Vector<cmStep *> *steps) {
    if (steps == nullptr) return;
    extend_by_job(
        *this, steps, false, [](cmStep *s) { return is_recurring(s); },
        [](cmStep *s) -> unsigned char & { return s->_recurring_considered; }, true);
}

void ScanSteps::check_for_coschedule_steps(Vector<cmStep *> *steps) {
    if (steps == nullptr) return;
    extend_by_job(
        *this, steps, true, [](cmStep *s) { return is_coscheduled(s); },
        [](cmStep *s) -> unsigned char & { return s->_coschedule_considered; }, false);
}
