/*
 * Receives a command from a schedd of another cluster, runs it here under a local user, and sends
 * the outcome back over a separate connection. The inbound do_command() decodes the block, checks
 * the sender against the link, acknowledges, and only then calls execute(), which maps users and
 * hands the work to RemoteCmdOrder or RemoteCmdQuery. The filled RemoteCmdAnswer then passes to a
 * RemoteReturnOutboundTransaction queued for the issuing schedd, or becomes the last record of a
 * RemoteAnswerFeed whose sender is already under way. Names and hosts in the request are rewritten
 * in place, so later steps depend on the earlier ones having run.
 */
#include "schedd/multicluster/RemoteCmdExecute.h"

#include <pwd.h>

#include <memory>
#include <utility>
#include <vector>

#include "coremz/model/MzMCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/RemoteAnswerFeed.h"
#include "schedd/multicluster/RemoteCmdOrder.h"
#include "schedd/multicluster/RemoteCmdQuery.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/multicluster/UserProxyProcess.h"

namespace {

// Log prefix only. RemoteReturnOutboundTransaction::send() prints it too, so its "return data"
// lines carry the name of the inbound method.
const char *const sig = "virtual void ScheddRemoteCmdInboundTransaction::do_command()";
const char *const map_sig = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper()";
const char *const list_sig = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper()";

// Turns the stream to sending and closes the record, so the integer goes out as a complete record
// of its own. Returns 0 if either step fails; each caller decides whether that matters.
bool send_int(MzStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// A user of this machine other than root: its uid, else -1.
int local_uid(const char *name) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (name == nullptr || *name == '\0') return -1;
    // The reentrant lookup reports "no such user" as a zero return with found left null, so both
    // tests are needed. An entry too big for the buffer gives an error code and is treated like an
    // unknown user.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return -1;
    // The test is on the uid, not the name, so another account name with uid 0 is turned down as
    // well.
    return found->pw_uid == 0 ? -1 : int(found->pw_uid);
}

// The user list of the kinds that carry one (null otherwise).
Vector<string> *user_list(RemoteCmdRequest &req) {
    // The cast is unchecked: sub_type alone decides which parameter class parms() is taken to be,
    // so the two must agree. The pointer returned leads into the request, and changes made through
    // it change the request.
    if (req.sub_type == RemoteCmdRequest::CANCEL)
        return &static_cast<MzCancelParms *>(req.parms())->users;
    if (req.sub_type == RemoteCmdRequest::HOLD)
        return &static_cast<MzHoldParms *>(req.parms())->users;
    if (req.sub_type == RemoteCmdRequest::QUERY)
        return &static_cast<QueryParms *>(req.parms())->users;
    // For a modify or checkpoint this null makes RemoteCmdUserListMapper() succeed without doing
    // anything.
    return nullptr;
}

// The host of a host list as this cluster names its machines.
void canonical_hosts(RemoteCmdRequest &req) {
    Vector<string> *hosts = nullptr;
    if (req.sub_type == RemoteCmdRequest::CANCEL)
        hosts = &static_cast<MzCancelParms *>(req.parms())->hosts;
    if (req.sub_type == RemoteCmdRequest::HOLD)
        hosts = &static_cast<MzHoldParms *>(req.parms())->hosts;
    if (req.sub_type == RemoteCmdRequest::QUERY)
        hosts = &static_cast<QueryParms *>(req.parms())->hosts;
    if (hosts == nullptr) return;
    // Rewrites each entry in lower case in place, so "NodeA.Example" becomes "nodea.example". An
    // empty list passes through unchanged.
    for (int i = 0; i < hosts->size(); i++) {
        string &h = (*hosts)[i];
        std::string lower = h.data();
        // tolower() is undefined for negative values other than EOF, which a plain char above 127
        // can be; the cast keeps the argument in range.
        for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
        h = lower.c_str();
    }
}

// Replaces whatever messages the answer held. Empty text leaves the list empty rather than adding
// a blank message.
void answer_text(RemoteCmdAnswer &a, int rc, const string &text) {
    a.rc = rc;
    a.messages.clear();
    if (!text.empty()) a.messages.insert(text);
}

}  // namespace

