#include "miroz_monitor/machine_record.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "coremz/model/MzMachine.h"
#include "coremz/model/MzRunpolicy.h"
#include "miroz_monitor/list_columns.h"
#include "miroz_monitor/two_key_sort.h"
#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// The parameter is the model's own string class, not std::string; the result is a separate copy.
std::string text(const string &s) { return std::string(static_cast<const char *>(s)); }
// Returns a sign instead of a difference, because a difference cut to int would make load averages
// 0.30 and 0.55 look equal. Integer fields share it by widening to double.
int cmp_num(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

using Compare = int (*)(const GuiStatusLine &, const GuiStatusLine &);
int by_name(const GuiStatusLine &a, const GuiStatusLine &b) {
    return strcasecmp(a.name.c_str(), b.name.c_str());
}
int by_priority(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.machine_priority, b.machine_priority);
}
int by_run(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.startd_running, b.startd_running);
}
int by_active(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.schedd_running, b.schedd_running);
}
int by_state(const GuiStatusLine &a, const GuiStatusLine &b) {
    return a.startd_state.compare(b.startd_state);
}
int by_ldavg(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.load_avg, b.load_avg);
}
int by_idle(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.keyboard_idle, b.keyboard_idle);
}
int by_arch(const GuiStatusLine &a, const GuiStatusLine &b) { return a.arch.compare(b.arch); }
int by_opsys(const GuiStatusLine &a, const GuiStatusLine &b) { return a.opsys.compare(b.opsys); }
int by_queue(const GuiStatusLine &a, const GuiStatusLine &b) {
    return cmp_num(a.schedd_queued, b.schedd_queued);
}
int by_schedd(const GuiStatusLine &a, const GuiStatusLine &b) {
    return a.schedd_state.compare(b.schedd_state);
}

// Indexed by sort code, so positions matter: 0 is the name, 5 the priority, 14 the queued count. A
// nullptr marks a code with no comparison.
const Compare table[18] = {by_name,  nullptr,   nullptr,  nullptr,   nullptr, by_priority,
                           by_run,   by_active, by_state, by_ldavg,  by_idle, by_arch,
                           by_opsys, nullptr,   by_queue, by_schedd, nullptr, nullptr};

Compare compare(int code) {
    // Codes outside the table get the same nullptr as its gaps, so callers have one case to test.
    if (code < 0 || code >= 18) return nullptr;
    return table[code];
}

void sort_range(std::vector<GuiStatusLine *>::iterator a, std::vector<GuiStatusLine *>::iterator b,
                Compare c) {
    // Testing for less than zero gives std::sort the strict order it requires; accepting zero as
    // well would break it. Records that compare equal may come out in any order.
    std::sort(a, b, [c](const GuiStatusLine *x, const GuiStatusLine *y) { return c(*x, *y) < 0; });
}

}  // namespace

std::string schedd_state_text(int state) {
    switch (state) {
        case 0:
            return "Avail";
        case 1:
            return "Drained";
        case 2:
            return "Draining";
        case 3:
            return "Flushed";
        case 4:
            return "Flushing";
        case 7:
            return "Down";
        // Codes without a case, such as 5 and 6, end up here.
        default:
            return "Unknown";
    }
}

