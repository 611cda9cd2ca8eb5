/*
 * Carries a user's command for another cluster to that cluster and brings its answers back to the
 * waiting command. The inbound side checks and acknowledges the request, records it in a table
 * under a number, and queues an outbound transaction that owns the request and walks the target's
 * inbound hosts. The number travels along as request_id; a returning command answer is matched
 * against the table by number and cluster, then sent to the host and port recorded there. A
 * request must be recorded before it is queued or failed, since failures find the command through
 * the same table.
 */
#include "schedd/multicluster/RemoteCmdForward.h"

#include <pwd.h>

#include <chrono>
#include <iterator>

#include <vector>

#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/QueryMCluster.h"
#include "schedd/multicluster/RemoteJobAnswers.h"
#include "schedd/multicluster/RemoteJobOutbound.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "schedd/multicluster/UserProxyProcess.h"

namespace {

const char *const in_sig = "virtual void RemoteCmdInboundTransaction::do_command()";
const char *const out_sig = "virtual void RemoteCmdOutboundTransaction::do_command()";
const char *const reinit_sig = "virtual int RemoteCmdOutboundTransaction::reInit(int)";
const char *const ret_sig = "virtual void RemoteReturnInboundTransaction::do_command()";

bool send_int(MzStream &s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(1);
}

// The answer to the command: one record, then its one int back.
class AnswerOrder : public WaitedOrder {
  public:
    explicit AnswerOrder(RemoteCmdAnswer &a) : WaitedOrder(MZ_CMD_REMOTE_RETURN, KIND_API), _a(a) {}
    void do_command() override {
        // Set before any I/O, so a caller can tell a connection that was never made (ran() false)
        // from an exchange that broke midway (ran() true, delivered false).
        _ran = true;
        MzStream &s = *_stream;
        s.encode();
        if (!_a.route(s) || !s.endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        s.decode();
        int one = 0;
        delivered = s.skiprecord() && s.route(one);
        if (!delivered) _result = 0;
    }
    bool delivered = false;

  private:
    RemoteCmdAnswer &_a;
};

// A failure answer of the issuing side for request id.
RemoteCmdAnswer failure_answer(int id, const std::string &text) {
    RemoteCmdAnswer a;
    a.request_id = id;
    a.return_kind = 1;
    a.data_kind = 1;
    a.command = -9;
    a.rc = -2;
    a.final_flag = 1;
    a.messages.insert(string(text.c_str()));
    return a;
}

// The next record of request id's answer from in (a part or the final
// one), into a; false when the link ended or the record is not of id.
bool next_record(MzStream &in, int id, RemoteCmdAnswer &a) {
    // Decodes over a in place, so callers must have sent or moved out the previous part before
    // calling. A record with another id counts like a broken link, and the caller ends the answer
    // as cut short.
    in.decode();
    if (!a.route(in) || a.request_id != id) return false;
    in.skiprecord();
    return true;
}

// A query's answer passed on to the command part by part as the target
// cluster sends it: the first part is in first; the rest are read from in
// (the target's connection) while this order writes to the command's.
class RelayOrder : public WaitedOrder {
  public:
    RelayOrder(MzStream &in, RemoteCmdAnswer &first, const std::string &cluster)
        : WaitedOrder(MZ_CMD_REMOTE_RETURN, KIND_API), _in(in), _a(first), _cluster(cluster) {}
    void do_command() override {
        _ran = true;
        MzStream &out = *_stream;
        // Copied before the loop because next_record() decodes into _a and may change request_id,
        // also when it fails.
        const int id = _a.request_id;
        for (;;) {
            out.encode();
            // An answer of two parts and a final record takes three passes: write part, read,
            // write part, read, write final, leave. One record is held at a time, so a slow
            // command holds back the reading from the target.
            bool sent = _a.isPart()
                            ? RemoteCmdAnswer::writePart(out, id, _a.return_kind, _a.command,
                                                         _a.payload.data(), _a.payload.size())
                            : _a.route(out) && out.endofrecord(TRUE);
            if (!sent) {
                // The command is gone: the rest is not read.
                _result = 0;
                // Kept apart from cut: the target may still be sending while nobody listens, so
                // the caller must not tell it that its answer was read to the end.
                command_gone = true;
                return;
            }
            if (!_a.isPart()) break;
            if (!next_record(_in, id, _a)) {
                // The target failed but the command's connection still works, so the command gets
                // a final record and the code goes on to read its int; cut and delivered can both
                // be true.
                cut = true;
                RemoteCmdAnswer f = failure_answer(id, remoteAnswerCutText(_cluster));
                out.encode();
                if (!f.route(out) || !out.endofrecord(TRUE)) {
                    _result = 0;
                    return;
                }
                break;
            }
        }
        out.decode();
        int one = 0;
        delivered = out.skiprecord() && out.route(one);
        if (!delivered) _result = 0;
    }
    bool delivered = false;
    bool cut = false;           // the target's link ended before the final record
    bool command_gone = false;  // the command's connection failed

