// The preempt call: asks the central manager to preempt steps, or to resume
// steps preempted before (code 95, an MzPreemptParms block, one integer
// answer). The central manager grants it to an administrator, by the
// connection's MUNGE identity.
#ifndef COREMZ_MZPREEMPT_H
#define COREMZ_MZPREEMPT_H

class MzError;

// One request: steps by job list (the ids as typed), or by users and hosts.
struct MzPreemptRecord {
    int request_type;  // 0 preempt, 1 resume
    int method;        // a preemptMethodEnum code, -1 for the default
    char **users;      // null-terminated lists, or null
    char **hosts;
    char **jobs;
};

// Sends the first record of the null-terminated records (340 is the only
// version). 0 when the central manager took it; otherwise non-zero with
// the reason in *err (the caller deletes it): -1 a version this library
// does not speak or no record, -2 no configuration, -3 the central manager
// could not be reached, -4 the record names nothing, -7 refused (the
// requester is no administrator), or the central manager's own negative
// answer.
int mz_preempt_jobs(int version, MzError **err, MzPreemptRecord **records);

#endif