// Works on a local copy of the name and writes to the request only after every check has passed,
// so on -1 the block still holds the name it came with.
int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(RemoteCmdRequest &req,
                                                           const RemoteJobSettings &s,
                                                           string &why) {
    CmdParms *p = req.parms();
    const string cluster = req.remote.remote_cluster;
    string mapped = p->user_name;
    if (!s.exits.userMapper.empty()) {
        string message;
        // Cleared so that the requester's own name cannot stand in for a missing result: if the
        // mapper returns 0 but supplies no name, local_uid("") gives -1 and the request ends with
        // 2539-847.
        mapped = "";
        int rc = ClusterExits::userMapperProcess(s.exits, p->user_name, req.remote.issuing_cluster,
                                                 mapped, message);
        dprintfx(D_MUSTER,
                 "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is "
                 "%s, mapped user name is %s, message is %s, rc = %d\n",
                 p->user_name.data(), mapped.data(), message.data(), rc);
        if (rc != 0) {
            why = string::format(
                "RemoteCmd: 2539-832 The user mapper program %s failed with rc "
                "= %d.\n",
                s.exits.userMapper.data(), rc);
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", map_sig, why.data());
            return -1;
        }
    }
    // Mapped or not, the request runs as a user of this machine, never
    // as root.
    int uid = local_uid(mapped.data());
    if (uid < 0) {
        why = string::format(
            "%s2539-847 The mapped user name %s is not a valid user in cluster "
            "%s. The user mapping failed.\n",
            "", mapped.data(), cluster.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", map_sig, why.data());
        return -1;
    }
    // Name and uid change together, as they must describe the same account. execute() later passes
    // this name to RemoteCmdOrder::run() as the user to act for.
    p->user_name = mapped;
    req.user_id = uid;
    return 0;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(RemoteCmdRequest &req,
                                                               const RemoteJobSettings &s,
                                                               string &why) {
    Vector<string> *users = user_list(req);
    if (users == nullptr) return 0;
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in "
             "CmdParms is %d\n",
             req.sub_type);
    // Results are gathered here so that the request's list is replaced whole or not at all. If the
    // second of three names fails, the third is never looked at and all three stay as they
    // arrived.
    std::vector<string> copy;
    bool ok = true;
    for (int i = 0; i < users->size() && ok; i++) {
        string name = (*users)[i];
        if (!s.exits.userMapper.empty()) {
            string mapped, message;
            int rc = ClusterExits::userMapperProcess(s.exits, name, req.remote.issuing_cluster,
                                                     mapped, message);
            dprintfx(D_MUSTER,
                     "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user "
                     "name is %s, mapped user name is %s, message is %s, rc = %d\n",
                     name.data(), mapped.data(), message.data(), rc);
            ok = rc == 0;
            // Taken over even when the mapper failed; ok is already false then, so the copy is
            // thrown away. A mapper that succeeds with an empty name is caught by the local_uid()
            // check.
            name = mapped;
        }
        // A name of the list is checked as the requester is.
        if (ok) ok = local_uid(name.data()) >= 0;
        copy.push_back(name);
    }
    if (!ok) {
        why = string::format("RemoteCmd: 2539-848 The user list mapper failed in cluster %s.\n",
                             req.remote.remote_cluster.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", list_sig, why.data());
        return -1;
    }
    // Reached only when every name passed. Two names mapped to the same local user are both
    // inserted; duplicates are not merged here.
    users->clear();
    for (const string &n : copy) users->insert(n);
    return 0;
}

void ScheddRemoteCmdInboundTransaction::execute(RemoteCmdRequest &req, const RemoteJobSettings &s,
                                                RemoteCmdAnswer &a,
                                                std::shared_ptr<RemoteAnswerFeed> *feed) {
    // The header fields are set before anything can fail, so the early returns below need to add
    // only rc and messages.
    a.request_id = req.remote.request_id;
    a.return_kind = 0;
    a.data_kind = 1;
    a.command = MZ_CMD_REMOTE_CMD;
    a.final_flag = 1;
    const char *cluster = req.remote.remote_cluster.data();
    string why;
    // Comes before the split by kind, so checkpoints and queries also run under a mapped user that
    // was checked against this machine.
    if (RemoteCmdUserMapper(req, s, why) != 0) {
        answer_text(a, -9, why);
        return;
    }
    if (req.sub_type == RemoteCmdRequest::CKPT) {
        RemoteCmdOrder::checkpoint(req, s, a);
        return;
    }
    if (req.sub_type == RemoteCmdRequest::QUERY) {
        canonical_hosts(req);
        if (RemoteCmdUserListMapper(req, s, why) != 0) {
            answer_text(a, -9, why);
            return;
        }
        RemoteCmdQuery::execute(req, s, a, feed);
        return;
    }
    // A code of 0 means RemoteCmdOrder has no order for this kind. Checkpoints and queries have
    // returned by now, so they need no code here.
    if (RemoteCmdOrder::codeOf(req.sub_type) == 0) {
        dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n",
                 req.sub_type);
        answer_text(a, -9,
                    "RemoteCmd: 2539-851 An error occurred processing the remote command in this "
                    "cluster.\n");
        return;
    }
    // For a modify both this and the list mapping below do nothing, since that kind has neither a
    // host list nor a user list here.
    canonical_hosts(req);
    if (RemoteCmdUserListMapper(req, s, why) != 0) {
        answer_text(a, -9, why);
        return;
    }
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending %s to CM for %s request.\n",
             req.sub_type == RemoteCmdRequest::MODIFY ? "ModifyCmdOutboundTransaction"
                                                      : "UserCmdOutboundTransaction",
             RemoteCmdRequest::kindName(req.sub_type));
    RemoteCmdOrder::Outcome o = RemoteCmdOrder::NOT_SENT;
    std::vector<std::string> reasons;
    // Only NOT_SENT is tried again. TAKEN and REFUSED are replies from the central manager, and
    // repeating after TAKEN could carry out the command twice. The reasons are emptied each time
    // so that those of one attempt do not mix with the next.
    for (int attempt = 0; attempt < 4 && o == RemoteCmdOrder::NOT_SENT; attempt++) {
        reasons.clear();
        o = RemoteCmdOrder::run(s.exits.binDir.data(), req.parms()->user_name.data(), req.sub_type,
                                *req.parms(), s.exits.timeoutSeconds, &reasons);
    }
    const bool modify = req.sub_type == RemoteCmdRequest::MODIFY;
    // Handled ahead of the switch, so the REFUSED case there serves the other kinds only. With no
    // reasons given, the answer is rc -2 without a message.
    if (modify && o == RemoteCmdOrder::REFUSED) {
        // The central manager's reasons, one per step.
        a.rc = -2;
        a.messages.clear();
        for (const std::string &r : reasons) a.messages.insert(string(r.c_str()));
        return;
    }
    switch (o) {
        case RemoteCmdOrder::TAKEN: {
            string text = string::format(
                "The remote command has been sent to the central manager in cluster %s.\n",
                cluster);
            dprintfx(D_MUSTER, "(MUSTER) %s: %s", sig, text.data());
            // The success code depends on the kind: a cancel that was taken answers 1, a modify
            // that was taken answers 0.
            answer_text(a, modify ? 0 : 1, text);
            return;
        }
        case RemoteCmdOrder::REFUSED:
            // The central manager's refusal is not "sent".
            answer_text(a, -1,
                        "RemoteCmd: 2539-851 An error occurred processing the remote command in "
                        "this cluster.\n");
            return;
        case RemoteCmdOrder::NOT_SENT: {
            string text = string::format(
                "RemoteCmd: 2539-849 The Schedd failed to send the remote command to the central "
                "manager in cluster %s.\n",
                cluster);
            dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text.data());
            answer_text(a, modify ? -1 : -9, text);
            return;
        }
        default:
            answer_text(a, -9,
                        "RemoteCmd: 2539-851 An error occurred processing the remote command in "
                        "this cluster.\n");
            return;
    }
}