  private:
    MzStream &_in;
    RemoteCmdAnswer &_a;
    std::string _cluster;
};

}  // namespace

std::string remoteAnswerCutText(const std::string &cluster) {
    return string::format("RemoteCmd: The answer from cluster %s was cut short.\n", cluster.c_str())
        .data();
}

// ---- the requests waiting for their answer

std::mutex RemoteCmdPending::_lock;
std::map<int, RemoteCmdPending::Entry> RemoteCmdPending::_entries;
int RemoteCmdPending::_next = 1;

int RemoteCmdPending::add(const Entry &e) {
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::lock_guard<std::mutex> hold(_lock);
    // With the limit of 86400 seconds, an entry made at 100 is kept at 86500 and erased at 86501.
    // The sweep runs when a request is added, so an expired entry can stay until then. erase()
    // returns the next valid iterator, which is why the loop header does not advance.
    for (auto it = _entries.begin(); it != _entries.end();)
        it = now - it->second.since > FORGET_AFTER_SECONDS ? _entries.erase(it) : std::next(it);
    int id = _next++;
    if (_next <= 0) _next = 1;
    _entries[id] = e;
    _entries[id].since = now;
    return id;
}

bool RemoteCmdPending::find(int id, const std::string &cluster, bool final, Entry &out) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _entries.find(id);
    // The right number from another cluster gets the same false as an unknown number, and leaves
    // the entry in place for the cluster that was asked.
    if (it == _entries.end() || it->second.cluster != cluster) return false;
    out = it->second;
    if (final) _entries.erase(it);
    return true;
}

// Copies and erases under one lock, so of two callers ending the same request only the first gets
// the entry.
bool RemoteCmdPending::take(int id, Entry &out) {
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _entries.find(id);
    if (it == _entries.end()) return false;
    out = it->second;
    _entries.erase(it);
    return true;
}

void RemoteCmdPending::remove(int id) {
    std::lock_guard<std::mutex> hold(_lock);
    _entries.erase(id);
}

size_t RemoteCmdPending::size() {
    std::lock_guard<std::mutex> hold(_lock);
    return _entries.size();
}

bool deliverRemoteAnswer(const std::string &host, int port, RemoteCmdAnswer &answer) {
    static const char *sig = "deliverRemoteAnswer()";
    RefHolder<AnswerOrder> order(new AnswerOrder(answer), sig);
    run_order(host.c_str(), port, order.get(), 30000);
    bool ok = order->ran() && order->delivered;
    order.release();
    if (!ok)
        dprintfx(D_ALWAYS,
                 "(MUSTER) The answer of remote request %d cannot be delivered to the command on "
                 "%s port %d; dropped.\n",
                 answer.request_id, host.c_str(), port);
    return ok;
}

void answerRemoteFailure(int id, const std::string &text) {
    RemoteCmdPending::Entry e;
    // Taking the entry first makes this answer the last one: a request already answered for good
    // or forgotten is passed over silently, and a second failure for the same id sends nothing.
    if (!RemoteCmdPending::take(id, e)) return;
    RemoteCmdAnswer a = failure_answer(id, text);
    deliverRemoteAnswer(e.host, e.port, a);
}

// ---- RemoteCmd from a command of this cluster

