// The issuing schedd of a command run with -X for another cluster.
//
// RemoteCmd (135) comes from a user's command of this cluster on the
// schedd's own port: the requester is the connection's MUNGE user (the
// name and id the block carries are replaced), and the command must wait
// on the host the connection comes from. The request is acknowledged 0
// (-1 when it cannot be decoded, or comes from no user) and forwarded as
// ScheddRemoteCmd (142) to the target cluster's inbound schedds in their
// configured order, each tried four times. The failures found here are
// answered to the command at once: 2512-259 (no inbound hosts), 2512-258
// (the serving schedd answered 2: it is named), 2539-851 (another
// refusal), 2539-852 (no inbound schedd reached).
//
// The target cluster's answers come back as RemoteReturnCmd (136) over the
// link between the clusters; each is passed on to the command only when it
// names a request this schedd forwarded to that cluster, to the host and
// port recorded when the request came (never an address an answer
// carries). The final answer ends the request.
//
// The request asks the target cluster for a query's answer in parts (the
// word after its parameter block). Parts are passed on to a command that
// asked for them as they come, on one connection, so the target cluster's
// sending, this hop and the command's decoding overlap; for a command
// that did not ask they are gathered and the answer is sent on whole. A
// link that breaks before the final record gets the command a final
// answer of its own, result -2 and "The
// answer from cluster %s was cut short."; a command gone mid-answer ends
// the relay (the target's link is closed, its sender drops the answer).
#ifndef SCHEDD_REMOTECMDFORWARD_H
#define SCHEDD_REMOTECMDFORWARD_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"

class CommandTable;
class RemoteCmdAnswer;
class RemoteCmdRequest;

// The requests forwarded and not yet answered for good.
class RemoteCmdPending {
  public:
    struct Entry {
        std::string host;     // the command's host
        int port = 0;         // its port
        std::string cluster;  // the target cluster
        bool parts = false;   // the command takes a query's answer in parts
        long long since = 0;  // when it was forwarded (s, monotonic)
    };
    // A request unanswered this long is forgotten (its answer, should it
    // still come, is dropped).
    enum { FORGET_AFTER_SECONDS = 24 * 3600 };
    // Records a request; its number.
    static int add(const Entry &e);
    // The entry of id when it was forwarded to cluster; final removes it.
    static bool find(int id, const std::string &cluster, bool final, Entry &out);
    // The entry of id whatever its cluster, removed.
    static bool take(int id, Entry &out);
    static void remove(int id);
    static size_t size();

  private:
    static std::mutex _lock;
    static std::map<int, Entry> _entries;
    static int _next;
};

// Sends an answer to the waiting command at host and port (136, with this
// process's credential); false when it could not be delivered (logged).
bool deliverRemoteAnswer(const std::string &host, int port, RemoteCmdAnswer &answer);
// A failure of the issuing side: answered to the command of request id
// (return kind 1, command -9, result -2) and the request ended.
void answerRemoteFailure(int id, const std::string &text);
// The text a command gets when its answer from cluster stopped short.
std::string remoteAnswerCutText(const std::string &cluster);

class RemoteCmdInboundTransaction : public InboundTransAction {
  public:
    RemoteCmdInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

class RemoteCmdOutboundTransaction : public OutboundTransAction {
  public:
    RemoteCmdOutboundTransaction(RemoteCmdRequest *request, const std::vector<std::string> &hosts);
    ~RemoteCmdOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    RemoteCmdRequest *_request;
    std::vector<std::string> _hosts;
    size_t _index = 0;
    int _retry = 0;
    int _retry_limit = 3;
};

class RemoteReturnInboundTransaction : public InboundTransAction {
  public:
    RemoteReturnInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;
};

// RemoteCmd and the multicluster query on the schedd's own port.
void registerRemoteCmdCommands(CommandTable *t);

#endif
