#include "cm/inbound/StepVarsSharing.h"

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"

namespace {

// Records the table takes without letting any go (those of the first jobs
// of an empty table).
const size_t SLACK = 1024;

}  // namespace

void StepVarsTable::shareInto(Job &job) {
    UiLink<Step> *cur = nullptr;
    for (Step *s = job.getFirstStep(cur); s != nullptr; s = job.getNextStep(cur)) {
        // The step is not seen by other threads yet: its values are read
        // outside the lock.
        const std::string key = s->stepVars().valueKey();
        const size_t hash = std::hash<std::string>()(key);
        std::lock_guard<std::mutex> hold(_lock);
        bool found = false;
        for (auto range = _held.equal_range(hash); range.first != range.second; ++range.first) {
            SharedStepVars &held = range.first->second;
            if (held.read().valueKey() == key) {
                s->shared_vars.share(held);
                found = true;
                break;
            }
        }
        if (found) continue;
        // The step's record is the first of its content: the table holds it
        // (its holder's own first record goes at once).
        auto made = _held.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                  std::forward_as_tuple());
        made->second.share(s->shared_vars);
        if (_held.size() >= 2 * _kept + SLACK) forget_unheld_locked();
    }
}

void StepVarsTable::forgetUnheld() {
    std::lock_guard<std::mutex> hold(_lock);
    forget_unheld_locked();
}

void StepVarsTable::forget_unheld_locked() {
    // A record held by the table alone is reached by nothing else: no step
    // can take it again but through the table, under the lock.
    for (auto it = _held.begin(); it != _held.end();)
        it = it->second.holders() == 1 ? _held.erase(it) : std::next(it);
    _kept = _held.size();
}

size_t StepVarsTable::size() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _held.size();
}
