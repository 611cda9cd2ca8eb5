/*
 * Orders a checkpoint of a running job step from its schedd and, if asked, waits for the outcome.
 * Both checkpoint calls begin with start_ckpt_call, which checks the record and fills the
 * parameters; mz_ckpt then sends a CkptOrder itself, while mz_ckpt_remote hands the parameters to
 * RemoteCmdClient. For a wait, mz_ckpt opens a listener before it sends the order, and
 * ckpt_update_driver stores the final update in a CkptWait shared with the waiting call. The mutex
 * and condition variable in that object tie the two together.
 */
#include "coremz/api/MzCkpt.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/RemoteCmdClient.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/AdminParms.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/PortProbe.h"

namespace {

// What the schedd sends the requester that waits: the step's checkpoint
// updates (93), the first of them that ends the order kept.
struct CkptWait {
    string step_id;
    string schedd_host;
    // Held by the driver while it stores the outcome and by the waiting call while it tests done
    // and reads the fields below.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int event = 0, return_code = -1, primary = 0, secondary[2] = {0, 0};
    string text;
};

// 93 on the requester's listener: only from a daemon of the step's schedd
// machine, only about the step. Answered with one int, 1.
int ckpt_update_driver(MzStream &s, Machine *, void *arg) {
    CkptWait *w = static_cast<CkptWait *>(arg);
    MzConfig *config = MzNetProcess::theConfig;
    // Both tests must pass: a daemon identity on another machine is refused, and so is an ordinary
    // user on the schedd's machine.
    if (!PeerIdentity::isDaemonIdentity(s, PeerIdentity::daemonsUid(config)) ||
        !PeerIdentity::isHost(s, w->schedd_host.data())) {
        dprintfx(D_ALWAYS, "CkptUpdate from user %s, not the schedd of %s: refused.\n",
                 s.userName().data(), w->schedd_host.data());
        return 0;
    }
    RefHolder<CkptUpdateData> d(new CkptUpdateData(), __PRETTY_FUNCTION__);
    Element *e = d.get();
    s.decode();
    // The update must decode into the object supplied here; a different resulting element is
    // turned away without an answer.
    if (!Element::route_decode(s, e) || e != d.get()) return 0;
    s.encode();
    int one = 1;
    // The acknowledgement goes out before the content is looked at, so an update about another
    // step, or one that does not end the order, is answered with 1 too and then dropped.
    int ok = s.route(one) && s.endofrecord(1);
    if (!(d->step_id == w->step_id)) return ok;
    if (d->event != CkptUpdateData::CKPT_END && d->event != CkptUpdateData::CKPT_FAILED &&
        d->event != CkptUpdateData::CKPT_START_FAILED)
        return ok;
    std::lock_guard<std::mutex> l(w->m);
    // The first ending update wins; a repeated one is acknowledged but changes nothing.
    if (w->done) return ok;
    w->done = true;
    w->event = d->event;
    w->return_code = d->return_code;
    w->primary = d->primary_error;
    w->secondary[0] = d->secondary_error;
    w->secondary[1] = d->secondary_error2;
    w->text = d->message;
    w->cv.notify_all();
    return ok;
}

// The order and the schedd's answer (0: taken).
class CkptOrder : public WaitedOrder {
  public:
    CkptOrder(CkptParms &parms) : WaitedOrder(MZ_CMD_CKPT_ORDER, KIND_SCHEDD), _parms(parms) {}
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        // answered tells a real answer from the initial -1 in answer, which a schedd could also
        // send as a refusal.
        answered = _stream->skiprecord() && _stream->route(answer);
        if (!answered) _result = 0;
    }
    bool answered = false;
    int answer = -1;

  private:
    CkptParms &_parms;
};

// Does nothing when the record has no error block. The old text is freed, so it must be null or
// come from malloc before the call. The secondary codes are left as they were.
void set_error(MzCkptRecord *r, int primary, const std::string &text) {
    if (r->error == nullptr) return;
    free(r->error->text);
    r->error->text = strdup(text.c_str());
    r->error->length = int(text.length());
    r->error->primary = primary;
}

