// The move-spool call: hands the jobs kept in a schedd's spool directory
// (its job queue, read here) to the schedd of another machine, one job per
// request (code 156): the request's header (last job mark, the port this
// call listens on, the old schedd's host), the job in its spool form, its
// executables and job command file from the old spool, each step answered
// by the schedd with one int (1 goes on). Several jobs are under way at
// once, each on a connection of its own; the job marked last goes alone,
// once every other one has had its final answer. The receiving schedd reports
// each job's outcome later to the call's port (156: job id, data type,
// code, message, flag), once the negotiator and the job's startds know of
// the move; a job it reports as held there (the flag) is removed from the
// spool it came from, any other stays. The receiving schedd decides from
// the connection's MUNGE identity whether the requester may hand jobs
// over.
#ifndef COREMZ_MZMOVESPOOL_H
#define COREMZ_MZMOVESPOOL_H

class MzError;

struct MzMoveSpoolRecord {
    char **hosts;     // null-terminated; the first names the receiving machine
    char *directory;  // the spool directory whose job queue is read
    int flags;        // 0
};

// Called once per job handled: its id, whether it failed, and the reason
// (failed) or a note (*err may be null); the callback may take *err over,
// else the call deletes it.
typedef int (*MzMoveSpoolCallback)(char *job, int failed, MzError **err);

// Handles the first of the null-terminated records (340 is the only
// version). 0 when every job was moved; otherwise non-zero with the reason
// in *err (the caller deletes it): -1 a bad version or record, -2 no
// configuration, -3 no port to listen on, -5 the job queue could not be
// read, -6 some job was not moved. A job whose outcome the schedd has not
// reported within MOVE_SPOOL_REPORT_WAIT seconds (default 300) of the last
// report counts as not moved and stays in its spool.
int mz_move_spool(int version, MzMoveSpoolRecord **records, MzMoveSpoolCallback callback,
                  MzError **err);

#endif
