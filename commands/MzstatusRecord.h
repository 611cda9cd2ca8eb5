// The machine status command's one-line record of a machine, made from a
// machine of the central manager's answer, with the state and number
// texts the listings share and the process-wide flags the listings set
// (column widenings, the resource legends).
#ifndef COMMANDS_MZSTATUSRECORD_H
#define COMMANDS_MZSTATUSRECORD_H

#include <cstdint>
#include <string>
#include <vector>

class MzMachine;

// One machine of a one-line listing.
struct MACH_STATUS_SHORT {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    std::string schedd_state;
    int in_queue = 0;
    int active = 0;
    std::string startd_state;
    int running = 0;
    double load_average = 0;
    int idle = 0;
    std::string arch;
    std::string opsys;
    int64_t virtual_memory = 0;
    int64_t memory = 0;
    int64_t disk = 0;
    int max_tasks = -1;
    int cpus = 0;
    int custom_metric = 0;
    std::string resources;  // empty: none
    std::string cluster;
    bool has_mcm = false;  // the machine reports MCM affinity
    std::string mcm;
};

// Process-wide settings and flags of the command. The width flags are
// never cleared; the legend flags belong to the cluster being reported
// (the driver clears them when the next cluster starts).
struct MzstatusState {
    int W_option = 0;
    int Cmd_Debug = 0;
    // Legends of the resource listing.
    int schedule_by_resources_flag1 = 0;
    int resources_from_startd = 0;
    int resource_generated = 0;
    int some_startd_is_down = 0;
    // Column widenings.
    int ShortFormat_wide = 0;
    int F_FORMAT_virt_mem_64 = 0;
    int F_FORMAT_real_mem_64 = 0;
    int F_FORMAT_exe_disk_64 = 0;
    int F_FORMAT_load_avg_large = 0;
    int F_resource_larger = 0;
    // The cluster's SCHEDULE_BY_RESOURCES names as the listings see them.
    std::vector<std::string> schedule_by_resources_list;

    void clearLegends() {
        schedule_by_resources_flag1 = resources_from_startd = resource_generated = 0;
        some_startd_is_down = 0;
    }
};
MzstatusState &mzstatusState();

// Schedd state codes as texts: 0 "Avail", 1 "Drained", 2 "Draining",
// 3 "Flushed", 4 "Flushing", 7 "Down", any other "Unknown".
const char *ScheddStateText(int code);
// The startd state with "Drain" read by the running tasks: "Drained" with
// none, else "Draining".
std::string StartdStateText(const std::string &state, int running);
// The abbreviation of a state text (case ignored); "(???)" for a text
// outside the table (such as "Flushed") or none.
const char *ShortenState(const char *state);
// The load average format: "%.2f" below 99.99, "%.1f" below 999.9, else
// (and for a value that is no number) "%.0f".
const char *p_ndec(double value);
// -1 for a negative value, else the smaller of value and bound.
int64_t z_imax64(int64_t value, int64_t bound);

// The resource texts of a machine: ConsumableCpus (on a machine with MCM
// or processor affinity) as its name and the CPU text, every other
// resource as name, markers and "(available,total)", where "*" marks a
// name outside the SCHEDULE_BY_RESOURCES list, "+" a total the startd
// reported, "<" a resource made automatically. Equal texts once, in the
// machine's order. Sets the legend flags.
std::vector<std::string> MachineResourceTexts(MzMachine *machine);
// The MCM texts of a machine joined as one text (empty without MCMs).
std::string MachineMcmText(MzMachine *machine);

// The texts joined, with one blank between them when blank is set; the
// join stops before the text that would make it longer than 8190
// characters (a warning with Cmd_Debug).
std::string VectorStringToChar3(const std::vector<std::string> &list, int blank);
// The texts joined by separator, cut to limit characters (0: no limit).
std::string VectorStringToChar4(const std::vector<std::string> &list, const char *separator,
                                int limit);

// Fills the record from the machine.
void CreateMachStatusShort(MzMachine *machine, MACH_STATUS_SHORT *record,
                           const std::string &clusterName);
// The listing order: architecture, operating system, name (a missing
// text at a level counts as equal there).
int Name_Comp(const MACH_STATUS_SHORT &a, const MACH_STATUS_SHORT &b);
void SortRecords(std::vector<MACH_STATUS_SHORT> &records);

#endif
