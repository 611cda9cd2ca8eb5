// The serving schedd of a command another cluster's user issued with -X:
// ScheddRemoteCmd (142) on the port for other clusters.
//
// The sender is what the link proved: a schedd host of the issuing cluster
// (inbound or outbound), and this schedd must be an inbound schedd of its
// own cluster; otherwise the answer is 2 and nothing is done. The issuing
// cluster and schedd the answers go to are the link's, never what the
// block claims. After acknowledgement 0 the user is mapped (the mapper
// when one is configured); the name must be a user of this machine other
// than root (2539-847), a failing mapper gives 2539-832 and a user list
// that cannot be mapped 2539-848. A cancel, hold, priority or modify
// request is then run as that user against this cluster's central manager
// (RemoteCmdOrder), four attempts at most: "sent" with result 1 (modify
// 0), a refusal 2539-851 with -1 (modify: the central manager's reasons
// with -2), no central manager 2539-849 with -9 (modify -1). A query goes
// to RemoteCmdQuery, a checkpoint to RemoteCmdOrder::checkpoint (the
// job's schedd). Any other kind is answered 2539-851 with -9. Every
// request gets one final answer, RemoteReturnCmd (136) to the issuing
// schedd.
#ifndef SCHEDD_REMOTECMDEXECUTE_H
#define SCHEDD_REMOTECMDEXECUTE_H

#include <memory>
#include <string>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class RemoteAnswerFeed;
class RemoteCmdAnswer;
class RemoteCmdRequest;
struct RemoteJobSettings;

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
  public:
    ScheddRemoteCmdInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void do_command() override;

    // The user the request runs as: 0 with the block's user name and id
    // replaced, -1 with the failure message in why.
    static int RemoteCmdUserMapper(RemoteCmdRequest &req, const RemoteJobSettings &s, string &why);
    // Maps (with a mapper) and checks every name of the user list of a
    // cancel, hold or query block: 0, or -1 with why (the list left as it was).
    static int RemoteCmdUserListMapper(RemoteCmdRequest &req, const RemoteJobSettings &s,
                                       string &why);
    // Carries out a checked and mapped request; its final answer. With
    // feed, a query's answer may go on while it comes (RemoteCmdQuery):
    // then *feed is set and a is its final record.
    static void execute(RemoteCmdRequest &req, const RemoteJobSettings &s, RemoteCmdAnswer &a,
                        std::shared_ptr<RemoteAnswerFeed> *feed = nullptr);
};

// A command's final answer to request requestId, of messages: rc, and text
// as its message when there is one.
RemoteCmdAnswer *final_cmd_answer(int requestId, int rc, const string &text);

// An answer on its way back to the issuing schedd (136): a few attempts,
// then dropped with a log line. A query's answer goes in parts when the
// request asked for them; an answer of which a part has gone is not sent
// again. An answer from a feed is sent part by part as the feed fills,
// without the process-wide control (it waits for the query's helper).
class RemoteReturnOutboundTransaction : public OutboundTransAction {
  public:
    explicit RemoteReturnOutboundTransaction(RemoteCmdAnswer *answer, bool inParts = false);
    explicit RemoteReturnOutboundTransaction(std::shared_ptr<RemoteAnswerFeed> feed);
    ~RemoteReturnOutboundTransaction() override;
    void set_thread_control() override;
    void do_command() override;
    int reInit(int retryCount) override;

    // Sends answer for req back to its issuing schedd.
    static void send(const RemoteCmdRequest &req, RemoteCmdAnswer *answer);
    // Sends the answer of feed back to req's issuing schedd as it comes.
    static void send(const RemoteCmdRequest &req, std::shared_ptr<RemoteAnswerFeed> feed);

  private:
    // The feed's parts, then its final record (not ended).
    int sendFed(MzStream &s);
    int requestId() const;

    RemoteCmdAnswer *_answer;
    std::shared_ptr<RemoteAnswerFeed> _feed;
    bool _in_parts;
    bool _sent_part = false;
    int _retry = 0;
};

#endif
