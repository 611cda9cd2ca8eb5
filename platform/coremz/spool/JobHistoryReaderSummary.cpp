/*
 * Filters the jobs of a history file and turns them into report tables or long listings. read()
 * locates the file, takes its jobs one at a time and passes those that matches() accepts either to
 * longBlock(), whose text goes straight to the output, or step by step to add(), which only
 * gathers totals. tables() prints those totals, so it belongs after read(); in long mode read()
 * gathers none. read() never clears the totals, so reading several files with one object adds them
 * up.
 */
#include "coremz/spool/JobHistoryReaderSummary.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/StdFormat.h"
#include "coremz/spool/JobHistoryReader.h"

namespace {

double seconds(const timeval64 &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// User plus system time. A step without a usage total gives 0 and is still counted as a step.
double step_cpu(Step *s) {
    if (!s->hasUsageTotal()) return 0;
    const rusage64 &r = s->usage_total().step_rusage;
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

// Formats in local time. A time of zero or less counts as not set and gives an empty string, which
// add() files under "(none)" and longBlock() shows as a blank value.
std::string date_text(int64_t when, const char *form) {
    if (when <= 0) return "";
    time_t t = time_t(when);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "";
    char buf[64];
    strftime(buf, sizeof buf, form, &tm);
    return buf;
}

// The week a time falls in, named by its Sunday.
std::string week_text(int64_t when) {
    if (when <= 0) return "";
    time_t t = time_t(when);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "";
    // The day may drop to zero or below; mktime() carries it into the month before. Wednesday
    // 05/01/2024 has tm_wday 3, so the day becomes -2 and the result is 04/28/2024.
    tm.tm_mday -= tm.tm_wday;
    // Noon keeps the date right when the clock changed between Sunday and the given day: an hour's
    // shift from midnight could land on Saturday.
    tm.tm_hour = 12;
    time_t sunday = mktime(&tm);
    return date_text(int64_t(sunday), "%m/%d/%Y");
}

// Lists the assigned machines first, then those that appear only in the usage records, so a
// machine known from both is not added a second time.
std::vector<std::string> machines_of(Step *s) {
    std::vector<std::string> names;
    for (const Step::AssignedMachine &m : s->assignedMachines()) names.push_back(m.name.data());
    UiLink<MachineUsage> *cur = nullptr;
    for (MachineUsage *mu = s->machine_usage.next(cur); mu != nullptr;
         mu = s->machine_usage.next(cur)) {
        std::string n = mu->machine_name.data();
        bool known = false;
        for (const std::string &k : names) known = known || k == n;
        if (!known) names.push_back(n);
    }
    return names;
}

// Each section value is tested as a mask against _sections and also serves as the key into _tables
// and _total. The order here is the order in which tables() prints.
const struct {
    int section;
    const char *title;
} kSections[] = {
    {SECTION_USER, "User"},       {SECTION_UNIXGROUP, "UnixGroup"}, {SECTION_CLASS, "Class"},
    {SECTION_GROUP, "Group"},     {SECTION_ACCOUNT, "Account"},     {SECTION_DAY, "Day"},
    {SECTION_WEEK, "Week"},       {SECTION_MONTH, "Month"},         {SECTION_JOBID, "JobID"},
    {SECTION_JOBNAME, "JobName"}, {SECTION_ALLOCATED, "Allocated"},
};

}  // namespace

// Days appear only when there are any: 93784 seconds give 1+02:03:04, and 7384 give 02:03:04.
// Negative values are shown as zero.
std::string history_time_text(int64_t s) {
    if (s < 0) s = 0;
    const int64_t days = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, sec = s % 60;
    if (days > 0)
        return std_format("%lld+%02lld:%02lld:%02lld", (long long)days, (long long)h, (long long)m,
                          (long long)sec);
    return std_format("%02lld:%02lld:%02lld", (long long)h, (long long)m, (long long)sec);
}

JobHistorySummary::JobHistorySummary(int reports, int sections, int flags, bool long_listing)
    : _reports(reports), _sections(sections), _flags(flags), _long(long_listing) {}

// Empty strings and zero times in the filter mean no restriction. The job-level conditions are
// checked first, then one step has to meet all the step-level ones by itself. A job without steps
// never matches, even with an empty filter.
bool JobHistorySummary::matches(Job *job, const HistoryFilter &f) {
    Credential *c = job->credential();
    // A job without a credential cannot satisfy a filter on user or group, so it is rejected
    // rather than let through.
    if (!f.user.empty() && (c == nullptr || f.user != c->user_name.data())) return false;
    if (!f.unix_group.empty() && (c == nullptr || f.unix_group != c->unix_group.data()))
        return false;
    if (!f.job.empty()) {
        const std::string id = job->id().data();
        // Besides the full id, a job can be named by the short host name and its number: host
        // node1.cluster and number 42 match node1.42. A host name without a dot is used whole.
        const std::string short_host =
            std::string(job->schedd_host.data())
                .substr(0, std::string(job->schedd_host.data()).find('.'));
        if (f.job != id && f.job != short_host + "." + std::to_string(job->number)) return false;
    }
    bool any = false;
    UiLink<Step> *cur = nullptr;
    // Stops at the first step that fits. read() then adds every step of the job, not just the one
    // that matched.
    for (Step *s = job->getFirstStep(cur); s != nullptr && !any; s = job->getNextStep(cur)) {
        if (!f.group.empty() && f.group != s->stepVars().group.data()) continue;
        if (!f.job_class.empty() && f.job_class != s->stepVars().step_class.data()) continue;
        // With the filter at node3, both node3 and node3.cluster match, since the part before the
        // first dot is compared as well.
        if (!f.allocated.empty()) {
            bool on = false;
            for (const std::string &m : machines_of(s))
                on = on || m == f.allocated || m == f.allocated_full ||
                     m.substr(0, m.find('.')) == f.allocated;
            if (!on) continue;
        }
        // The bounds are inclusive: a job queued exactly at start_from or start_to is kept. Start
        // bounds apply to the time the job was queued, not to the dispatch of the step.
        if (f.start_from > 0 && job->queue_date < f.start_from) continue;
        if (f.start_to > 0 && job->queue_date > f.start_to) continue;
        if (f.end_from > 0 && s->completion_date < f.end_from) continue;
        if (f.end_to > 0 && s->completion_date > f.end_to) continue;
        any = true;
    }
    return any;
}

// Counts one step in every selected section, once in each row it belongs to and once in the
// section's total. The figures are worked out once up front because they are the same for all
// rows.
void JobHistorySummary::add(Job *job, Step *s) {
    Credential *c = job->credential();
    const std::string id = job->id().data();
    const double cpu = step_cpu(s);
    const bool ran = s->dispatch_time > 0;
    // Waiting time, run time and CPU time, in the order of the columns in tables(). Queued at 100,
    // dispatched at 160 and completed at 400 gives 60 and 240. A completion that is not after the
    // dispatch gives a run time of 0.
    const double times[3] = {ran ? double(s->dispatch_time - job->queue_date) : 0,
                             ran && s->completion_date > s->dispatch_time
                                 ? double(s->completion_date - s->dispatch_time)
                                 : 0,
                             cpu};
    // Job ids are collected in a set, so a job whose three steps come from three records counts as
    // one job and three steps. A step that was never dispatched adds to the jobs, steps and CPU
    // but stays out of the sums and extremes, where its zeros would distort the minimum.
    auto count = [&](Totals &t) {
        t.jobs.insert(id);
        t.steps++;
        t.cpu += cpu;
        if (!ran) return;
        for (int i = 0; i < 3; i++) {
            t.sum[i] += times[i];
            // The first step that ran sets both extremes whatever they held before. That is why
            // ran is raised only after the loop: raised earlier, it would leave the later columns
            // without their first value.
            if (t.ran == 0 || times[i] > t.max[i]) t.max[i] = times[i];
            if (t.ran == 0 || times[i] < t.min[i]) t.min[i] = times[i];
        }
        t.ran++;
    };
    for (const auto &sec : kSections) {
        if (!(_sections & sec.section)) continue;
        std::vector<std::string> keys;
        switch (sec.section) {
            case SECTION_USER:
                keys.push_back(c ? c->user_name.data() : "");
                break;
            case SECTION_UNIXGROUP:
                keys.push_back(c ? c->unix_group.data() : "");
                break;
            case SECTION_CLASS:
                keys.push_back(s->stepVars().step_class.data());
                break;
            case SECTION_GROUP:
                keys.push_back(s->stepVars().group.data());
                break;
            case SECTION_ACCOUNT:
                keys.push_back(s->stepVars().account.data());
                break;
            case SECTION_DAY:
                keys.push_back(date_text(job->queue_date, "%m/%d/%Y"));
                break;
            case SECTION_WEEK:
                keys.push_back(week_text(job->queue_date));
                break;
            case SECTION_MONTH:
                keys.push_back(date_text(job->queue_date, "%m/%Y"));
                break;
            case SECTION_JOBID:
                keys.push_back(id);
                break;
            case SECTION_JOBNAME:
                keys.push_back(job->name.data());
                break;
            case SECTION_ALLOCATED:
                // The only section where a step can have several keys, or none at all.
                keys = machines_of(s);
                break;
        }
        // A step on three machines adds its full CPU time to three rows but only once to the
        // total, so the Allocated rows can sum to more than TOTAL. A step with no machines appears
        // in the total alone.
        for (std::string &k : keys) {
            if (k.empty()) k = "(none)";
            count(_tables[sec.section][k]);
        }
        count(_total[sec.section]);
    }
}

// An empty path means the configured history file. Returns 0, or -1 with the reason in why;
// nothing is read if the file cannot be found or opened.
int JobHistorySummary::read(const std::string &given, const HistoryFilter &filter, std::string &out,
                            std::string &why) {
    std::string path = given;
    if (path.empty()) {
        MzConfig config;
        if (config.config() != 0) {
            why = "the configuration cannot be read, so the history file is not known";
            return -1;
        }
        string spool = config.param_string("SPOOL");
        // Without SPOOL the fallback stays empty instead of becoming /history at the root, so the
        // check below can report that no file is configured.
        string fallback = spool.empty() ? string() : spool + "/history";
        path = config.param_string("HISTORY", fallback.data()).data();
        if (path.empty()) {
            why = "no history file is configured (HISTORY)";
            return -1;
        }
    }
    JobHistoryReader r(path.c_str());
    if (r.open() != 0) {
        why = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    int status = 0;
    // The holder takes over the reference that next() hands out, under the label it was taken
    // with, and drops it at the end of each round. A null job ends the loop, and status then tells
    // the end of the file from an error.
    while (RefHolder<Job> held = RefHolder<Job>::adopt(r.next(status), "JobHistoryReader")) {
        Job *job = held.get();
        if (matches(job, filter)) {
            if (_long) {
                out += longBlock(job);
            } else {
                UiLink<Step> *cur = nullptr;
                for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
                    add(job, s);
            }
        }
    }
    // Jobs read before the damage stay in the totals and in out, so a caller can still show them
    // next to the error.
    if (status < 0) {
        why = path + ": " + r.error();
        return -1;
    }
    return 0;
}

// Rounds to whole seconds in both forms: 59.6 becomes 60 with REPORT_NUMERIC and 00:01:00 without.
std::string JobHistorySummary::cpuText(double s) const {
    if (_reports & REPORT_NUMERIC) return std_format("%.0f", s);
    return history_time_text(int64_t(s + 0.5));
}

// Prints each selected section as up to four tables: the resource table, then average, maximum and
// minimum throughput. It changes no totals, so it can be called again.
std::string JobHistorySummary::tables() const {
    std::string o;
    const int width = 20;
    for (const auto &sec : kSections) {
        if (!(_sections & sec.section)) continue;
        auto table = _tables.find(sec.section);
        auto total = _total.find(sec.section);
        // add() creates the total with the first step it counts, so a missing total means that no
        // step was added and the section is left out, headings included.
        if (total == _total.end()) continue;
        // A section can have a total but no rows, as when no step had a machine. The empty map
        // gives the reference something to bind to, so an existing table is used without copying
        // it.
        static const std::map<std::string, Totals> no_rows;
        const std::map<std::string, Totals> &rows =
            table != _tables.end() ? table->second : no_rows;
        if (_reports & REPORT_RESOURCE) {
            o += std_format("%*s %6s %6s %14s\n", width, sec.title, "Jobs", "Steps", "Job Cpu");
            for (const auto &row : rows)
                o += std_format("%*s %6zu %6d %14s\n", width, row.first.c_str(),
                                row.second.jobs.size(), row.second.steps,
                                cpuText(row.second.cpu).c_str());
            o += std_format("%*s %6zu %6d %14s\n\n", width, "TOTAL", total->second.jobs.size(),
                            total->second.steps, cpuText(total->second.cpu).c_str());
        }
        static const struct {
            int report;
            const char *kind;
        } kinds[] = {{REPORT_AVGTHROUGHPUT, "Average"},
                     {REPORT_MAXTHROUGHPUT, "Maximum"},
                     {REPORT_MINTHROUGHPUT, "Minimum"}};
        for (const auto &k : kinds) {
            if (!(_reports & k.report)) continue;
            o += std_format("%s throughput of the steps that ran\n", k.kind);
            o += std_format("%*s %6s %6s %14s %14s %14s\n", width, sec.title, "Jobs", "Steps",
                            "QueueTime", "RunTime", "CPUTime");
            // The Steps column here is the number of steps that ran, unlike the resource table,
            // which counts every step. The Jobs column is the same in both, so it includes jobs
            // whose steps never ran.
            auto row_text = [&](const std::string &name, const Totals &t) {
                // A row in which no step ran shows zeros, which also avoids dividing by zero. Two
                // steps that waited 100 and 200 seconds have a sum of 300, so the average table
                // shows 00:02:30.
                double v[3];
                for (int i = 0; i < 3; i++)
                    v[i] = t.ran == 0                         ? 0
                           : k.report == REPORT_AVGTHROUGHPUT ? t.sum[i] / t.ran
                           : k.report == REPORT_MAXTHROUGHPUT ? t.max[i]
                                                              : t.min[i];
                return std_format("%*s %6zu %6d %14s %14s %14s\n", width, name.c_str(),
                                  t.jobs.size(), t.ran, cpuText(v[0]).c_str(),
                                  cpuText(v[1]).c_str(), cpuText(v[2]).c_str());
            };
            for (const auto &row : rows) o += row_text(row.first, row.second);
            o += row_text("TOTAL", total->second) + "\n";
        }
    }
    return o;
}

// Describes the job once and then each of its steps, in lines whose keys are right-aligned to 20
// characters. Missing credentials and times that are not set leave the value blank, so the lines
// present do not depend on the data.
std::string JobHistorySummary::longBlock(Job *job) const {
    std::string o =
        std_format("==================== Job %s ====================\n", job->id().data());
    Credential *c = job->credential();
    auto line = [&](const char *key, const std::string &value) {
        o += std_format("%20s: %s\n", key, value.c_str());
    };
    line("Job Id", job->id().data());
    line("Job Name", job->name.data());
    line("Owner", c ? c->user_name.data() : "");
    line("Unix Group", c ? c->unix_group.data() : "");
    line("Queue Date", date_text(job->queue_date, "%a %b %d %H:%M:%S %Y"));
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
        line("Step Id", s->id().data());
        line("Group", s->stepVars().group.data());
        line("Class", s->stepVars().step_class.data());
        line("Account", s->stepVars().account.data());
        line("Status", Step::stateName(s->state_code));
        line("Dispatch Time", date_text(s->dispatch_time, "%a %b %d %H:%M:%S %Y"));
        line("Completion Date", date_text(s->completion_date, "%a %b %d %H:%M:%S %Y"));
        line("Completion Code", std::to_string(s->completion_code));
        line("Step Cpu", cpuText(step_cpu(s)));
        std::string hosts;
        for (const std::string &m : machines_of(s)) hosts += m + " ";
        line("Allocated Hosts", hosts);
        // Adds one line per dispatch of the step on each machine, with the CPU time of the step
        // and of its starter kept apart.
        if (_flags & 1) {
            UiLink<MachineUsage> *mcur = nullptr;
            for (MachineUsage *mu = s->machine_usage.next(mcur); mu != nullptr;
                 mu = s->machine_usage.next(mcur)) {
                UiLink<DispatchUsage> *dcur = nullptr;
                // Numbering starts again at #1 for each machine usage record.
                int n = 0;
                for (DispatchUsage *du = mu->dispatches._list.next(dcur); du != nullptr;
                     du = mu->dispatches._list.next(dcur)) {
                    const double step =
                        seconds(du->step_rusage.ru_utime) + seconds(du->step_rusage.ru_stime);
                    const double starter =
                        seconds(du->starter_rusage.ru_utime) + seconds(du->starter_rusage.ru_stime);
                    line("Dispatch",
                         std_format("%s #%d: step cpu %s, starter cpu %s", mu->machine_name.data(),
                                    ++n, cpuText(step).c_str(), cpuText(starter).c_str()));
                }
            }
        }
    }
    return o;
}