// The order matters: read the whole request, check the sender, acknowledge, then run. The
// acknowledgement on this link (-1 unreadable, 2 refused, 0 accepted) says nothing about the
// outcome of the command, which travels in the answer.
void ScheddRemoteCmdInboundTransaction::do_command() {
    MzStream &s = *_stream;
    dprintfx(D_PERF, "@@@ ScheddRemoteCmd\n");
    RemoteCmdRequest req;
    s.decode();
    // The answer form follows the request in the same record, so it is read only if the request
    // decoded. skiprecord() then finishes the record before the stream is turned round for the
    // acknowledgement.
    _result = req.route(s) && RemoteCmdRequest::routeAnswerForm(s, req.answer_form);
    if (_result) s.skiprecord();
    if (!_result) {
        dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
        if (!send_int(s, -1))
            dprintfx(D_ALWAYS,
                     "(MUSTER)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. "
             "sub_type = %d\n",
             req.sub_type);
    // Who asked is what the link proved.
    const std::string peerCluster = ClusterLink::peerCluster(s);
    // Taken once, so the inbound check and the execution of one request work from the same
    // settings object.
    RemoteJobSettings settings = RemoteJobSettings::current();
    const std::string self = UserProxyProcess::localHostName().data();
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing "
             "command's cluster %s.\n",
             peerCluster.c_str());
    static const char *csig = "ScheddRemoteCmdInboundTransaction::do_command()";
    // The holder is empty when the peer's cluster is not known here; the "issuing &&" test below
    // must come first, before its host lists are read.
    RefHolder<MzMCluster> issuing =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(peerCluster.c_str()), csig);
    const std::string schedd = req.remote.issuing_schedd.data();
    bool schedd_ok = issuing && (RemoteJobSettings::hostIn(schedd, issuing->inbound_hosts) ||
                                 RemoteJobSettings::hostIn(schedd, issuing->outbound_hosts));
    // The schedd name comes from the block, so it is tied to the link twice: it must be listed as
    // a schedd of the peer's cluster, and the peer itself must be that host. The answer is later
    // queued to this name, so a request cannot direct its answer to another machine.
    if (!settings.isInbound || !RemoteJobSettings::isScheddHostOf(s, peerCluster) || !schedd_ok ||
        !PeerIdentity::isHost(s, schedd.c_str())) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) ScheddRemoteCmdInbound: This machine %s is not configured to receive "
                 "remote command from cluster %s\n",
                 self.c_str(), peerCluster.empty() ? "(unknown)" : peerCluster.c_str());
        // _result tells whether the 2 could be sent, not whether the request was accepted.
        _result = send_int(s, 2);
        return;
    }
    // Overwrites what the block claimed. This must happen before execute(), because the user
    // mapper is given this cluster name and the answer is routed by it.
    req.remote.issuing_cluster = peerCluster.c_str();
    dprintfx(D_MUSTER, "(MUSTER)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
    // Sent before the work starts, so the issuing schedd does not have to wait on this link for
    // the mapper or the central manager. If it cannot be sent, that is logged and the command
    // still runs.
    if (!send_int(s, 0))
        dprintfx(D_ALWAYS,
                 "(MUSTER) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    _result = 1;
    req.remote.serving_schedd = self.c_str();
    // On the heap because ownership ends in one of three ways: the feed takes it, it is deleted
    // when the answer comes later, or the return transaction takes it.
    RemoteCmdAnswer *a = new RemoteCmdAnswer();
    std::shared_ptr<RemoteAnswerFeed> feed;
    execute(req, settings, *a, &feed);
    if (feed) {
        // Its sender is on its way: the final record ends it.
        for (int i = 0; i < a->messages.size(); i++)
            dprintfx(D_MUSTER, "(MUSTER) %s: return data rc %d: %s", sig, a->rc,
                     a->messages[i].data());
        // The feed owns the record from here on, so the messages are logged first and a is not
        // touched again.
        feed->finish(std::unique_ptr<RemoteCmdAnswer>(a));
        return;
    }
    // Nothing is sent from here in this case; queuing this record as well would give the request a
    // second final answer.
    if (RemoteCmdOrder::answersLater(*a)) {
        delete a;
        return;
    }
    RemoteReturnOutboundTransaction::send(req, a);
}

// ---- the answer back to the issuing schedd

RemoteCmdAnswer *final_cmd_answer(int requestId, int rc, const string &text) {
    // The caller owns the returned object.
    RemoteCmdAnswer *a = new RemoteCmdAnswer();
    a->request_id = requestId;
    a->return_kind = 0;
    a->data_kind = RemoteCmdAnswer::MESSAGES;
    a->command = MZ_CMD_REMOTE_CMD;
    a->final_flag = 1;
    a->rc = rc;
    if (!text.empty()) a->messages.insert(text);
    return a;
}

// Takes ownership of answer, which the destructor deletes.
RemoteReturnOutboundTransaction::RemoteReturnOutboundTransaction(RemoteCmdAnswer *answer,
                                                                 bool inParts)
    : OutboundTransAction(MZ_CMD_REMOTE_RETURN, MZ_SOCKET_STREAM),
      _answer(answer),
      _in_parts(inParts) {}

// With a feed there is no answer object: _answer stays null, which delete accepts, and requestId()
// reads the number from the feed.
RemoteReturnOutboundTransaction::RemoteReturnOutboundTransaction(
    std::shared_ptr<RemoteAnswerFeed> feed)
    : OutboundTransAction(MZ_CMD_REMOTE_RETURN, MZ_SOCKET_STREAM),
      _answer(nullptr),
      _feed(std::move(feed)),
      _in_parts(true) {}

RemoteReturnOutboundTransaction::~RemoteReturnOutboundTransaction() { delete _answer; }

void RemoteReturnOutboundTransaction::set_thread_control() {
    // A fed answer waits for the helper, whose reader takes the control.
    if (_feed)
        Thread::loseControl();
    else
        OutboundTransAction::set_thread_control();
}

int RemoteReturnOutboundTransaction::requestId() const {
    return _feed ? _feed->request_id : _answer->request_id;
}

// next() yields slice i, or null with the final record set once the slices are used up. With two
// slices, i = 0 and 1 are written as parts and i = 2 writes the final record. The record is left
// open for do_command() to end, and the final record is not freed here.
int RemoteReturnOutboundTransaction::sendFed(MzStream &s) {
    for (size_t i = 0;; i++) {
        RemoteCmdAnswer *final = nullptr;
        const std::string *slice = _feed->next(i, &final);
        if (slice == nullptr) return final->writeInParts(s, nullptr);
        if (!RemoteCmdAnswer::writePart(s, _feed->request_id, _feed->return_kind, _feed->command,
                                        slice->data(), slice->size()))
            return 0;
        // Set only after a part was written, so a failure before that can still be retried,
        // starting again from slice 0.
        _sent_part = true;
    }
}

void RemoteReturnOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // In parts only to an issuing schedd that asked for them.
    if (!(_result = _feed       ? sendFed(s)
                    : _in_parts ? _answer->writeInParts(s, &_sent_part)
                                : _answer->route(s)) ||
        !(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER) RemoteReturnOutbound: Cannot send the return data.\n");
        return;
    }
    s.decode();
    int ack = 0;
    // Moves on to the reply's record before reading it; ack starts at 0, so only a 1 that was
    // really received counts as taken.
    if (!(_result = s.skiprecord() && s.route(ack))) {
        dprintfx(D_ALWAYS, "(MUSTER) RemoteReturnOutbound: Cannot receive acknowledgement.\n");
        return;
    }
    // A refusal is only logged. _result stays true, since the exchange itself worked.
    if (ack != 1)
        dprintfx(D_ALWAYS,
                 "(MUSTER) RemoteReturnOutbound: The issuing Schedd did not take the return data "
                 "of request %d.\n",
                 requestId());
}

