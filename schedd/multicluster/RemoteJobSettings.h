// What the remote-job transactions read of the configuration, taken at
// once: this cluster's multicluster entry and its roles, the installation
// exits' and the user proxy's settings.
#ifndef SCHEDD_REMOTEJOBSETTINGS_H
#define SCHEDD_REMOTEJOBSETTINGS_H

#include <string>
#include <vector>

#include "coremz/runtime/string.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/ClusterFileStaging.h"

class Job;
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

    // Whether the schedd that serves cluster at host is this one: host is
    // this machine and, when this schedd has a port for other clusters,
    // the cluster's port for other clusters is that one (another schedd
    // on this host has a port of its own).
    static bool isThisSchedd(const std::string &host, const std::string &cluster);

    // Whether a pair of lists admits a job whose names (its user, its
    // groups or its classes) are names: not when one of them is excluded,
    // nor when the include list is not empty and none of them is in it.
    static bool listsAdmit(const Vector<string> &include, const Vector<string> &exclude,
                           const std::vector<string> &names);
    // The lists of the stanza of cluster `from` (the cluster that sent the
    // job) against the job as it will run in cluster `to`: its owner (as
    // mapped), the owner's primary and supplementary groups, the classes of
    // its steps. True when admitted; false with message (prefix first).
    static bool checkClusterUserExcludeInclude(Job &job, const std::string &from,
                                               const std::string &to, const string &prefix,
                                               string &message);
    static bool checkClusterGroupExcludeInclude(Job &job, const std::string &from,
                                                const std::string &to, const string &prefix,
                                                string &message);
    static bool checkClusterClassExcludeInclude(Job &job, const std::string &from,
                                                const std::string &to, const string &prefix,
                                                string &message);
    // The names of the groups of user (primary group gid first); empty
    // when the user is unknown here.
    static std::vector<string> userGroups(const string &user, int gid);
};

#endif
