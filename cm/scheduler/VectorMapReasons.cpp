// The texts of a step's vector map: the line of the first machine refused
// with each code and the summary of the machines refused per code, which
// become the step's static reasons.
#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <set>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineGroup.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/scheduler/VectorMapShared.h"
#include "cm/scheduler/VectorMapSnapshot.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

namespace vector_map {

// A step whose job is null counts as batch, so refusal_line and summary_lines then use the batch
// wording.
bool is_interactive(cmStep *s) {
    Job *j = s->job();
    return j != nullptr && j->isInteractive();
}

// The result is put straight after the word "machine", so it begins with the plural s or with the
// space before the verb: 1 gives "1 machine does", 3 gives "3 machines do". The text that follows
// must begin with a space.
const char *plural_do(int n) { return n == 1 ? " does" : "s do"; }

const char *plural_s(int n) { return n == 1 ? "" : "s"; }

// The text of the first machine refused with one of the map's codes ("" for
// another code).
string refusal_line(int code, cmMachine *m, cmStep *step) {
    const string &mn = m->name();
    // Without a class record the name is empty rather than null, so the class texts for -1 and -5
    // can still be built, with nothing after "job class".
    const char *cn = step->_class_rec ? step->_class_rec->name : "";
    ReasonText t;
    // Code -4 has no case here, so like any code outside -1 to -9 it falls to the default and the
    // untouched buffer yields an empty text. A caller can append the result without testing the
    // code first.
    switch (code) {
        case -9:
            t << "Machine " << mn << " cannot be used: REQUIREMENTS not met.\n";
            break;
        case -8:
            t << "Machine " << mn << " cannot be used: REQUIREMENTS cannot be determined.\n";
            break;
        case -7:
            t << "Machine " << mn << " cannot be used: cannot meet the adapter requirement.\n";
            break;
        case -6:
            t << "Machine " << mn << " cannot be used: cannot meet the affinity requirement.\n";
            break;
        case -5:
            t << "Machine " << mn << " cannot be used: not enough class initiators in job class "
              << cn << ".\n";
            break;
        case -3:
            t << "Machine " << mn << " does not have enough consumable resources.\n";
            break;
        case -2:
            t << "Machine " << mn
              << (is_interactive(step) ? " cannot run a interactive job.\n"
                                       : " cannot run a batch job.\n");
            break;
        case -1:
            t << "Machine " << mn << " does not support job class " << cn << ".\n";
            break;
        default:
            break;
    }
    return t.str();
}

// The map's summary lines, one per refusal code met, from the counts.
string summary_lines(CodeCounts &per_code, cmStep *step) {
    const char *cn = step->_class_rec ? step->_class_rec->name : "";
    // Indexed by the negated code, so entry 7 belongs to code -7. The null entries must never be
    // streamed: 1, 2 and 5 have their own cases in the switch below, and 4 is skipped before it. A
    // new shared text needs its entry here, and a verb form that fits the branch that prints it.
    const char *const summary[10] = {
        nullptr,
        nullptr,  // -1, -2 and -5 name the class or the kind
        nullptr,
        " not have enough consumable resources.\n",
        nullptr,
        nullptr,
        " cannot meet the affinity requirement.\n",
        " cannot meet the adapter requirement.\n",
        " cannot be used: REQUIREMENTS cannot be evaluated.\n",
        " cannot be used: REQUIREMENTS not met.\n",
    };
    string out;
    // Lines come out in the order -1, -2, -3 and so on, whatever order the machines were refused
    // in. Codes that CodeCounts keeps apart from -1 to -9 are not visited and add no line.
    for (int c = 1; c <= 9; c++) {
        const int n = per_code.of(-c);
        // Skipping zero counts keeps codes that were not met out of the text. Skipping 4 also
        // keeps its null entry from reaching the default branch.
        if (n == 0 || c == 4) continue;
        ReasonText t;
        t << n << " machine";
        switch (c) {
            case 1:
                t << plural_do(n) << " not support job class " << cn << ".\n";
                break;
            case 2:
                t << plural_s(n)
                  << (is_interactive(step) ? " cannot run a interactive job.\n"
                                           : " cannot run a batch job.\n");
                break;
            case 5:
                t << plural_do(n) << " not have enough initiators for class " << cn << ".\n";
                break;
            case 3:
                // Entry 3 begins with "not have" and so needs the verb: a count of 2 reads "2
                // machines do not have enough consumable resources."
                t << plural_do(n) << summary[c];
                break;
            default:
                // Codes -6 to -9 arrive here. Their texts begin with "cannot", which is the same
                // for one or many, so only the noun changes: "1 machine cannot meet the adapter
                // requirement."
                t << plural_s(n) << summary[c];
                break;
        }
        out += t.str();
    }
    return out;
}

}  // namespace vector_map
