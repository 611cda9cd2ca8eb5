// The requests of the administrative commands that are parameter blocks.
//
// MzPreemptParms (code 95 to the central manager), after the CmdParms
// fields: request type, method, users, hosts, jobs, steps, the single step
// id and its count. A count above 0 makes the central manager act on that
// one step id alone, in place of the four lists.
//
// MzCkptParms (code 94 to the schedd of the step), after the CmdParms
// fields: step id, the action after a successful checkpoint, whether the
// requester waits for the outcome, and the request kind.
//
// As for every command block, the user name is informative: the daemons
// take the requester from the connection's credential.
#ifndef COREMZ_ADMINPARMS_H
#define COREMZ_ADMINPARMS_H

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

enum MzPreemptRequest { MZ_PREEMPT_REQUEST = 0, MZ_RESUME_REQUEST = 1, MZ_SYSTEM_PREEMPT = 2 };

// The preempt methods, as the central manager numbers them.
enum MzPreemptMethod {
    MZ_PREEMPT_SUSPEND = 0,
    MZ_PREEMPT_VACATE = 1,
    MZ_PREEMPT_REMOVE = 2,
    MZ_PREEMPT_SYSTEM_HOLD = 3,
    MZ_PREEMPT_USER_HOLD = 4,
    // No method named: the central manager's default.
    MZ_PREEMPT_DEFAULT = -1
};

// The method code of "su", "vc", "rm", "sh" or "uh"; negative for any other
// text (or null).
int preemptMethodEnum(const char *text);

class MzPreemptParms : public CmdParms {
  public:
    explicit MzPreemptParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 for an unknown request type or when nothing is named. The
    // words of jobs are taken as typed (host.jobid.stepid, host defaulting
    // to the local one): a job id goes to the job list, a step id to the
    // step list, a word that is neither to the job list as it stands.
    int setMzPreemptParms(int requestType, int method, char **users, char **hosts, char **jobs);
    // The id of a typed word in id: 2 for a step id, 1 for a job id, 0
    // when it is neither (id: the word). A word without a host takes
    // localHost (none: the word stays as it is, 0).
    static int splitJobWord(const char *word, const char *localHost, string &id);

    int request_type = MZ_PREEMPT_REQUEST;
    int method = MZ_PREEMPT_DEFAULT;
    Vector<string> users{0, 5}, hosts{0, 5}, jobs{0, 5}, steps{0, 5};
    string step_id;
    int step_count = 0;
};

enum MzCkptAction { MZ_CKPT_CONTINUE = 0, MZ_CKPT_TERMINATE = 1, MZ_CKPT_HOLD = 2 };

class MzCkptParms : public CmdParms {
  public:
    explicit MzCkptParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;

    string step_id;
    int action = MZ_CKPT_CONTINUE;
    int wait = 1;
    int kind = 2;
};

#endif
