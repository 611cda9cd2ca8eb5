/*
 * Formats reservations as a table, as long blocks or as raw lines of separated fields.
 * pair_requested first joins the queried objects with the requested ids, and each resulting entry
 * then goes to Table::gather, long_form or raw_form. The long and raw forms let shown_of decide
 * which occurrence of a recurring reservation is shown, and shown_of relies on CalculateOid for
 * the range of occurrence numbers. A Table has to gather all its rows before header is called, and
 * header must come before separator and body, because those calls settle the column widths.
 */
#include "commands/MzqresListing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands/MzqFormat.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"

namespace mzqres {

namespace {

std::string text_of(const string &s) { return s.data(); }

// The result is turned into a std::string on return, before the local buffer goes away.
std::string nls_time(int64_t t) {
    char buf[NLS_TIME_SIZE];
    return NLS_Time_r(buf, static_cast<time_t>(t));
}

std::string cat(int set, int number, const char *fmt, const char *a) {
    string out;
    dprintfToBuf(out, 3, set, number, fmt, a);
    return out.data();
}

// The argument is passed as a long, so the format must use %ld; a message with another conversion
// has to call dprintfToBuf itself.
std::string cat_num(int set, int number, const char *fmt, long a) {
    string out;
    dprintfToBuf(out, 3, set, number, fmt, a);
    return out.data();
}

// Table::body passes 1 as right for its two numeric columns and 0 for the text columns.
std::string piece(DISPLAY_RECORD &r, const std::string &text, int right) {
    string out;
    print_with_width(out, &r, text.c_str(), right);
    return out.data();
}

// Drops the occurrence number, so that ids of different occurrences of one series compare equal.
std::string base_of(const std::string &full) {
    return cut_occurrence_id(string(full.c_str())).data();
}

// The current occurrence of a series as the query carried it, else the
// object itself.
const Reservation *occurrence_of(const Reservation *r) {
    const Reservation *o = r->firstOccurrence();
    return o != nullptr ? o : r;
}

bool recurring(const Reservation *r) { return r->reservation_type == Reservation::RECURRING; }

// The series' schedule from its recurrence text, occurrence 0 at its start.
std::unique_ptr<CrontabSchedule> schedule_of(const Reservation *r) {
    // The result can be null, and users of the schedule test for that before they read it.
    return r->recurrenceSchedule();
}

int occurrence_number(const string &id) {
    // Stays -1 when the id carries no occurrence number, which callers read as "none".
    int n = -1;
    cut_occurrence_id(id, n);
    return n;
}

// Tells whether a reservation lies wholly outside the begin and end options. Touching a limit
// counts as outside: a one-time reservation that starts at 600 with 150 seconds is taken as 2
// whole minutes and ends at 720, so it is dropped for a begin of 720 but kept for 719.
bool outside_window(const Reservation *r, const Options &o) {
    const Reservation *occ = occurrence_of(r);
    const int64_t start = occ->start_time;
    if (o.b) {
        if (recurring(r)) {
            // A series is measured by its expiration, not by the end of one occurrence; with -1 it
            // has no end, so begin cannot exclude it.
            if (r->expiration != -1 && r->expiration <= o.begin) return true;
        } else if (start + int64_t(r->duration / 60) * 60 <= o.begin) {
            return true;
        }
    }
    if (o.e && start >= o.end) return true;
    return false;
}

std::vector<std::string> list_of(const Vector<string> &v, int list_type, bool shorten) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) {
        std::string s = text_of(v[i]);
        // Only host names (type 4) and step ids (type 8) have a domain to cut; users and groups,
        // passed as 1 and 2, stay whole.
        if (shorten && (list_type == 4 || list_type == 8)) s = chop_domain(s, list_type);
        out.push_back(s);
    }
    return out;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string binding_text(int mode) {
    // The firm bit is tested first and so wins if both bits are set.
    if (mode & Reservation::BIND_FIRM) return "firm";
    if (mode & Reservation::BIND_SOFT) return "soft";
    return "firm (by default)";
}

}  // namespace

