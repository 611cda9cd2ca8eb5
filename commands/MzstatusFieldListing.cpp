#include "commands/MzstatusFieldListing.h"

#include <cstring>

#include "commands/CmdSupport.h"
#include "commands/MzqFormat.h"
#include "commands/MzstatusColumns.h"
#include "coremz/runtime/Catalog.h"

namespace {

const struct {
    const char *word;
    int bit, column;
} categories[] = {
    {"n", CAT_NAME, 20},           {"sca", CAT_SCHEDD_AVAIL, 21}, {"sta", CAT_STARTD_AVAIL, 22},
    {"scs", CAT_SCHEDD_STATE, 23}, {"sts", CAT_STARTD_STATE, 24}, {"inq", CAT_IN_QUEUE, 25},
    {"act", CAT_ACTIVE, 26},       {"r", CAT_RUNNING, 27},        {"l", CAT_LOAD, 28},
    {"i", CAT_IDLE, 29},           {"o", CAT_OPSYS, 30},          {"a", CAT_ARCH, 31},
    {"v", CAT_VIRTUAL_MEMORY, 32}, {"d", CAT_DISK, 34},           {"m", CAT_MEMORY, 33},
    {"mt", CAT_MAX_TASKS, 35},     {"cpu", CAT_CPUS, 36},         {"cm", CAT_CUSTOM_METRIC, 37},
    {"X", CAT_CLUSTER, 38},
};

int column_of(int bit) {
    for (const auto &c : categories)
        if (c.bit == bit) return c.column;
    return -1;
}

std::string mem_text(int64_t v, int wide) {
    if (wide) return std_format("%lld", static_cast<long long>(z_imax64(v, INT64_MAX)));
    int shown = v < 0 ? -1 : (v > 2147483647 ? 2147483647 : int(v));
    return std_format("%d", shown);
}

// The text of one category: as -f shows it (counts bounded to their
// columns, states shortened, memory sizes as the format asks) or, raw, as
// -r shows it (everything whole).
std::string category_value(int bit, const MACH_STATUS_SHORT &r, bool raw) {
    MzstatusState &st = mzstatusState();
    auto count = [raw](int v, int most, int (*bound)(int, int)) {
        return std::to_string(raw ? v : bound(v, most));
    };
    auto size = [raw](int64_t v, int wide) {
        return raw ? std_format("%lld", static_cast<long long>(v)) : mem_text(v, wide);
    };
    switch (bit) {
        case CAT_NAME:
            return r.name;
        case CAT_OPSYS:
            return r.opsys;
        case CAT_ARCH:
            return r.arch;
        case CAT_CLUSTER:
            return r.cluster;
        case CAT_SCHEDD_AVAIL:
            return std::to_string(r.schedd_avail);
        case CAT_STARTD_AVAIL:
            return std::to_string(r.startd_avail);
        case CAT_CUSTOM_METRIC:
            return std::to_string(r.custom_metric);
        case CAT_SCHEDD_STATE:
            return raw ? r.schedd_state : ShortenState(r.schedd_state.c_str());
        case CAT_STARTD_STATE:
            return raw ? r.startd_state : ShortenState(r.startd_state.c_str());
        case CAT_IN_QUEUE:
            return count(r.in_queue, 999999, p_imax);
        case CAT_ACTIVE:
            return count(r.active, 999999, p_imax);
        case CAT_RUNNING:
            return count(r.running, 999999, p_imax);
        case CAT_IDLE:
            return count(r.idle, 9999, p_imax);
        case CAT_MAX_TASKS:
            return count(r.max_tasks, 9999, z_imax);
        case CAT_CPUS:
            return count(r.cpus, 9999, z_imax);
        case CAT_LOAD:
            if ((raw || st.F_FORMAT_load_avg_large) && r.load_average > 999.99)
                return std_format("%.2e", r.load_average);
            return std_format("%.2f", r.load_average);
        case CAT_VIRTUAL_MEMORY:
            return size(r.virtual_memory, st.F_FORMAT_virt_mem_64);
        case CAT_MEMORY:
            return size(r.memory, st.F_FORMAT_real_mem_64);
        case CAT_DISK:
            return size(r.disk, st.F_FORMAT_exe_disk_64);
    }
    return "";
}

}  // namespace

int CheckUserFormat(const char *category, int *, int) {
    if (category == nullptr) return -1;
    for (const auto &c : categories)
        if (strcmp(category, c.word) == 0) return c.bit;
    return -1;
}

void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT> &records) {
    MzstatusState &st = mzstatusState();
    for (const MACH_STATUS_SHORT &r : records) {
        if (r.virtual_memory >= 2147483648LL) st.F_FORMAT_virt_mem_64 = 1;
        if (r.memory >= 2147483648LL) st.F_FORMAT_real_mem_64 = 1;
        if (r.disk >= 2147483648LL) st.F_FORMAT_exe_disk_64 = 1;
        if (r.load_average > 999.99 || r.load_average < -999.99) st.F_FORMAT_load_avg_large = 1;
    }
}