std::string status_shorten(const std::string &s) {
    // The schedd's Flushed, Flushing and Unknown have short forms of their
    // own beside the startd's states.
    static const struct {
        const char *state, *shown;
    } forms[] = {
        {"Avail", "Avail"},     {"Running", "Run"},   {"Busy", "Busy"},
        {"Suspend", "Suspnd"},  {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},
        {"Idle", "Idle"},       {"Down", "Down"},     {"None", "None"},
        {"Flush", "Flush"},     {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"}, {"Flushed", "Flshd"}, {"Flushing", "Flshng"},
        {"Unknown", "Unknwn"},
    };
    // Whole words are compared, ignoring case, so "Flushing" doesn't stop at the "Flush" entry. An
    // unlisted state shows as question marks, but an empty one stays empty.
    for (const auto &f : forms)
        if (strcasecmp(s.c_str(), f.state) == 0) return f.shown;
    // The backslashes keep the last two question marks and the parenthesis from being read as a
    // trigraph for a closing bracket.
    return s.empty() ? "" : "(\?\?\?)";
}

void fill_status_line(GuiStatusLine &r, MzMachine *m, const std::string &cluster) {
    r.name = text(m->name());
    r.cpus = m->cpus;
    r.schedd_state = schedd_state_text(m->schedd_state);
    // Whatever isn't Down counts as available, Unknown included.
    r.schedd_avail = r.schedd_state != "Down" ? 1 : 0;
    r.schedd_running = m->schedd_running;
    r.schedd_queued = m->schedd_queued;
    r.startd_running = m->startd_running;
    r.startd_state = text(m->startd_state);
    // A plain "Drain" is split by the running count: 2 jobs give "Draining", 0 give "Drained".
    // startd_running must therefore be filled before this line, and machine_passes relies on the
    // two resulting names.
    if (r.startd_state == "Drain") r.startd_state = r.startd_running != 0 ? "Draining" : "Drained";
    r.startd_avail = r.startd_state != "Down" ? 1 : 0;
    r.load_avg = m->load_average;
    r.keyboard_idle = m->keyboard_idle;
    r.arch = text(m->architecture);
    r.opsys = text(m->opsys);
    // A machine may have no current run policy; -1 then stands for no known limit.
    r.max_starters = m->current_runpolicy != nullptr ? m->current_runpolicy->max_starters : -1;
    // A negative count makes format_status_gui leave the column blank.
    r.free_windows = -1;
    r.disk = m->disk;
    r.memory = m->real_memory;
    r.swap = m->swap_space;
    r.custom_metric = m->custom_metric;
    r.cluster_name = cluster;
}

// Makes a record for a machine with no data: both daemons are Down, and an empty architecture or
// system becomes "(Unknown)". The caller owns the result.
std::unique_ptr<GuiStatusLine> dummy_status_line(const std::string &name, const std::string &arch,
                                                 const std::string &opsys) {
    auto r = std::make_unique<GuiStatusLine>();
    r->name = name;
    r->startd_state = "Down";
    r->schedd_state = "Down";
    r->arch = arch.empty() ? "(Unknown)" : arch;
    r->opsys = opsys.empty() ? "(Unknown)" : opsys;
    r->free_windows = -1;
    return r;
}

bool machine_passes(int code, const GuiStatusLine &r, const std::string &opsys,
                    const std::string &arch) {
    const std::string &s = r.startd_state;
    // Down isn't among these states, so a Down machine fails code 6 and passes code 7. The match
    // is exact, including case.
    bool admin = s == "Suspend" || s == "Drained" || s == "Draining" || s == "Flush";
    switch (code) {
        case 1:
            return s == "Down";
        case 2:
            return s != "Down";
        case 3:
            return s == "Flush";
        case 4:
            return s == "Suspend";
        case 5:
            return s == "Drained" || s == "Draining";
        case 6:
            return admin;
        case 7:
            return !admin;
        case 9:
            return r.opsys == opsys;
        case 10:
            return r.arch == arch;
        // Codes with no case, such as 0 and 8, let every machine through.
        default:
            return true;
    }
}

// A null record asks for the heading line, built with the same widths so that it lines up with the
// data.
std::string format_status_gui(GuiStatusLine *r) {
    // The job columns come first in the shared tables, so machine column c is found at JOB_COLUMNS
    // + c.
    const int *len = column_len + JOB_COLUMNS;
    const std::string *label = column_label + JOB_COLUMNS;
    std::string line;
    {
        std::string n = r != nullptr ? r->name : label[0];
        // The name is cut and then padded to its exact width: at width 6, "node12345" becomes
        // "node12". Unlike the later columns it has no leading space.
        n = n.substr(0, static_cast<size_t>(len[0]));
        n.resize(static_cast<size_t>(len[0]), ' ');
        line = n;
    }
    // Left-aligned headings: schedd state, active, startd state, load
    // average, idle, architecture, operating system, local cluster.
    static const bool left[MACHINE_COLUMNS] = {true,  false, true,  false, false, true, true,
                                               false, false, true,  true,  true,  true, false,
                                               false, false, false, false, false, true};
    for (int c = 1; c < MACHINE_COLUMNS; c++) {
        int w = len[c];
        // A width of zero or less hides the column, together with its separating space.
        if (w <= 0) continue;
        if (r == nullptr) {
            // The label is cut to w first, so the unsigned subtraction for the padding can't wrap
            // below zero.
            std::string l = label[c].substr(0, static_cast<size_t>(w));
            std::string pad(static_cast<size_t>(w) - l.size(), ' ');
            line += " " + (left[c] ? l + pad : pad + l);
            continue;
        }
        char buf[128];
        switch (c) {
            case 1:
                line += num_col(r->cpus, w);
                break;
            case 2:
                line += text_col(status_shorten(r->schedd_state), w);
                break;
            case 3:
                line += num_col(r->schedd_avail, w);
                break;
            case 4:
                line += num_col(r->schedd_queued, w);
                break;
            case 5:
                line += num_col(r->schedd_running, w);
                break;
            case 6:
                line += text_col(status_shorten(r->startd_state), w);
                break;
            case 7:
                line += num_col(r->startd_avail, w);
                break;
            case 8:
                line += num_col(r->startd_running, w);
                break;
            case 9:
                // The star takes w as the minimum width: at w = 5 a load of 0.5 prints as "0.50"
                // with one pad space after the separator.
                snprintf(buf, sizeof buf, " %*.2f", w, r->load_avg);
                line += buf;
                break;
            case 10:
                // The cap is written back to the record, which is why r isn't const; a later sort
                // by idle time sees 9999 too.
                if (r->keyboard_idle > 9999) r->keyboard_idle = 9999;
                line += num_col(r->keyboard_idle, w);
                break;
            case 11:
                line += text_col(r->arch, w);
                break;
            case 12:
                line += text_col(r->opsys, w);
                break;
            case 13:
                line += num_col(r->max_starters, w);
                break;
            case 14:
                // The blank is w + 1 characters, the separator included, so the columns after it
                // stay aligned.
                line += r->free_windows < 0 ? " " + std::string(static_cast<size_t>(w), ' ')
                                            : num_col(r->free_windows, w);
                break;
            case 15:
                line += num_col(r->disk, w);
                break;
            case 16:
                line += num_col(r->memory, w);
                break;
            case 17:
                line += num_col(r->swap, w);
                break;
            case 18:
                line += num_col(r->custom_metric, w);
                break;
            case 19:
                line += text_col(r->cluster_name, w);
                break;
        }
    }
    return line;
}

void add_placeholders(StatusList &whole, std::vector<GuiStatusLine *> &shown, bool local,
                      const std::string &central_manager, const std::vector<std::string> &expected,
                      bool show_placeholders) {
    auto add = [&](const std::string &name) {
        // The record goes into whole first, which owns it; shown gets just the pointer, and only
        // if placeholders are wanted.
        whole.push_back(dummy_status_line(name, "", ""));
        if (show_placeholders) shown.push_back(whole.back().get());
    };
    // With no machine reported, the central manager gets a line. Adding it before the sort makes
    // it part of the searched range, so finding it again in expected doesn't add it twice.
    if (local && whole.empty() && !central_manager.empty()) add(central_manager);
    auto less = [](const GuiStatusLine *a, const GuiStatusLine *b) {
        return strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
    };
    // Only the owning pointers change places, so the pointers already in shown stay valid.
    std::sort(whole.begin(), whole.end(),
              [&](const std::unique_ptr<GuiStatusLine> &a,
                  const std::unique_ptr<GuiStatusLine> &b) { return less(a.get(), b.get()); });
    std::sort(shown.begin(), shown.end(), less);
    if (!local || whole.empty()) return;
    // The records present are sorted by name: each configured machine is
    // looked up among them, not compared with every one.
    const auto present = static_cast<StatusList::difference_type>(whole.size());
    for (const std::string &m : expected) {
        // The iterators are taken anew on each pass, since an append may reallocate the vector.
        auto end = whole.begin() + present;
        auto at =
            std::lower_bound(whole.begin(), end, m,
                             [](const std::unique_ptr<GuiStatusLine> &r, const std::string &name) {
                                 return strcasecmp(r->name.c_str(), name.c_str()) < 0;
                             });
        // lower_bound gives the first name not before m, which may be a different machine; a
        // missing one shows as the end or as an unequal name.
        if (at == end || strcasecmp((*at)->name.c_str(), m.c_str()) != 0) add(m);
    }
}

// Code 16 is accepted although its table entry is nullptr.
bool machine_sort_known(int code) { return code == 16 || compare(code) != nullptr; }

void sort_machines(std::vector<GuiStatusLine *> &list, int primary, int secondary) {
    // The two-key logic lives in sort_by_two_keys; this passes it the machine comparers, the range
    // sorter and the message numbers and texts for an unrecognized primary or secondary code.
    sort_by_two_keys(list, primary, secondary, compare, sort_range,
                     {182, "2539-074 Unrecognized primary machine sort request: %1$ld.\n", 183,
                      "2539-075 Unrecognized secondary machine sort request: %1$ld.\n"});
}
