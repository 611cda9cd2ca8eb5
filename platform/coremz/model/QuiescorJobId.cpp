/*
 * Derives the checkpoint id from the job and step numbers: job 12, step 3 gives 12003.
 */
#include "coremz/model/QuiescorJobId.h"

#include <cstdio>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"

string quiescorJobId(Step *step) {
    if (!step || !step->job() || step->number < 0) return string();
    if (!(step->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT)) return string();
    char text[32];
    // The cast makes the multiplication 64 bits wide.
    snprintf(text, sizeof text, "%lld", (long long)step->job()->number * 1000 + step->number);
    return string(text);
}
