// The idle scale-across steps of the cycle by id.
#include "cm/scaleacross/ScaleAcrossIdleSteps.h"

#include "cm/state/cmStep.h"

namespace {
// Keeps one counted reference per step id in a hash table, taken on insert and given back on
// replacement, clear or destruction; find lends the pointer without adding one.
const char *const kRef = "ScaleAcrossIdleSteps";
}

size_t ScaleAcrossIdleSteps::Hash::operator()(const std::string &id) const {
    size_t h = 0;
    for (unsigned char c : id) h = h * 5 + c;
    return h;
}

ScaleAcrossIdleSteps::~ScaleAcrossIdleSteps() { clear(); }

void ScaleAcrossIdleSteps::clear() {
    for (auto &entry : _steps) entry.second->rel_ref(kRef);
    _steps.clear();
}

void ScaleAcrossIdleSteps::insert(cmStep *step) {
    if (step == nullptr) return;
    // Taken before the old entry is released, so entering the same step twice cannot drop its
    // count to zero in between.
    step->get_ref(kRef);
    cmStep *&slot = _steps[std::string(step->id().data())];
    if (slot != nullptr) slot->rel_ref(kRef);
    slot = step;
}

cmStep *ScaleAcrossIdleSteps::find(const string &id) const {
    auto found = _steps.find(std::string(id.data()));
    return found == _steps.end() ? nullptr : found->second;
}
