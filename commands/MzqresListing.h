// The listings of mzqres: the table (one row per reservation, or per
// requested occurrence), the long block and the "!"-separated raw line,
// built as texts from the reservation objects of a query; and the
// occurrence window of a recurring reservation (CalculateOid).
//
// Times are written in local time: the table's start as month, day, hour
// and minute, the long and raw forms through NLS_Time_r.
#ifndef COMMANDS_MZQRESLISTING_H
#define COMMANDS_MZQRESLISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "commands/CmdSupport.h"

class RecurringSchedule;
class Reservation;

namespace mzqres {

struct Options {
    int query_mode = 0;  // 0 table, 2 long, 4 raw
    bool s = false, W = false, R = false, b = false, e = false;
    int64_t begin = 0, end = 0;
    int64_t now = 0;  // the time the window is computed for; 0: the clock
    // The cluster has Zorbane support: the long and raw forms add the
    // partition's lines and fields.
    bool zorbane = false;
};

// "WAITING" ... "COMPLETE" (long) or "W", "S", "A", "AS", "CA", "C";
// "UNDEFINED" / "U" for any other code.
const char *reservation_state_string(int state, bool long_names);
// The table's start: "%2d/%-2d %02d:%02d" of month, day, hour, minute.
std::string table_start(int64_t t);

// type 4 (machine): cut at the first "."; type 8 (job step
// host.domain.job.step): host.job.step; others unchanged.
std::string chop_domain(const std::string &name, int list_type);
// "%dx%dx%d"; "" for null.
std::string numbers_to_shape(const int *shape);
// 0 "MESH", 1 "TORUS", 2 "", other "<unknown>".
std::string enum_to_connection(int connection);

// A requested id of -R (full form, perhaps with ".oid") matched to the
// object listed for it; the whole reservation when none was asked.
struct Listed {
    const Reservation *r;
    int requested_occurrence;  // -1: none named
};

// The objects in query order paired with the requested ids of -R
// (sorted, without duplicates; the entries are consumed): one entry per
// requested id that names the object (whole reservation or occurrence);
// without -R one entry per object. Objects that match no requested id are
// left out with -R.
std::vector<Listed> pair_requested(const std::vector<const Reservation *> &objects,
                                   std::vector<std::string> requested, bool with_R,
                                   const std::string &local_host);

class Table {
  public:
    explicit Table(const Options &o);
    // Gathers the row of one listed object (passed over when outside the
    // -b/-e window); widens the ID and Owner columns with -W.
    void gather(const Listed &l);
    int rows() const { return int(_rows.size()); }
    std::string header();
    std::string separator() const;
    std::string body() const;

  private:
    struct Row {
        std::string id, owner, state, start;
        int duration = 0, nodes = 0;
    };
    Options _o;
    DISPLAY_RECORD _cols[6];
    std::vector<Row> _rows;
};

// The long block or the raw line of one listed object; empty when it is
// outside the -b/-e window.
std::string long_form(const Listed &l, const Options &o);
std::string raw_form(const Listed &l, const Options &o);

// The first occurrence still of interest and the last to list of a
// recurring reservation (schedule S, duration D in seconds, start T0,
// expiration X or -1, the occurrence number of its current occurrence or
// -1), for now or for the window begin / end (null: not given). Gives
// first (-1: none of interest) and stores last (-2: open-ended); -1
// without touching the outputs for a bad window. A one-time reservation
// gives 0 and 0.
int CalculateOid(bool recurring, const RecurringSchedule *S, int D, int64_t T0, int64_t X,
                 int current_occurrence, const int64_t *begin, const int64_t *end, int64_t now,
                 int *first, int *last);

}  // namespace mzqres

#endif
