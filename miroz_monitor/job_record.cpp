/*
 * Copies the steps of scheduler jobs into flat GuiProc records, formats each as one line of the
 * job list, and sorts them. fill_proc takes what the list needs from the Job and Step objects, so
 * later formatting and sorting read only the record. format_proc_gui builds headings and rows from
 * the same shared column widths, which keeps them aligned. cmdResortJobList ties this together: it
 * sorts cmd_ProcList by the two stored sort codes and then rebuilds cmd_ProcStrings in the same
 * order.
 */
#include "miroz_monitor/job_record.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "miroz_monitor/list_columns.h"
#include "miroz_monitor/two_key_sort.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

ProcList cmd_ProcList;
// After cmdResortJobList, entry i is the line of record i in cmd_ProcList. Code that changes or
// reorders the records must rebuild these lines, or a position in one list no longer fits the
// other.
std::vector<std::string> cmd_ProcStrings;
// Sort codes are indexes into compare_table: 0 is by_owner, while 16 has no compare function
// there.
int JobSortParametersPrimary = 0;
int JobSortParametersSecondary = 16;

namespace {

std::string text(const string &s) { return std::string(static_cast<const char *>(s)); }

// Zero and negative times become 0, which the date columns treat as no date; times beyond 32 bits
// are held at INT32_MAX instead of wrapping.
int clamp_time(int64_t t) {
    if (t <= 0) return 0;
    return t > INT32_MAX ? INT32_MAX : static_cast<int>(t);
}

// The states in which a step's host is recorded and shown; fill_proc and format_proc_gui both use
// this test and so stay in step.
bool running_state(int s) { return s == 1 || s == 2 || s == 3 || s == 20 || s == 21 || s == 22; }

// A column takes w + 1 characters, one leading blank and w of content, so an empty one must be
// that wide too.
std::string blanks(int w) { return std::string(static_cast<size_t>(w) + 1, ' '); }
std::string text_heading(const std::string &label, int w) { return text_col(label, w); }
std::string num_heading(const std::string &label, int w) {
    // Cutting the label first keeps w - l.size() from going below zero, which would wrap to a huge
    // unsigned count. "Hosts" gives " Hos" at width 3 and three blanks plus "Hosts" at width 7.
    std::string l = label.substr(0, static_cast<size_t>(w));
    return " " + std::string(static_cast<size_t>(w) - l.size(), ' ') + l;
}

// The domain is dropped from a host name that is too long for its column.
std::string trim_domain(const std::string &host, bool flag) {
    if (!flag) return host;
    size_t dot = host.find('.');
    // A name with a leading dot is kept whole, since cutting there would leave nothing.
    return dot == std::string::npos || dot == 0 ? host : host.substr(0, dot);
}

// Cuts s to n characters (at least one), the last becoming "-".
void cut_with_dash(std::string &s, long n) {
    // The callers subtract the length of the other half of the identifier, so n can arrive as zero
    // or negative. The floor keeps back() from being called on an empty string. With n = 5,
    // "longname" becomes "long-".
    if (n < 1) n = 1;
    if (s.size() <= static_cast<size_t>(n)) return;
    s.resize(static_cast<size_t>(n));
    s.back() = '-';
}

// Compares rather than subtracts, so values far apart cannot overflow and flip the sign.
int cmp_int(long long a, long long b) { return a < b ? -1 : a > b ? 1 : 0; }
int by_owner(const GuiProc &a, const GuiProc &b) {
    return strcmp(a.owner.c_str(), b.owner.c_str());
}
int by_date(const GuiProc &a, const GuiProc &b) { return cmp_int(a.submit_time, b.submit_time); }
// No usage amount reaches the records: every record compares equal.
int by_usage(const GuiProc &, const GuiProc &) { return 0; }
int by_class(const GuiProc &a, const GuiProc &b) {
    return strcmp(a.job_class.c_str(), b.job_class.c_str());
}
// Host names compare without regard to case, unlike owners, classes and groups.
int by_machine(const GuiProc &a, const GuiProc &b) {
    return strcasecmp(a.id_host.c_str(), b.id_host.c_str());
}
int by_priority(const GuiProc &a, const GuiProc &b) {
    return cmp_int(a.user_priority, b.user_priority);
}
int by_state(const GuiProc &a, const GuiProc &b) { return cmp_int(a.state, b.state); }
int by_running_machine(const GuiProc &a, const GuiProc &b) {
    // Steps without a running host sort before those with one, and two without are equal.
    if (a.running_host.empty() || b.running_host.empty())
        return cmp_int(a.running_host.empty() ? 0 : 1, b.running_host.empty() ? 0 : 1);
    return strcasecmp(a.running_host.c_str(), b.running_host.c_str());
}
int by_group(const GuiProc &a, const GuiProc &b) {
    return strcmp(a.group.c_str(), b.group.c_str());
}
// Two steps both in state 0, or both in state 19, are ordered by flag 0x4 first and then by system
// priority, highest first: the arguments are swapped, so 50 comes before 10. Other pairs go by
// job_dispatch_level. This stays a consistent order for std::sort because no other state shares
// the levels of 0 and 19.
int by_dispatch(const GuiProc &a, const GuiProc &b) {
    if ((a.state == 0 && b.state == 0) || (a.state == 19 && b.state == 19)) {
        int fa = a.step_flags & 0x4, fb = b.step_flags & 0x4;
        if (fa != fb) return fa ? -1 : 1;
        return cmp_int(b.system_priority, a.system_priority);
    }
    return cmp_int(job_dispatch_level(a.state), job_dispatch_level(b.state));
}

// The position is the sort code, so entries cannot be moved without changing what stored codes
// mean. A null marks a code without an order. The size 19 is repeated as the limit in job_compare.
const ProcCompare compare_table[19] = {
    by_owner, by_date,  by_usage, by_class, by_machine,  by_priority, nullptr,
    nullptr,  by_state, nullptr,  nullptr,  nullptr,     nullptr,     by_running_machine,
    nullptr,  nullptr,  nullptr,  by_group, by_dispatch,
};

// std::sort is not stable, so records that compare equal may change places. Only the owning
// pointers move; the address of each record stays the same.
void sort_by(ProcList::iterator first, ProcList::iterator last, ProcCompare c) {
    std::sort(first, last,
              [c](const std::unique_ptr<GuiProc> &a, const std::unique_ptr<GuiProc> &b) {
                  return c(*a, *b) < 0;
              });
}

}  // namespace

