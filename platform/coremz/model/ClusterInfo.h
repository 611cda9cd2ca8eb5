// Where a job that crosses clusters comes from and goes to. A job that
// stays in its cluster has none; a non-empty first list of names marks a
// job that came from another cluster.
//
// Member order: nine texts, two ints, four text lists. Known positions:
// the second and third texts are the submitting and sending clusters, the
// eighth the schedd host, the ninth the submitting user; the third list is
// the history of schedd hosts.
#ifndef COREMZ_CLUSTERINFO_H
#define COREMZ_CLUSTERINFO_H

#include "coremz/wire/Context.h"
#include "coremz/wire/Vector.h"

class ClusterInfo : public Context {
  public:
    ClusterInfo() {}
    int sub_type() const override { return MZ_ClusterInfo; }
    const char *type_name() const override { return "ClusterInfo"; }

    bool isRemote() const { return cluster_list.size() > 0; }

    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string requested_cluster;
    string destination_cluster;
    string sending_schedd_host;
    string local_outbound_schedd;
    string schedd_host;
    string submitting_user;
    int metric_request = 0;
    int transfer_request = 0;  // the move flag
    Vector<string> cluster_list{0, 5};
    Vector<string> outbound_schedds{0, 5};
    Vector<string> schedd_history{0, 5};
    Vector<string> sending_schedd_history{0, 5};

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_ClusterInfoSchedulingCluster, scheduling_cluster);
        v.field(MZ_ClusterInfoSubmittingCluster, submitting_cluster);
        v.field(MZ_ClusterInfoSendingCluster, sending_cluster);
        v.field(MZ_ClusterInfoRequestedCluster, requested_cluster);
        v.field(MZ_ClusterInfoDestinationCluster, destination_cluster);
        v.field(MZ_ClusterInfoSendingScheddHost, sending_schedd_host);
        v.field(MZ_ClusterInfoLocalOutboundSchedd, local_outbound_schedd);
        v.field(MZ_ClusterInfoScheddHost, schedd_host);
        v.field(MZ_ClusterInfoSubmittingUser, submitting_user);
        v.field(MZ_ClusterInfoMetricRequest, metric_request);
        v.field(MZ_ClusterInfoTransferRequest, transfer_request);
        v.field(MZ_ClusterInfoClusterList, cluster_list);
        v.field(MZ_ClusterInfoOutboundSchedds, outbound_schedds);
        v.field(MZ_ClusterInfoScheddHistory, schedd_history);
        v.field(MZ_ClusterInfoSendingScheddHistory, sending_schedd_history);
    }
};

#endif
