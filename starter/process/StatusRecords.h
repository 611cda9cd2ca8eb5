// The kinds of the records in a step's status file
// (coremz/spool/StatusFile.h) that the starter keeps: the status manager
// writes most of them, the environment the user and job variables, and a
// starter that takes a step over reads them back.
#ifndef STARTER_STATUSRECORDS_H
#define STARTER_STATUSRECORDS_H

struct StatusRecords {
    enum {
        REC_PROLOG_RUNNING = 8,
        REC_UE_PROLOG_RUNNING = 9,
        REC_SWITCH_TABLE = 10,
        REC_CKPT_PENDING = 19,
        REC_CKPT_START = 20,
        REC_CKPT_END = 21,
        REC_CKPT_RC = 22,
        REC_RSET = 25,
        REC_VIP = 29,
        // The step's state, for a starter that takes over.
        REC_STEP_STATE = 31,
        REC_USER_VAR = 102,
        REC_JOB_VAR = 103,
        REC_ADAPTER_WINDOW = 104,
        REC_RSET_NAME = 106,
        REC_SCHEDD_HOST = 107,
        REC_VIP_NAME = 110,
        // The pid of the starter that runs the step: the session of the
        // step's processes, for a starter that takes over.
        REC_STARTER_PID = 120,
        // The pid of the step's main task, for a starter that takes over.
        REC_JOB_PID = 121
    };
};

#endif
