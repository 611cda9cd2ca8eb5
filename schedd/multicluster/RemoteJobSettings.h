// What the remote-job transactions read of the configuration, taken at
// once: this cluster's multicluster entry and its roles, the installation
// exits' and the user proxy's settings.
#ifndef SCHEDD_REMOTEJOBSETTINGS_H
#define SCHEDD_REMOTEJOBSETTINGS_H

#include <string>

#include "coremz/runtime/string.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/ClusterFileStaging.h"

class MzStream;

struct RemoteJobSettings {
    ClusterExits::Settings exits;
    ClusterFileStaging::Settings staging;  // its writeJob updates the job queue
    bool isInbound = false;                // this host is an inbound schedd of its cluster
    bool isOutbound = false;               // ... an outbound schedd
    bool mainCluster = false;              // this is the scale-across main cluster
    bool localScaleAcross = false;         // this cluster takes scale-across jobs

    // The settings in force.
    static RemoteJobSettings current();
    // Whether host names one of hosts (full names, or their first labels).
    static bool hostIn(const std::string &host, const Vector<string> &hosts);
    // Whether the link on stream proved cluster and comes from one of its
    // inbound or outbound schedd hosts.
    static bool isScheddHostOf(const MzStream &stream, const std::string &cluster);
};

#endif
