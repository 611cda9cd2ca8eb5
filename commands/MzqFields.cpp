#include "commands/MzqFields.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "commands/MzqCustomListing.h"
#include "commands/MzqJobInfo.h"
#include "coremz/wire/Specification.h"

namespace {

// What every listing of the central manager's answer reads: the job's and
// step's names and numbers, the owner, the queue date, the step's state,
// hold and favoured flags, priorities, class and where it runs. The keys
// of the listed objects (step number, node and task index, task id) go
// too: a reader merges list entries by them.
const int kBase[] = {
    MZ_JobNumber,
    MZ_JobScheddHost,
    MZ_JobIdHost,
    MZ_JobQueueDate,
    MZ_JobType,
    MZ_JobCredential,
    MZ_CredentialUserName,
    MZ_JobSteps,
    MZ_StepNumber,
    MZ_StepState,
    MZ_StepFlags,
    MZ_StepUserPriority,
    MZ_StepSysprio,
    MZ_StepJobType,
    MZ_StepNodeUsage,
    MZ_StepVarsRecord,
    MZ_StepVarsClass,
    MZ_StepVarsClusterOption,
    MZ_StepMachineAssignments,
    MZ_StepNodes,
    MZ_NodeIndex,
    MZ_NodeTasks,
    MZ_TaskIndex,
    MZ_TaskInstances,
    MZ_TaskInstanceTaskId,
    MZ_TaskInstanceMachineName,
};

// The Zorbane columns (-b, and -f/-r's ZB, PT, BB and BS).
const int kZorbane[] = {MZ_StepZbPartitionAllocated, MZ_StepZbSizeAllocated, MZ_StepZbJobState,
                        MZ_StepZbPartitionState};

// The schedd's listing (-x) adds the step's CPU time: its user and system
// time as the whole step's usage holds them.
const int kScheddUsage[] = {MZ_StepUsageTotal, MZ_UsageStepUtimeSec, MZ_UsageStepUtimeUsec,
                            MZ_UsageStepStimeSec, MZ_UsageStepStimeUsec};

const int kClusters[] = {MZ_JobClusterInfo,
                         MZ_ClusterInfoSchedulingCluster,
                         MZ_ClusterInfoSubmittingCluster,
                         MZ_ClusterInfoSendingCluster,
                         MZ_ClusterInfoRequestedCluster,
                         MZ_ClusterInfoSubmittingUser};

// A category's own fields beyond the base; false for a category whose
// fields are not listed here (its listing asks for every field).
bool categoryFields(int category, std::vector<int> &out) {
    auto add = [&out](std::initializer_list<int> l) { out.insert(out.end(), l); };
    const std::string n = MzqCustomListing::categoryName(category);
    if (n == "jn") {
        add({MZ_JobName});
    } else if (n == "sn") {
        add({MZ_StepName});
    } else if (n == "id" || n == "o" || n == "st" || n == "dq" || n == "p" || n == "nh" ||
               n == "c" || n == "h" || n == "fj") {
        // The base has them.
    } else if (n == "dd") {
        add({MZ_StepDispatchTime});
    } else if (n == "dc") {
        add({MZ_StepCompletionDate});
    } else if (n == "dh") {
        add({MZ_StepVarsStartDate});
    } else if (n == "cc") {
        add({MZ_StepCompletionCode});
    } else if (n == "is") {
        add({MZ_StepVarsImageSize});
    } else if (n == "jt") {
        add({MZ_StepVarsFlags});
    } else if (n == "gl") {
        add({MZ_StepVarsGroup});
    } else if (n == "gu") {
        add({MZ_CredentialUnixGroup});
    } else if (n == "a") {
        add({MZ_StepVarsAccount});
    } else if (n == "R") {
        add({MZ_StepReservationId});
    } else if (n == "X" || n == "Xs" || n == "Xk" || n == "Xu" || n == "Xf") {
        out.insert(out.end(), std::begin(kClusters), std::end(kClusters));
    } else if (n == "ZB" || n == "PT" || n == "BB" || n == "BS") {
        out.insert(out.end(), std::begin(kZorbane), std::end(kZorbane));
    } else {
        // "nw" (the adapter windows of every task instance) and anything
        // unknown.
        return false;
    }
    return true;
}

}  // namespace

std::vector<int> MzqFields::wanted(int format, int kind, const std::vector<int> &categories) {
    std::vector<int> out(std::begin(kBase), std::end(kBase));
    if (format == FORMAT_STANDARD && kind == KIND_CM) return out;
    if (format == FORMAT_STANDARD && kind == KIND_ZORBANE) {
        out.insert(out.end(), std::begin(kZorbane), std::end(kZorbane));
        return out;
    }
    if (format == FORMAT_STANDARD && kind == KIND_SCHEDD) {
        out.insert(out.end(), std::begin(kScheddUsage), std::end(kScheddUsage));
        return out;
    }
    if (format == FORMAT_STANDARD && kind == KIND_PREEMPT) {
        out.push_back(MZ_StepPreemptHistory);
        return out;
    }
    if ((format == FORMAT_CUSTOM || format == FORMAT_RAW) && kind == KIND_CM) {
        for (int c : categories)
            if (!categoryFields(c, out)) return {};
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    return {};
}
