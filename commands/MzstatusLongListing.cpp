#include "commands/MzstatusLongListing.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "commands/MzqFormat.h"
#include "commands/MzstatusRecord.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/Catalog.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"

const char *RSetSupportTypeName(int type) {
    switch (type) {
        case 0:
            return "RSET_MCM_AFFINITY";
        case 1:
            return "RSET_CONSUMABLE_CPUS";
        case 2:
            return "RSET_USER_DEFINED";
        case 3:
            return "RSET_NONE";
    }
    return "RSET_NONE";
}

void MachineConnectivityInfo(MzMachine *m, std::string &out) {
    if (m == nullptr) return;
    std::vector<std::pair<unsigned long, int>> entries;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        MzSwitchAdapter *s = dynamic_cast<MzSwitchAdapter *>(a);
        if (s == nullptr) continue;
        int up = s->ready ? 1 : 0;
        bool merged = false;
        for (auto &e : entries)
            if (e.first == s->network_id) {
                if (up) e.second = 1;
                merged = true;
            }
        if (!merged) entries.push_back({s->network_id, up});
    }
    out.clear();
    for (size_t i = 0; i < entries.size(); i++) {
        if (i > 0) out += ",";
        out +=
            mzqFmt("%llu:%d", static_cast<unsigned long long>(entries[i].first), entries[i].second);
    }
}

void MachineClassLists(MzMachine *m, std::string &configured, std::string &available,
                       std::string &draining, std::string &drained) {
    configured.clear();
    available.clear();
    draining.clear();
    drained.clear();
    if (m == nullptr || m->status_max_starters == -1) return;
    int s = m->status_max_starters < 0 ? INT_MAX : m->status_max_starters;
    int runs_here = m->status_startd_runs_here ? INT_MAX : 0;
    int n = m->status_class_names.size();
    auto at = [](const Vector<int> &v, int i) { return i < v.size() ? v[i] : 0; };
    int64_t in_use_all = 0;
    for (int i = 0; i < n; i++) in_use_all += at(m->status_class_in_use, i);
    std::string state = m->startd_state.data();
    int64_t free_starters = 0;
    if (m->status_startd_runs_here && state != "Down" && state != "Suspend" && state != "Drain" &&
        state != "Flush") {
        free_starters = int64_t(s) - in_use_all;
        if (free_starters < 0) free_starters = 0;
    }
    for (int i = 0; i < n; i++) {
        std::string name = m->status_class_names[i].data();
        int conf = at(m->status_class_configured, i), used = at(m->status_class_in_use, i);
        int flags = at(m->status_class_flags, i);
        int64_t count = std::min<int64_t>({conf, s, runs_here});
        if (count != 0) configured += mzqFmt("%s(%lld) ", name.c_str(), (long long)count);
        if (!(flags & MzMachine::STATUS_CLASS_DRAINING)) {
            int64_t room = int64_t(conf) - used;
            if (room < 0) room = 0;
            int64_t c = std::min(room, free_starters);
            if (c != 0) available += mzqFmt("%s(%lld) ", name.c_str(), (long long)c);
        }
        if (state != "Down" && (flags & MzMachine::STATUS_CLASS_DRAINING)) {
            if (used == 0)
                drained += name + " ";
            else
                draining += name + " ";
        }
    }
}