// The host part of host.jobid.stepid; empty when the id names none. False
// when the last two parts are not numbers.
bool schedd_host(const char *id, string &host) {
    std::string s(id != nullptr ? id : "");
    size_t step_dot = s.rfind('.');
    if (step_dot == std::string::npos || step_dot + 1 == s.size()) return false;
    // For alpha.beta.12.0 the last dot ends the job number and the one before it ends the host,
    // giving host alpha.beta, job 12 and step 0. For 12.0 there is no second dot and the host
    // stays empty. A dot at position 0 is handled apart because step_dot - 1 would wrap around; .0
    // then has an empty job part and is refused.
    size_t job_dot = step_dot == 0 ? std::string::npos : s.rfind('.', step_dot - 1);
    std::string job = s.substr(job_dot == std::string::npos ? 0 : job_dot + 1,
                               step_dot - (job_dot == std::string::npos ? 0 : job_dot + 1));
    std::string step = s.substr(step_dot + 1);
    for (const std::string *part : {&job, &step}) {
        if (part->empty()) return false;
        // The cast matters because isdigit is undefined for negative values other than EOF, which
        // a plain char may hold.
        for (char c : *part)
            if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = job_dot == std::string::npos ? string() : string(s.substr(0, job_dot).c_str());
    return true;
}

// Seconds between two looks at the schedd while the result is awaited.
const int ckpt_probe_seconds = 2;

}  // namespace

bool mz_is_Vexos() { return false; }

// The order's kind of checkpoint for the record's action.
static int ckpt_type_of(const MzCkptRecord *r) {
    // An action that is neither terminate nor hold, unknown values included, means checkpoint and
    // continue.
    return r->action == MZ_CKPT_TERMINATE ? CkptParms::CKPT_AND_TERMINATE
           : r->action == MZ_CKPT_HOLD    ? CkptParms::CKPT_AND_HOLD
                                          : CkptParms::CKPT_AND_CONTINUE;
}

// What both checkpoint calls do first: the record checked, the step's schedd
// host taken from its id (empty for a short id), the configuration read and
// the order's parameters filled. Answers 0, or the call's result with the
// record's error set.
static int start_ckpt_call(MzCkptRecord *r, string &host, ApiProcess *&process, CkptParms &parms) {
    // Without a record there is no place for a text, so -1 is all the caller learns.
    if (r == nullptr) return -1;
    const char *cmd = dprintf_command();
    if (r->version != 340 || !schedd_host(r->step_id, host)) {
        set_error(r, -1,
                  std::string(cmd) + ": The job step " + (r->step_id ? r->step_id : "") +
                      " is not of the form host.jobid.stepid.");
        return -1;
    }
    MzError *why = nullptr;
    process = mzapi::configuredProcess(&why);
    if (process == nullptr) {
        string text;
        if (why != nullptr) why->explain(text);
        delete why;
        set_error(r, -2, text.data());
        return -2;
    }
    parms.user_name = mzapi::invokingUser();
    parms.step_id = r->step_id;
    parms.ckpt_type = ckpt_type_of(r);
    parms.wait_flag = r->wait ? 1 : 0;
    parms.source = CkptParms::REQUESTER_USER;
    return 0;
}

bool mz_ckpt_order_send(CkptParms &parms, const char *host, int *answer) {
    MzError *why = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&why);
    delete why;
    if (process == nullptr || host == nullptr || *host == '\0') return false;
    RefHolder<CkptOrder> order(new CkptOrder(parms), __PRETTY_FUNCTION__);
    run_order(host, process->scheddPort(), order.get());
    bool answered = order->ran() && order->answered;
    // Written only when an answer came; otherwise the caller's value is untouched.
    if (answered && answer != nullptr) *answer = order->answer;
    return answered;
}

int mz_ckpt_remote(MzCkptRecord *r, const char *cluster) {
    const char *cmd = dprintf_command();
    string host;
    ApiProcess *process = nullptr;
    CkptParms parms;
    // A bad record (-1) or a missing configuration (-2) ends the call before anything is sent.
    if (int rc = start_ckpt_call(r, host, process, parms)) return rc;
    RemoteCmdClient client(process);
    RemoteCmdOutcome out =
        client.send(RemoteCmdRequest::CKPT, parms, cluster, 0, host.empty() ? "" : host.data());
    std::string text;
    for (const std::string &m : out.messages) text += m;
    // r->result is not set on this path, so the caller must look at the return value first.
    if (out.state != RemoteCmdOutcome::ANSWERED) {
        set_error(r, -3,
                  text.empty() ? std::string(cmd) + ": No answer came from cluster " +
                                     (cluster ? cluster : "") + "."
                               : text);
        return -3;
    }
    r->result = out.rc;
    // Filled even when out.rc is 0, so the messages of a successful request reach the caller as
    // well.
    if (r->error != nullptr) {
        free(r->error->text);
        r->error->text = strdup(text.c_str());
        r->error->length = int(text.length());
        r->error->primary = out.rc;
    }
    return out.rc;
}

