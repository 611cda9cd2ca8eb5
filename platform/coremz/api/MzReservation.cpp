/*
 * Turns a caller's reservation request into one exchange with a daemon and the outcome into a
 * return code plus an optional MzError. Making a reservation runs a MakeReservationOrder against
 * the schedd on this host; the order records how far the exchange got, and mz_make_reservation
 * reads those flags afterwards to choose the code. Binding goes through mzapi::askNegotiator
 * instead and needs no order class here. Both calls fill an empty user name in the caller's own
 * request before sending.
 */
#include "coremz/api/MzReservation.h"

#include <cstdlib>
#include <cstring>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// Passes ownership of e to the caller, or deletes it when the caller gave no place for it, so a
// failure path can build its message without checking err first.
void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

// The make request to the schedd: the request, then two records, the
// result and then the number and host the schedd gave.
class MakeReservationOrder : public WaitedOrder {
  public:
    explicit MakeReservationOrder(MzMakeReservationParms &parms)
        : WaitedOrder(MZ_CMD_MAKE_RESERVATION, WaitedOrder::KIND_SCHEDD), _parms(parms) {}
    void do_command() override {
        // The three flags are set in the order sent, answered, numbered, and a failure stops the
        // sequence. They tell a request that never went out whole from one whose answer was lost.
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        sent = true;
        _stream->decode();
        // Each reply record needs its own skiprecord before its fields can be read.
        answered = _stream->skiprecord() && _stream->route(answer);
        if (!answered) {
            _result = 0;
            return;
        }
        // A failure here clears only numbered: the result already read stays valid.
        numbered = _stream->skiprecord() && _stream->route(number) && _stream->route(host);
        _stream->encode();
    }
    bool sent = false;
    bool answered = false;
    bool numbered = false;
    int answer = -1;
    int number = -1;
    string host;

  private:
    // A reference, not a copy: the request must outlive the order's run.
    MzMakeReservationParms &_parms;
};

}  // namespace

int mz_init_reservation_param(int version, MzMakeReservationParms **parms) {
    if (parms == nullptr) return -1;
    *parms = nullptr;
    // *parms is already null here, so a refused version leaves no stale pointer behind.
    if (version != 340) return -1;
    MzMakeReservationParms *p = new MzMakeReservationParms;
    p->user_name = mzapi::invokingUser();
    p->owner = p->user_name;
    p->group = "No_Group";
    // Without a configuration the call still succeeds with submit_host unset; mz_make_reservation
    // fills an empty one later.
    if (ApiProcess *process = mzapi::configuredProcess(nullptr))
        p->submit_host = process->hostName();
    *parms = p;
    return 0;
}

int mz_make_reservation(int version, MzMakeReservationParms *parms, char **id, MzError **err) {
    // Cleared before any check, so early returns leave null outputs. An MzError the caller still
    // had in *err is overwritten, not deleted.
    if (err != nullptr) *err = nullptr;
    if (id != nullptr) *id = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340 || parms == nullptr) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 90,
                                   "%1$s: The make-reservation call needs a request of version "
                                   "340.\n",
                                   cmd));
        return -18;
    }
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        hand_back(err, no_config);
        return -5;
    }
    if (parms->submit_host.empty()) parms->submit_host = process->hostName();
    if (parms->user_name.empty()) parms->user_name = mzapi::invokingUser();
    string host = process->hostName();
    int port = process->scheddPort();
    // The holder keeps the order alive after the run, since its flags and answer are read below.
    RefHolder<MakeReservationOrder> order(new MakeReservationOrder(*parms), __PRETTY_FUNCTION__);
    run_order_here(host.data(), port, order.get(), mzapi::requestTimeoutMs());
    int rc = 0;
    if (order->sent && !order->answered) {
        // The schedd took the request and gave no answer in time: it may
        // still have been carried out.
        rc = -5;
        hand_back(err, new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 91,
                                   "%1$s: The schedd on %2$s (port %3$d) did not answer.\n", cmd,
                                   host.data(), port));
    } else if (!order->ran() || !order->answered) {
        // Here sent is false: the order never ran, or writing the request failed.
        rc = -9;
        hand_back(err, new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 91,
                                   "%1$s: Cannot reach the schedd on %2$s (port %3$d).\n", cmd,
                                   host.data(), port));
    } else {
        rc = order->answer;
        // Independent of rc: number 7 from host "c1" gives "c1.7.r" even with a negative answer.
        // If the second record was lost, *id stays null though rc may be 0.
        if (order->numbered && order->number > 0 && id != nullptr) {
            string text = string::format("%s.%d.r", order->host.data(), order->number);
            *id = strdup(text.data());
        }
        if (rc != 0)
            hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 92,
                                       "%1$s: The reservation was not made: %2$s (%3$d).\n", cmd,
                                       reservation_rc(rc), rc));
    }
    return rc;
}

int mz_bind(int version, MzBindParms *parms, MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340 || parms == nullptr) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 93,
                                   "%1$s: The bind call needs a request of version 340.\n", cmd));
        return -18;
    }
    if (parms->user_name.empty()) parms->user_name = mzapi::invokingUser();
    MzError *e = nullptr;
    int answer = 0;
    bool unanswered = false;
    // Nonzero means no answer was obtained, so answer is meaningful only past this block;
    // unanswered then picks between the two codes.
    if (mzapi::askNegotiator(MZ_CMD_JOB_BIND, *parms, cmd, 94, &answer, &e, &unanswered) != 0) {
        hand_back(err, e);
        return unanswered ? -5 : -9;
    }
    if (answer != 0)
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 95,
                                   "%1$s: The central manager refused the %2$s request: %3$s "
                                   "(%4$d).\n",
                                   cmd, parms->unbind ? "unbind" : "bind", reservation_rc(answer),
                                   answer));
    return answer;
}
