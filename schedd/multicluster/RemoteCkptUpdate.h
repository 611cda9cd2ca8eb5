// The outcome of a checkpoint another cluster's user ordered with the wait
// flag, on the serving schedd that ordered it: RemoteCkptUpdate (146) on
// the schedd's own port, sent by the job's schedd (ScheddCkptUpdate): the
// request's remote-command block, then the checkpoint report.
//
// It is taken only from a daemon of this cluster (the connection's MUNGE
// identity, root or the daemons' user) on the host of the job's schedd
// this schedd ordered the checkpoint from (a machine of the configuration),
// and only for a checkpoint this schedd ordered and still waits for
// (RemoteCkptWaits): the answer goes to the issuing cluster and schedd
// recorded then, and only when that schedd is one of the cluster's
// configured inbound or outbound schedds; never where the report alone
// says. The report becomes one final answer record (RemoteReturnCmd 136
// to the issuing schedd): a start failure with result -1 and its text,
// an end with the checkpoint's return code and its text.
#ifndef SCHEDD_REMOTECKPTUPDATE_H
#define SCHEDD_REMOTECKPTUPDATE_H

#include <map>
#include <mutex>
#include <string>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/InboundTransAction.h"

class CkptUpdateData;
class CommandTable;

// The waited checkpoints this schedd ordered and not yet answered, by
// step, request and issuing cluster. Process-local; one forgotten for a
// day is dropped.
class RemoteCkptWaits {
  public:
    enum { FORGET_AFTER_SECONDS = 24 * 3600 };
    // block names the request (its target host is the job's schedd).
    static void add(const string &stepId, const RemoteCmdParms &block);
    static void remove(const string &stepId, const RemoteCmdParms &block);
    // The waited checkpoint the report names, removed: its block as it
    // was recorded. False when none is.
    static bool take(const CkptUpdateData &report, RemoteCmdParms &block);
    static size_t size();

  private:
    static std::string key(const string &stepId, const RemoteCmdParms &block);
    struct Entry {
        RemoteCmdParms block;
        long long since = 0;
    };
    static std::mutex _lock;
    static std::map<std::string, Entry> _entries;
};

class RemoteCkptUpdate {
  public:
    // The answer record for the report of block's request (caller owns
    // it); null for a report that ends nothing (a start).
    static RemoteCmdAnswer *answerFor(const CkptUpdateData &report, const RemoteCmdParms &block);
};

class ScheddRemoteCkptUpdateInboundTransaction : public InboundTransAction {
  public:
    ScheddRemoteCkptUpdateInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// Enters 146 on the schedd's own port.
void registerRemoteCkptUpdateCommands(CommandTable *t);

#endif
