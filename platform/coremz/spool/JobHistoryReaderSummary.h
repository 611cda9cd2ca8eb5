// The accounting summary of job history files: the records of one or more
// files (JobHistoryReader), filtered, either printed one block per job or
// summed into tables by data section (user, group, class, ...) and report
// (resource use, throughput). docs/accounting-summary.md describes the
// tables.
//
//     JobHistorySummary sum(reports, sections, flags, long_listing);
//     for each file: if (sum.read(path, filter, out, why) < 0) ...;
//     out += sum.tables();
#ifndef COREMZ_JOBHISTORYREADERSUMMARY_H
#define COREMZ_JOBHISTORYREADERSUMMARY_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class Job;
class Step;

// Data sections (-d) and reports (-r).
enum HistorySection {
    SECTION_USER = 1,
    SECTION_GROUP = 2,
    SECTION_CLASS = 4,
    SECTION_ACCOUNT = 8,
    SECTION_UNIXGROUP = 16,
    SECTION_DAY = 32,
    SECTION_WEEK = 64,
    SECTION_MONTH = 128,
    SECTION_JOBID = 256,
    SECTION_JOBNAME = 512,
    SECTION_ALLOCATED = 1024,
    SECTION_ALL = 2047
};
enum HistoryReport {
    REPORT_NUMERIC = 1,
    REPORT_RESOURCE = 2,
    REPORT_AVGTHROUGHPUT = 4,
    REPORT_MAXTHROUGHPUT = 8,
    REPORT_MINTHROUGHPUT = 16,
    REPORT_THROUGHPUT = 28,
    REPORT_ALL = 31
};

// What a record must match; empty texts and 0 bounds match everything.
// A job matches a date range when one of its steps does: the queue date
// for the start range, the completion date for the end range.
struct HistoryFilter {
    std::string group, unix_group, user, job_class, allocated, allocated_full, job;
    int64_t start_from = 0, start_to = 0, end_from = 0, end_to = 0;
};

class JobHistorySummary {
  public:
    // flags: 2, or 3 for the dispatch details of the long listing.
    JobHistorySummary(int reports, int sections, int flags, bool long_listing);

    // Reads one history file ("" is the default one, HISTORY of the
    // configuration) with the invoking user's rights. The long blocks go to
    // out; 0, or -1 with the reason in why (a damaged record ends the file).
    int read(const std::string &path, const HistoryFilter &filter, std::string &out,
             std::string &why);
    // The tables of every file read.
    std::string tables() const;

    // Whether the job's record passes the filter.
    static bool matches(Job *job, const HistoryFilter &filter);
    // The long block of one job.
    std::string longBlock(Job *job) const;

  private:
    struct Totals {
        std::set<std::string> jobs;
        int steps = 0;
        double cpu = 0;
        // Steps that ran: their count and the sums, largest and smallest
        // queue, run and CPU times.
        int ran = 0;
        double sum[3] = {0, 0, 0}, max[3] = {0, 0, 0}, min[3] = {0, 0, 0};
    };
    void add(Job *job, Step *step);
    std::string cpuText(double seconds) const;

    int _reports, _sections, _flags;
    bool _long;
    // Per section: key to totals; the TOTAL row separately.
    std::map<int, std::map<std::string, Totals>> _tables;
    std::map<int, Totals> _total;
};

// Whole seconds as [d+]hh:mm:ss.
std::string history_time_text(int64_t seconds);

#endif
