// The checkpoint call: asks the schedd of a step for a checkpoint of that
// running step (code 94, a CkptParms: the kind of checkpoint, the step,
// and, when the requester waits, this machine and a port the call listens
// on). The schedd answers one integer (0: taken, negative: refused); when
// the requester waits the outcome comes to that port as a checkpoint
// update (93) from the step's schedd: a start failure with the reason of
// a refusal, or the end of the checkpoint with its status, error codes
// and text. The schedd decides from the connection's MUNGE identity
// whether the requester may ask; the call takes the update only from a
// daemon identity of the schedd's machine. A schedd that ends while the
// call waits (nothing listens on its port any more: the waiting requester
// went with it) ends the wait with -3 and says so.
#ifndef COREMZ_MZCKPT_H
#define COREMZ_MZCKPT_H

// What went wrong, filled by the call.
struct MzCkptError {
    char *text;  // malloc'ed, or null
    int primary;
    int secondary[2];
    int length;  // of text
};

struct MzCkptRecord {
    int version;    // 340
    char *step_id;  // host.jobid.stepid (host defaults to the local machine)
    int action;     // 0 none, 1 terminate after a good checkpoint, 2 user hold
    int wait;       // 1: wait for the outcome
    int kind;       // the request kind (2)
    MzCkptError *error;
    int result;  // the outcome's status with wait: 0 good
    int reserved[2];
};

// 0 when the request was taken (with wait: record->result tells the
// outcome), 1 when the checkpoint completed without a status, any other
// value a failure, with the text in record->error (the caller frees it).
int mz_ckpt(MzCkptRecord *record);

// The checkpoint call for a step of another cluster (the -X option of
// systems where it is available): the order goes as a remote command
// (RemoteCmdClient) naming the step's host as the job's schedd, so that
// the serving schedd of that cluster orders it there as the user this
// call's user is mapped to. With wait the outcome comes back through the
// serving schedd, else the answer that the order was sent. 0 when the
// answer's result is 0, that result when it is another (the answer's text
// in record->error), -3 when no answer came.
int mz_ckpt_remote(MzCkptRecord *record, const char *cluster);

class CkptParms;
// Sends the order parms (94) to the schedd of host with this process's
// credential and reads the acknowledgement: true when it came (answer
// holds it), false when the schedd could not be reached.
bool mz_ckpt_order_send(CkptParms &parms, const char *host, int *answer);

// Always false here: this library runs on Linux.
bool mz_is_Vexos();

#endif
