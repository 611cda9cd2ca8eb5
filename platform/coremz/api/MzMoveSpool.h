// The move-spool call: hands the jobs kept in a schedd's spool directory
// (its job queue, read here) to the schedd of another machine, one job per
// request (code 156: the job in its full spool form, one integer answer, 0
// when the schedd took the job over). A job taken over is removed from the
// spool it came from; one refused stays there. The receiving schedd decides
// from the connection's MUNGE identity whether the requester may hand jobs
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
// configuration, -5 the job queue could not be read, -6 some job was not
// moved.
int mz_move_spool(int version, MzMoveSpoolRecord **records, MzMoveSpoolCallback callback,
                  MzError **err);

#endif
