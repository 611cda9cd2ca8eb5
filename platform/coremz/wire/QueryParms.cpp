/*
 * Sends or reads a query request in one fixed order, with the same code for both directions, and
 * stops at the first item that fails.
 */
#include "coremz/wire/QueryParms.h"

int QueryParms::route(MzStream &s) {
    if (!CmdParms::route(s) || !s.route(flags)) return 0;
    // The order of this array is the order on the wire, so sender and receiver must change it
    // together.
    Vector<string> *lists[] = {&users,        &hosts,  &classes,  &steps,      &jobs,
                               &reservations, &groups, &clusters, &partitions, &features};
    for (Vector<string> *list : lists)
        if (!list->route(s)) return 0;
    for (int &n : numbers)
        if (!s.route(n)) return 0;
    return s.route(query_data) && fields.route(s);
}