std::string GuiProc::step_id() const {
    return id_host + "." + std::to_string(job_number) + "." + std::to_string(step_number);
}
std::string GuiProc::job_id() const { return id_host + "." + std::to_string(job_number); }

// Works from the right because the host may contain dots: "node1.example.com.12.0" gives host
// node1.example.com, job 12, step 0. Without a dot the outputs stay empty and zero, and "12.3"
// gives job 12, step 3 and no host.
void split_step_id(const std::string &id, std::string &host, int &job, int &step) {
    host.clear();
    job = step = 0;
    size_t last = id.rfind('.');
    if (last == std::string::npos) return;
    step = atoi(id.c_str() + last + 1);
    // With the only dot at position 0, last - 1 would wrap round and rfind would find the same dot
    // again.
    size_t before = last == 0 ? std::string::npos : id.rfind('.', last - 1);
    if (before == std::string::npos) {
        job = atoi(id.substr(0, last).c_str());
        return;
    }
    job = atoi(id.substr(before + 1, last - before - 1).c_str());
    host = id.substr(0, before);
}

// Expects a fresh record and non-null job and step. The credential, cluster and running host
// fields are written only when their source is present, so a reused record would keep old values
// in them.
void fill_proc(GuiProc &r, Job *job, Step *s, int reservation_width) {
    split_step_id(text(s->id()), r.id_host, r.job_number, r.step_number);
    r.job_name = text(job->name);
    r.step_name = text(s->name);
    if (Credential *c = job->credential()) {
        r.owner = text(c->user_name);
        r.unix_group = text(c->unix_group);
    }
    r.submit_time = clamp_time(job->queue_date);
    if (ClusterInfo *ci = job->clusterInfo()) {
        r.submitting_cluster = text(ci->submitting_cluster);
        r.scheduling_cluster = text(ci->scheduling_cluster);
        r.sending_cluster = text(ci->sending_cluster);
        r.requested_cluster = text(ci->requested_cluster);
        r.submitting_user = text(ci->submitting_user);
    }
    r.state = s->state_code;
    r.checkpointing = s->ckpt_in_progress ? 1 : 0;
    r.user_priority = s->user_priority;
    const StepVars &v = s->stepVars();
    r.job_class = text(v.step_class);
    // The first assigned machine stands for the whole step; the test before it keeps [0] from
    // reading an empty list.
    if (running_state(r.state) && s->hasAssignedMachines())
        r.running_host = text(s->assignedMachines()[0].name);
    std::string rid = text(s->reservation_id);
    // A positive width shortens the identifier for its column; zero or less keeps it whole.
    r.reservation_id = reservation_width > 0
                           ? text(trunc_reservation_id(string(rid.c_str()), reservation_width))
                           : rid;
    r.hold_until = clamp_time(v.start_date);
    r.dispatch_time = clamp_time(s->dispatch_time);
    r.start_time = clamp_time(s->start_time);
    r.group = text(v.group);
    bool mpich = (v.flags & StepVars::FLAG_MPICH) != 0;
    // "MPICH" comes from type 3, or from type 1 with the MPICH flag; a type outside 1 to 3 reads
    // as "Serial".
    r.job_type_name = s->job_type == 1   ? (mpich ? "MPICH" : "Parallel")
                      : s->job_type == 2 ? "Zorbane"
                      : s->job_type == 3 ? "MPICH"
                                         : "Serial";
    // -1 means unknown and leaves the window column blank, whereas 0 would be printed as a count.
    r.window_count = -1;
    r.host_count = s->hasAssignedMachines() ? static_cast<int>(s->assignedMachines().size()) : 0;
    r.completion_time = clamp_time(s->completion_date);
    r.completion_code = s->completion_code;
    r.account_no = text(v.account);
    r.image_size = v.image_size < 0 ? 0 : v.image_size;
    // Keeps bits 0x4, 0x8 and 0x10: job_state_code reads the upper two as the hold, and
    // by_dispatch and the last column read 0x4. A test on another flag needs this mask widened.
    r.step_flags = s->flags & 0x1c;
    r.system_priority = s->sysprio;
}