// Counts in _retry and ignores its argument. The first three calls return 1 and the fourth returns
// 0, unless a part has gone, which gives 0 at once.
int RemoteReturnOutboundTransaction::reInit(int) {
    // Once a part has gone the issuing schedd has answered the command
    // itself (the answer was cut short): it is not sent again.
    if (!_sent_part && ++_retry <= 3) return 1;
    dprintfx(D_ALWAYS,
             "(MUSTER) RemoteReturnOutbound: The return data of request %d cannot be sent to the "
             "issuing Schedd; dropped.\n",
             requestId());
    return 0;
}

void RemoteReturnOutboundTransaction::send(const RemoteCmdRequest &req, RemoteCmdAnswer *answer) {
    for (int i = 0; i < answer->messages.size(); i++)
        dprintfx(D_MUSTER, "(MUSTER) %s: return data rc %d: %s", sig, answer->rc,
                 answer->messages[i].data());
    RemoteReturnOutboundTransaction *tx =
        new RemoteReturnOutboundTransaction(answer, req.answer_form == RemoteCmdRequest::IN_PARTS);
    // On success the queue has the transaction, and neither tx nor answer is used again here. On
    // failure it is still ours: the log line reads answer first, because deleting tx deletes
    // answer too. The caller is not told.
    if (!RemoteScheddQueues::enQueue(req.remote.issuing_cluster.data(),
                                     req.remote.issuing_schedd.data(), tx)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) The return data of request %d has no way to cluster %s; dropped.\n",
                 answer->request_id, req.remote.issuing_cluster.data());
        delete tx;
    }
}

void RemoteReturnOutboundTransaction::send(const RemoteCmdRequest &req,
                                           std::shared_ptr<RemoteAnswerFeed> feed) {
    // The feed is moved away here, so the log line below takes the request number from req.
    // Deleting tx gives up only its share of the feed; other holders keep theirs.
    RemoteReturnOutboundTransaction *tx = new RemoteReturnOutboundTransaction(std::move(feed));
    if (!RemoteScheddQueues::enQueue(req.remote.issuing_cluster.data(),
                                     req.remote.issuing_schedd.data(), tx)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) The return data of request %d has no way to cluster %s; dropped.\n",
                 req.remote.request_id, req.remote.issuing_cluster.data());
        delete tx;
    }
}
