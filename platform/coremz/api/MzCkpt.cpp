#include "coremz/api/MzCkpt.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AdminParms.h"

namespace {

// The request, its answer and, with wait, the outcome.
class CkptOrder : public WaitedOrder {
  public:
    CkptOrder(MzCkptParms &parms) : WaitedOrder(MZ_CMD_CKPT_ORDER, KIND_SCHEDD), _parms(parms) {}
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        answered = _stream->skiprecord() && _stream->route(answer);
        if (!answered || answer != 0 || !_parms.wait) {
            if (!answered) _result = 0;
            return;
        }
        outcome = _stream->skiprecord() && _stream->route(status) && _stream->route(primary) &&
                  _stream->route(secondary[0]) && _stream->route(secondary[1]) &&
                  _stream->route(text);
        if (!outcome) _result = 0;
    }
    bool answered = false, outcome = false;
    int answer = -1, status = -1, primary = 0, secondary[2] = {0, 0};
    string text;

  private:
    MzCkptParms &_parms;
};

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
    size_t job_dot = step_dot == 0 ? std::string::npos : s.rfind('.', step_dot - 1);
    std::string job = s.substr(job_dot == std::string::npos ? 0 : job_dot + 1,
                               step_dot - (job_dot == std::string::npos ? 0 : job_dot + 1));
    std::string step = s.substr(step_dot + 1);
    for (const std::string *part : {&job, &step}) {
        if (part->empty()) return false;
        for (char c : *part)
            if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = job_dot == std::string::npos ? string() : string(s.substr(0, job_dot).c_str());
    return true;
}

}  // namespace

bool mz_is_Vexos() { return false; }

int mz_ckpt(MzCkptRecord *r) {
    if (r == nullptr) return -1;
    const char *cmd = dprintf_command();
    string host;
    if (r->version != 340 || !schedd_host(r->step_id, host)) {
        set_error(r, -1,
                  std::string(cmd) + ": The job step " + (r->step_id ? r->step_id : "") +
                      " is not of the form host.jobid.stepid.");
        return -1;
    }
    MzError *why = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&why);
    if (process == nullptr) {
        string text;
        if (why != nullptr) why->explain(text);
        delete why;
        set_error(r, -2, text.data());
        return -2;
    }
    if (host.empty()) host = process->hostName();
    MzCkptParms parms(0);
    parms.user_name = mzapi::invokingUser();
    parms.step_id = r->step_id;
    parms.action = r->action;
    parms.wait = r->wait;
    parms.kind = r->kind;
    CkptOrder *order = new CkptOrder(parms);
    order->get_ref(__PRETTY_FUNCTION__);
    run_order(host.data(), process->scheddPort(), order);
    int rc = 0;
    if (!order->ran() || !order->answered) {
        rc = -3;
        set_error(r, -3, std::string(cmd) + ": Cannot reach the schedd on " + host.data() + ".");
    } else if (order->answer != 0) {
        rc = order->answer;
        set_error(r, order->answer,
                  std::string(cmd) + ": The schedd on " + host.data() +
                      " refused the checkpoint request.");
    } else if (r->wait) {
        if (!order->outcome) {
            rc = 1;
        } else {
            r->result = order->status;
            if (order->status != 0) {
                set_error(r, order->primary, order->text.data());
                if (r->error != nullptr) {
                    r->error->secondary[0] = order->secondary[0];
                    r->error->secondary[1] = order->secondary[1];
                }
            }
        }
    }
    order->rel_ref(__PRETTY_FUNCTION__);
    return rc;
}
