// The inbound work for a job whose target cluster's first inbound schedd
// is this machine, done here (RemoteJobOutbound.h has the sending side).
#ifndef SCHEDD_REMOTEJOBLOCAL_H
#define SCHEDD_REMOTEJOBLOCAL_H

#include "schedd/multicluster/RemoteJobOutbound.h"

// This machine's inbound work for a job: no connection is made and nothing
// is read or written on a stream. The owner is mapped and checked against
// the cluster's lists, the job command file re-parsed by the user proxy as
// the mapped user ("-rw"), the cluster input files copied into place, and
// the job taken in as one received from another cluster (processRemoteJob);
// it then stays in this schedd as a job of its target cluster. Answers go
// to the waiting command as those of the transaction that sends the job; a
// failure removes the job.
class RemoteOnLocalOutboundTransaction : public RemoteJobOutboundTransaction {
  public:
    using RemoteJobOutboundTransaction::RemoteJobOutboundTransaction;
    void do_command() override;
    // Whether this thread is processing a job here (processRemoteJob
    // rewrites the job's record in the job queue instead of adding one).
    static bool processingHere();
    // Puts tx on this schedd's own queue, which runs its transactions one
    // after another on a thread of its own; false once stopped.
    static bool enQueue(RemoteOnLocalOutboundTransaction *tx);
    // Ends the queue's thread (after the transaction it runs); what still
    // waits is dropped, its job left in the spool for the next start.
    static void stopQueue();

  private:
    // Tells the waiting command (logged for a command that waits on no
    // port of its own).
    void report(int dataKind, int command, int rc, const string &text);
    // The command waiting for the job, taken as the work starts.
    RemoteJobCommand _waiting;
    static thread_local bool _here;
};

#endif
