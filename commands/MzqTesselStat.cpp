/*
 * Queries the startd daemons for the CPU and memory figures of job steps and prints them, and also
 * formats a job's command file text. ProcessTesselStat handles one step on one host, while
 * ProcessJobsForTesselStat walks the jobs from the central manager and asks each machine of each
 * running step. In both, the result code chooses between the figures, a notice under the host's
 * name, the no-status message and a receive error. A receive error also sets the exit status
 * through set_rc.
 */
#include "commands/MzqTesselStat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "coremz/api/MzQuery.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/TesselStat.h"
#include "coremz/runtime/debug.h"

namespace {

std::string noStatus() {
    return mzqMsg(14, 3, "%1$s: There is currently no job status to report.\n", dprintf_command());
}

// A null host gives an empty name, so the line is then just a colon.
std::string hostLine(const char *host) { return mzqMsg(14, 419, "%1$s", host ? host : "") + ":\n"; }

std::string receiveError(const char *host) {
    return mzqMsg(15, 112,
                  "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on "
                  "host %3$s.\n",
                  dprintf_command(), "Miroz_startd", host ? host : "");
}

// The machines of a step: those its task instances run on, in order.
std::vector<std::string> machinesOf(Step *s) {
    std::vector<std::string> out;
    // A null cursor starts a list from its head. The inner cursors are declared inside the loops,
    // so that each node's tasks and each task's instances are walked from the beginning.
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            UiLink<TaskInstance> *ic = nullptr;
            for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic)) {
                std::string m = ti->machine_name.data();
                // Starting as true for an empty name skips instances that have no machine. Names
                // already collected are skipped too, so instances on a, b and a give a, b, and
                // each machine is asked once.
                bool seen = m.empty();
                for (const std::string &o : out) seen = seen || o == m;
                if (!seen) out.push_back(m);
            }
        }
    }
    return out;
}

}  // namespace

void MzqPrint(const std::string &text) {
    // The text goes through "%s" because it can hold percent signs of its own, which must not be
    // read as a format.
    if (!text.empty()) dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
}

std::string DisplayTesselStatInfo(const char *host, const TesselStat *stat) {
    if (stat == nullptr) return "";
    std::string o = hostLine(host);
    o += mzqMsg(14, 456, "\tResource: CPU\n");
    o += mzqMsg(14, 457, "\t\tsnapshot: %1$d\n", stat->cpu_snapshot);
    // The cast makes the argument match %lld whatever integer type the field has.
    o += mzqMsg(14, 458, "\t\ttotal: %1$lld\n", (long long)stat->cpu_total);
    o += mzqMsg(14, 459, "\tResource: Real Memory\n");
    o += mzqMsg(14, 457, "\t\tsnapshot: %1$d\n", stat->real_snapshot);
    o += mzqMsg(14, 460, "\t\thigh water: %1$lld\n", (long long)stat->real_high_water);
    o += mzqMsg(14, 813, "\tResource: Virtual Memory\n");
    // Virtual memory has a message of its own for the snapshot because the value is printed as
    // long long; the other three snapshots share number 457 and its %d.
    o += mzqMsg(14, 814, "\t\tsnapshot: %1$lld\n", (long long)stat->virtual_snapshot);
    o += mzqMsg(14, 460, "\t\thigh water: %1$lld\n", (long long)stat->virtual_high_water);
    o += mzqMsg(14, 816, "\tResource: Large Page Memory\n");
    o += mzqMsg(14, 457, "\t\tsnapshot: %1$d\n", stat->large_page_snapshot);
    return o;
}

