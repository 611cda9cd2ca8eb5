// The requests of the job-control commands, sent to the central manager
// after the command code in the same record: cancel (39), hold and release
// (40), priority (38), favour jobs (42) and favour users (41). Each names
// the jobs it acts on by lists (null-terminated arrays of texts as the
// commands' operand routines make them; null or empty for none).
//
// Wire order after the CmdParms fields:
//   MzCancelParms    users, hosts, steps, jobs, message
//   MzHoldParms      hold type, users, hosts, steps, jobs
//   MzPrioParms      priority type, value, steps, jobs
//   MzFavorjobParms  favour type, steps, jobs
//   MzFavoruserParms favour type, users
// Who may act on which job is the central manager's decision, from the
// connection's credential; the user name in the block is informative.
#ifndef COREMZ_JOBCONTROLPARMS_H
#define COREMZ_JOBCONTROLPARMS_H

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

// Appends the texts of a null-terminated list (null: none) to v.
void fill_text_list(Vector<string> &v, char **list);

class MzCancelParms : public CmdParms {
  public:
    explicit MzCancelParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 when no list names anything.
    int setMzCancelParms(char **users, char **hosts, char **steps, char **jobs);

    Vector<string> users{0, 5}, hosts{0, 5}, steps{0, 5}, jobs{0, 5};
    string message;
};

enum MzHoldType {
    MZ_HOLD_USER = 0,
    MZ_HOLD_SYSTEM = 1,
    MZ_HOLD_RELEASE = 2,
    MZ_HOLD_RELEASE_SCHEDD = 3
};

class MzHoldParms : public CmdParms {
  public:
    explicit MzHoldParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 for an unknown hold type or when no list names anything.
    int setMzHoldParms(int holdType, char **users, char **hosts, char **steps, char **jobs);

    int hold_type = MZ_HOLD_USER;
    Vector<string> users{0, 5}, hosts{0, 5}, steps{0, 5}, jobs{0, 5};
};

enum MzPrioType { MZ_PRIO_ABSOLUTE = 0, MZ_PRIO_ADJUST = 1 };

class MzPrioParms : public CmdParms {
  public:
    explicit MzPrioParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 for an unknown type or when no step or job is named.
    int setMzPrioParms(int prioType, int value, char **steps, char **jobs);

    int prio_type = MZ_PRIO_ABSOLUTE;
    int value = 0;
    Vector<string> steps{0, 5}, jobs{0, 5};
};

enum MzFavorType { MZ_FAVOR = 0, MZ_UNFAVOR = 1 };

class MzFavorjobParms : public CmdParms {
  public:
    explicit MzFavorjobParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 for an unknown type or when no step or job is named.
    int setMzFavorjobParms(int favorType, char **steps, char **jobs);

    int favor_type = MZ_FAVOR;
    Vector<string> steps{0, 5}, jobs{0, 5};
};

class MzFavoruserParms : public CmdParms {
  public:
    explicit MzFavoruserParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;
    // 0, or -1 for an unknown type or when no user is named.
    int setMzFavoruserParms(int favorType, char **users);

    int favor_type = MZ_FAVOR;
    Vector<string> users{0, 5};
};

#endif
