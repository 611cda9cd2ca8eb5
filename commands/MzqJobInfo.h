// One query answer of mzq turned into its listing: the steps counted by
// state and printed in the chosen format (standard, long, custom, raw, the
// job command files, or the preemption history), then the summary line.
#ifndef COMMANDS_MZQJOBINFO_H
#define COMMANDS_MZQJOBINFO_H

#include <string>
#include <vector>

#include "commands/MzqListing.h"
#include "commands/MzqRecords.h"

// Display formats (-l, none, -f, -r, -d).
enum { FORMAT_LONG = 1, FORMAT_STANDARD = 2, FORMAT_CUSTOM = 4, FORMAT_RAW = 8, FORMAT_JCF = 0x40 };
// Listing kinds (none, -x, -s, -w, -b, -p).
enum {
    KIND_CM = 1,
    KIND_SCHEDD = 2,
    KIND_ANALYSIS = 4,
    KIND_STATISTICS = 0x40,
    KIND_ZORBANE = 0x80,
    KIND_PREEMPT = 0x100
};

class MzqJobInfo {
  public:
    // categories: those of -f or -r; query_all: nothing narrowed the query
    // ("in queue" in the summary, else "in query").
    MzqJobInfo(int format, int kind, bool wide, const std::vector<int> &categories, bool query_all)
        : _format(format),
          _kind(kind),
          _wide(wide),
          _categories(categories),
          _query_all(query_all) {}

    // The listing of one answer. Under -x the summary is left for
    // scheddSummary; -r and -d have none.
    std::string display(const MzqRecords &recs);
    // After the answers of every schedd (-x): the summary of them all, or
    // the no-status message when no step was listed.
    std::string scheddSummary() const;

    const MzqCounts &totals() const { return _run; }

  private:
    int _format, _kind;
    bool _wide;
    std::vector<int> _categories;
    bool _query_all;
    MzqCounts _run;
};

#endif
