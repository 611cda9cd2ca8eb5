#include "coremz/wire/AdminParms.h"

#include <cstring>

#include "coremz/wire/JobControlParms.h"

int preemptMethodEnum(const char *text) {
    static const char *const names[] = {"su", "vc", "rm", "sh", "uh"};
    if (text == nullptr) return -1;
    for (int i = 0; i < 5; i++)
        if (strcmp(text, names[i]) == 0) return i;
    return -1;
}

int MzPreemptParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(request_type) && s.route(method) && users.route(s) &&
           hosts.route(s) && jobs.route(s) && steps.route(s) && s.route(step_id) &&
           s.route(step_count);
}

int MzPreemptParms::setMzPreemptParms(int type, int m, char **u, char **h, char **j) {
    if (type < MZ_PREEMPT_REQUEST || type > MZ_SYSTEM_PREEMPT) return -1;
    request_type = type;
    method = m;
    fill_text_list(users, u);
    fill_text_list(hosts, h);
    fill_text_list(jobs, j);
    steps.clear();
    return users.size() + hosts.size() + jobs.size() > 0 ? 0 : -1;
}

int MzCkptParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(step_id) && s.route(action) && s.route(wait) &&
           s.route(kind);
}