void RemoteCmdInboundTransaction::do_command() {
    MzStream &s = *_stream;
    dprintfx(D_PERF, "@@@ RemoteCmd\n");
    RemoteCmdRequest *req = new RemoteCmdRequest();
    s.decode();
    _result = req->route(s) && RemoteCmdRequest::routeAnswerForm(s, req->answer_form);
    if (_result) s.skiprecord();
    // Only a user's command of this cluster, waiting on the host it calls
    // from: the answers go there.
    bool user = s.isAuthenticated() && !s.userName().empty();
    bool from_host = _result && PeerIdentity::isHost(s, req->remote.orig_host.data());
    if (!_result || !user || !from_host || req->remote.socket_port <= 0 ||
        req->remote.socket_port > 65535) {
        if (!_result)
            dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Cannot receive command parameters.\n");
        else
            dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Refused a remote command from %s: %s.\n",
                     user ? s.userName().data() : "an unauthenticated sender",
                     !user        ? "no user credential"
                     : !from_host ? "its host is not the connection's"
                                  : "no answer port");
        delete req;
        _result = send_int(s, -1);
        if (!_result)
            dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
        return;
    }
    dprintfx(D_MUSTER,
             "(MUSTER) RemoteCmdInboundTransaction::do_command: Returned from route_decode. "
             "sub_type = %d\n",
             req->sub_type);
    // The requester is the credential's user, whatever the block says.
    CmdParms *parms = req->parms();
    string user_name = s.userName();
    if (!(parms->user_name == user_name))
        dprintfx(D_ALWAYS,
                 "(MUSTER)RemoteCmdInbound: The request names user %s; it is user %s's.\n",
                 parms->user_name.data(), user_name.data());
    parms->user_name = user_name;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    // A zero return with found null means there is no such user, so both are tested. user_id is
    // then -1, also when the lookup itself fails.
    req->user_id = getpwnam_r(user_name.data(), &pw, buf.data(), buf.size(), &found) == 0 && found
                       ? int(found->pw_uid)
                       : -1;
    dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
    // A lost ack does not stop the request: the answer travels over a separate connection to the
    // recorded port, so the request is forwarded all the same and _result is set to 1.
    if (!send_int(s, 0))
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
    _result = 1;

    // This schedd and this cluster are what the other side answers to.
    RemoteJobSettings settings = RemoteJobSettings::current();
    req->remote.issuing_schedd = UserProxyProcess::localHostName();
    req->remote.issuing_cluster = settings.exits.clusterName;
    req->remote.serving_schedd = "";
    const std::string target = req->remote.remote_cluster.data();
    RemoteCmdPending::Entry e;
    e.host = req->remote.orig_host.data();
    e.port = req->remote.socket_port;
    e.cluster = target;
    e.parts = req->answer_form == RemoteCmdRequest::IN_PARTS;
    // Recorded before anything can be answered: the failure paths below look the command up by id,
    // and a quick target could answer as soon as the transaction is queued.
    int id = RemoteCmdPending::add(e);
    req->remote.request_id = id;
    dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: get remoteCluster = %s.\n", target.c_str());

    static const char *sig = "RemoteCmdInboundTransaction::do_command()";
    RefHolder<MzMCluster> c =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster(target.c_str()), sig);
    if (settings.exits.clusterName.empty() || !c || c->local) {
        string text = string::format(
            "RemoteCmd: The cluster \"%s\" is not a remote cluster of the multicluster "
            "environment.\n",
            target.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", in_sig, text.data());
        answerRemoteFailure(id, text.data());
        delete req;
        return;
    }
    std::vector<std::string> hosts;
    // Empty names are dropped, so hosts[0] exists and is not empty after the check below; the
    // configured order is kept for reInit().
    for (int i = 0; i < c->inbound_hosts.size(); i++)
        if (!c->inbound_hosts[i].empty()) hosts.push_back(c->inbound_hosts[i].data());
    if (hosts.empty()) {
        string text = string::format(
            "%s: 2512-259 No inbound_hosts are configured for the remote cluster \"%s\".\n",
            "RemoteCmd", target.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", in_sig, text.data());
        answerRemoteFailure(id, text.data());
        delete req;
        return;
    }
    dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: got remote inboundScheddList = %s.\n",
             hosts[0].c_str());
    // tx owns req from here. On failure, deleting tx frees the request too; on success the
    // transaction must not be touched here any more, as it may already be running.
    RemoteCmdOutboundTransaction *tx = new RemoteCmdOutboundTransaction(req, hosts);
    if (!RemoteScheddQueues::enQueue(target, hosts[0], tx)) {
        string text = string::format(
            "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd "
            "in cluster %s.\n",
            target.c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", in_sig, text.data());
        answerRemoteFailure(id, text.data());
        delete tx;
    }
}

// ---- ScheddRemoteCmd to the target cluster

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(RemoteCmdRequest *request,
                                                           const std::vector<std::string> &hosts)
    : OutboundTransAction(MZ_CMD_SCHEDD_REMOTE, MZ_SOCKET_STREAM),
      _request(request),
      _hosts(hosts) {}

RemoteCmdOutboundTransaction::~RemoteCmdOutboundTransaction() { delete _request; }

void RemoteCmdOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.encode();
    // This schedd takes a query's answer in parts whatever the command
    // takes: it gathers them for a command that did not ask.
    int form = RemoteCmdRequest::IN_PARTS;
    if (!(_result = _request->route(s) && RemoteCmdRequest::routeAnswerForm(s, form))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
        return;
    }
    if (!(_result = s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Error sending endofrecord.\n");
        return;
    }
    s.decode();
    int ack = -1;
    if (!(_result = s.skiprecord() && s.route(ack))) {
        dprintfx(D_ALWAYS,
                 "(MUSTER)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
        return;
    }
    // Accepted: the pending entry stays, waiting for the target's answer. A nonzero ack is no
    // failure of the exchange, so _result stays set and the command is told of the refusal here.
    if (ack == 0) return;
    dprintfx(D_ALWAYS,
             "(MUSTER) RemoteCmdOutbound: Received ack %d indicating an error from the remote "
             "inbound Schedd.\n",
             ack);
    // The refusing schedd is named, not this one.
    string text =
        ack == 2 ? string::format(
                       "%s: 2512-258 Remote Schedd %s is not configured as an "
                       "inbound_hosts for this cluster.\n",
                       "RemoteCmd", _hosts[_index].c_str())
                 : string(
                       "RemoteCmd: 2539-851 An error occurred processing the remote command in "
                       "this cluster.\n");
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", out_sig, text.data());
    answerRemoteFailure(_request->remote.request_id, text.data());
}

// Uses its own count, not the argument. With a limit of 3, failures one to three return 1 for the
// same host again; the fourth makes _retry 4 and moves on. 2 says the transaction now sits in
// another host's queue, 0 that no host is left.
int RemoteCmdOutboundTransaction::reInit(int) {
    if (++_retry <= _retry_limit) return 1;
    dprintfx(D_ALWAYS,
             "(MUSTER)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd "
             "%d times. Giving up.\n",
             _retry);
    const std::string cluster = _request->remote.remote_cluster.data();
    // _index starts at 0, the host the inbound side queued to, so the first move goes to the
    // second host. With two hosts, giving up at 1 steps to 2 and ends the loop. do_command() uses
    // _index to name a refusing schedd.
    while (++_index < _hosts.size()) {
        // Reset before queueing: once enQueue() succeeds another queue may run this object, so no
        // member is touched after it.
        _retry = 0;
        if (RemoteScheddQueues::enQueue(cluster, _hosts[_index], this)) return 2;
    }
    string text = string::format(
        "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in "
        "cluster %s.\n",
        cluster.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", reinit_sig, text.data());
    answerRemoteFailure(_request->remote.request_id, text.data());
    return 0;
}

// ---- RemoteReturnCmd from the target cluster

void RemoteReturnInboundTransaction::do_command() {
    MzStream &s = *_stream;
    // The cluster comes from the connection, before the answer is read, so an answer cannot name
    // its own origin.
    const std::string cluster = ClusterLink::peerCluster(s);
    RemoteCmdAnswer a;
    s.decode();
    _result = a.route(s);
    if (_result) s.skiprecord();
    if (!_result) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive the return data.\n", ret_sig);
        return;
    }
    bool from_schedd = RemoteJobSettings::isScheddHostOf(s, cluster);
    if (a.data_kind == RemoteCmdAnswer::JOB_RESULT) {
        // An inbound schedd's word on a job sent from here.
        _result = send_int(s, from_schedd ? 1 : 0);
        RemoteJobAnswers::relay(a, cluster, from_schedd);
        // A move's final answer also ends the move at the job's schedd.
        RemoteJobAnswers::passMoveOutcome(a, cluster, from_schedd);
        return;
    }
    const bool part = a.isPart();
    // A whole answer is acknowledged at once; one in parts once its final
    // record is read (its sender does not read before).
    if (!part) _result = send_int(s, from_schedd ? 1 : 0);
    RemoteCmdPending::Entry e;
    // find() is skipped for a sender that fails the host check, so such a sender cannot end a
    // request with a final answer.
    if (!from_schedd || !RemoteCmdPending::find(a.request_id, cluster, a.final_flag != 0, e)) {
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: Return data for request %d from cluster %s names no request "
                 "forwarded there; dropped.\n",
                 ret_sig, a.request_id, cluster.c_str());
        if (part) _result = 0;
        return;
    }
    a.return_kind = 0;
    if (!part) {
        deliverRemoteAnswer(e.host, e.port, a);
        return;
    }
    const int id = a.request_id;
    // The parts take as long as the target sends them: the rest of the
    // schedd goes on meanwhile.
    struct Regain {
        // had keeps whether control was really given up, so the destructor takes back only what
        // was lost, on whichever path the method ends.
        int had = Thread::loseControl();
        ~Regain() {
            if (had) Thread::gainControl();
        }
    } regain;
    if (e.parts) {
        static const char *sig = "RemoteReturnInboundTransaction::do_command()";
        RefHolder<RelayOrder> order(new RelayOrder(s, a, cluster), sig);
        run_order(e.host.c_str(), e.port, order.get(), 30000);
        // delivered is not part of whole: a command that was sent every record but returned no int
        // leaves whole true, so the target still gets its 1 while the log notes the failed
        // delivery.
        const bool whole = order->ran() && !order->cut && !order->command_gone;
        const bool delivered = order->ran() && order->delivered;
        if (!order->ran() || order->command_gone || !delivered)
            dprintfx(D_ALWAYS,
                     "(MUSTER) The answer of remote request %d cannot be delivered to the command "
                     "on %s port %d; dropped.\n",
                     id, e.host.c_str(), e.port);
        if (order->cut)
            dprintfx(D_ALWAYS,
                     "(MUSTER) %s: The answer of request %d from cluster %s was cut "
                     "short.\n",
                     ret_sig, id, cluster.c_str());
        order.release();
        // find() saw only the first record's final_flag, so the request is ended here, however the
        // relay went.
        RemoteCmdPending::remove(id);
        // The target's sender learns whether its answer was read to the end.
        _result = whole ? send_int(s, 1) : 0;
        return;
    }
    // A command that takes an answer whole gets it gathered.
    std::string whole;
    whole.swap(a.payload);
    bool cut = false;
    while (!cut && a.isPart()) {
        // The new part is read first, then measured before it is appended: a total of exactly
        // MAX_PARTS_BYTES is kept, one byte more counts as cut. The final record's payload is
        // added too, as the loop tests isPart() before reading.
        cut = !next_record(s, id, a) ||
              whole.size() + a.payload.size() > RemoteCmdAnswer::MAX_PARTS_BYTES;
        if (!cut) whole.append(a.payload);
    }
    RemoteCmdPending::remove(id);
    if (cut) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: The answer of request %d from cluster %s was cut short.\n",
                 ret_sig, id, cluster.c_str());
        RemoteCmdAnswer f = failure_answer(id, remoteAnswerCutText(cluster));
        deliverRemoteAnswer(e.host, e.port, f);
        _result = 0;
        return;
    }
    // The target's sender is let go before the command is contacted, so a slow or vanished command
    // does not hold it up; a failed delivery is just logged.
    _result = send_int(s, 1);
    // The command receives the final record with its payload replaced by the gathered one, so the
    // other fields are those of the target's last record. return_kind is cleared again because
    // later records were decoded over a.
    a.payload.swap(whole);
    a.return_kind = 0;
    deliverRemoteAnswer(e.host, e.port, a);
}

void registerRemoteCmdCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_REMOTE_CMD, &CommandDriver<RemoteCmdInboundTransaction>::run);
    t->registerCommand(MZ_CMD_QUERY_MCLUSTER,
                       &CommandDriver<QueryMClusterCmdInboundTransaction>::run);
}