int ProcessTesselStat(char **hosts, char **steps) {
    // Both lists need a first entry. Otherwise the function returns before a query is sent, with
    // no text and the exit status untouched.
    if (hosts == nullptr || hosts[0] == nullptr || steps == nullptr || steps[0] == nullptr)
        return -1;
    const char *host = hosts[0];
    // A list of its own with one entry and its terminator, so that further steps of the caller's
    // list are not asked for.
    char *first[] = {steps[0], nullptr};
    MzQueryTesselStat query;
    query.setRequest(QUERY_STEPID, first, ALL_DATA, 0);
    int count = 0, err = 0;
    Element *e = query.getObjs(MZ_STARTD, host, &count, &err);
    TesselStat *stat = dynamic_cast<TesselStat *>(e);
    // These two codes are answers, not failures, so they are tested before a missing record is
    // looked at and return 0.
    if (err == TesselStat::NOT_ENFORCED) {
        MzqPrint(hostLine(host) +
                 mzqMsg(14, 453, "\tConsumable Resources are not being enforced.\n"));
        return 0;
    }
    if (err == TesselStat::NOT_RUNNING) {
        MzqPrint(hostLine(host) +
                 mzqMsg(14, 454, "\tStep %1$s is not currently running.\n", steps[0]));
        return 0;
    }
    if (stat == nullptr) {
        // Only a negative code other than MZQ_NONE_MATCHED is a failure to receive; a missing
        // record with any other code means there is nothing to report.
        if (err < 0 && err != MZQ_NONE_MATCHED) {
            MzqPrint(receiveError(host));
            set_rc(1);
            return -1;
        }
        MzqPrint(noStatus());
        return 0;
    }
    if (err != 0) return 0;
    MzqPrint(mzqMsg(14, 455, "===== Job Step %1$s =====\n", steps[0]) +
             DisplayTesselStatInfo(host, stat));
    return 0;
}

int ProcessJobsForTesselStat(MzQueryJobs *query, const char *central_manager) {
    if (query == nullptr) {
        set_rc(1);
        return -1;
    }
    int count = 0, err = 0;
    Element *first = query->getObjs(MZ_CM, central_manager, &count, &err);
    if (first == nullptr) {
        MzqPrint(noStatus());
        return 0;
    }
    bool any_running = false;
    for (Element *e = first; e; e = query->nextObj()) {
        Job *job = dynamic_cast<Job *>(e);
        if (job == nullptr) continue;
        UiLink<Step> *cursor = nullptr;
        for (Step *s = job->getFirstStep(cursor); s; s = job->getNextStep(cursor)) {
            if (s->state_code != Step::RUNNING) continue;
            // Set before the machines are looked at, so a running step without machines prints its
            // banner but not the no-status message at the end.
            any_running = true;
            std::string id = s->id().data();
            MzqPrint(mzqMsg(14, 455, "===== Job Step %1$s =====\n", id.c_str()));
            // setRequest takes writable char pointers, so the id is copied into a buffer with its
            // own terminator. The buffer serves all machines of the step.
            std::vector<char> idText(id.begin(), id.end());
            idText.push_back('\0');
            char *list[] = {idText.data(), nullptr};
            for (const std::string &machine : machinesOf(s)) {
                // A new query for each machine, so that no result of the previous host is carried
                // over.
                MzQueryTesselStat stats;
                stats.setRequest(QUERY_STEPID, list, ALL_DATA, 0);
                int n = 0, code = 0;
                TesselStat *stat = dynamic_cast<TesselStat *>(
                    stats.getObjs(MZ_STARTD, machine.c_str(), &n, &code));
                // Figures are shown only for a record with code 0. A record with a code that none
                // of the branches below names ends in the last one, as a receive error.
                if (stat != nullptr && code == 0) {
                    MzqPrint(DisplayTesselStatInfo(machine.c_str(), stat));
                } else if (stat == nullptr && n == 0 && code == MZQ_NONE_MATCHED) {
                    MzqPrint(noStatus());
                } else if (code == TesselStat::NOT_ENFORCED) {
                    MzqPrint(hostLine(machine.c_str()) +
                             mzqMsg(14, 453, "\tConsumable Resources are not being enforced.\n"));
                } else if (code == TesselStat::NOT_RUNNING) {
                    MzqPrint(
                        hostLine(machine.c_str()) +
                        mzqMsg(14, 454, "\tStep %1$s is not currently running.\n", id.c_str()));
                } else {
                    MzqPrint(receiveError(machine.c_str()));
                    // The loop goes on with the next machine, and the function still returns 0;
                    // the failure shows just in the exit status.
                    set_rc(1);
                }
                // Comes after the printing, since stat is an object obtained from this query.
                stats.freeObjs();
            }
        }
    }
    if (!any_running) MzqPrint(noStatus());
    return 0;
}

std::string DisplayUsersJCF(Job *job) {
    if (job == nullptr || job->jcf_text.length() == 0) return noStatus();
    // The user's text is passed as an argument and not as the format, so percent signs in a
    // command file come out as written.
    return mzqMsg(14, 700, "================== Job %1$s ==================\n", job->id().data()) +
           mzqMsg(14, 419, "%1$s", job->jcf_text.data());
}
