#include "cm/inbound/StepVarsSharing.h"

#include <string>
#include <unordered_map>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"

void shareAlikeStepVars(Job &job) {
    // The first step of each content, by the bytes of its values.
    std::unordered_map<std::string, Step *> first;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job.getFirstStep(cur); s != nullptr; s = job.getNextStep(cur)) {
        auto found = first.emplace(s->stepVars().valueKey(), s);
        if (!found.second) s->shared_vars.share(found.first->second->shared_vars);
    }
}
