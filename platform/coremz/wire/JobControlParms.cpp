/*
 * Fills and routes the request blocks of the job-control commands. A set method fills the members
 * from the caller's lists and refuses a request that names nothing; route then passes the base
 * fields and the members through the stream, stopping at the first failure. The order of the terms
 * in each route is the wire format for both directions, so sender and receiver must agree on it.
 */
#include "coremz/wire/JobControlParms.h"

#include "coremz/wire/MzStream.h"

// Empties v first, so a block that is set twice keeps no names from the first call. A null list
// leaves v empty.
void fill_text_list(Vector<string> &v, char **list) {
    v.clear();
    for (int i = 0; list != nullptr && list[i] != nullptr; i++) v.insert(string(list[i]));
}

int MzCancelParms::route(MzStream &s) {
    return CmdParms::route(s) && users.route(s) && hosts.route(s) && steps.route(s) &&
           jobs.route(s) && s.route(message);
}

int MzCancelParms::setMzCancelParms(char **u, char **h, char **st, char **j) {
    fill_text_list(users, u);
    fill_text_list(hosts, h);
    fill_text_list(steps, st);
    fill_text_list(jobs, j);
    // One name in one list is enough. On -1 the members have already been replaced by the empty
    // lists.
    return users.size() + hosts.size() + steps.size() + jobs.size() > 0 ? 0 : -1;
}

int MzHoldParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(hold_type) && users.route(s) && hosts.route(s) &&
           steps.route(s) && jobs.route(s);
}

int MzHoldParms::setMzHoldParms(int type, char **u, char **h, char **st, char **j) {
    // The range test relies on the hold types being consecutive, 0 to 3. It comes before any
    // assignment, so an unknown type leaves the block unchanged.
    if (type < MZ_HOLD_USER || type > MZ_HOLD_RELEASE_SCHEDD) return -1;
    hold_type = type;
    fill_text_list(users, u);
    fill_text_list(hosts, h);
    fill_text_list(steps, st);
    fill_text_list(jobs, j);
    return users.size() + hosts.size() + steps.size() + jobs.size() > 0 ? 0 : -1;
}

int MzPrioParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(prio_type) && s.route(value) && steps.route(s) &&
           jobs.route(s);
}

int MzPrioParms::setMzPrioParms(int type, int v, char **st, char **j) {
    if (type != MZ_PRIO_ABSOLUTE && type != MZ_PRIO_ADJUST) return -1;
    prio_type = type;
    // The value is taken unchecked for both types, negative numbers included.
    value = v;
    fill_text_list(steps, st);
    fill_text_list(jobs, j);
    return steps.size() + jobs.size() > 0 ? 0 : -1;
}

int MzFavorjobParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(favor_type) && steps.route(s) && jobs.route(s);
}

int MzFavorjobParms::setMzFavorjobParms(int type, char **st, char **j) {
    if (type != MZ_FAVOR && type != MZ_UNFAVOR) return -1;
    favor_type = type;
    fill_text_list(steps, st);
    fill_text_list(jobs, j);
    return steps.size() + jobs.size() > 0 ? 0 : -1;
}

int MzFavoruserParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(favor_type) && users.route(s);
}

int MzFavoruserParms::setMzFavoruserParms(int type, char **u) {
    if (type != MZ_FAVOR && type != MZ_UNFAVOR) return -1;
    favor_type = type;
    fill_text_list(users, u);
    return users.size() > 0 ? 0 : -1;
}
