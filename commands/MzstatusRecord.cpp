/*
 * Turns a machine of the answer into a flat MACH_STATUS_SHORT, with helpers for the state, number
 * and resource texts, and sorts such records. CreateMachStatusShort does the gathering: it calls
 * the state helpers, joins MachineResourceTexts through VectorStringToChar4 and indents
 * MachineMcmText. Settings and legend flags sit in the one object mzstatusState returns, so
 * filling a record also raises flags there. W_option and schedule_by_resources_list must be set
 * before a record is filled, as both shape its resource text.
 */
#include "commands/MzstatusRecord.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coremz/model/MzMachine.h"
#include "coremz/runtime/debug.h"

MzstatusState &mzstatusState() {
    // Built on the first call and shared by all callers from then on, so a change made through the
    // returned reference is seen everywhere.
    static MzstatusState state;
    return state;
}

const char *ScheddStateText(int code) {
    switch (code) {
        case MzMachine::SCHEDD_AVAIL:
            return "Avail";
        case MzMachine::SCHEDD_DRAINED:
            return "Drained";
        case MzMachine::SCHEDD_DRAINING:
            return "Draining";
        case MzMachine::SCHEDD_FLUSHED:
            return "Flushed";
        case MzMachine::SCHEDD_FLUSHING:
            return "Flushing";
        case MzMachine::SCHEDD_DOWN:
            return "Down";
    }
    return "Unknown";
}

std::string StartdStateText(const std::string &state, int running) {
    // Only the exact text "Drain" is rewritten; the comparison heeds case, and other states pass
    // through unchanged.
    if (state == "Drain") return running == 0 ? "Drained" : "Draining";
    return state;
}

// The unknown state's text is written with escaped question marks (no
// trigraph).
const char *ShortenState(const char *state) {
    static const struct {
        const char *text, *shown;
    } table[] = {{"Avail", "Avail"},    {"Running", "Run"},   {"Busy", "Busy"},
                 {"Suspend", "Suspnd"}, {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},
                 {"Idle", "Idle"},      {"Down", "Down"},     {"None", "None"},
                 {"Flush", "Flush"},    {"Drained", "Drned"}, {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
    // strcasecmp must not be given a null pointer, so null is answered before the table is
    // searched.
    if (state == nullptr) return "(?\?\?)";
    for (const auto &e : table)
        if (strcasecmp(state, e.text) == 0) return e.shown;
    return "(?\?\?)";
}

const char *p_ndec(double value) {
    if (std::isnan(value)) return "%.0f";
    // The limits sit just below the powers of ten so that rounding adds no digit: 99.989 prints as
    // 99.99, while 99.995 takes one decimal and prints as 100.0 instead of 100.00.
    if (value < 99.99) return "%.2f";
    if (value < 999.9) return "%.1f";
    return "%.0f";
}

int64_t z_imax64(int64_t value, int64_t bound) {
    // The result is a minimum, with negatives folded to one value: for a bound of 100, 250 gives
    // 100, 40 gives 40 and -7 gives -1.
    if (value < 0) return -1;
    return value < bound ? value : bound;
}

namespace {

// The machine's text of one resource and the legend bits it raises: 1 not
// in the SCHEDULE_BY_RESOURCES list, 2 total from the startd, 4 made
// automatically.
int resource_display(const char *name, const string &available, const string &total, int flags,
                     std::string &text) {
    MzstatusState &st = mzstatusState();
    int bits = 0;
    // The markers follow the name in a fixed order: an unlisted resource abc whose total came from
    // the startd, with 2 available of 4, becomes "abc*+(2,4)" and returns 1 + 2 = 3.
    text.assign(name);
    bool listed = false;
    for (const std::string &n : st.schedule_by_resources_list)
        if (strcasecmp(n.c_str(), name) == 0) {
            listed = true;
            break;
        }
    if (!listed) {
        text += '*';
        bits |= 1;
    }
    if (flags & MzMachine::STATUS_RESOURCE_FROM_STARTD) {
        text += '+';
        bits |= 2;
    }
    if (flags & MzMachine::STATUS_RESOURCE_GENERATED) {
        text += '<';
        bits |= 4;
    }
    text += '(';
    text += available.data();
    text += ',';
    text += total.data();
    text += ')';
    return bits;
}

const string &at(const Vector<string> &v, int i) {
    // Stands in when a parallel vector is shorter than the names vector. It is static because the
    // function returns a reference, which must outlive the call.
    static const string none;
    return i < v.size() ? v[i] : none;
}

}  // namespace

std::vector<std::string> MachineResourceTexts(MzMachine *m) {
    std::vector<std::string> texts;
    if (m == nullptr) return texts;
    MzstatusState &st = mzstatusState();
    int rset = m->rset_support_type;
    std::string text;
    for (int i = 0; i < m->status_resource_names.size(); i++) {
        const char *name = m->status_resource_names[i].data();
        if ((rset == 0 || rset == 1) && strcasecmp(name, "ConsumableCpus") == 0) {
            text.assign(name);
            text += m->status_cpu_text.data();
        } else {
            // A resource without a flags entry counts as flag 0 and so gets neither "+" nor "<".
            int flags = i < m->status_resource_flags.size() ? m->status_resource_flags[i] : 0;
            int bits = resource_display(name, at(m->status_resource_available, i),
                                        at(m->status_resource_totals, i), flags, text);
            // Flags are only raised here, so one marked resource on one machine keeps its legend
            // on until clearLegends runs.
            if (bits & 1) st.schedule_by_resources_flag1 = 1;
            if (bits & 2) st.resources_from_startd = 1;
            if (bits & 4) st.resource_generated = 1;
        }
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
    }
    return texts;
}

std::string MachineMcmText(MzMachine *m) {
    std::string text;
    if (m == nullptr) return text;
    for (int i = 0; i < m->status_mcm_texts.size(); i++) text += m->status_mcm_texts[i].data();
    return text;
}

std::string VectorStringToChar3(const std::vector<std::string> &list, int blank) {
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
        // A text that does not fit is dropped whole, together with all that follow, even shorter
        // ones: with 8000 characters joined, a text of 200 ends the join.
        if (out.size() + list[i].size() > 8190) {
            if (mzstatusState().Cmd_Debug) {
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "Warning: buffer size of 8192 bytes exceeded. The following string will "
                         "be truncated.\n");
                dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
            }
            break;
        }
        if (i > 0 && blank) out += " ";
        out += list[i];
    }
    return out;
}