std::string DisplayUser_F_Format(int type, const std::vector<int> &bits,
                                 const MACH_STATUS_SHORT *r) {
    if (bits.empty()) return "";
    if (type == 1) {
        std::string line;
        for (size_t i = 0; i < bits.size(); i++) {
            if (i > 0) line += " ";
            line += column_header(column_of(bits[i]));
        }
        return table_line(line);
    }
    if (r == nullptr) return "";
    if (type == 8) {
        for (int b : bits) {
            if (b == CAT_NAME) resize_disp_rec(&dispRecs[20], r->name.c_str());
            if (b == CAT_CLUSTER) resize_disp_rec(&dispRecs[38], r->cluster.c_str());
        }
        return "";
    }
    if (type != 4) return "";
    std::string line;
    for (size_t i = 0; i < bits.size(); i++) {
        if (i > 0) line += " ";
        line += column_text(column_of(bits[i]), category_value(bits[i], *r, false));
    }
    return table_line(line);
}

std::string DisplayUser_R_Format(const std::vector<int> &bits, const MACH_STATUS_SHORT *r) {
    if (r == nullptr) return "";
    std::string line;
    for (size_t i = 0; i < bits.size(); i++) {
        if (i > 0) line += "!";
        line += category_value(bits[i], *r, true);
    }
    return table_line(line);
}

std::string FieldTable(const std::vector<MACH_STATUS_SHORT> &records,
                       const std::vector<int> &bits) {
    Set_F_FORMAT_Flags(records);
    init_default_disp_recs();
    if (mzstatusState().W_option)
        for (const MACH_STATUS_SHORT &r : records) DisplayUser_F_Format(8, bits, &r);
    std::string out = DisplayUser_F_Format(1, bits, nullptr);
    for (const MACH_STATUS_SHORT &r : records) out += DisplayUser_F_Format(4, bits, &r);
    return out;
}

std::string RawLines(const std::vector<MACH_STATUS_SHORT> &records, const std::vector<int> &bits) {
    std::string out = DisplayUser_R_Format(bits, nullptr);
    for (const MACH_STATUS_SHORT &r : records) out += DisplayUser_R_Format(bits, &r);
    return out;
}

namespace {

// A name marked and cut to the listing's room: up to 128 characters, "#"
// when the startd is down, "-" where the name is cut.
std::string marked_name(const MACH_STATUS_SHORT &r, size_t room) {
    bool wide = mzstatusState().W_option != 0;
    std::string name = r.name;
    if (r.startd_avail) {
        if (name.size() > 128) name.resize(128);
        if (wide || name.size() <= room) return name;
        return name.substr(0, room - 1) + "-";
    }
    if (name.size() > 127) name.resize(127);
    if (wide || name.size() + 1 <= room) return name + "#";
    return name.substr(0, room - 2) + "-#";
}

}  // namespace

std::string ResourceMachineText(const MACH_STATUS_SHORT &r) { return marked_name(r, 30); }
std::string McmMachineText(const MACH_STATUS_SHORT &r) { return marked_name(r, 30); }

std::string DisplayMachineResourceFormat(int type, const MACH_STATUS_SHORT *r) {
    if (type == 1) return table_line(column_header(15) + " " + column_header(16));
    if (type == 2) return table_line(separator_piece(15) + " " + separator_piece(16));
    if (r == nullptr) return "";
    if (type == 8) {
        resize_disp_rec(&dispRecs[15], ResourceMachineText(*r).c_str());
        return "";
    }
    if (type != 4) return "";
    return table_line(column_text(15, ResourceMachineText(*r)) + " " +
                      column_text(16, r->resources));
}

std::string ResourceListing(const std::vector<MACH_STATUS_SHORT> &records) {
    MzstatusState &st = mzstatusState();
    init_default_disp_recs();
    bool any = false;
    for (const MACH_STATUS_SHORT &r : records) any = any || !r.resources.empty();
    if (!any)
        return mzqMsg(15, 207,
                      "%1$s: No machine in the list of specified machine(s) is configured to use "
                      "%2$s.\n",
                      "mzstatus", "consumable resources");
    if (st.W_option)
        for (const MACH_STATUS_SHORT &r : records) DisplayMachineResourceFormat(8, &r);
    std::string out = DisplayMachineResourceFormat(1, nullptr);
    out += DisplayMachineResourceFormat(2, nullptr);
    for (const MACH_STATUS_SHORT &r : records) {
        out += DisplayMachineResourceFormat(4, &r);
        if (r.startd_avail == 0) st.some_startd_is_down = 1;
    }
    bool first = true;
    auto legend = [&](int on, int number, const char *text) {
        if (!on) return;
        if (first) out += table_line("");
        first = false;
        out += mzqMsg(15, number, "%s", text);
    };
    legend(st.schedule_by_resources_flag1, 110,
           "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES "
           "list.\n");
    legend(st.resources_from_startd, 113,
           "Resources with \"+\" appended to their names have the Total value reported from "
           "Startd.\n");
    legend(st.resource_generated, 153,
           "Resources with \"<\" appended to their names were created automatically.\n");
    legend(st.some_startd_is_down, 111,
           "Miroz_startd daemons of machines with \"#\" appended to their names are down.\n");
    return out;
}

std::string McmListing(const std::vector<MACH_STATUS_SHORT> &records) {
    bool any = false;
    for (const MACH_STATUS_SHORT &r : records) any = any || (r.has_mcm && !r.mcm.empty());
    if (!any)
        return mzqMsg(15, 207,
                      "%1$s: No machine in the list of specified machine(s) is configured to use "
                      "%2$s.\n",
                      "mzstatus", "MCMs");
    std::string out = "Machine               MCM details \n";
    out += "--------------------- -------------------------------------------------\n";
    for (const MACH_STATUS_SHORT &r : records) {
        out += McmMachineText(r) + "\n";
        out += r.mcm + "\n";
    }
    return out;
}
