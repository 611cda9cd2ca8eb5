// The request of the daemon control command (mzctl): the operation, the
// requester's user id, the classes of a class drain or resume, the machines
// of a purge and the event name of a capture. Sent as code 71 to a master
// (or, for a purge, to a schedd) after the command code, in the same record.
//
// Wire order after the CmdParms fields: the operation; the user id; the
// class list; the machine list; the event name.
#ifndef COREMZ_CTLPARMS_H
#define COREMZ_CTLPARMS_H

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class CtlParms : public CmdParms {
  public:
    // Operation codes.
    enum {
        START = 0,
        STOP = 1,
        RECYCLE = 2,
        RECONFIG = 3,
        DRAIN = 4,
        DRAIN_STARTD = 5,
        DRAIN_SCHEDD = 6,
        DRAIN_CLASS = 7,
        FLUSH = 8,
        PURGE = 9,
        SUSPEND = 10,
        RESUME = 11,
        RESUME_STARTD = 12,
        RESUME_SCHEDD = 13,
        RESUME_CLASS = 14,
        CAPTURE = 15,
        VERSION = 16,
        START_DRAINED = 18,
        DUMPLOGS = 19
    };
    // Results of setCtlParms.
    enum { OK = 0, NO_MACHINE_LIST = -1, BAD_KEYWORD = -2, NO_EVENT = -3 };

    explicit CtlParms(int type = 0) : CmdParms(type) {}
    int route(MzStream &s) override;

    // Fills the request from the keyword at argv[first] and the words after
    // it (keywords and their words without regard to case; class, machine
    // and event names as typed).
    int setCtlParms(int argc, char **argv, int first);

    int operation = -1;
    int user_id = -1;
    Vector<string> classes{0, 5};
    Vector<string> machines{0, 5};
    string event;
};

#endif
