/*
 * Asks the central manager for the chosen jobs and steps and prints, for each step, why it is not
 * running. Process_MZQDS_Query fetches the objects, turns them into records, hands each record to
 * AnalyseStep and then ends the command through CmdFrontEnd::fail. AnalyseStep is a chain of early
 * returns that goes from the states with an answer of their own to the steps still waiting for the
 * scheduler, so the order of its tests decides which explanation is printed.
 */
#include "commands/MzqStepAnalysis.h"

#include <strings.h>

#include "commands/CmdFrontEnd.h"
#include "commands/MzqDiagnostics.h"
#include "commands/MzqFormat.h"
#include "commands/MzqLongListing.h"
#include "commands/MzqRecords.h"
#include "commands/MzqStateNames.h"
#include "commands/MzqTesselStat.h"
#include "coremz/api/MzQuery.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"

namespace {

std::string noStatus() {
    return mzqMsg(14, 3, "%1$s: There is currently no job status to report.\n", dprintf_command());
}

// Deferred counts as waiting here, yet AnalyseStep answers it separately; past that point only
// idle and not queued steps remain.
bool waiting(int state) {
    return state == Step::IDLE || state == Step::DEFERRED || state == Step::NOTQUEUED;
}

// Builds the null-terminated pointer array that setRequest takes. The pointers lead into the
// strings of texts, so that vector must outlive the result and must not be changed while the
// result is in use.
std::vector<char *> listOf(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &t : texts) out.push_back(&t[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

void AnalyseStep(const MzqStepRec *rec, bool long_listing, bool scheduler_is_api) {
    // A record without its job prints nothing at all, not even the banner.
    if (rec == nullptr || rec->job == nullptr) return;
    if (long_listing) {
        MzqLongListing l(4, false);
        MzqPrint(l.step(rec));
    }
    fflush(stdout);
    Print_MZQDS_SimpleBanner(rec);
    // A step the central manager refused to schedule: its reasons.
    if (rec->state == Step::NOTRUN && rec->step != nullptr) {
        string messages;
        rec->step->getMessages(messages);
        // Without any message the step goes on to the test below and is treated like any other
        // step that is not waiting.
        if (messages.length() > 0) {
            MzqPrint(
                std_format("Step state                       : %s\n\n%s\n",
                           GetStepStatus(rec->state, rec->flags, 1, nullptr, nullptr, "").c_str(),
                           messages.data()));
            return;
        }
    }
    if (!waiting(rec->state)) {
        // The consumable resources hold is looked up only under the 0x8 bit. When
        // PrintConsResModifyHold returns true its output is the whole answer; otherwise the
        // general text for steps that are not waiting follows.
        if ((rec->flags & MzqStateNames::REC_SYSTEM_HOLD) && PrintConsResModifyHold(rec)) return;
        ShowNonWaitingDiag(rec);
        return;
    }
    if (rec->state == Step::DEFERRED) {
        ShowDeferredDiag(rec);
        return;
    }
    if (scheduler_is_api) {
        MzqPrint("\n" +
                 mzqMsg(14, 699,
                        "The configuration keyword SCHEDULER_TYPE is set to API. mzq -s analysis "
                        "may not be able to provide valid diagnostic information when an External "
                        "Scheduler is used.\n") +
                 "\n");
    }
    string messages;
    // A record without a step object keeps messages empty and so takes the branch for steps
    // without reasons below.
    if (rec->step != nullptr) rec->step->getMessages(messages);
    // The result is kept because a nonzero value suppresses the general "waiting to be scheduled"
    // line further down.
    int flagged = NegotiatorFlagCheck(rec);
    fflush(stdout);
    // A scale-across step that another cluster schedules: its own analysis
    // is made there.
    if (rec->step != nullptr && strcasecmp(rec->cluster_option.c_str(), "scale_across") == 0 &&
        (rec->step->stepVars().sv_flags & StepVars::SV_DISTRIBUTED))
        return;
    // With no reasons from the central manager, the first fact that applies is printed: a
    // requested reservation, then one the step already has, then the general line.
    if (messages.length() == 0) {
        if (!rec->requested_reservation_id.empty()) {
            MzqPrint(std_format("Requested reservation ID         : %s\n",
                                rec->requested_reservation_id.c_str()) +
                     "The reservation does not exist or cannot be used by the step due to "
                     "permission or resource type mismatch related to Zorbane.\n");
        } else if (!rec->reservation_id.empty()) {
            MzqPrint(
                std_format("Reservation ID                   : %s\n", rec->reservation_id.c_str()) +
                "The step can only start after the reservation becomes active.\n");
        } else if (flagged == 0) {
            MzqPrint(mzqMsg(14, 832, "This step is waiting to be scheduled.\n"));
        }
        return;
    }
    std::string o =
        std_format("Considered for scheduling at     : %s\n", NlsTime(rec->considered_at).c_str());
    // The estimated start is printed just for a step marked as top dog; for others that time is
    // left out.
    if (rec->top_dog)
        o += std_format("Top dog estimated start time     : %s\n",
                        NlsTime(rec->top_dog_start).c_str());
    o += std_format("\n%s\n", messages.data());
    MzqPrint(o);
}

void Process_MZQDS_Query(std::vector<std::string> jobs, std::vector<std::string> steps,
                         bool long_listing, const char *central_manager) {
    // Without a configuration or a cluster the scheduler counts as not external, so no warning is
    // printed.
    MzCluster *cluster = MzConfig::current() ? MzConfig::current()->this_cluster() : nullptr;
    bool api = cluster != nullptr && cluster->scheduler_type == 2;
    MzQueryJobs query;
    // The pointer lists refer to the by-value parameters jobs and steps, which stay unchanged
    // until the command ends.
    std::vector<char *> job_list = listOf(jobs), step_list = listOf(steps);
    if (!jobs.empty()) query.setRequest(QUERY_JOBID, job_list.data(), ALL_DATA, 0);
    if (!steps.empty()) query.setRequest(QUERY_STEPID, step_list.data(), ALL_DATA, 0);
    int count = 0, err = 0;
    Element *first = query.getObjs(MZ_CM, central_manager, &count, &err);
    if (first == nullptr) {
        // Finding nothing is not a failure: a result of zero or more, or MZQ_NONE_MATCHED, prints
        // the no-status message and ends with 0. Other negative codes go on to the receive error
        // and end with 1.
        if (err >= 0 || err == MZQ_NONE_MATCHED) {
            MzqPrint(noStatus());
            CmdFrontEnd::fail(0);
        }
        // The error names the host given by the caller, or else the central manager known to the
        // API process; with neither, the name stays empty.
        std::string host = central_manager && *central_manager ? central_manager : "";
        if (host.empty() && ApiProcess::theApiProcess)
            host = ApiProcess::theApiProcess->cmHostName().data();
        MzqPrint(mzqMsg(15, 112,
                        "%1$s: 2512-301 An error occurred while receiving data from the %2$s "
                        "daemon on host %3$s.\n",
                        dprintf_command(), "Miroz_negotiator", host.c_str()));
        CmdFrontEnd::fail(1);
    }
    MzqRecords recs;
    // Limits the loop to the count that getObjs reported, even if nextObj would still return an
    // object.
    int seen = 0;
    for (Element *e = first; e && seen < count; e = query.nextObj(), seen++)
        recs.add(dynamic_cast<Job *>(e));
    for (const MzqStepRec *s : recs.steps()) AnalyseStep(s, long_listing, api);
    // The query lets go of its objects first; the records then free them.
    query.freeObjs();
    recs.clear();
    fflush(stdout);
    CmdFrontEnd::fail(0);
}
