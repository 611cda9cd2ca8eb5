/*
 * Prints job steps as rows of columns chosen by the user, each category being a value with one bit
 * set. CheckUserFormat() turns a name into its value, the constructor turns values into columns,
 * and value() or rawValue() gives the text of a cell. The padded listing needs an order of calls:
 * measure() for the steps, then header(), which may widen columns further, then separator() and
 * line(), which use the widths as they stand. raw() depends on none of this, since it joins
 * unpadded cells with '!'.
 */
#include "MzqCustomListing.h"

#include <cstring>

#include "MzqFormat.h"
#include "MzqListing.h"
#include "MzqStateNames.h"
#include "coremz/model/Step.h"
#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/Catalog.h"

namespace {

// The categories in table order; the bit of position i is i for 0 to 6 and
// i + 1 from 7 on.
const char *const kNames[] = {"jn", "sn", "id", "o",  "st", "dq", "dd", "dc", "dh", "cc", "p",
                              "is", "jt", "nh", "nw", "c",  "gl", "gu", "a",  "h",  "R",  "X",
                              "Xs", "Xk", "Xu", "Xf", "fj", "ZB", "PT", "BB", "BS"};
const int kCount = int(sizeof kNames / sizeof kNames[0]);

// Bit 7 is skipped: "dd" at position 6 gives 64 and "dc" at position 7 gives 256. The last name,
// "BS" at position 30, lands on bit 31 and is negative as an int, so an unknown category must be
// told by -1 and not by its sign.
int valueOf(int position) {
    int bit = position < 7 ? position : position + 1;
    return int(1u << bit);
}

// Has to stay in step with kNames and valueOf(): the bit is the place of the name in the table,
// plus one from "dc" on. The constants are unsigned because of bit 31, so the switches cast the
// int category back before comparing.
enum : unsigned {
    JN = 1u << 0,
    SN = 1u << 1,
    ID = 1u << 2,
    OW = 1u << 3,
    ST = 1u << 4,
    DQ = 1u << 5,
    DD = 1u << 6,
    DC = 1u << 8,
    DH = 1u << 9,
    CC = 1u << 10,
    PR = 1u << 11,
    IS = 1u << 12,
    JT = 1u << 13,
    NH = 1u << 14,
    NW = 1u << 15,
    CL = 1u << 16,
    GL = 1u << 17,
    GU = 1u << 18,
    AC = 1u << 19,
    HO = 1u << 20,
    RS = 1u << 21,
    XS = 1u << 22,
    XSS = 1u << 23,
    XK = 1u << 24,
    XU = 1u << 25,
    XF = 1u << 26,
    FJ = 1u << 27,
    ZB = 1u << 28,
    PT = 1u << 29,
    BB = 1u << 30,
    BS = 1u << 31
};

// One column as it starts out. The number and header are what header() passes to
// Catalog::message(), and grows marks the columns that measure() may widen. The width may be
// negative, in which case separator() goes by its size.
struct Def {
    unsigned value;
    const char *header;
    int number;
    int width;
    bool grows;
};
const Def kColumns[] = {
    {JN, "Job Name", 147, 20, true},
    {SN, "Step Name", 148, 20, true},
    {ID, "Step Id", 149, 24, true},
    {OW, "Owner", 150, 11, true},
    {ST, "ST", 151, 2, false},
    {DQ, "Queue Date", 152, 11, false},
    {DD, "Disp. Date", 153, 11, false},
    {DC, "Comp. Date", 154, 11, false},
    {DH, "Hold Until", 155, 11, false},
    {CC, "CC", 156, 3, false},
    {PR, "PRI", 157, 3, false},
    {IS, "Im.Size", 158, 11, false},
    {JT, "Type", 159, 4, false},
    {NH, "NM", 160, 4, false},
    {NW, "NW", 161, 4, false},
    {CL, "Class", 162, 10, true},
    {GL, "MZ Group", 163, 10, true},
    {GU, "Unix Group", 164, 10, true},
    {AC, "Account", 165, 8, true},
    {HO, "Running On", 166, 24, true},
    {RS, "Reservation ID", 633, 24, true},
    {XS, "Scheduling Cluster", 668, 18, true},
    {XSS, "Submitting Cluster", 669, 18, true},
    {XK, "User Requested Cluster", 670, 24, true},
    {XU, "Submitting User", 673, 18, true},
    {XF, "Sending Cluster", 692, 18, true},
    {FJ, "Favored Job", 781, 11, false},
    {ZB, "ZB", 777, 2, false},
    {PT, "PT", 778, 2, false},
    {BB, "Partition", 779, 16, true},
    {BS, "Size", 780, -6, false},
};

// Keeps a number within a narrow column: with a limit of 999, 1500 shows as 999 and -7 as -1.
std::string clamp(int64_t v, int64_t most) {
    if (v < 0) return "-1";
    return std::to_string(v < most ? v : most);
}

// States 9 and 13 are ended here but not in withCode(), so such a step shows its completion date
// and an empty completion code.
bool ended(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool withCode(int state) { return state == 8 || state == 10 || state == 12 || state == 14; }

// A time of zero or less gives an empty cell. The padded listing asks for form 0 and the raw one
// for form 1.
std::string timeOf(int64_t when, int form) { return when > 0 ? CreateTimeString(when, form) : ""; }

// The machine the host rule names: the first one while the step is active,
// "(alloc)" while it is idle.
std::string hostRule(const MzqStepRec &s, bool full) {
    if (s.machines.empty() || s.machines[0].name.empty()) return "";
    int active = 0, idle = 0;
    // Called for the two flags alone; the text it returns is not used.
    GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
    if (active) {
        const std::string &n = s.machines[0].name;
        // The short form ends at the first dot, so "node1.pool" gives "node1". Without a dot,
        // find() returns npos and substr() keeps the whole name.
        return full ? n : n.substr(0, n.find('.'));
    }
    return idle ? "(alloc)" : "";
}

// A reservation id cut to width with a "-" mark; width 0 keeps it whole.
std::string truncReservation(const std::string &id, int width) {
    if (width <= 0 || int(id.size()) <= width) return id;
    std::string r = id.substr(0, size_t(width));
    // The mark takes the place of the last character kept, so the result is exactly width long:
    // "abcdefg" cut to 5 gives "abcd-".
    r[r.size() - 1] = '-';
    return r;
}

}  // namespace

// Returns 0 for a category that may be added, -1 for a null or unknown name and -2 for one already
// in list. The value is stored in all three cases, so it is valid after -2 as well. Names must
// match in case.
int MzqCustomListing::CheckUserFormat(const char *name, const int *list, int count, int *value) {
    int found = -1;
    for (int i = 0; name != nullptr && i < kCount; i++) {
        if (strcmp(name, kNames[i]) == 0) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        *value = -1;
        return -1;
    }
    *value = valueOf(found);
    for (int i = 0; i < count; i++)
        if (list[i] == *value) return -2;
    return 0;
}

// The result of the check is ignored, so a category already in list still gives its value; only an
// unknown or null name gives -1.
int MzqCustomListing::categoryValue(const char *name, int *list, int count) {
    int value = -1;
    CheckUserFormat(name, list, count, &value);
    return value;
}

// The reverse of the name lookup; a value that matches no category gives an empty string.
const char *MzqCustomListing::categoryName(int value) {
    for (int i = 0; i < kCount; i++)
        if (valueOf(i) == value) return kNames[i];
    return "";
}

// The table is filled on the first call and left alone after that, so pointers into it stay good.
// The values are cast to int as in valueOf(), which lets the negative value of "BS" compare equal.
const MzqCustomListing::Column *MzqCustomListing::find(int value) {
    static std::vector<Column> table;
    if (table.empty())
        for (const Def &d : kColumns)
            table.push_back({int(d.value), d.header, d.number, d.width, d.grows});
    for (const Column &c : table)
        if (c.value == value) return &c;
    return nullptr;
}

MzqCustomListing::MzqCustomListing(const std::vector<int> &categories, bool wide) : _wide(wide) {
    for (int v : categories) {
        // A value without a column is left out of both lists, which keeps them the same in length
        // and order. The column is copied, so widening it does not touch the shared table.
        if (const Column *c = find(v)) {
            _categories.push_back(v);
            _columns.push_back(*c);
        }
    }
}

void MzqCustomListing::measure(const MzqStepRec *s) {
    if (s == nullptr) return;
    for (Column &c : _columns)
        if (c.grows) WidenColumn(c.width, value(*s, c.value).size());
}

std::string MzqCustomListing::header() {
    std::string out;
    for (size_t i = 0; i < _columns.size(); i++) {
        Column &c = _columns[i];
        std::string h = Catalog::message(14, c.number, c.header).data();
        // The heading from the catalog may be longer than the column, so here the fixed columns
        // can widen too. The new width stays in _columns for separator() and line().
        WidenColumn(c.width, h.size());
        if (i) out += ' ';
        out += FitColumn(h, c.width);
    }
    return out + "\n";
}

std::string MzqCustomListing::separator() {
    std::string dash = Catalog::message(14, 783, "-").data();
    std::string out;
    for (size_t i = 0; i < _columns.size(); i++) {
        if (i) out += ' ';
        // The size column starts at -6 and still needs its dashes, so the sign is dropped for the
        // count.
        int mag = _columns[i].width < 0 ? -_columns[i].width : _columns[i].width;
        for (int k = 0; k < mag; k++) out += dash;
    }
    return out + "\n";
}

std::string MzqCustomListing::line(const MzqStepRec *s) {
    // No step gives no line at all, not even the newline.
    if (s == nullptr) return "";
    std::string out;
    for (size_t i = 0; i < _columns.size(); i++) {
        if (i) out += ' ';
        out += FitColumn(value(*s, _columns[i].value), _columns[i].width);
    }
    return out + "\n";
}

std::string MzqCustomListing::raw(const MzqStepRec *s) const {
    if (s == nullptr) return "";
    std::string out;
    for (size_t i = 0; i < _categories.size(); i++) {
        // The mark goes between cells and is written for empty ones too, so each row has the same
        // number of fields.
        if (i) out += '!';
        out += rawValue(*s, _categories[i]);
    }
    return out + "\n";
}

// A step without a job gives empty cells for what the job would supply, such as owner or queue
// date, so every use of j is tested first.
std::string MzqCustomListing::value(const MzqStepRec &s, int category) const {
    const MzqJobRec *j = s.job;
    switch (unsigned(category)) {
        case JN:
            return j ? j->job_name : "";
        case SN:
            return s.step_name;
        case ID: {
            MzqListing ids(_wide);
            return ids.idString(s, 24, 18, 5);
        }
        case OW:
            return j ? j->owner : "";
        case ST:
            return GetStepStatus(s.state, s.flags, 4, nullptr, nullptr, s.preempt_reason);
        case DQ:
            return timeOf(j ? j->queue_date : 0, 0);
        case DD:
            return timeOf(s.dispatch_time, 0);
        case DC:
            // The date is shown only in an ended state, even if the step already carries one.
            return ended(s.state) ? timeOf(s.completion_date, 0) : "";
        case DH:
            return timeOf(s.hold_until, 0);
        case CC:
            return withCode(s.state) ? clamp(s.completion_code, 999) : "";
        case PR:
            return clamp(s.user_priority, 999);
        case IS:
            // The limit is the largest number of 11 digits, the starting width of the column.
            // Above it the exponent form is used, so 123456789012 shows as 1.235e+11.
            if (s.image_size > 99999999999LL) return std_format("%.3e", double(s.image_size));
            return std::to_string(s.image_size);
        case JT:
            return s.job_type == 0   ? "SER"
                   : s.job_type == 1 ? "PAR"
                   : s.job_type == 2 ? "PVM3"
                                     : "";
        case NH:
            return clamp(s.machine_count, 9999);
        case NW:
            return clamp(s.user_space_windows, 9999);
        case CL:
            return s.class_name;
        case GL:
            return s.group_name;
        case GU:
            return j ? j->unix_group : "";
        case AC:
            return s.account;
        case HO:
            return hostRule(s, false);
        case RS:
            // A width of 0 turns the cut off for the wide listing; otherwise the limit is the
            // width the column starts with.
            return truncReservation(s.reservation_id, _wide ? 0 : 24);
        case XS:
            return j ? j->scheduling_cluster : "";
        case XSS:
            return j ? j->submitting_cluster : "";
        case XK:
            return j ? j->requested_cluster : "";
        case XU:
            return j ? j->submitting_user : "";
        case XF:
            return j ? j->sending_cluster : "";
        case FJ:
            return (s.flags & MzqStepRec::REC_FAVORED) ? "Yes" : "No";
        case ZB:
        case PT:
        case BB:
        case BS: {
            // The Zorbane job and partition state (with a partition), the
            // partition and the size of a Zorbane step.
            const Step *core = s.step;
            // These four cells stay empty unless the job type is 4 and the step has its core
            // record.
            if (s.job_type != 4 || core == nullptr) return "";
            // Both states depend on an allocated partition and are cut to two characters, the
            // width of their columns.
            const bool has = !core->zb_partition_allocated.empty();
            if (unsigned(category) == ZB)
                return has ? std::string(
                                 enum_to_string(static_cast<zb_job_state_t>(core->zb_job_state)))
                                 .substr(0, 2)
                           : "";
            if (unsigned(category) == PT)
                return has ? std::string(enum_to_string(static_cast<zb_partition_state_t>(
                                             core->zb_partition_state)))
                                 .substr(0, 2)
                           : "";
            if (unsigned(category) == BB) return std::string(core->zb_partition_allocated.data());
            return core->zb_size_allocated != 0 ? std::to_string(core->zb_size_allocated) : "";
        }
    }
    return "";
}

// Holds only the categories whose raw text differs from the padded one: numbers without an upper
// limit, whole host names and reservation ids, the other time form. The rest falls through to
// value(), so a new category needs a case here only if its raw text is different.
std::string MzqCustomListing::rawValue(const MzqStepRec &s, int category) const {
    switch (unsigned(category)) {
        case ID:
            // Joined with dots: host "h", job 3 and step 0 give "h.3.0".
            return s.host + std_format(".%d.%d", s.job_number, s.step_number);
        case ST:
            return GetStepStatus(s.state, s.flags, 8, nullptr, nullptr, s.preempt_reason);
        case DQ:
            return timeOf(s.job ? s.job->queue_date : 0, 1);
        case DD:
            return timeOf(s.dispatch_time, 1);
        case DC:
            return ended(s.state) ? timeOf(s.completion_date, 1) : "";
        case DH:
            return timeOf(s.hold_until, 1);
        case CC:
            return withCode(s.state) ? std::to_string(s.completion_code) : "";
        case PR:
            return std::to_string(s.user_priority);
        case IS:
            return std::to_string(s.image_size);
        case JT:
            return s.job_type == 0   ? "Serial"
                   : s.job_type == 1 ? (s.mpich ? "MPICH Parallel" : "General Parallel")
                   : s.job_type == 2 ? "PVM3"
                                     : "";
        case NH:
            // A negative count becomes 0 here, whereas value() shows it as -1.
            return std::to_string(s.machine_count > 0 ? s.machine_count : 0);
        case NW:
            return std::to_string(s.user_space_windows);
        case HO:
            return hostRule(s, true);
        case RS:
            return s.reservation_id;
    }
    return value(s, category);
}
