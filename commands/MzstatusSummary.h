// The summary the machine status command prints after the standard and
// -f tables when no host list was given: machines, jobs and tasks per
// architecture and operating system, the central manager, the scheduler,
// the cluster name and the configured machines that are submit-only,
// absent, or present without being configured.
#ifndef COMMANDS_MZSTATUSSUMMARY_H
#define COMMANDS_MZSTATUSSUMMARY_H

#include <string>
#include <vector>

#include "commands/MzstatusRecord.h"

class MzMachine;

// One configured machine.
struct MACH_STATUS_SUMMARY {
    std::string name;
    int submit_only = 0;
    int present = 0;
    int schedd_avail = 0;
    int startd_avail = 0;
    int in_queue = 0;
    int running = 0;
};

// One architecture/operating-system pair ("Unknown Arch" for neither).
struct ARCH_OPSYS_SUMMARY {
    std::string name;
    int machines = 0;
    int jobs = 0;
    int tasks = 0;
};

// A configured machine of the cluster: its name and submit-only flag.
struct ConfiguredMachine {
    std::string name;
    int submit_only = 0;
};

// What the summary prints beyond the collections.
struct SummaryContext {
    std::string active_cm;
    std::string central_manager;
    int negotiator_interval_disabled = 0;
    std::string scheduler_name;
    int zorbane_support = 0;
    int zorbane_active = 0;
};

class MachStatusSummary {
  public:
    explicit MachStatusSummary(const std::vector<ConfiguredMachine> &configured);

    // A machine record of the answer: marks its configured entry present,
    // or notes it as not configured.
    void UpdateMachStatusSummary(const MACH_STATUS_SHORT &record);
    // Counts the machine under its architecture and operating system.
    int AppendToArchOpsysSummary(MzMachine *machine);
    void AppendToArchOpsysSummary(const std::string &arch, const std::string &opsys, int jobs,
                                  int tasks);

    std::string DisplaySummary(const std::string &clusterName, const SummaryContext &c) const;

    const std::vector<MACH_STATUS_SUMMARY> &entries() const { return _entries; }
    const std::vector<std::string> &notInList() const { return _not_in_list; }

  private:
    std::vector<MACH_STATUS_SUMMARY> _entries;
    std::vector<ARCH_OPSYS_SUMMARY> _arch;
    std::vector<std::string> _not_in_list;
};

#endif