const char *reservation_state_string(int state, bool long_names) {
    static const char *const names[] = {"WAITING",       "SETUP",  "ACTIVE",
                                        "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
    static const char *const shorts[] = {"W", "S", "A", "AS", "CA", "C"};
    // Keeps the index within the two arrays, whose entries must stay in the same order as the
    // state codes 0 to 5.
    if (state < 0 || state > 5) return long_names ? "UNDEFINED" : "U";
    return long_names ? names[state] : shorts[state];
}

std::string table_start(int64_t t) { return ShortDateString(t); }

// Cuts the domain from a host name (type 4) or from the host part of a step id (type 8), and
// returns other types unchanged. For a step id the last two parts are kept: "a.b.c.12.0" splits
// into the host "a.b.c" and ".12.0", and gives "a.12.0".
std::string chop_domain(const std::string &name, int list_type) {
    if (list_type == 4) return name.substr(0, name.find('.'));
    if (list_type != 8) return name;
    size_t step_dot = name.rfind('.');
    // The test for 0 also protects the next search, where step_dot - 1 would wrap around.
    if (step_dot == std::string::npos || step_dot == 0) return name;
    size_t job_dot = name.rfind('.', step_dot - 1);
    if (job_dot == std::string::npos) return name;
    std::string host = name.substr(0, job_dot);
    host = host.substr(0, host.find('.'));
    return host + name.substr(job_dot);
}

std::string numbers_to_shape(const int *shape) {
    // shape must point to three numbers; 8, 8 and 16 give "8x8x16".
    if (shape == nullptr) return "";
    char buf[20];
    snprintf(buf, sizeof buf, "%dx%dx%d", shape[0], shape[1], shape[2]);
    return buf;
}

std::string enum_to_connection(int connection) {
    switch (connection) {
        case 0:
            return "MESH";
        case 1:
            return "TORUS";
        case 2:
            // An empty text leaves the field blank, unlike the codes outside 0 to 2, which show as
            // unknown.
            return "";
        default:
            return "<unknown>";
    }
}

// Without R each object is listed once, with no occurrence number. With R an object is listed once
// for each requested id of its series, so "x.3" and "x.5" give two entries for one object, and an
// object nobody asked for is left out. The entries hold plain pointers, so the objects must
// outlive the list.
std::vector<Listed> pair_requested(const std::vector<const Reservation *> &objects,
                                   std::vector<std::string> requested, bool with_R,
                                   const std::string &local_host) {
    std::vector<Listed> out;
    for (const Reservation *r : objects) {
        if (!with_R) {
            out.push_back({r, -1});
            continue;
        }
        // Only the object's id is brought to its full form before the comparison; the requested
        // ids are compared as given and so must already have that form.
        string own = r->id;
        formFullRid(own, string(local_host.c_str()));
        const std::string base = base_of(own.data());
        for (auto it = requested.begin(); it != requested.end();) {
            if (base_of(*it) != base) {
                ++it;
                continue;
            }
            int occurrence = -1;
            string full(it->c_str());
            formFullRid(full, string(local_host.c_str()), &occurrence);
            out.push_back({r, occurrence});
            // A matched id is removed, so a later object of the same series cannot claim it again.
            // erase returns the next position, which is why this path does not advance the
            // iterator.
            it = requested.erase(it);
        }
    }
    return out;
}

Table::Table(const Options &o) : _o(o) {
    // The 24 is also the length that gather cuts ids to without W, so the two belong together.
    set_disp_rec(&_cols[0], "ID", 52, 36, 24);
    set_disp_rec(&_cols[1], "Owner", 52, 37, 10);
    set_disp_rec(&_cols[2], "ST", 52, 38, 2);
    set_disp_rec(&_cols[3], "Start Time", 52, 39, 11);
    set_disp_rec(&_cols[4], "Duration", 52, 40, 8);
    set_disp_rec(&_cols[5], "#Nodes", 52, 41, 6);
}

// Adds one row, or none when the reservation is outside the time window or the requested
// occurrence does not exist. For a series, the row shows the occurrence that came with the query
// unless another number was asked for.
void Table::gather(const Listed &l) {
    const Reservation *r = l.r;
    if (outside_window(r, _o)) return;
    const Reservation *occ = occurrence_of(r);
    Row row;
    std::string id = trunc_reservation_id(r->id, _o.W ? 0 : 24).data();
    const int requested = recurring(r) ? l.requested_occurrence : -1;
    // Added after the truncation above, so that cutting a long id does not remove the occurrence
    // number.
    if (requested >= 0) id += "." + std::to_string(requested);
    row.id = id;
    row.owner = text_of(r->owner);
    const int current = occurrence_number(occ->id);
    // The carried occurrence serves when no number was asked for, when it has no number itself, or
    // when the two agree.
    if (requested < 0 || current < 0 || requested == current) {
        row.state = reservation_state_string(occ->state, false);
        row.start = table_start(occ->start_time);
        row.duration = occ->duration / 60;
    } else {
        // Another occurrence of the series: its start in the schedule.
        std::unique_ptr<CrontabSchedule> S = schedule_of(r);
        const int64_t start = S ? S->timeAtIndex(requested) : 0;
        // No row for a number without a start time in the schedule, or with a start after the
        // expiration; a missing schedule ends here too, through the 0.
        if (start <= 0 || (r->expiration != -1 && start > r->expiration)) return;
        row.state = reservation_state_string(r->state, false);
        row.start = table_start(start);
        row.duration = r->duration / 60;
    }
    row.nodes = r->reserved_nodes.size();
    // Only W fits these columns to their contents; otherwise long values meet the fixed widths.
    if (_o.W) {
        resize_disp_rec(&_cols[0], row.id.c_str());
        resize_disp_rec(&_cols[1], row.owner.c_str());
    }
    _rows.push_back(row);
}

std::string Table::header() {
    std::string line;
    for (int i = 0; i < 6; i++) {
        string text;
        dprintfToBuf(text, 3, _cols[i].catalog_set, _cols[i].catalog_number, "%s", _cols[i].header);
        // Fits the column to its translated heading. This changes the stored widths, so separator
        // and body match the heading only if they run afterwards.
        resize_disp_rec(&_cols[i], text.data());
        if (i > 0) line += " ";
        line += piece(_cols[i], text.data(), 0);
    }
    return line + "\n";
}

std::string Table::separator() const {
    string dash;
    dprintfToBuf(dash, 3, 52, 43, "-");
    std::string line;
    for (int i = 0; i < 6; i++) {
        string s;
        // print_separator takes a pointer to a writable record, so a copy is passed and this const
        // method leaves the stored columns alone.
        DISPLAY_RECORD c = _cols[i];
        print_separator(s, &c, dash.data());
        if (i > 0) line += " ";
        line += s.data();
    }
    return line + "\n";
}

std::string Table::body() const {
    std::string out;
    for (const Row &row : _rows) {
        DISPLAY_RECORD c[6];
        // Fresh copies for each row, since print_with_width also takes writable records.
        std::copy(_cols, _cols + 6, c);
        std::string line = piece(c[0], row.id, 0) + " " + piece(c[1], row.owner, 0) + " " +
                           piece(c[2], row.state, 0) + " " + piece(c[3], row.start, 0) + " " +
                           piece(c[4], std::to_string(row.duration), 1) + " " +
                           piece(c[5], std::to_string(row.nodes), 1);
        out += line + "\n";
    }
    return out;
}

namespace {

const char *const WEEKDAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
const char *const MONTHS[] = {"January",   "February", "March",    "April",
                              "May",       "June",     "July",     "August",
                              "September", "October",  "November", "December"};

std::string join(const std::vector<std::string> &v, const char *sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i > 0 ? sep : "") + v[i];
    return out;
}

// The texts of a schedule's fields.
std::string times_of_the_day(const CrontabSchedule &S) {
    std::vector<int> hours, minutes;
    for (int h = 0; h < 24; h++)
        if (S.hours & (1u << h)) hours.push_back(h);
    // Minutes run up to 59, so the mask needs 64 bits; a shift of a 32-bit value would be
    // undefined from 32 on.
    for (int m = 0; m < 60; m++)
        if (S.minutes & (uint64_t(1) << m)) minutes.push_back(m);
    std::vector<std::string> out;
    if (hours.size() * minutes.size() <= 12) {
        char buf[8];
        for (int h : hours)
            for (int m : minutes) {
                snprintf(buf, sizeof buf, "%02d:%02d", h, m);
                out.push_back(buf);
            }
        return join(out, ", ");
    }
    std::vector<std::string> ms, hs;
    for (int m : minutes) ms.push_back(std::to_string(m));
    for (int h : hours) hs.push_back(std::to_string(h));
    return "minutes " + join(ms, ",") + " of hours " + join(hs, ",");
}

std::string days_of_the_week(const CrontabSchedule &S) {
    // Empty means that weekdays do not restrict the schedule, and recurrence_lines then leaves its
    // line blank.
    if (S.any_weekday) return "";
    std::vector<std::string> out;
    for (int d = 0; d < 7; d++)
        if (S.weekdays & (1u << d)) out.push_back(WEEKDAYS[d]);
    return join(out, ", ");
}

std::string days_of_the_month(const CrontabSchedule &S) {
    if (S.any_day) return "";
    std::vector<std::string> out;
    // The bit number is the day itself, so bit 0 is not read, and 31 is the highest shift a 32-bit
    // unsigned value allows.
    for (int d = 1; d <= 31; d++)
        if (S.days & (1u << d)) out.push_back(std::to_string(d));
    return join(out, ", ");
}

std::string months_of(const CrontabSchedule &S) {
    std::vector<std::string> out;
    // Bit 1 stands for January, while MONTHS starts at 0, hence the m - 1.
    for (int m = 1; m <= 12; m++)
        if (S.months & (1u << m)) out.push_back(MONTHS[m - 1]);
    return out.size() == 12 ? "every month" : join(out, ", ");
}

// 0 daily, 1 weekly, 2 monthly, 3 yearly.
int period_number(const CrontabSchedule &S) {
    const std::string p = S.period();
    if (p == "hour" || p == "day") return 0;
    if (p == "week") return 1;
    if (p == "month") return 2;
    if (p == "year") return 3;
    return -1;
}

// Describes a schedule line by line. A weekly one on Monday at 08:00 gives "08:00", "Monday of
// each week" and "Every month"; a monthly one on day 1 gives "08:00", an empty line, "day 1 of"
// and "every month". Empty entries keep their place here, and long_form skips them when printing.
std::vector<std::string> recurrence_lines(const CrontabSchedule &S) {
    std::vector<std::string> lines;
    const int period = period_number(S);
    const std::string times = times_of_the_day(S);
    if (period == 0) {
        lines.push_back(times.empty() ? times : times + " of");
        lines.push_back("every day");
        return lines;
    }
    // A period that period_number does not know gives no description at all.
    if (period < 0) return lines;
    lines.push_back(times);
    const std::string week = days_of_the_week(S);
    lines.push_back(week.empty() ? week : week + " of each week");
    if (period == 1) {
        lines.push_back("Every month");
        return lines;
    }
    const std::string days = days_of_the_month(S);
    // "And" joins the days to a weekday line above; without one the line starts with "day".
    lines.push_back(days.empty() ? days : (week.empty() ? "day " : "And day ") + days + " of");
    lines.push_back(period == 2 ? "every month" : months_of(S));
    return lines;
}

// What one listed object shows in the long and raw forms.
struct Shown {
    // When false, long_form and raw_form return an empty text and the other fields must not be
    // used.
    bool listed = true;
    bool future = false;  // the future-occurrences block
    bool series = false;  // a recurring listing
    std::string id;
    int64_t start = 0;
    int duration = 0;  // seconds
    int mode = 0;
    int state = 0;
    // These point into the reservation that takeFieldsOf was given, so they are valid only while
    // that object lives.
    const Vector<string> *users = nullptr, *groups = nullptr, *nodes = nullptr;
    std::vector<std::string> alt_nodes;
    // Kept apart from alt_nodes because a matching alternate entry with no machines must still
    // replace the normal node list.
    bool use_alt_nodes = false;
    std::vector<std::string> steps;  // of the shown occurrence
    // The range of occurrence numbers for the future block, as CalculateOid gives it; a last of -2
    // means the series has no end.
    int first = 0, last = 0;

    // The duration, mode, state and lists of the reservation or occurrence
    // shown.
    void takeFieldsOf(const Reservation *from) {
        duration = from->duration;
        mode = from->mode;
        state = from->state;
        users = &from->users;
        groups = &from->groups;
        nodes = &from->reserved_nodes;
    }
};

// Decides which occurrence of a listed object is shown and collects its values. It starts from the
// occurrence that came with the query; for a series it may then switch to a requested number or to
// the first occurrence in the time window. S may be null, in which case a series that needs
// computing is not listed.
Shown shown_of(const Listed &l, const Options &o, const CrontabSchedule *S) {
    const Reservation *r = l.r;
    const Reservation *occ = occurrence_of(r);
    Shown sh;
    sh.id = text_of(occ->id);
    sh.start = occ->start_time;
    sh.takeFieldsOf(occ);
    // The number of the carried occurrence, or -1 when its id has none; requested and computed
    // numbers are compared with it.
    const int C = occurrence_number(occ->id);
    if (!recurring(r)) {
        sh.listed = !outside_window(r, o);
        for (int i = 0; i < r->bound_step_ids.size(); i++)
            sh.steps.push_back(text_of(r->bound_step_ids[i]));
        return sh;
    }
    sh.series = true;
    bool compute = true;
    // Requested occurrence numbers count only without a time window; with begin or end given, the
    // window decides.
    if (o.R && !o.b && !o.e) {
        const int R = l.requested_occurrence;
        // The carried occurrence is the one asked for, so its values stand and nothing is
        // computed.
        if ((R == -1 && C == -1) || R == C) {
            compute = false;
        } else if (R == -1) {
            // The series was asked for without a number, so the range is still computed and the
            // future block is shown.
            sh.future = true;
        } else {
            const int64_t start = S != nullptr ? S->timeAtIndex(R) : 0;
            if (start <= 0 || (r->expiration != -1 && start > r->expiration)) {
                sh.listed = false;
                return sh;
            }
            sh.id = base_of(text_of(r->id)) + "." + std::to_string(R);
            sh.start = start;
            // The carried occurrence describes a different number, so the values come from the
            // series object instead.
            sh.takeFieldsOf(r);
            compute = false;
        }
    } else {
        sh.future = true;
    }
    if (compute) {
        // A nonzero now in the options replaces the clock, which makes the result repeatable.
        const int64_t now = o.now != 0 ? o.now : time(nullptr);
        // These starting values matter: CalculateOid leaves both untouched when it rejects its
        // arguments, and the test for -1 below then drops the entry.
        int first = -1, last = -1;
        CalculateOid(true, S, r->duration, r->start_time, r->expiration, C,
                     o.b ? &o.begin : nullptr, o.e ? &o.end : nullptr, now, &first, &last);
        if (first == -1 || S == nullptr) {
            sh.listed = false;
            return sh;
        }
        sh.first = first;
        sh.last = last;
        // Derives the state from the number. With a current occurrence of 4, number 6 is waiting
        // and 2 is complete, while 4 keeps the state it came with; a canceled number shows as
        // canceled in each case.
        if (r->isCanceledOccurrence(first))
            sh.state = Reservation::CANCEL;
        else if (first > C)
            sh.state = Reservation::WAITING;
        else if (first < C)
            sh.state = Reservation::COMPLETE;
        // Only begin moves the id and the start. With just an end, CalculateOid picks the current
        // occurrence, whose values are already in place.
        if (o.b) {
            sh.id = base_of(text_of(r->id)) + "." + std::to_string(first);
            sh.start = S->timeAtIndex(first);
        }
    }
    // An occurrence can have machines of its own, found by its exact start time. The two lists are
    // read in parallel, so the shorter one sets the limit, and the first match is used.
    for (size_t k = 0; k < r->alternate_times.size() && k < r->alternate_machines.size(); k++)
        if (r->alternate_times[k] == sh.start) {
            for (const string &h : r->alternate_machines[k]) sh.alt_nodes.push_back(text_of(h));
            sh.use_alt_nodes = true;
            break;
        }
    const int shown_occurrence = occurrence_number(string(sh.id.c_str()));
    for (int i = 0; i < r->bound_step_ids.size(); i++) {
        const int paired = i < r->bound_step_occurrences.size() ? r->bound_step_occurrences[i] : -1;
        // Steps bound to the shown occurrence or an earlier one are listed: with 5 shown, steps
        // paired with 3 and 5 appear and one with 7 does not. A step without a pairing counts as
        // -1 and so appears in each occurrence.
        if (paired <= shown_occurrence) sh.steps.push_back(text_of(r->bound_step_ids[i]));
    }
    return sh;
}

std::string shown_id_text(const Shown &sh, const Options &o) {
    if (!o.s) return sh.id;
    if (!sh.series) return trunc_reservation_id(string(sh.id.c_str()), int(sh.id.size())).data();
    int n = -1;
    // The occurrence number is taken off before the truncation and put back after it, so that only
    // the base of the id is shortened.
    std::string base = cut_occurrence_id(string(sh.id.c_str()), n).data();
    std::string out = trunc_reservation_id(string(base.c_str()), int(base.size())).data();
    return n >= 0 ? out + "." + std::to_string(n) : out;
}

std::vector<std::string> node_names(const Shown &sh, bool shorten) {
    // Relies on sh.nodes being set, which holds because shown_of calls takeFieldsOf before any of
    // its returns.
    if (!sh.use_alt_nodes) return list_of(*sh.nodes, 4, shorten);
    std::vector<std::string> out;
    for (const std::string &h : sh.alt_nodes) out.push_back(shorten ? chop_domain(h, 4) : h);
    return out;
}

// The Zorbane values of the occurrence shown: its partition's c-nodes,
// connection, shape, base partitions and name (none: 0 and empty texts).
struct ZbShown {
    long cnodes = 0;
    std::string connection, shape, partition;
    std::vector<std::string> bps;
};

ZbShown zorbane_of(const Reservation *r) {
    ZbShown z;
    const Reservation *occ = occurrence_of(r);
    // The partition of the occurrence comes first; that of the series is used when the occurrence
    // has none.
    const ZbPartition *p = occ->zb_partition != nullptr ? occ->zb_partition : r->zb_partition;
    if (p == nullptr) return z;
    z.cnodes = p->size;
    z.connection = enum_to_connection(p->connection);
    const int shape[3] = {p->shape.x, p->shape.y, p->shape.z};
    // Without c-nodes the shape stays empty, so that no "0x0x0" is printed.
    if (z.cnodes != 0) z.shape = numbers_to_shape(shape);
    for (int i = 0; i < p->base_partitions.size(); i++)
        z.bps.push_back(p->base_partitions[i].data());
    z.partition = p->id.data();
    return z;
}

}  // namespace

