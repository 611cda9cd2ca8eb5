// What the inbound schedd of another cluster says about a job this schedd
// sent it (its refusal, the user proxy's output, the last word that the
// job was taken or why not) comes back as answer records of their own
// kind (RemoteReturnCmd, 136, data kind JOB_RESULT) over the link between
// the clusters, on a connection of their own, and is passed on here to the
// command that waits for the job.
//
// Each job sent is recorded as it leaves (its id, the cluster it goes to,
// the host and port it names for its command, and the command that waits
// as this schedd knows it), and kept after the job's local copy is gone:
// the inbound schedd's records may come after this side is done with the
// job. An answer is passed on only when it comes from a schedd host of
// that cluster over its link, names a job recorded here and the host and
// port that job named, and the job's last answer has not been given yet;
// it goes to the command recorded, never to an address a record carries.
// Anything else is logged and dropped.
//
// The final answer of a move goes further: the schedd that held the job
// (the schedd host the job had when it left) is told the move's outcome
// (RemoveMovedJob, 144), for a job that left here by a move to the
// cluster that answers, from a schedd host of that cluster.
//
// A command gets one last answer: whoever gives it first (this schedd, for
// what it found itself, or the inbound schedd) claims it, and a later one
// is dropped. Records are let go an hour after the job left.
//
// The records are kept in the spool as well, each written and synced
// before the job leaves (and again once its last answer is given), so a
// late answer finds its command after a restart of this schedd; so are
// the jobs this schedd's own move order moves (RemoteJobMove::ownMove),
// which tells them from the copies another schedd forwarded here.
#ifndef SCHEDD_REMOTEJOBANSWERS_H
#define SCHEDD_REMOTEJOBANSWERS_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/multicluster/RemoteJobOutbound.h"

class RemoteCmdAnswer;

class RemoteJobAnswers {
  public:
    enum { FORGET_AFTER_SECONDS = 3600 };

    // Job id leaves for cluster; sentHost and sentPort are the submit host
    // and API port it carries; waiting the command told of it; scheddHost
    // the schedd host the job had as it left. retry: another attempt of
    // the same sending (the same transaction), which keeps whether the
    // command was given its last answer; otherwise the job leaves anew
    // (a new submission or move, or a send after a restart), and the
    // command waiting now is owed a last answer of its own.
    static void expect(const string &id, const std::string &cluster, const string &sentHost,
                       int sentPort, const RemoteJobCommand &waiting,
                       const string &scheddHost = string(), bool retry = false);
    // Whether a copy of job id, moved by scheddHost to cluster, was handed
    // over there from here and its outcome has not come yet: the same job
    // forwarded here once more (its schedd restarted before it heard that
    // the forward was done) is not sent a second time.
    static bool awaitingMoveOutcome(const string &id, const std::string &cluster,
                                    const std::string &scheddHost);
    // Whether job id left here by a move to cluster; its schedd host as it
    // left into scheddHost.
    static bool movedTo(const string &id, const std::string &cluster, std::string &scheddHost);
    // Job id was taken in by the other cluster (its first answer said so):
    // the mark is synced before the job goes on, and a restart of this
    // schedd does not send it again. A new attempt (expect) clears it.
    static void handOver(const string &id);
    static bool handedOver(const string &id);
    // Claims the last answer of job id: false when it was given already
    // (nothing more goes to the command); true otherwise, also for a job
    // not recorded here.
    static bool claimLast(const string &id);
    // An answer record from cluster (fromSchedd: the link's peer is one of
    // that cluster's schedd hosts): passed on to the waiting command, or
    // dropped with a log line; whether it was passed on.
    static bool relay(const RemoteCmdAnswer &a, const std::string &cluster, bool fromSchedd);
    // The final answer of a move from cluster: the schedd that held the
    // job is sent the move's outcome (RemoveMovedJob with the answer's
    // return code); nothing for any other answer or one that fails the
    // checks above (logged); whether an order was queued.
    static bool passMoveOutcome(const RemoteCmdAnswer &a, const std::string &cluster,
                                bool fromSchedd);
    // The jobs recorded (for the tests).
    static size_t size();
    // Forgets what is in memory; what the spool keeps is read again.
    static void clear();

    // The jobs of this schedd's own move orders as the spool keeps them,
    // each with whether the move made the job's cluster information and
    // whether the job was handed to a local outbound schedd that took it
    // (forwarded: that schedd sends it on, and the move's outcome comes
    // from there); storeOwnMove records (on) or forgets one, synced: false
    // when the spool cannot be written.
    struct OwnMove {
        std::string id;
        bool made = false;
        bool forwarded = false;
    };
    static std::vector<OwnMove> storedOwnMoves();
    // An own move's record value, and what one reads as (a value stored
    // before the forwarded mark reads as not forwarded).
    static std::string ownMoveValue(bool made, bool forwarded);
    static OwnMove ownMoveOf(const std::string &id, const std::string &value);
    static bool storeOwnMove(const string &id, bool on, bool made, bool forwarded = false);

  private:
    struct Entry {
        std::string cluster;
        std::string sent_host;
        int sent_port = 0;
        RemoteJobCommand waiting;
        std::string schedd_host;
        bool answered = false;  // the last answer was given
        bool handed = false;    // the other cluster took the job in
        long long since = 0;
    };
    // The record's form in the spool.
    static std::string encode(const Entry &e);
    static bool decode(const std::string &bytes, Entry &e);
    // Under _lock: reads the spool's records once (dropping those past
    // their time); writes (e) or removes (null) the record of id.
    static void load_locked();
    static void store_locked(const std::string &id, const Entry *e);

    static std::mutex _lock;
    static std::map<std::string, Entry> _entries;
    static bool _loaded;
};

#endif
