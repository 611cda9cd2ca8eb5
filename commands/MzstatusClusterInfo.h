// The cluster listings of the machine status command: the multicluster
// descriptions the schedds hold (-C) and the cluster's floating
// consumable resources (-F).
#ifndef COMMANDS_MZSTATUSCLUSTERINFO_H
#define COMMANDS_MZSTATUSCLUSTERINFO_H

#include <cstdint>
#include <string>
#include <vector>

class MzCluster;
class MzMCluster;

// One floating resource as the cluster reports it.
struct FloatingResource {
    std::string name;
    uint64_t total = 0;
    uint64_t available = 0;
};

// The floating resources of the cluster record.
std::vector<FloatingResource> ClusterFloatingResources(MzCluster *cluster);
// The -F table of the resources (sorted by name, "*" for a name outside
// schedule_by_resources, widened past 10000000000000), or the message
// that the cluster defines none.
std::string FloatingResourceListing(std::vector<FloatingResource> items,
                                    const std::vector<std::string> &schedule_by_resources);

// The -C lines of one cluster's description, then an empty line.
std::string ClusterStanzaText(MzMCluster &c);
// -C: the multicluster information of the schedds named (or of the
// cluster's own); prints as it goes. local is the local cluster record.
void ProcessClusterInfo(char **hosts, MzCluster *local);

#endif
