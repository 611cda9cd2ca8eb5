/*
 * Sends or reads a move-job command through one route method, refusing any requester flag except 0
 * and 1.
 */
#include "coremz/model/MzMoveJobParms.h"

int MzMoveJobParms::route(MzStream &s) {
    if (!CmdParms::route(s) || !s.route(job_id) || !s.route(cluster_name)) return 0;
    int present = has_requester ? 1 : 0;
    if (!s.route(present)) return 0;
    if (present != 0 && present != 1) return 0;
    has_requester = present == 1;
    return !has_requester || requester.route(s);
}