std::string long_form(const Listed &l, const Options &o) {
    const Reservation *r = l.r;
    // Owned here for the whole function: shown_of only borrows the pointer, and the future block
    // below reads the schedule again.
    std::unique_ptr<CrontabSchedule> S = schedule_of(r);
    Shown sh = shown_of(l, o, S.get());
    if (!sh.listed) return "";
    const std::string id = shown_id_text(sh, o);
    // Whole minutes, and the expected end below is computed from them: 150 seconds print as 2
    // minutes and an end 120 seconds after the start.
    const long minutes = sh.duration / 60;
    std::vector<std::string> users = list_of(*sh.users, 1, o.s);
    std::vector<std::string> groups = list_of(*sh.groups, 2, o.s);
    std::vector<std::string> nodes = node_names(sh, o.s);
    std::vector<std::string> steps;
    for (const std::string &st : sh.steps) steps.push_back(o.s ? chop_domain(st, 8) : st);
    // Writes one indented line for each entry; an empty list adds nothing after its count of 0.
    auto lines = [](const std::vector<std::string> &v) {
        std::string out;
        for (const std::string &s : v) out += cat(52, 28, "                   %1$s\n", s.c_str());
        return out;
    };
    std::string out;
    out += cat(52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
    out += cat(52, 12, "               ID: %1$s\n", id.c_str());
    out += cat(52, 13, "    Creation Time: %1$s\n", nls_time(r->creation_time).c_str());
    out += cat(52, 14, "            Owner: %1$s\n", r->owner.data());
    out += cat(52, 15, "            Group: %1$s\n", r->group.data());
    out += cat(52, 16, "       Start Time: %1$s\n", nls_time(sh.start).c_str());
    out += cat_num(52, 17, "         Duration: %1$ld minutes\n", minutes);
    out += cat(52, 18, "Expected End Time: %1$s\n", nls_time(sh.start + minutes * 60).c_str());
    out += cat(52, 19, "           SHARED: %1$s\n", yes_no(sh.mode & Reservation::SHARED).c_str());
    out += cat(52, 20, "   REMOVE_ON_IDLE: %1$s\n",
               yes_no(sh.mode & Reservation::REMOVE_ON_IDLE).c_str());
    out += cat(52, 54, "   Binding Method: %1$s\n", binding_text(r->mode).c_str());
    out += cat(52, 21, "           Status: %1$s\n", reservation_state_string(sh.state, true));
    const Reservation *occ = occurrence_of(r);
    out += cat(52, 22, "      Modified By: %1$s\n", occ->last_modified_by.data());
    out += cat(52, 23, "Modification Time: %1$s\n", nls_time(occ->modification_time).c_str());
    out += cat_num(52, 24, "            Users: %1$ld\n", long(users.size())) + lines(users);
    out += cat_num(52, 25, "           Groups: %1$ld\n", long(groups.size())) + lines(groups);
    out += cat_num(52, 26, "            Nodes: %1$ld\n", long(nodes.size())) + lines(nodes);
    out += cat_num(52, 27, "        Job Steps: %1$ld\n", long(steps.size())) + lines(steps);
    if (o.zorbane) {
        const ZbShown z = zorbane_of(r);
        out += cat_num(52, 32, "       ZB C-nodes: %1$ld\n", z.cnodes);
        out += cat(52, 33, "    ZB Connection: %1$s\n", z.connection.c_str());
        out += cat(52, 34, "         ZB Shape: %1$s\n", z.shape.c_str());
        // Formatted directly because this message takes an int, while cat_num passes a long.
        string bps_line;
        dprintfToBuf(bps_line, 3, 52, 35, "           ZB BPs: %1$1d\n", int(z.bps.size()));
        out += std::string(bps_line.data()) + lines(z.bps);
        out += cat(52, 44, "     ZB Partition: %1$s\n", z.partition.c_str());
    }
    // One-time reservations end here, and so does a series when one particular occurrence was
    // asked for.
    if (!sh.series || !sh.future || !S) return out;

    // The future occurrences of the series.
    out += cat(52, 45,
               "--------------------------- Future Occurrences ---------------------------\n", "");
    out += cat(52, 46, "       Expiration: %1$s\n",
               r->expiration == -1 ? "none" : nls_time(r->expiration).c_str());
    out += cat(52, 47, "       Recurrence: %1$s\n", r->recurrence.data());
    for (const std::string &line : recurrence_lines(*S))
        if (!line.empty()) out += cat(52, 48, "                   %1$s\n", line.c_str());
    // Both ends are included, so 3 to 7 makes 5 occurrences. A series without an end shows as many
    // as one period holds.
    int count = sh.last == -2 ? S->occurrencesPerPeriod() : sh.last - sh.first + 1;
    // A last number more than one below the first would make the count negative; it is treated as
    // an empty range.
    if (count < 0) count = 0;
    bool written = false;
    for (int n = sh.first; n < sh.first + count; n++) {
        // Canceled numbers are left out and not replaced, so fewer lines than count may appear.
        if (r->isCanceledOccurrence(n)) continue;
        const int64_t t = written ? S->timeAtIndex(n) : sh.start;
        std::string when = nls_time(t);
        if (!written) {
            out += cat(52, 50, "       Start Time:", "");
            string piece_text;
            dprintfToBuf(piece_text, 3, 52, 51, " (%1$ld) (%2$s)\n", long(n), when.c_str());
            out += piece_text.data();
        } else {
            string piece_text;
            dprintfToBuf(piece_text, 3, 52, 52, "                   (%1$ld) (%2$s)\n", long(n),
                         when.c_str());
            out += piece_text.data();
        }
        written = true;
    }
    // Reached with written still false when the range is empty or all its occurrences are
    // canceled.
    if (!written) out += cat(52, 49, "       Start Time: (none)\n", "");
    std::string canceled;
    for (int i = 0; i < r->canceled_occurrences.size(); i++)
        canceled += std::to_string(r->canceled_occurrences[i]) + " ";
    if (canceled.empty()) canceled = "(none)";
    out += cat(52, 53, "    Canceled OIDs: %1$s\n", canceled.c_str());
    // From here on the values are those of the series object itself, not of the occurrence shown
    // above.
    out += cat_num(52, 17, "         Duration: %1$ld minutes\n", long(r->duration / 60));
    out += cat(52, 19, "           SHARED: %1$s\n", yes_no(r->mode & Reservation::SHARED).c_str());
    out += cat(52, 20, "   REMOVE_ON_IDLE: %1$s\n",
               yes_no(r->mode & Reservation::REMOVE_ON_IDLE).c_str());
    std::vector<std::string> own_users = list_of(r->users, 1, o.s);
    std::vector<std::string> own_groups = list_of(r->groups, 2, o.s);
    std::vector<std::string> all_steps = list_of(r->bound_step_ids, 8, true);
    out += cat_num(52, 24, "            Users: %1$ld\n", long(own_users.size())) + lines(own_users);
    out +=
        cat_num(52, 25, "           Groups: %1$ld\n", long(own_groups.size())) + lines(own_groups);
    out += cat_num(52, 27, "        Job Steps: %1$ld\n", long(all_steps.size())) + lines(all_steps);
    return out;
}

// Writes one reservation as a single line of fields separated by "!". The order is fixed: 12
// single values, then a count and a comma-separated list for users, groups, nodes and steps, which
// makes 20 fields, and 6 more with the Zorbane option. Whoever splits the line depends on these
// positions, so a new field in the middle would shift the rest.
std::string raw_form(const Listed &l, const Options &o) {
    const Reservation *r = l.r;
    std::unique_ptr<CrontabSchedule> S = schedule_of(r);
    Shown sh = shown_of(l, o, S.get());
    if (!sh.listed) return "";
    const std::string id = shown_id_text(sh, o);
    const int64_t start = sh.start;
    std::vector<std::string> fields;
    // An empty list gives an empty text that is still stored as a field, which keeps the later
    // positions unchanged.
    auto joined = [](const std::vector<std::string> &v) {
        std::string out;
        for (size_t i = 0; i < v.size(); i++) {
            if (i > 0) out += cat(1, 120, ",", "");
            out += cat(14, 419, "%1$s", v[i].c_str());
        }
        return out;
    };
    auto add = [&](const std::string &s) { fields.push_back(cat(14, 419, "%1$s", s.c_str())); };
    auto add_num = [&](long n) { fields.push_back(cat_num(14, 644, "%1$ld", n)); };
    const Reservation *occ = occurrence_of(r);
    add(id);
    add(nls_time(r->creation_time));
    add(r->owner.data());
    add(r->group.data());
    add(nls_time(start));
    add_num(long(r->duration / 60));
    add(nls_time(start + long(sh.duration / 60) * 60));
    // This flag comes before SHARED here, the reverse of the long form.
    add(yes_no(sh.mode & Reservation::REMOVE_ON_IDLE));
    add(yes_no(r->mode & Reservation::SHARED));
    add(reservation_state_string(sh.state, true));
    add(occ->last_modified_by.data());
    add(nls_time(occ->modification_time));
    std::vector<std::string> users = list_of(*sh.users, 1, o.s);
    std::vector<std::string> groups = list_of(*sh.groups, 2, o.s);
    std::vector<std::string> nodes = node_names(sh, o.s);
    std::vector<std::string> steps = list_of(r->bound_step_ids, 8, o.s);
    add_num(long(users.size()));
    // Stored without add, since joined has already passed each name through the catalog format.
    fields.push_back(joined(users));
    add_num(long(groups.size()));
    fields.push_back(joined(groups));
    add_num(long(nodes.size()));
    fields.push_back(joined(nodes));
    add_num(long(steps.size()));
    fields.push_back(joined(steps));
    if (o.zorbane) {
        const ZbShown z = zorbane_of(r);
        add_num(z.cnodes);
        add(z.connection);
        add(z.shape);
        add_num(long(z.bps.size()));
        fields.push_back(joined(z.bps));
        add(z.partition);
    }
    std::string out;
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0) out += cat(14, 645, "!", "");
        out += fields[i];
    }
    return out + "\n";
}

