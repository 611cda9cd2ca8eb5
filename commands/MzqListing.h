// The standard listing of the job queue query command: one line per step
// in the columns Id, Owner, Submitted, ST, PRI, Class and Running On, under
// a heading and a dashed separator, ordered by state rank, then queue
// priority, then queue date, and closed by the summary line. Its -b form
// lists Zorbane steps with their partitions under an underscored heading.
#ifndef COMMANDS_MZQLISTING_H
#define COMMANDS_MZQLISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "MzqRecords.h"

// The step counts of one listing.
struct MzqCounts {
    int total = 0;
    int waiting = 0;
    int pending = 0;
    int running = 0;
    int held = 0;
    int preempted = 0;
    void add(const MzqCounts &o);
};

class MzqListing {
  public:
    // wide: -W (every column widened to its widest value, ids not cut);
    // zorbane: -b (Zorbane steps only, with their job and partition state,
    // partition and size in place of ST, PRI, Class and Running On).
    explicit MzqListing(bool wide, bool zorbane = false);

    // The Id text of a step: host without its domain, ".", job.step; cut
    // to total_width with "-" marks unless the listing is wide.
    std::string idString(const MzqStepRec &s, int total_width, int host_width,
                         int number_width) const;
    // The Running On text of a step whose status counted it active or
    // idle: "scale_across" for an active scale-across step, else with a
    // first machine that machine without its domain while active and
    // "(alloc)" while idle; otherwise empty.
    static std::string runningOn(const MzqStepRec &s, int active, int idle);

    // The rank of a state in the line order (higher first).
    static int rank(int state);
    // Counts a step by its state; false for a state that is not listed.
    static bool count(const MzqStepRec &s, MzqCounts &c);

    // The heading, separator and ordered step lines (each ending in a
    // newline); empty when no step is listed. The counts of the listed steps
    // are added to counts.
    std::string standard(const std::vector<MzqStepRec *> &steps, MzqCounts &counts);

    // "<n> job step(s) in queue, ..." (or "in query" for a selection).
    static std::string summary(const MzqCounts &c, bool query_all);

  private:
    struct Column {
        const char *header;
        int number;
        int width;  // > 0 pads and cuts, < 0 pads only
    };
    enum { COL_ID, COL_OWNER, COL_SUBMITTED, COL_ST, COL_PRI, COL_CLASS, COL_RUNNING };
    // The -b columns after Id, Owner and Submitted.
    enum { ZCOL_MZ = 3, ZCOL_ZB, ZCOL_PT, ZCOL_PARTITION, ZCOL_SIZE };
    bool _wide;
    bool _zorbane;
    std::vector<Column> _cols;

    // The Submitted column's text of a queue date; the last one made is
    // kept for the next line (a queue's jobs come in few distinct seconds).
    const std::string &submittedText(int64_t when) const;
    mutable bool _have_submitted = false;
    mutable int64_t _last_submitted = 0;
    mutable std::string _last_submitted_text;

    std::vector<std::string> values(const MzqStepRec &s) const;
    std::vector<std::string> zorbaneValues(const MzqStepRec &s) const;
    std::string line(const std::vector<std::string> &values) const;
};

#endif