std::string job_state_code(const GuiProc &r) {
    // Bit 0x10 alone reads "H", 0x8 alone "S" and both "HS". With neither bit, states 0 and 15
    // give "I" but state 17 still gives "H".
    int hold = r.step_flags & 0x18;
    switch (r.state) {
        case 0:
        case 15:
            return hold == 0x10 ? "H" : hold == 0x18 ? "HS" : hold == 0x8 ? "S" : "I";
        case 1:
            return "P";
        case 2:
            return "ST";
        case 3:
            return r.checkpointing == 1 ? "CK" : "R";
        case 4:
            return "CP";
        case 5:
            return "XP";
        case 6:
            return "RP";
        case 7:
            return "VP";
        case 8:
            return "C";
        case 9:
            return "X";
        case 10:
            return "RM";
        case 11:
            return "V";
        case 12:
            return "CA";
        case 13:
            return "NR";
        case 14:
            return "X";
        case 16:
            return "SX";
        case 17:
            return hold == 0x8 ? "S" : hold == 0x18 ? "HS" : "H";
        case 18:
            return "D";
        case 19:
            return "NQ";
        case 20:
            return "E";
        case 21:
            return "EP";
        case 22:
            return "MP";
        default:
            return "?";
    }
}

std::string job_id_column(const GuiProc &r, int W) {
    std::string S = r.step_name;
    // Shares of the column for host.job and for the step name; with the dot between them they fill
    // W exactly. Width 24 gives 18 + 1 + 5, and width 30 gives t = 3 and so 21 + 1 + 8.
    int pos = 18, off = 5;
    if (W > 24) {
        int t = (W - 24) / 2;
        pos = 18 + t;
        off = W - t - 19;
    }
    // Joined without the dot before the step name, hence the comparison with W - 1. The domain is
    // the first thing given up, before any cutting with a dash.
    std::string whole = r.id_host + "." + std::to_string(r.job_number) + S;
    std::string T = trim_domain(r.id_host, static_cast<int>(whole.size()) > W - 1) + "." +
                    std::to_string(r.job_number);
    if (static_cast<int>(T.size() + S.size()) > W - 1) {
        // Both halves are cut to their shares only when both exceed them. Otherwise the longer
        // half gets all the room the other leaves: at width 24 a two-character step name lets
        // host.job keep 21 characters.
        if (static_cast<int>(T.size()) > pos && static_cast<int>(S.size()) > off) {
            cut_with_dash(T, pos);
            cut_with_dash(S, off);
        } else if (static_cast<int>(S.size()) > off) {
            cut_with_dash(S, W - static_cast<long>(T.size()) - 1);
        } else {
            cut_with_dash(T, W - static_cast<long>(S.size()) - 1);
        }
    }
    std::string col = T + "." + S;
    if (static_cast<int>(col.size()) < W) col.resize(static_cast<size_t>(W), ' ');
    return col;
}

