// The move of a job to another cluster (code 143, command to central
// manager and central manager to the job's schedd): the job id, the name
// of the cluster to move it to and, when a command waits for the outcome,
// its requester record (its cluster, the target cluster, its host and the
// port it listens on for the answers).
//
// Wire order after the CmdParms fields: job id, cluster name, an int that
// is 1 when a requester record follows (0: none), the record.
#ifndef COREMZ_MZMOVEJOBPARMS_H
#define COREMZ_MZMOVEJOBPARMS_H

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/wire/CmdParms.h"

class MzMoveJobParms : public CmdParms {
  public:
    explicit MzMoveJobParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;

    string job_id;
    string cluster_name;
    bool has_requester = false;
    RemoteCmdParms requester;
};

#endif
