/*
 * Builds the standard and the -b tables from step records. standard() filters and counts the
 * steps, settles the column widths, then renders each step through values() or zorbaneValues() and
 * line(), and sorts the finished lines by state rank, priority and date. The widths in _cols are
 * shared state: they are widened before the heading, separator or any step line is made, and a
 * wide listing keeps them widened for a later call on the same object.
 */
#include "MzqListing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <strings.h>

#include "MzqFormat.h"
#include "MzqStateNames.h"
#include "coremz/model/Step.h"
#include "coremz/model/ZbTypes.h"
#include "coremz/runtime/Nls.h"

namespace {

std::string trimDomain(const std::string &host) {
    size_t dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

// Cut to n characters with the last kept one replaced by "-".
std::string cutMarked(const std::string &s, int n) {
    // idString() passes a text longer than n, so the mark replaces a character where something was
    // really cut. A width of zero or less gives an empty text, which also keeps the last-character
    // index valid.
    if (n <= 0) return "";
    std::string r = s.substr(0, size_t(n));
    r[r.size() - 1] = '-';
    return r;
}

// The sort keys stand beside the finished text, so each line is rendered once and the sort
// compares plain integers.
struct QueuedLine {
    int rank;
    int sysprio;
    int64_t queue_date;
    std::string text;
};

}  // namespace

void MzqCounts::add(const MzqCounts &o) {
    total += o.total;
    waiting += o.waiting;
    pending += o.pending;
    running += o.running;
    held += o.held;
    preempted += o.preempted;
}

MzqListing::MzqListing(bool wide, bool zorbane) : _wide(wide), _zorbane(zorbane) {
    // The order of the entries must match the COL_ and ZCOL_ enums and the vectors of values() and
    // zorbaneValues(), since line() pairs them by index. The middle number is the heading's
    // message number in catalog set 14.
    if (zorbane)
        _cols = {{"Id", 768, 24}, {"Owner", 769, 10}, {"Submitted", 770, 11},  {"MZ", 776, 2},
                 {"ZB", 777, 2},  {"PT", 778, 2},     {"Partition", 779, -16}, {"Size", 780, -6}};
    else
        _cols = {{"Id", 768, 24}, {"Owner", 769, 10}, {"Submitted", 770, 11},  {"ST", 771, 2},
                 {"PRI", 772, 3}, {"Class", 773, 12}, {"Running On", 774, -11}};
}

std::string MzqListing::idString(const MzqStepRec &s, int total_width, int host_width,
                                 int number_width) const {
    std::string host = trimDomain(s.host);
    std::string number = std::to_string(s.job_number) + "." + std::to_string(s.step_number);
    int hl = int(host.size()), nl = int(number.size());
    // One character is kept for the dot, so with a total of 24 the host and number may take 23
    // together. When both exceed their shares, 18 + 1 + 5 fills the 24 exactly.
    if (!_wide && hl + nl > total_width - 1) {
        if (hl > host_width && nl > number_width) {
            host = cutMarked(host, host_width);
            number = cutMarked(number, number_width);
        } else if (nl > number_width) {
            // The number gets the room a short host leaves: with a total of 17 and a host of 10,
            // 17 - 10 - 1 = 6 characters, so "123456789.12" becomes "12345-".
            number = cutMarked(number, total_width - hl - 1);
        } else {
            // Here the number is within its share and stays whole; "55.0" leaves the host 24 - 4 -
            // 1 = 19 characters, the last of them the mark.
            host = cutMarked(host, total_width - nl - 1);
        }
    }
    std::string id = host + "." + number;
    if (id.size() > 1023) id.resize(1023);
    return id;
}

// States without a case share rank 6, so they come after those ranked 9 to 15 and before states 6,
// 10 and 8.
int MzqListing::rank(int state) {
    switch (state) {
        case 3:
            return 15;
        case 2:
            return 14;
        case 1:
            return 13;
        case 0:
            return 12;
        case 15:
            return 11;
        case 17:
            return 10;
        case 19:
            return 9;
        case 6:
            return 3;
        case 10:
            return 2;
        case 8:
            return 1;
        default:
            return 6;
    }
}

bool MzqListing::count(const MzqStepRec &s, MzqCounts &c) {
    if (!MzqStateNames::known(s.state)) return false;
    switch (s.state) {
        case 0:
        case 15:
            // A hold flag outweighs the state here: a held step in state 0 or 15 counts as held,
            // though rank() still sorts it by its state.
            if (s.flags & (MzqStateNames::REC_USER_HOLD | MzqStateNames::REC_SYSTEM_HOLD))
                c.held++;
            else
                c.waiting++;
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            c.pending++;
            break;
        case 3:
            c.running++;
            break;
        case 17:
        case 18:
        case 19:
            c.held++;
            break;
        case 20:
            c.preempted++;
            break;
        default:
            // This return skips the total, so total grows exactly when one of the five state
            // counts does.
            return true;  // listed, not counted
    }
    c.total++;
    return true;
}

const std::string &MzqListing::submittedText(int64_t when) const {
    // The flag is needed because 0 is both the initial _last_submitted and a time values() can
    // pass. The returned reference is to the kept text, which the next call with another time
    // overwrites; the callers copy it into their vectors.
    if (!_have_submitted || when != _last_submitted) {
        _last_submitted_text = ShortDateString(when);
        _last_submitted = when;
        _have_submitted = true;
    }
    return _last_submitted_text;
}

std::string MzqListing::runningOn(const MzqStepRec &s, int active, int idle) {
    // Tested before the machine, so an active scale-across step shows its option even with no
    // first machine. The comparison ignores case.
    if (strcasecmp(s.cluster_option.c_str(), "scale_across") == 0)
        return active ? "scale_across" : "";
    if (s.first_machine.empty()) return "";
    if (active) return trimDomain(s.first_machine);
    return idle ? "(alloc)" : "";
}

std::vector<std::string> MzqListing::values(const MzqStepRec &s) const {
    int active = 0, idle = 0;
    // Must run before the list below, because it sets the active and idle marks that runningOn()
    // reads.
    std::string st = GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
    return {idString(s, 24, 18, 5),
            s.job ? s.job->owner : "",
            submittedText(s.job ? s.job->queue_date : 0),
            st,
            std::to_string(s.user_priority),
            s.class_name,
            runningOn(s, active, idle)};
}

std::vector<std::string> MzqListing::zorbaneValues(const MzqStepRec &s) const {
    int active = 0, idle = 0;
    std::string st = GetStepStatus(s.state, s.flags, 2, &active, &idle, s.preempt_reason);
    std::vector<std::string> v = {idString(s, 24, 18, 5),
                                  s.job ? s.job->owner : "",
                                  submittedText(s.job ? s.job->queue_date : 0),
                                  st,
                                  "",
                                  "",
                                  "",
                                  ""};
    const Step *core = s.step;
    // The last four values stay empty strings for an idle step or one without a partition, so the
    // vector still has an entry for each column.
    if (!idle && core != nullptr && !core->zb_partition_allocated.empty()) {
        v[ZCOL_ZB] = std::string(enum_to_string(static_cast<zb_job_state_t>(core->zb_job_state)))
                         .substr(0, 2);
        v[ZCOL_PT] =
            std::string(enum_to_string(static_cast<zb_partition_state_t>(core->zb_partition_state)))
                .substr(0, 2);
        v[ZCOL_PARTITION] = std::string(core->zb_partition_allocated.data());
        v[ZCOL_SIZE] = std::to_string(core->zb_size_allocated);
    }
    return v;
}

std::string MzqListing::line(const std::vector<std::string> &v) const {
    // Each value fitted as FitColumn() fits it, straight into the line (a
    // listing of thousands of steps made a copy of every value).
    std::string out;
    // v needs at least as many entries as _cols. A class of 17 characters in width 12 is cut to
    // 12, while a machine of 13 in width -11 is kept whole and makes the line longer.
    for (size_t i = 0; i < _cols.size(); i++) {
        if (i) out += ' ';
        const std::string &text = v[i];
        const int width = _cols[i].width;
        const size_t mag = size_t(width < 0 ? -width : width);
        if (width > 0 && text.size() > mag)
            out.append(text, 0, mag);
        else
            out += text;
        if (text.size() < mag) out.append(mag - text.size(), ' ');
    }
    return out;
}

std::string MzqListing::standard(const std::vector<MzqStepRec *> &steps, MzqCounts &counts) {
    std::vector<const MzqStepRec *> listed;
    for (const MzqStepRec *s : steps) {
        // Steps dropped here never reach count(), so under -b the summary leaves out steps of
        // other types.
        if (!s || !s->job || (_zorbane && s->job_type != 4)) continue;
        if (count(*s, counts)) listed.push_back(s);
    }
    if (listed.empty()) return "";
    if (_wide) {
        for (const MzqStepRec *s : listed) {
            std::vector<std::string> v = _zorbane ? zorbaneValues(*s) : values(*s);
            WidenColumn(_cols[COL_ID].width, v[COL_ID].size());
            WidenColumn(_cols[COL_OWNER].width, v[COL_OWNER].size());
            if (_zorbane)
                WidenColumn(_cols[ZCOL_PARTITION].width, v[ZCOL_PARTITION].size());
            else
                WidenColumn(_cols[COL_CLASS].width, v[COL_CLASS].size());
        }
    }
    std::vector<std::string> heads;
    // Headings widen their columns in both modes, as a catalog heading can be longer than the
    // default one. The separators below are measured after this, so they match the final widths.
    for (Column &c : _cols) {
        std::string h = mzcatgets(14, c.number, c.header);
        WidenColumn(c.width, h.size());
        heads.push_back(h);
    }
    std::string dash = _zorbane ? mzcatgets(14, 784, "_") : mzcatgets(14, 783, "-");
    std::vector<std::string> seps;
    for (Column &c : _cols) {
        std::string sep;
        for (int i = 0, n = c.width < 0 ? -c.width : c.width; i < n; i++) sep += dash;
        seps.push_back(sep);
    }

    std::vector<QueuedLine> lines;
    for (const MzqStepRec *s : listed)
        lines.push_back({rank(s->state), s->q_sysprio, s->job->queue_date,
                         line(_zorbane ? zorbaneValues(*s) : values(*s))});
    // Higher rank and higher priority come first, then the earlier queue date; the stable sort
    // leaves steps equal in all three in record order.
    std::stable_sort(lines.begin(), lines.end(), [](const QueuedLine &a, const QueuedLine &b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.sysprio != b.sysprio) return a.sysprio > b.sysprio;
        return a.queue_date < b.queue_date;
    });

    std::string out = line(heads) + "\n" + line(seps) + "\n";
    for (const QueuedLine &l : lines) out += l.text + "\n";
    return out;
}

std::string MzqListing::summary(const MzqCounts &c, bool query_all) {
    const char *fmt =
        query_all
            ? mzcatgets(14, 522,
                        "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, "
                        "%5$d held, %6$d preempted\n")
            : mzcatgets(14, 606,
                        "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, "
                        "%5$d held, %6$d preempted\n");
    char buf[512];
    // The arguments follow the numbering 1 to 6 in the formats; a text beyond 511 characters is
    // cut.
    snprintf(buf, sizeof buf, fmt, c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
    return buf;
}
