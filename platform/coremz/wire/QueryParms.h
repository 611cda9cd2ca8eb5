// The request of every query (jobs, machines, clusters, classes,
// reservations, fair share): the query flags, the name lists that select,
// the numbers and the field numbers of what the requester
// wants (none: all). The commands send it after the command code, in the
// same record; the negotiator and the schedd decode the same object.
//
// Wire order after the CmdParms fields: flags; the user, host, class, step,
// job, reservation, group, cluster, partition and feature lists; the four
// numbers; the query-data word; the requested specifications.
#ifndef COREMZ_QUERYPARMS_H
#define COREMZ_QUERYPARMS_H

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class QueryParms : public CmdParms {
  public:
    enum {
        ALL = 0x1,        // every object (every job with all its steps)
        BY_JOB = 0x2,     // jobs of the job list
        BY_STEP = 0x4,    // steps of the step list
        BY_USER = 0x8,    // job owner in the user list
        BY_GROUP = 0x10,  // group in the group list
        BY_CLASS = 0x20,  // step class in the class list
        BY_HOST = 0x40,   // job's schedd host (a machine) in the host list
        BY_RESERVATION = 0x800,
        ZORBANE = 0x2000,  // only steps of job type 4
        TOP_DOG = 0x10000  // the backfill scheduler's top dogs
    };
    explicit QueryParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;

    int flags = 0;
    Vector<string> users{0, 5};
    Vector<string> hosts{0, 5};
    Vector<string> classes{0, 5};
    Vector<string> steps{0, 5};
    Vector<string> jobs{0, 5};
    Vector<string> reservations{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> clusters{0, 5};
    Vector<string> partitions{0, 5};
    Vector<string> features{0, 5};
    // Numbers some kinds take (a count, a job or step number); -1: unset.
    int numbers[4] = {-1, -1, -1, -1};
    int query_data = 0;
    // The field numbers the requester wants.
    Vector<int> fields{0, 5};
};

#endif