// The text takes 12 characters, one blank and 11 of content, in local time. Padding starts above
// width 11, so width 14 gives 15 characters; a narrower width does not shorten it. With always
// set, even a time of 0 is printed as a date.
std::string job_date_column(int when, int w, bool always) {
    if (!always && when <= 0) return blanks(w);
    time_t t = when;
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, " %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min);
    std::string s = buf;
    if (w > 11) s += std::string(static_cast<size_t>(w - 11), ' ');
    return s;
}

// A null record asks for the heading line. The first column has no leading blank, unlike the
// others, and is padded to its width in both cases.
std::string format_proc_gui(const GuiProc *r) {
    const int *len = column_len;
    const std::string *label = column_label;
    std::string line;
    if (r == nullptr) {
        line = label[0];
        if (static_cast<int>(line.size()) < len[0]) line.resize(static_cast<size_t>(len[0]), ' ');
    } else {
        line = job_id_column(*r, len[0]);
    }
    // The kinds of the other columns: t text, d date, n number.
    static const char kinds[JOB_COLUMNS + 1] = "-ttddddttttttnndnttnttttttt";
    // The kinds string decides only how headings are aligned; the switch decides the rows. A new
    // column needs an entry in both, at the same index.
    for (int c = 1; c < JOB_COLUMNS; c++) {
        int w = len[c];
        // A width of zero or less hides the column in headings and rows alike.
        if (w <= 0) continue;
        char kind = kinds[c];
        if (r == nullptr) {
            line += kind == 'n' ? num_heading(label[c], w) : text_heading(label[c], w);
            continue;
        }
        switch (c) {
            case 1:
                line += text_col(r->job_name, w);
                break;
            case 2:
                line += text_col(r->owner, w);
                break;
            case 3:
                line += job_date_column(r->submit_time, w, true);
                break;
            case 4:
                line += job_date_column(r->hold_until, w, false);
                break;
            case 5:
                line += job_date_column(r->dispatch_time, w, false);
                break;
            case 6:
                line += job_date_column(r->start_time, w, false);
                break;
            case 7: {
                std::string s = " " + job_state_code(*r);
                if (static_cast<int>(s.size()) < w + 1) s.resize(static_cast<size_t>(w) + 1, ' ');
                line += s;
                break;
            }
            case 8: {
                char buf[32];
                // Left-aligned, in keeping with the text heading that kinds gives this column.
                snprintf(buf, sizeof buf, " %-*d", w, r->user_priority);
                line += buf;
                break;
            }
            case 9:
                line += text_col(r->job_class, w);
                break;
            case 10:
                line += text_col(r->group, w);
                break;
            case 11:
                line += text_col(r->job_type_name, w);
                break;
            case 12: {
                std::string h;
                // The domain is dropped only when the full name does not fit, and a step outside
                // the running states shows a blank host.
                if (running_state(r->state) && !r->running_host.empty()) {
                    h = trim_domain(r->running_host, static_cast<int>(r->running_host.size()) > w);
                }
                line += text_col(h, w);
                break;
            }
            case 13:
                line += num_col(r->host_count, w);
                break;
            case 14:
                line += r->window_count == -1 ? blanks(w) : num_col(r->window_count, w);
                break;
            case 15:
                line += job_date_column(r->completion_time, w, false);
                break;
            case 16:
                // Tests the completion time, not the code, because 0 is a possible code and would
                // otherwise show for steps that have not finished.
                line += r->completion_time <= 0 ? blanks(w) : num_col(r->completion_code, w);
                break;
            case 17:
                line += text_col(r->account_no, w);
                break;
            case 18:
                line += text_col(r->unix_group, w);
                break;
            case 19:
                line += num_col(r->image_size, w);
                break;
            case 20:
                line += text_col(r->reservation_id, w);
                break;
            case 21:
                line += text_col(r->scheduling_cluster, w);
                break;
            case 22:
                line += text_col(r->submitting_cluster, w);
                break;
            case 23:
                line += text_col(r->sending_cluster, w);
                break;
            case 24:
                line += text_col(r->requested_cluster, w);
                break;
            case 25:
                line += text_col(r->submitting_user, w);
                break;
            case 26:
                line += text_col((r->step_flags & 0x4) ? "Yes" : "No", w);
                break;
        }
    }
    return line;
}