void CreateMachStatusLong(MzMachine *m, MACH_STATUS_LONG *r, const std::string &,
                          MzCluster *cluster) {
    *r = MACH_STATUS_LONG();
    r->name = m->name().data();
    r->machine = r->name;
    r->running_tasks = m->startd_running;
    r->schedd_avail = m->schedd_state == MzMachine::SCHEDD_DOWN ? 0 : 1;
    r->startd_avail = m->startd_state == "Down" ? 0 : 1;
    r->state = StartdStateText(m->startd_state.data(), r->running_tasks);
    r->opsys = m->opsys.data();
    r->arch = m->architecture.data();
    bool policy = m->status_max_starters != -1;
    if (policy) {
        r->start = m->status_start_expr.data();
        r->machine_mode = m->status_machine_mode.data();
    }
    if (cluster != nullptr) {
        r->machprio = cluster->machprio.data();
        r->sysprio = cluster->sysprio.data();
    }
    r->virtual_memory = m->swap_space;
    r->entered_state = m->startd_enteredstate;
    r->disk = m->disk;
    r->keyboard_idle = m->keyboard_idle > 9999 ? 9999 : m->keyboard_idle;
    r->tmp = m->tmp;
    r->load_average = m->load_average < 0 ? 0 : m->load_average;
    r->free_real_memory = m->free_real_memory;
    r->pages_freed = m->pages_freed;
    r->pages_scanned = m->pages_scanned;
    r->pages_paged_in = m->pages_paged_in;
    r->pages_paged_out = m->pages_paged_out;
    r->large_page_size = m->large_page_size;
    r->large_page_count = m->large_page_count;
    r->large_page_free = m->large_page_free;
    r->total_memory = m->total_real_memory;
    MachineClassLists(m, r->configured_classes, r->available_classes, r->draining_classes,
                      r->drained_classes);
    for (int i = 0; i < m->pool_list.size(); i++) r->pool += std::to_string(m->pool_list[i]) + " ";
    MachineConnectivityInfo(m, r->fabric_connectivity);
    std::vector<std::string> adapters;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        std::string t = a->text().data();
        if (std::find(adapters.begin(), adapters.end(), t) == adapters.end()) adapters.push_back(t);
    }
    r->adapter = VectorStringToChar3(adapters, 1);
    for (int i = 0; i < m->feature_list.size(); i++)
        r->feature += std::string(m->feature_list[i].data()) + " ";
    r->consumable_resources = VectorStringToChar4(MachineResourceTexts(m), " ", 2048);
    if (m->rset_support_type == 0) {
        std::string t = MachineMcmText(m);
        for (char &ch : t)
            if (ch == '\n' || ch == '\t') ch = ' ';
        for (size_t p; (p = t.find("    ")) != std::string::npos;) t.replace(p, 4, " ");
        r->mcms = t;
    }
    r->rset_support_type = RSetSupportTypeName(m->rset_support_type);
    r->memory = m->real_memory;
    r->max_starters = m->status_max_starters;
    r->max_dstg_starters = m->status_max_dstg_starters < 0 ? INT_MAX : m->status_max_dstg_starters;
    r->prestarted_starters = m->status_prestarted_starters;
    r->config_time = r->startd_avail ? m->startd_configtime : 0;
    r->cpus = m->cpus;
    r->speed = m->machine_speed;
    r->subnet = m->subnet.data();
    r->master_mach_priority = m->master_node_exclusive ? 1.0 : 0.0;
    r->custom_metric = m->custom_metric;
    r->schedd_running = m->schedd_running;
    r->pending = m->schedd_pending;
    r->starting = m->schedd_starting;
    r->idle = m->schedd_idle;
    r->unexpanded = m->schedd_unexpanded;
    r->held = m->schedd_held;
    r->removed = m->schedd_removed;
    r->removed_pending = m->schedd_remove_pending;
    r->completed = m->schedd_completed;
    r->total_jobs = m->schedd_queued;
    r->schedd_state = ScheddStateText(m->schedd_state);
    r->time_stamp = m->status_time_stamp;
    std::vector<std::string> steps;
    for (int i = 0; i < m->status_running_steps.size(); i++) {
        std::string id = m->status_running_steps[i].data();
        if (std::find(steps.begin(), steps.end(), id) == steps.end()) steps.push_back(id);
    }
    r->running_steps = VectorStringToChar4(steps, " ", 0);
    std::vector<std::string> reservations;
    Vector<string> &rl = m->get_reservation_list();
    for (int i = 0; i < rl.size(); i++) reservations.push_back(rl[i].data());
    r->reservations = VectorStringToChar4(reservations, " ", 0);
    r->reservation_permitted = m->status_reservation_permitted;
    r->smt = m->smt_state == 1 ? "Enabled" : m->smt_state == 0 ? "Disabled" : "Not Supported";
    r->power_policy = m->status_power_policy.data();
    r->power_mode = strcasecmp(r->power_policy.c_str(), "off") == 0
                        ? std::string("unknown")
                        : std::string(m->status_power_mode.data());
}

