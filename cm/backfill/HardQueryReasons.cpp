// What the backfill cycle writes for the job query of a step that does not
// run: its messages, the limit flags and when it was last considered. A
// coscheduled step shares these with the other coscheduled steps of its job.
//
// Messages are stored as they were formatted: texts that carry user input
// (step ids, class names) are never used as formats again.
#include <cstdint>
#include <memory>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

namespace {

bool coscheduled(cmStep *step) {
    return (step->stepVars().flags & StepVars::FLAG_COSCHEDULE) && step->getCmJob() != nullptr;
}

// The flags of the limits that held the step back: the total tasks of its
// user, group, class and class-user, the class-user's, class's, user's and
// group's job limits. The schedd's job limit (0x80000000) stays.
constexpr uint32_t QUERY_REASON_FLAGS = 0x1C002F00u;

// Applies change to step, or to every coscheduled step of its job. For a
// set the caller's lock on step is given up while each member is changed
// under its own write lock, and taken again for promotable read.
template <class F>
void for_query_steps(cmStep *step, F change) {
    if (!coscheduled(step)) {
        change(step);
        return;
    }
    step->stepLock().v();
    std::vector<cmStep *> members;
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = step->getCmJob()->getFirstCoscheduleStep(cur); s != nullptr;
         s = step->getCmJob()->getNextCoscheduleStep(cur))
        members.push_back(s);
    for (cmStep *s : members) {
        s->stepLock().p();
        change(s);
        s->stepLock().v();
    }
    step->stepLock().pr_promote();
}

}  // namespace

void Hard::setQueryMessage(cmStep *step, const string &message, bool clear_first) {
    if (step == nullptr) return;
    if (!coscheduled(step)) {
        // One step: its messages take their own text safely.
        if (clear_first)
            step->setMessages(message);
        else
            step->messages(message);
        return;
    }
    // The text may be one member's messages, changed before the next
    // member takes it; keep a copy.
    const string text = message;
    for_query_steps(step, [&](cmStep *s) {
        if (clear_first)
            s->setMessages(text);
        else
            s->messages(text);
    });
}

void Hard::addStaticReasons(cmStep *step) {
    if (step == nullptr) return;
    // The static reasons are a text of their own, which the steps of one
    // shape share: the messages take that text, not a copy.
    for_query_steps(step, [](cmStep *s) { s->shareMessages(s->_query_message.shared()); });
}

void Hard::setStaticReasonsWith(cmStep *step, std::initializer_list<const string *> lines,
                                std::shared_ptr<const string> *made) {
    if (step == nullptr) return;
    if (coscheduled(step)) {
        // Each member starts from its own static reasons.
        addStaticReasons(step);
        for (const string *line : lines) setQueryMessage(step, *line, false);
        return;
    }
    // The steps of one shape and one outcome come one after another with
    // the same static reasons text and the same lines: the text the last
    // of them got is taken again, without putting it together and looking
    // it up.
    struct Last {
        std::shared_ptr<const string> reasons;
        string lines;
        SharedText messages;
    };
    static thread_local Last last;
    static thread_local string joined;
    joined = "";
    for (const string *line : lines) joined += *line;
    const std::shared_ptr<const string> &reasons = step->_query_message.shared();
    if (!last.messages.empty() && last.reasons == reasons && last.lines == joined) {
        step->shareMessages(last.messages.shared());
        if (made != nullptr) *made = last.messages.shared();
        return;
    }
    // Put together in this thread's text, which keeps its storage from step
    // to step; the steps whose messages read the same (one shape, one
    // outcome) then hold one text, kept on this thread for the next.
    static thread_local string text;
    text = step->_query_message.str();
    text += joined;
    SharedText kept;
    kept.intern(text);
    step->shareMessages(kept.shared());
    if (made != nullptr) *made = kept.shared();
    last.reasons = reasons;
    last.lines = joined;
    last.messages = kept;
}

void Hard::clearQueryData(cmStep *step) {
    if (step == nullptr) return;
    for_query_steps(step, [](cmStep *s) {
        s->flags = static_cast<int>(static_cast<uint32_t>(s->flags) & ~QUERY_REASON_FLAGS);
    });
}

void Hard::setConsideredAt(cmStep *step, time_t when) {
    if (step == nullptr) return;
    for_query_steps(step, [when](cmStep *s) { s->considered_at = static_cast<int64_t>(when); });
}
