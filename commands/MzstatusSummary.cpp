/*
 * Collects counts over the machines of an answer and prints them as the closing summary. The
 * constructor seeds the configured entries; UpdateMachStatusSummary then marks them present, while
 * AppendToArchOpsysSummary adds to the totals per architecture pair. These are two separate feeds,
 * and neither calls the other, so the caller has to run both. DisplaySummary only reads what has
 * been gathered and therefore comes last.
 */
#include "commands/MzstatusSummary.h"

#include "commands/MzqFormat.h"
#include "coremz/model/MzMachine.h"

MachStatusSummary::MachStatusSummary(const std::vector<ConfiguredMachine> &configured) {
    for (const ConfiguredMachine &c : configured) {
        MACH_STATUS_SUMMARY e;
        e.name = c.name;
        e.submit_only = c.submit_only;
        _entries.push_back(e);
    }
    // The row for machines with neither text goes in at index 0, before any other.
    // AppendToArchOpsysSummary and DisplaySummary both rely on finding it there.
    ARCH_OPSYS_SUMMARY unknown;
    unknown.name = "Unknown Arch";
    _arch.push_back(unknown);
}

void MachStatusSummary::UpdateMachStatusSummary(const MACH_STATUS_SHORT &r) {
    for (MACH_STATUS_SUMMARY &e : _entries) {
        // Names must match exactly, case included. A later record of the same name overwrites the
        // values of the earlier one.
        if (e.name != r.name) continue;
        e.present = 1;
        e.schedd_avail = r.schedd_avail;
        e.startd_avail = r.startd_avail;
        e.in_queue = r.in_queue;
        e.running = r.running;
        return;
    }
    // There is no duplicate check: an unconfigured name that comes twice is listed and counted
    // twice.
    _not_in_list.push_back(r.name);
}

int MachStatusSummary::AppendToArchOpsysSummary(MzMachine *m) {
    // A null machine adds to no row; the return value is 0 either way.
    if (m == nullptr) return 0;
    AppendToArchOpsysSummary(m->architecture.data(), m->opsys.data(), m->schedd_queued,
                             m->startd_running);
    return 0;
}

void MachStatusSummary::AppendToArchOpsysSummary(const std::string &arch, const std::string &opsys,
                                                 int jobs, int tasks) {
    ARCH_OPSYS_SUMMARY *entry = &_arch[0];
    // One text is enough for a row of its own: architecture "A" without an operating system gives
    // the key "A/". Only when both are empty does entry stay on index 0.
    if (!arch.empty() || !opsys.empty()) {
        std::string key = arch + "/" + opsys;
        entry = nullptr;
        for (ARCH_OPSYS_SUMMARY &a : _arch)
            if (a.name == key) {
                entry = &a;
                break;
            }
        if (entry == nullptr) {
            ARCH_OPSYS_SUMMARY a;
            a.name = key;
            _arch.push_back(a);
            // Taken after push_back, because push_back may move the vector's elements and leave
            // earlier pointers dangling.
            entry = &_arch.back();
        }
    }
    entry->machines++;
    entry->jobs += jobs;
    entry->tasks += tasks;
}

std::string MachStatusSummary::DisplaySummary(const std::string &clusterName,
                                              const SummaryContext &c) const {
    std::string out;
    const std::string newline = mzqMsg(15, 6, "%1$s\n", "");
    int machines = 0, jobs = 0, tasks = 0;
    for (size_t i = 0; i < _arch.size(); i++) {
        const ARCH_OPSYS_SUMMARY &a = _arch[i];
        // The unknown row exists from the start, so it is left out while no machine has been
        // counted in it.
        if (i == 0 && a.machines == 0) continue;
        // The name is padded to 22 characters and also cut there, which keeps the number columns
        // aligned.
        out += mzqMsg(15, 231, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
                      a.name.c_str(), a.machines, a.jobs, a.tasks);
        machines += a.machines;
        jobs += a.jobs;
        tasks += a.tasks;
    }
    out += mzqMsg(15, 232,
                  "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
                  machines, jobs, tasks);
    out += newline;
    // Equal names mean the configured manager is the one serving. Otherwise both are printed, the
    // configured one as unusable.
    if (c.active_cm == c.central_manager) {
        out += mzqMsg(15, 77, "The Central Manager is defined on %1$s\n\n", c.active_cm.c_str());
    } else {
        out += mzqMsg(33, 104, "The Central Manager is defined on %1$s, but is unusable\n",
                      c.central_manager.c_str());
        out +=
            mzqMsg(33, 105, "Alternate Central Manager is serving from %s\n", c.active_cm.c_str());
        out += newline;
    }
    if (c.zorbane_support == 1)
        out += mzqMsg(15, 182, "The %1$s scheduler with Zorbane support is in use\n\n",
                      c.scheduler_name.c_str());
    else
        out += mzqMsg(15, 126, "The %1$s scheduler is in use\n\n", c.scheduler_name.c_str());
    if (c.negotiator_interval_disabled)
        out += mzqMsg(15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!clusterName.empty()) {
        out += mzqMsg(15, 150, "Cluster name is %1$s\n", clusterName.c_str());
        out += newline;
    }
    if (c.zorbane_support == 1)
        out += c.zorbane_active == 1 ? mzqMsg(15, 180, "%s", "Zorbane is present\n")
                                     : mzqMsg(15, 181, "%s", "Zorbane is absent\n");
    int submit_only = 0, absent = 0;
    // A submit-only machine is never counted as absent, and the active central manager is passed
    // over even if it sent no record. The loop that prints the absent names repeats this test, so
    // a change to one has to go into the other or the count and the names will disagree.
    for (const MACH_STATUS_SUMMARY &e : _entries) {
        if (e.submit_only)
            submit_only++;
        else if (!e.present && e.name != c.active_cm)
            absent++;
    }
    if (submit_only > 0) {
        out += submit_only == 1
                   ? mzqMsg(15, 78, "%s", "The following machine is marked SUBMIT_ONLY\n")
                   : mzqMsg(15, 79, "%s", "The following machines are marked SUBMIT_ONLY\n");
        for (const MACH_STATUS_SUMMARY &e : _entries)
            if (e.submit_only) out += mzqMsg(15, 6, "%1$s\n", e.name.c_str());
        out += newline;
    }
    // With no configured machines at all, absent stays 0 and this line is printed as well.
    if (absent == 0 || _entries.empty()) {
        out += mzqMsg(15, 2, "%s", "All machines on the machine_list are present.\n");
    } else {
        out += absent == 1
                   ? mzqMsg(15, 80, "%s", "The following machine is absent\n")
                   : mzqMsg(15, 81, "The following %1$d machines are marked absent\n", absent);
        for (const MACH_STATUS_SUMMARY &e : _entries)
            if (!e.submit_only && !e.present && e.name != c.active_cm)
                out += mzqMsg(15, 6, "%1$s\n", e.name.c_str());
        out += newline;
    }
    if (!_not_in_list.empty()) {
        out += newline;
        out += _not_in_list.size() == 1
                   ? mzqMsg(15, 83, "%s",
                            "The following machine is present, but not on the machine_list.\n")
                   : mzqMsg(15, 84,
                            "The following %1$d machines are present, but not on the "
                            "machine_list.\n",
                            int(_not_in_list.size()));
        for (const std::string &n : _not_in_list) out += mzqMsg(15, 6, "%1$s\n", n.c_str());
    }
    return out;
}