// Null covers both an out-of-range code and an empty slot in the table, so a caller needs one
// test.
ProcCompare job_compare(int code) {
    if (code < 0 || code >= 19) return nullptr;
    return compare_table[code];
}

// Lower levels sort first: states 3 and 20 to 22 have level 0, then come 2, 1, 0 and 19. State 23
// and unknown states go last with 99. Keep levels 3 and 4 for states 0 and 19 alone, since
// by_dispatch depends on it.
int job_dispatch_level(int state) {
    static const int order[24] = {3, 2, 1, 0, 8, 8, 8, 8, 8, 8, 8, 8,
                                  8, 5, 8, 9, 9, 7, 6, 4, 0, 0, 0, 99};
    if (state < 0 || state > 23) return 99;
    return order[state];
}

void sort_procs(ProcList &list, int primary, int secondary) {
    if (list.empty()) return;
    sort_by_two_keys(list, primary, secondary, job_compare, sort_by,
                     {180, "2539-072 Unrecognized job primary sort request: %1$ld.\n", 181,
                      "2539-073 Unrecognized job secondary sort request: %1$ld.\n"});
}

void cmdResortJobList(int primary, int secondary) {
    // -1 keeps the stored code. The codes are stored before the empty test, so an order chosen
    // while the list is empty applies to the next sort.
    if (primary != -1) JobSortParametersPrimary = primary;
    if (secondary != -1) JobSortParametersSecondary = secondary;
    // Cleared before the early return, so an empty list leaves no old lines behind.
    cmd_ProcStrings.clear();
    if (cmd_ProcList.empty()) return;
    sort_procs(cmd_ProcList, JobSortParametersPrimary, JobSortParametersSecondary);
    for (const auto &r : cmd_ProcList) cmd_ProcStrings.push_back(format_proc_gui(r.get()));
}
