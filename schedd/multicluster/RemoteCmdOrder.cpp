/*
 * Runs another cluster's command here by starting a helper program as the mapped user and reading
 * a one-word outcome from its output. encode() writes the parameters as hex text for the helper's
 * command line and decode() turns such text back into parameters; word() and fromWord() do the
 * same for the outcome. A checkpoint does not hold up its caller: checkpoint() completes the order
 * and hands it to a thread of its own, which owns it, tries up to four times and sends the answer
 * itself, unless the job's schedd is to report the outcome.
 */
#include "schedd/multicluster/RemoteCmdOrder.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "schedd/multicluster/ClusterExits.h"
#include "schedd/multicluster/RemoteCkptUpdate.h"
#include "schedd/multicluster/RemoteCmdExecute.h"
#include "schedd/multicluster/RemoteJobSettings.h"

// An empty string stands for failure, which run() tests for. Hex keeps zero bytes of the binary
// block out of the text, where they would end a command-line argument early.
std::string RemoteCmdOrder::encode(CmdParms &parms) {
    datum block = {nullptr, 0};
    std::string out;
    {
        MzStream s(&block, 0);
        if (!parms.route(s) || !s.endofrecord(1)) {
            free(block.dptr);
            return out;
        }
    }
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < block.dsize; i++) {
        // Through unsigned char, a byte such as 0xa7 gives 10 and 7 and so "a7"; a signed char
        // could shift to a negative index.
        unsigned char c = static_cast<unsigned char>(block.dptr[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    free(block.dptr);
    return out;
}

// The result belongs to the caller; null stands for a kind, a text or a block that does not
// decode. QUERY is let in by name because codeOf() gives 0 for it; run() does not take it.
CmdParms *RemoteCmdOrder::decode(int kind, const std::string &text) {
    if ((codeOf(kind) == 0 && kind != RemoteCmdRequest::QUERY) || text.empty() ||
        text.size() % 2 != 0)
        return nullptr;
    std::vector<char> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            // Lower case only, as encode() writes it: "a7" gives 10, then 10 * 16 + 7 = 167, while
            // "A7" is refused.
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return nullptr;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<char>(v);
    }
    datum block = {static_cast<char *>(malloc(bytes.size())), int(bytes.size())};
    if (block.dptr == nullptr) return nullptr;
    memcpy(block.dptr, bytes.data(), bytes.size());
    CmdParms *p = RemoteCmdRequest::makeParms(kind);
    bool ok;
    {
        MzStream s(&block, 1);
        s.decode();
        ok = p != nullptr && p->route(s);
    }
    free(block.dptr);
    if (!ok) {
        delete p;
        return nullptr;
    }
    return p;
}

// 0 says that the kind has no order to send.
int RemoteCmdOrder::codeOf(int kind) {
    switch (kind) {
        case RemoteCmdRequest::CANCEL:
            return MZ_CMD_REMOVE;
        case RemoteCmdRequest::HOLD:
            return MZ_CMD_HOLD;
        case RemoteCmdRequest::PRIO:
            return MZ_CMD_PRIO;
        case RemoteCmdRequest::MODIFY:
            return MZ_CMD_MODIFY_JOB;
        case RemoteCmdRequest::CKPT:
            return MZ_CMD_CKPT_ORDER;
        default:
            return 0;
    }
}

const char *RemoteCmdOrder::word(Outcome o) {
    switch (o) {
        case TAKEN:
            return "taken";
        case REFUSED:
            return "refused";
        case NOT_SENT:
            return "not-sent";
        default:
            return "failed";
    }
}

// Compares with word() itself, so the two cannot drift apart. Any other text, including the empty
// output of a helper that died, is FAILED.
RemoteCmdOrder::Outcome RemoteCmdOrder::fromWord(const std::string &w) {
    for (Outcome o : {TAKEN, REFUSED, NOT_SENT})
        if (w == word(o)) return o;
    return FAILED;
}

RemoteCmdOrder::Outcome RemoteCmdOrder::run(const std::string &binDir, const std::string &user,
                                            int kind, CmdParms &parms, int timeoutSeconds,
                                            std::vector<std::string> *lines) {
    std::string hex = encode(parms);
    if (hex.empty() || codeOf(kind) == 0 || user.empty()) return FAILED;
    std::string path = binDir + "/mzremoteorder";
    std::string kindText = std::to_string(kind);
    // The pointers reach into path, kindText and hex, which must live until runChild() returns;
    // the closing null ends the list.
    std::vector<char *> argv = {const_cast<char *>(path.c_str()),
                                const_cast<char *>(kindText.c_str()),
                                const_cast<char *>(hex.c_str()), nullptr};
    ClusterExits::Run r =
        ClusterExits::runChild(user.c_str(), path.c_str(), argv.data(), timeoutSeconds, false);
    // A time-out counts as FAILED and not as NOT_SENT, since the order may have gone out by then:
    // run_ckpt_order() repeats only NOT_SENT, so such an order is not sent twice.
    if (r.started != 0 || r.timedOut) {
        dprintfx(D_ALWAYS, "(MUSTER) %s could not be run as %s%s.\n", path.c_str(), user.c_str(),
                 r.timedOut ? " (time-out)" : "");
        return FAILED;
    }
    // The word, then the central manager's reasons a line each.
    std::string all = r.out.data();
    // Without a newline nl is npos, the whole output is the word and the loop below does not run.
    size_t nl = all.find('\n');
    std::string out = all.substr(0, nl);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // "refused\nA\nB\n" has newlines at 7, 9 and 11: the loop pushes "A\n" and "B\n", newline
    // included, and stops since 12 is the size. That is why a blank line shows up as "\n" and is
    // dropped.
    for (size_t at = nl; lines != nullptr && at != std::string::npos && at + 1 < all.size();) {
        size_t next = all.find('\n', at + 1);
        std::string line =
            all.substr(at + 1, next == std::string::npos ? std::string::npos : next - at);
        if (!line.empty() && line != "\n") lines->push_back(line);
        at = next;
    }
    Outcome o = fromWord(out);
    if (o == FAILED)
        dprintfx(D_ALWAYS, "(MUSTER) %s as %s printed \"%s\" (%s).\n", path.c_str(), user.c_str(),
                 out.c_str(), r.err.data());
    return o;
}

// ---- the checkpoint kind

namespace {

const char *const ckpt_sig = "CkptCmdOutboundTransaction::do_command()";

// A checkpoint order on its way to the job's schedd, on a thread of its
// own: the mapped user, the order with its remote-command block.
struct CkptOrderRun {
    std::unique_ptr<CkptParms> parms;
    std::string binDir, user;
    int timeoutSeconds = 0;
};

// The parameters have left the original request by now, so a fresh one carrying just the remote
// block tells the sender where the answer goes.
void send_answer(const RemoteCmdParms &remote, int rc, const string &text) {
    RemoteCmdRequest req;
    req.remote = remote;
    RemoteReturnOutboundTransaction::send(req, final_cmd_answer(remote.request_id, rc, text));
}

void run_ckpt_order(void *arg) {
    // Takes over the order, so it is freed on each return; p, remote and step all point into it.
    std::unique_ptr<CkptOrderRun> run(static_cast<CkptOrderRun *>(arg));
    CkptParms &p = *run->parms;
    const RemoteCmdParms &remote = p.remote;
    const char *step = p.step_id.data();
    dprintfx(D_MUSTER,
             "(MUSTER)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
             step, p.typeName());
    RemoteCmdOrder::Outcome o = RemoteCmdOrder::NOT_SENT;
    int attempts = 0;
    // NOT_SENT is the one outcome that gets another try; TAKEN, REFUSED and FAILED leave the loop.
    // NOT_SENT twice and then TAKEN ends with attempts at 3.
    while (o == RemoteCmdOrder::NOT_SENT && attempts < 4) {
        attempts++;
        o = RemoteCmdOrder::run(run->binDir, run->user, RemoteCmdRequest::CKPT, p,
                                run->timeoutSeconds);
        if (o == RemoteCmdOrder::NOT_SENT)
            dprintfx(D_MUSTER,
                     "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint "
                     "request.\n",
                     step);
    }
    if (o == RemoteCmdOrder::TAKEN) {
        dprintfx(D_MUSTER, "(MUSTER) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n",
                 0);
        // With the wait flag the job's schedd reports the outcome.
        if (p.wait_flag) return;
        dprintfx(D_MUSTER,
                 "(MUSTER)CkptCmdOutboundTransaction: SendReturnData to send  return data to the "
                 "local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s, "
                 "transaction_return_code = %d\n",
                 remote.orig_host.data(), remote.socket_port, remote.issuing_cluster.data(), 0);
        string text =
            string::format("The remote command has been sent to the Schedd in cluster %s.\n",
                           remote.remote_cluster.data());
        dprintfx(D_MUSTER, "(MUSTER) %s: %s", ckpt_sig, text.data());
        // rc 0 says that the order was handed over, not that the checkpoint was made.
        send_answer(remote, 0, text);
        return;
    }
    // Nothing will come from the job's schedd for this request.
    if (p.wait_flag) RemoteCkptWaits::remove(p.step_id, remote);
    if (o == RemoteCmdOrder::NOT_SENT) {
        dprintfx(D_ALWAYS,
                 "(MUSTER)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to "
                 "Schedd %d times. Giving up.\n",
                 step, attempts);
        // The node named is the job schedd's, the one that was not reached.
        string text = string::format(
            "%s: 2512-839 Request to checkpoint job step %s failed because the checkpoint order "
            "cannot be sent to the %s on node %s.\n",
            "CkptCmd", step, "Schedd", remote.target_host.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", ckpt_sig, text.data());
        send_answer(remote, -9, text);
        return;
    }
    send_answer(remote, -9,
                "RemoteCmd: 2539-851 An error occurred processing the remote command in this "
                "cluster.\n");
}

}  // namespace

bool RemoteCmdOrder::answersLater(const RemoteCmdAnswer &a) {
    // Matches the state checkpoint() leaves after starting its thread: not final, no messages. Its
    // failures are final with a message, so they give false.
    return a.final_flag == 0 && a.messages.size() == 0;
}

// req must hold checkpoint parameters, as they are cast without a check. On return a is either a
// final failure with rc -9 or not final, and in the second case the answer comes from the thread
// or the job's schedd.
void RemoteCmdOrder::checkpoint(RemoteCmdRequest &req, const RemoteJobSettings &s,
                                RemoteCmdAnswer &a) {
    static const char *sig = "ScheddRemoteCmdInboundTransaction::do_command()";
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to "
             "Schedd for checkpoint request.\n");
    a.final_flag = 1;
    a.messages.clear();
    // The job's schedd is a machine of this cluster's configuration,
    // under the name the configuration gives it: never a connection to a
    // host the request alone names.
    std::string target = req.remote.target_host.data();
    MzConfig *config = MzConfig::current();
    RefHolder<ConfigStanza> m = RefHolder<ConfigStanza>::adopt(
        config && !target.empty() ? config->get_stanza(target.c_str(), STANZA_MACHINE) : nullptr,
        sig);
    if (!m) {
        dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
        dprintfx(D_ALWAYS,
                 "(MUSTER)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send "
                 "return data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, "
                 "cluster name = %s\n",
                 req.remote.orig_host.data(), req.remote.socket_port,
                 req.remote.issuing_cluster.data());
        string text = string::format(
            "RemoteCmd: 2539-846 A host name is missing from the remote checkpoint request in "
            "cluster %s.\n",
            req.remote.remote_cluster.data());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", sig, text.data());
        a.rc = -9;
        a.messages.insert(text);
        return;
    }
    target = m->name().data();
    m.release();
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
    auto *run = new CkptOrderRun();
    // release() hands the parameters over to the order; the remote block of req is still read
    // below.
    run->parms.reset(static_cast<CkptParms *>(req.release()));
    CkptParms &p = *run->parms;
    // Set here over whatever the request carried, so the sender does not choose them.
    p.command_type = MZ_CMD_CKPT_ORDER;
    p.source = CkptParms::REQUESTER_USER;
    p.admin_mark = 0;
    p.remote_flag = 1;
    p.remote = req.remote;
    p.remote.target_host = target.c_str();
    if (p.wait_flag) {
        // The outcome comes back here, to this schedd's own port.
        MzNetProcess *self = MzNetProcess::theMzNetProcess;
        p.requester_host = req.remote.serving_schedd;
        p.requester_port = self ? self->scheddPort() : -1;
        // Recorded before the thread starts, so the outcome cannot arrive while the wait is still
        // unknown.
        RemoteCkptWaits::add(p.step_id, p.remote);
        dprintfx(D_MUSTER,
                 "(MUSTER) Waiting for the outcome of the checkpoint of %s for request %d of "
                 "cluster %s.\n",
                 p.step_id.data(), p.remote.request_id, p.remote.issuing_cluster.data());
    } else {
        p.requester_host = "";
        p.requester_port = -1;
    }
    run->binDir = s.exits.binDir.data();
    run->user = p.user_name.data();
    run->timeoutSeconds = s.exits.timeoutSeconds;
    // Copies, because once the thread starts it owns run and may free it, and after a failed start
    // run is deleted before the wait is withdrawn. p must not be used after the start.
    const bool wait = p.wait_flag != 0;
    const string step = p.step_id;
    const RemoteCmdParms remote = p.remote;
    // A negative result means no thread took run over, so it is freed here and the wait undone;
    // left in place, the wait would stand for an outcome that cannot come.
    if (Thread::start(Thread::default_attrs, &run_ckpt_order, run, 0,
                      "CkptCmdOutboundTransaction") < 0) {
        delete run;
        if (wait) RemoteCkptWaits::remove(step, remote);
        dprintfx(D_ALWAYS, "(MUSTER) Cannot start a thread for the checkpoint order of %s.\n",
                 step.data());
        a.rc = -9;
        a.messages.insert(
            string("RemoteCmd: 2539-851 An error occurred processing the remote command in this "
                   "cluster.\n"));
        return;
    }
    // Answered by the order's thread, or by the job's schedd.
    a.final_flag = 0;
}