namespace {

std::string kb(int64_t v) { return std::to_string(v) + " kb"; }
std::string mb(int64_t v) { return std::to_string(v) + " mb"; }
int64_t pos(int64_t v) { return v < 0 ? 0 : v; }
std::string bytes(int64_t v) {
    string out;
    AbbreviatedByteFormat2(out, v);
    return out.data();
}

}  // namespace

namespace {

// The message text with its one conversion (conv, as "%1$s") replaced by
// value; false when the text holds any other '%' (then it is formatted the
// usual way). A block of some seventy lines per machine is made for
// thousands of machines, and most lines are one value in a fixed text.
bool substitute_one(const string &text, const char *conv, const std::string &value,
                    std::string &out) {
    const char *t = text.data();
    const char *at = strstr(t, conv);
    if (at == nullptr) return false;
    const size_t n = strlen(conv);
    if (memchr(t, '%', size_t(at - t)) != nullptr || strchr(at + n, '%') != nullptr) return false;
    out.append(t, size_t(at - t));
    out += value;
    out += at + n;
    return true;
}

}  // namespace

std::string DisplayLongFormat(const MACH_STATUS_LONG *r) {
    if (r == nullptr)
        return mzqMsg(15, 74, "%s",
                      "==============================================================="
                      "================\n");
    std::string o;
    auto s = [&](int n, const char *fmt, const std::string &v) {
        if (!substitute_one(Catalog::message(15, n, fmt), "%1$s", v, o))
            o += mzqMsg(15, n, fmt, v.c_str());
    };
    auto d = [&](int n, const char *fmt, int v) {
        if (!substitute_one(Catalog::message(15, n, fmt), "%1$d", std::to_string(v), o))
            o += mzqMsg(15, n, fmt, v);
    };
    auto f = [&](int n, const char *fmt, double v) {
        // std::to_string of a double is its "%f" text.
        if (!substitute_one(Catalog::message(15, n, fmt), "%1$f", std::to_string(v), o))
            o += mzqMsg(15, n, fmt, v);
    };
    auto ll = [&](int n, const char *fmt, int64_t v) {
        if (!substitute_one(Catalog::message(15, n, fmt), "%1$lld",
                            std::to_string(static_cast<long long>(v)), o))
            o += mzqMsg(15, n, fmt, static_cast<long long>(v));
    };
    s(8, "Name                = %1$s\n", r->name);
    s(9, "Machine             = %1$s\n", r->machine);
    s(10, "Arch                = %1$s\n", r->arch);
    s(11, "OpSys               = %1$s\n", r->opsys);
    s(12, "SYSPRIO             = %1$s\n", r->sysprio);
    s(13, "MACHPRIO            = %1$s\n", r->machprio);
    s(116, "VirtualMemory       = %1$s\n", kb(pos(r->virtual_memory)));
    s(117, "Disk                = %1$s\n", kb(r->disk));
    d(16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
    s(118, "Tmp                 = %1$s\n", kb(r->tmp));
    f(18, "LoadAvg             = %1$f\n", r->load_average);
    s(19, "ConfiguredClasses   = %1$s\n", r->configured_classes);
    s(20, "AvailableClasses    = %1$s\n", r->available_classes);
    s(21, "DrainingClasses     = %1$s\n", r->draining_classes);
    s(22, "DrainedClasses      = %1$s\n", r->drained_classes);
    s(23, "Pool                = %1$s\n", r->pool);
    s(92, "FabricConnectivity  = %1$s\n", r->fabric_connectivity);
    s(24, "Adapter             = %1$s\n", r->adapter);
    s(25, "Feature             = %1$s\n", r->feature);
    d(26, "Max_Starters        = %1$d\n", r->max_starters);
    d(244, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    d(131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    s(130, "Total Memory        = %1$s\n", mb(pos(r->total_memory)));
    s(119, "Memory              = %1$s\n", mb(pos(r->memory)));
    s(120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory));
    s(127, "LargePageSize       = %1$s\n",
      r->large_page_size <= 0 ? std::string("undefined") : bytes(r->large_page_size));
    s(128, "LargePageMemory     = %1$s\n",
      bytes(pos(r->large_page_size) * pos(r->large_page_count)));
    s(129, "FreeLargePageMemory = %1$s\n",
      bytes(pos(r->large_page_size) * pos(r->large_page_free)));
    ll(121, "PagesFreed          = %1$lld\n", r->pages_freed);
    ll(122, "PagesScanned        = %1$lld\n", r->pages_scanned);
    ll(123, "PagesPagedIn        = %1$lld\n", r->pages_paged_in);
    ll(124, "PagesPagedOut       = %1$lld\n", r->pages_paged_out);
    s(98, "ConsumableResources = %1$s\n", r->consumable_resources);
    s(28, "ConfigTimeStamp     = %1$s\n", NlsTime(r->config_time));
    d(29, "Cpus                = %1$d\n", r->cpus);
    o += mzqFmt("RSetSupportType     = %s\n", r->rset_support_type.c_str());
    if (r->rset_support_type == "RSET_MCM_AFFINITY") {
        o += "Mcms                = ";
        o += mzqFmt("%s\n", r->mcms.c_str());
    }
    f(30, "Speed               = %1$f\n", r->speed);
    s(31, "Subnet              = %1$s\n", r->subnet);
    f(32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
    d(33, "CustomMetric        = %1$d\n", r->custom_metric);
    d(34, "StartdAvail         = %1$d\n", r->startd_avail);
    s(35, "State               = %1$s\n", r->state);
    s(36, "EnteredCurrentState = %1$s\n", NlsTime(r->entered_state));
    s(37, "START               = %1$s\n", r->start);
    s(38, "SUSPEND             = %1$s\n", r->suspend);
    s(39, "CONTINUE            = %1$s\n", r->cont);
    s(40, "VACATE              = %1$s\n", r->vacate);
    s(41, "KILL                = %1$s\n", r->kill);
    s(82, "Machine Mode        = %1$s\n", r->machine_mode);
    d(230, "Running Tasks       = %1$d\n", r->running_tasks);
    d(43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    s(44, "ScheddState         = %1$s\n", r->schedd_state);
    d(45, "ScheddRunning       = %1$d\n", r->schedd_running);
    d(46, "Pending             = %1$d\n", r->pending);
    d(47, "Starting            = %1$d\n", r->starting);
    d(48, "Idle                = %1$d\n", r->idle);
    d(49, "Unexpanded          = %1$d\n", r->unexpanded);
    d(50, "Held                = %1$d\n", r->held);
    d(51, "Removed             = %1$d\n", r->removed);
    d(52, "RemovedPending      = %1$d\n", r->removed_pending);
    d(53, "Completed           = %1$d\n", r->completed);
    d(54, "TotalJobs           = %1$d\n", r->total_jobs);
    s(132, "Running Steps       = %1$s\n", r->running_steps);
    s(133, "ReservationPermitted= %1$s\n", std::string(r->reservation_permitted ? "T" : "F"));
    s(134, "Reservations        = %1$s\n", r->reservations);
    s(211, "SMT                 = %1$s\n", r->smt);
    s(246, "PowerMgmtPolicy     = %1$s\n", r->power_policy);
    s(247, "Power Mode          = %1$s\n", r->power_mode);
    s(55, "TimeStamp           = %1$s\n", NlsTime(r->time_stamp));
    return o;
}