int mz_ckpt(MzCkptRecord *r) {
    const char *cmd = dprintf_command();
    string host;
    ApiProcess *process = nullptr;
    CkptParms parms;
    if (int rc = start_ckpt_call(r, host, process, parms)) return rc;
    // A short id such as 12.0 means the local machine. This must come before wait.schedd_host is
    // set, because the driver compares the sender of an update with that name.
    if (host.empty()) host = process->hostName();
    // With wait, the outcome comes to a port of this call's own.
    CkptWait wait;
    wait.step_id = parms.step_id;
    wait.schedd_host = host;
    CommandTable table;
    table.registerCommand(MZ_CMD_CKPT_UPDATE, "CkptUpdate", &ckpt_update_driver);
    InetListenInfo endpoint(0);  // first: it outlives the listener
    std::unique_ptr<Listener> listener;
    if (r->wait) {
        listener.reset(new Listener(&table, &wait));
        // The port has to be open before the order is sent, or a quick schedd could report the
        // outcome while nothing listens.
        if (listener->startStream(&endpoint, 1) != 0) {
            set_error(r, -3, std::string(cmd) + ": Cannot open a port for the checkpoint result.");
            return -3;
        }
        parms.requester_host = process->hostName();
        // Read only after startStream has succeeded: the endpoint was created with port 0, which
        // is no port the schedd could connect to.
        parms.requester_port = endpoint.port;
    }
    RefHolder<CkptOrder> order(new CkptOrder(parms), __PRETTY_FUNCTION__);
    run_order(host.data(), process->scheddPort(), order.get());
    int rc = 0;
    if (!order->ran() || !order->answered) {
        rc = -3;
        set_error(r, -3, std::string(cmd) + ": Cannot reach the schedd on " + host.data() + ".");
    } else if (order->answer != 0) {
        // The schedd's own number is returned unchanged, so a refusal with -5 makes the call
        // return -5.
        rc = order->answer;
        set_error(r, order->answer,
                  std::string(cmd) + ": The schedd on " + host.data() +
                      " refused the checkpoint request.");
    } else if (r->wait) {
        // The schedd keeps the waiting requester only while it runs: once
        // nothing listens on its port any more, no result will come.
        std::unique_lock<std::mutex> l(wait.m);
        bool gone = false;
        while (!wait.done && !gone) {
            // The mutex is released during the wait, which lets the driver store the update. A
            // timeout with done still false leads to the probe below.
            if (wait.cv.wait_for(l, std::chrono::seconds(ckpt_probe_seconds),
                                 [&] { return wait.done; }))
                break;
            // Unlocked for the probe, so that a slow network look does not block the driver from
            // storing a result.
            l.unlock();
            gone = mz_nothing_listens(host.data(), process->scheddPort());
            l.lock();
        }
        // done is tested before gone counts: an update stored during the last probe is still used,
        // even if that probe found the schedd's port closed.
        if (!wait.done) {
            rc = -3;
            set_error(r, -3,
                      std::string(cmd) + ": The schedd on " + host.data() +
                          " ended before the result of the checkpoint of job step " +
                          parms.step_id.data() + " came; the outcome is not known.");
        } else if (wait.event == CkptUpdateData::CKPT_START_FAILED) {
            // The checkpoint never began, so the call itself fails, with the schedd's reason as
            // the text.
            rc = -1;
            r->result = -1;
            set_error(r, -1, wait.text.data());
        } else {
            // rc stays 0 here even for a failed checkpoint: a return code of 5 makes the call
            // return 0 with r->result 5, so a waiting caller must check both.
            r->result = wait.return_code;
            if (wait.return_code != 0) {
                set_error(r, wait.primary, wait.text.data());
                if (r->error != nullptr) {
                    // set_error fills only the text, its length and the primary code, so the
                    // secondary codes are copied separately.
                    r->error->secondary[0] = wait.secondary[0];
                    r->error->secondary[1] = wait.secondary[1];
                }
            }
        }
    }
    // Stopped while wait and table, to which the listener was given pointers, are still in scope.
    if (listener) listener->stop();
    order.release();
    return rc;
}