std::string VectorStringToChar4(const std::vector<std::string> &list, const char *separator,
                                int limit) {
    std::string out;
    for (size_t i = 0; i < list.size(); i++) {
        if (i > 0) out += separator ? separator : "";
        out += list[i];
    }
    // The cut counts characters, not texts, so it can fall in the middle of one.
    if (limit > 0 && int(out.size()) > limit) out.resize(size_t(limit));
    return out;
}

// Both pointers must be non-null. Every field of the record is assigned, so a record that was
// filled before can be used again.
void CreateMachStatusShort(MzMachine *m, MACH_STATUS_SHORT *r, const std::string &clusterName) {
    MzstatusState &st = mzstatusState();
    r->name = m->name().data();
    r->schedd_avail = m->schedd_state == MzMachine::SCHEDD_DOWN ? 0 : 1;
    r->startd_avail = strcmp(m->startd_state.data(), "Down") == 0 ? 0 : 1;
    r->schedd_state = ScheddStateText(m->schedd_state);
    r->in_queue = m->schedd_queued;
    // A negative count adds nothing instead of lowering the sum: 3, -1, 2 and 0 make 5 active
    // jobs.
    auto pos = [](int v) { return v < 0 ? 0 : v; };
    r->active = pos(m->schedd_running) + pos(m->schedd_pending) + pos(m->schedd_starting) +
                pos(m->schedd_remove_pending);
    r->running = m->startd_running;
    // Reads r->running, so it must stay after the line that sets it.
    r->startd_state = StartdStateText(m->startd_state.data(), r->running);
    r->load_average = m->load_average < 0 ? 0.0 : m->load_average;
    r->idle = m->keyboard_idle > 9999 ? 9999 : m->keyboard_idle;
    r->arch = m->architecture.data();
    r->opsys = m->opsys.data();
    r->virtual_memory = m->swap_space;
    r->memory = m->real_memory;
    r->disk = m->disk;
    r->max_tasks = m->status_max_starters;
    r->cpus = m->cpus;
    r->custom_metric = m->custom_metric;
    // With W_option set the joined text keeps its full length; otherwise it ends at 2048
    // characters.
    r->resources = VectorStringToChar4(MachineResourceTexts(m), " ", st.W_option ? 0 : 2048);
    r->cluster = clusterName;
    r->has_mcm = m->rset_support_type == 0;
    r->mcm.clear();
    if (r->has_mcm) {
        // Each line of the MCM texts indented under the machine name.
        std::string text = MachineMcmText(m), margin(13, ' '), out;
        size_t start = 0;
        // A final line break adds no empty line: for "a\nb\n" start equals the text's size after
        // the second line, and the loop ends with two indented lines.
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
            if (!out.empty()) out += "\n";
            out += margin + line;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        r->mcm = out;
    }
}

int Name_Comp(const MACH_STATUS_SHORT &a, const MACH_STATUS_SHORT &b) {
    // A level decides only when both texts are present and differ; otherwise the next level is
    // tried. strcmp goes by bytes, so case counts.
    if (!a.arch.empty() && !b.arch.empty()) {
        int c = strcmp(a.arch.c_str(), b.arch.c_str());
        if (c != 0) return c;
    }
    if (!a.opsys.empty() && !b.opsys.empty()) {
        int c = strcmp(a.opsys.c_str(), b.opsys.c_str());
        if (c != 0) return c;
    }
    if (!a.name.empty() && !b.name.empty()) return strcmp(a.name.c_str(), b.name.c_str());
    return 0;
}

void SortRecords(std::vector<MACH_STATUS_SHORT> &records) {
    // The sort needs a strict "less than", hence < 0 on the three-way result; with <= a record
    // would come before itself.
    std::stable_sort(
        records.begin(), records.end(),
        [](const MACH_STATUS_SHORT &a, const MACH_STATUS_SHORT &b) { return Name_Comp(a, b) < 0; });
}
