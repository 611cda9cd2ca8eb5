// Prints the records of a schedd's job history file, one line per ended
// step (or only the step named), for the one-machine cluster run
// (scripts/run-cluster.sh) and whoever wants to look into the file.
//
//   mz_history_show <history file> [step id]
//
// Exit status: 0 when a record was printed, 1 when none matched, 2 for a
// usage error, 3 when the file cannot be read or is damaged.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/spool/JobHistoryReader.h"

namespace {

std::string when(int64_t t) {
    if (t <= 0) return "-";
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    if (localtime_r(&tt, &tm) == nullptr ||
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "-";
    return buf;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <history file> [step id]\n", argv[0]);
        return 2;
    }
    const std::string only = argc == 3 ? argv[2] : "";
    JobHistoryReader r(argv[1]);
    if (r.open() != 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[1], strerror(errno));
        return 3;
    }
    int printed = 0, status = 0;
    while (Job *job = r.next(status)) {
        UiLink<Step> *cur = nullptr;
        for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
            if (!only.empty() && only != s->id().data()) continue;
            Credential *c = job->credential();
            std::printf(
                "step %s  owner %s  state %s  exit status %d  submitted %s  dispatched %s  "
                "completed %s\n",
                s->id().data(), c ? c->user_name.data() : "-", Step::stateName(s->state_code),
                s->completion_code, when(job->queue_date).c_str(), when(s->dispatch_time).c_str(),
                when(s->completion_date).c_str());
            printed++;
        }
        job->rel_ref("JobHistoryReader");
    }
    if (status < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], r.error().c_str());
        return 3;
    }
    return printed > 0 ? 0 : 1;
}
