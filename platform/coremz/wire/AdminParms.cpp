/*
 * Fills the preempt request from typed words and routes the preempt and checkpoint requests over a
 * stream. setMzPreemptParms sorts each job word by the kind splitJobWord reports, and route then
 * carries the fields in a fixed order, stopping at the first that fails.
 */
#include "coremz/wire/AdminParms.h"

#include <cstring>
#include <string>

#include "coremz/runtime/DaemonNames.h"
#include "coremz/wire/JobControlParms.h"

namespace {

// The limit is on length, not value: 9999999999 passes. An empty part, as after the dot of "cm.",
// is no number.
bool all_digits(const std::string &t) {
    if (t.empty() || t.size() > 10) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Up to two numbers come off the right end and the rest is the host, dots included: "cm.1.0"
// leaves "cm", "7.2" leaves nothing.
int MzPreemptParms::splitJobWord(const char *word, const char *localHost, string &id) {
    std::string rest = word ? word : "";
    std::string numbers[2];
    int n = 0;
    while (n < 2 && !rest.empty()) {
        std::string::size_type dot = rest.rfind('.');
        std::string last = dot == std::string::npos ? rest : rest.substr(dot + 1);
        if (!all_digits(last)) break;
        if (dot == 0) {  // ".5": no id
            // A number already taken is dropped too, so ".7.2" stays whole.
            n = 0;
            break;
        }
        numbers[n++] = last;
        rest = dot == std::string::npos ? std::string() : rest.substr(0, dot);
    }
    if (n == 0) {
        id = word ? word : "";
        return 0;
    }
    std::string host = rest;
    if (host.empty()) {
        if (!localHost || !*localHost) {
            id = word;
            return 0;
        }
        host = localHost;
    }
    // The numbers were collected from the right: numbers[1] is the job's, numbers[0] the step's.
    std::string text =
        n == 2 ? host + "." + numbers[1] + "." + numbers[0] : host + "." + numbers[0];
    id = string(text.c_str());
    return n == 2 ? 2 : 1;
}

int preemptMethodEnum(const char *text) {
    // The index is the code, so the order must stay that of MzPreemptMethod: "rm" gives 2.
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
    // An unknown type is refused before any field changes; the -1 for an empty request comes after
    // they are set.
    if (type < MZ_PREEMPT_REQUEST || type > MZ_SYSTEM_PREEMPT) return -1;
    request_type = type;
    method = m;
    fill_text_list(users, u);
    fill_text_list(hosts, h);
    jobs.clear();
    steps.clear();
    // The central manager finds a job by its job id and a step by its step
    // id: each word goes to its list, with the local host where it names
    // none.
    for (int i = 0; j != nullptr && j[i] != nullptr; i++) {
        string id;
        if (splitJobWord(j[i], OfficialHostname, id) == 2)
            steps.insert(id);
        else
            jobs.insert(id);
    }
    return users.size() + hosts.size() + jobs.size() + steps.size() > 0 ? 0 : -1;
}

int MzCkptParms::route(MzStream &s) {
    return CmdParms::route(s) && s.route(step_id) && s.route(action) && s.route(wait) &&
           s.route(kind);
}
