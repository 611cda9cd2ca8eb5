/*
 * Builds the text handed to a restart and sets a parallel step's checkpoint variables. Each text
 * begins with a fixed word and a count of 0000, because the number of variables is known only
 * after setRestartEnv has appended them; put_count then fills it in and copy_out makes the
 * caller's copy.
 */
#include "starter/managers/RestartData.h"

#include <cstring>

#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/string.h"
#include "starter/process/Environment.h"

namespace {

char *copy_out(const string &text) {
    char *out = new char[size_t(text.length()) + 1];
    memcpy(out, text.data(), size_t(text.length()));
    out[text.length()] = '\0';
    return out;
}

// The count written over the four zeros at offset.
void put_count(string &text, int offset, int count) {
    // Exactly four characters are replaced: a count of 37 turns "ENVC 0000 " into "ENVC 0037 ".
    // Larger counts stop at 9999 to keep that width.
    string head(text.data(), offset);
    string rest(text.data() + offset + 4);
    text = head + string::format("%04d", count > 9999 ? 9999 : count) + rest;
}

}  // namespace

char *serialRestartData(Step *step, Environment &env) {
    string text = "MIROZENVC 0000 ";
    int count = env.setRestartEnv(step, text);
    put_count(text, 10, count);
    return copy_out(text);
}

void parallelCkptVars(Step *step, Environment &env) {
    if (!step || step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) return;
    env.setCkptState();
    env.changeCkptFile(step);
}

char *parallelRestartData(Step *step, Job *job, Environment &env) {
    string text = "ENVC 0000 ";
    int count = env.setRestartEnv(step, text);
    if (string *sleep_var = env.findUserVar("MP_CHILD_RESTART_SLEEP")) {
        text = text + *sleep_var + "\n";
        count++;
    }
    // The count is written before the trailing words are added, so RESTART_SLEEP and BATCH are not
    // part of it.
    put_count(text, 5, count);
    text = text + " ";
    if (string *tarn = env.findUserVar("MP_TARN_RESTART_SLEEP")) {
        // Only the value is kept: MP_TARN_RESTART_SLEEP=5 adds "RESTART_SLEEP 5 ".
        const char *eq = strchr(tarn->data(), '=');
        text = text + "RESTART_SLEEP " + (eq ? eq + 1 : "") + " ";
    }
    if (!job || !job->isInteractive()) text = text + "BATCH 1 ";
    return copy_out(text);
}
