// Order-independent digests of a machine's lists, by which machines that
// are alike are grouped: consumable resources, adapters, MCMs, features,
// pools and run classes. Two machines whose lists hold the same contents in
// any order have equal summaries.
#ifndef CM_CMMACHINESUMMARY_H
#define CM_CMMACHINESUMMARY_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Resource name -> initial amount ("RDMA" is left out).
typedef std::map<std::string, uint64_t> ResourceListSummary_t;

struct AdapterSummary_t {
    std::vector<std::string> non_switch_adapters;  // sorted
    // network id -> (ready adapters, adapters not ready)
    std::map<uint64_t, std::pair<int, int>> fabric_counts;
    bool operator==(const AdapterSummary_t &o) const {
        return non_switch_adapters == o.non_switch_adapters && fabric_counts == o.fabric_counts;
    }
};

struct MzMcmSummary {
    int numCpus = -1;
    std::map<uint64_t, int> numPorts;  // network id -> switch adapters on it
    bool operator<(const MzMcmSummary &o) const {
        return numCpus != o.numCpus ? numCpus < o.numCpus : numPorts < o.numPorts;
    }
    bool operator==(const MzMcmSummary &o) const {
        return numCpus == o.numCpus && numPorts == o.numPorts;
    }
};
typedef std::vector<MzMcmSummary> McmMgrSummary_t;      // sorted
typedef std::vector<std::string> FeatureListSummary_t;  // sorted
typedef std::vector<int> PoolListSummary_t;             // sorted
// class name -> (state bits, configured slots)
typedef std::map<std::string, std::pair<int, int>> RunclassSummary_t;

// The six summaries, each owned where it is held: by a machine until it
// founds a group, then by that group.
struct MachineSummaries {
    ResourceListSummary_t *resource_list_summary = nullptr;
    AdapterSummary_t *adapter_summary = nullptr;
    McmMgrSummary_t *mcm_mgr_summary = nullptr;
    FeatureListSummary_t *feature_list_summary = nullptr;
    PoolListSummary_t *pool_list_summary = nullptr;
    RunclassSummary_t *runclass_summary = nullptr;

    // Deletes each summary held, logging it as one on where (a kind of
    // holder) named owner.
    void cleanSummaries(const char *where, const char *owner);
    // Takes over the summaries of from, which is left holding none.
    void takeSummaries(MachineSummaries &from);
};

#endif