// Finds the first and last occurrence numbers that fall in a time window, or from now on without
// one. T0 is the start of the series, D the duration in seconds and X the expiration, with -1 for
// none. A first of -1 means that no occurrence fits, and a last of -2 that the series has no end.
// Rejected arguments also return -1, but then first and last are not written, so callers must give
// them a value beforehand.
int CalculateOid(bool recurring, const RecurringSchedule *S, int D, int64_t T0, int64_t X,
                 int current_occurrence, const int64_t *begin, const int64_t *end, int64_t now,
                 int *first, int *last) {
    if (begin != nullptr && *begin <= 0) return -1;
    if (end != nullptr && *end <= 0) return -1;
    if (begin != nullptr && end != nullptr && *begin > *end) return -1;
    // A one-time reservation has the single number 0, whatever the window.
    if (!recurring) {
        *first = 0;
        *last = 0;
        return 0;
    }
    if (S == nullptr) return -1;
    auto index_of_next = [&](int64_t t) { return S->indexAtTime(S->nextOccurrence(t)); };
    // The number of the series' first occurrence: 0, or after a new
    // recurrence the number the old one had reached.
    const int first_number = std::max(0, index_of_next(T0));
    auto first_after = [&](int64_t ref) {
        // Before the series' start its first occurrence is the next one,
        // whatever the schedule gives for times before its first.
        if (ref <= T0) return first_number;
        // Steps back by one if the previous occurrence is still running at ref. With a previous
        // start of 1000 and a duration of 600, a ref of 1500 or 1600 gives the previous number and
        // 1601 gives the next.
        int i = index_of_next(ref);
        if (i < 0) return -1;
        // There is no earlier occurrence in this series to step back to.
        if (i <= first_number) return i;
        return S->timeAtIndex(i - 1) + D < ref ? i : i - 1;
    };
    int f;
    if (begin == nullptr && end == nullptr) {
        f = first_after(now);
    } else if (end == nullptr) {
        // A series that starts at or after begin shows its first occurrence; one that expired
        // before begin has none to show.
        if (T0 >= *begin)
            f = first_number;
        else if (X != -1 && X < *begin)
            f = -1;
        else
            f = first_after(*begin);
    } else if (begin == nullptr) {
        // Without a begin the list starts at the current occurrence, or at the first number if
        // none is known, unless the series starts after the end.
        f = T0 > *end ? -1 : (current_occurrence >= 0 ? current_occurrence : first_number);
    } else {
        if (T0 > *end)
            f = -1;
        else if (T0 >= *begin)
            f = first_number;
        else if (X != -1 && X < *begin)
            f = -1;
        else
            f = first_after(*begin);
    }
    int l;
    if (end != nullptr) {
        // The earlier of expiration and end limits the range.
        int64_t L = (X != -1 && X <= *end) ? X : *end;
        int64_t t = S->nextOccurrence(L);
        l = S->indexAtTime(S->timeAtIndex(S->indexAtTime(t) - 1));
    } else if (X == -1) {
        // No end and no expiration: the range stays open, and long_form then asks the schedule how
        // many occurrences to print.
        l = -2;
    } else {
        int64_t t = S->nextOccurrence(X);
        // An occurrence that starts exactly at the expiration still counts, so its own number is
        // taken; otherwise the last is the one before t.
        l = X >= t ? S->indexAtTime(t) : S->indexAtTime(S->timeAtIndex(S->indexAtTime(t) - 1));
    }
    *first = f;
    *last = l;
    // Can be -1 here as well, when the arguments were valid but no occurrence fits; in that case
    // both outputs have been written.
    return f;
}

}  // namespace mzqres
