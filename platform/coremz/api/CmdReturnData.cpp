/*
 * Delivers one answer record to the port a waiting command listens on and tells the caller whether
 * the command acknowledged it. mz_send_cmd_return_data fills the record and wraps it in a
 * ReturnDataOrder, whose do_command writes it and then reads back one integer. The order's
 * delivered flag carries the outcome out of the run.
 */
#include "coremz/api/CmdReturnData.h"

#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

class ReturnDataOrder : public WaitedOrder {
  public:
    explicit ReturnDataOrder(RemoteCmdAnswer &a)
        : WaitedOrder(MZ_CMD_REMOTE_RETURN, KIND_API), _a(a) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        s.encode();
        if (!_a.route(s) || !s.endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        s.decode();
        int one = 0;
        // Only the integer 1 counts as delivery: an answer of 0, or a connection that ends before
        // the answer, leaves delivered false.
        delivered = s.skiprecord() && s.route(one) && one == 1;
        if (!delivered) _result = 0;
    }
    bool delivered = false;

  private:
    RemoteCmdAnswer &_a;
};

}  // namespace

bool mz_send_cmd_return_data(const RemoteCmdParms &requester, int returnKind, int dataKind,
                             int command, int rc, const string &text) {
    // Without a host or a positive port there is nothing to connect to, so no order is built and
    // nothing is logged.
    if (requester.orig_host.empty() || requester.socket_port <= 0) return false;
    RemoteCmdAnswer answer;
    answer.request_id = requester.request_id;
    answer.return_kind = returnKind;
    answer.data_kind = 1;
    answer.command = command;
    answer.rc = rc;
    answer.final_flag = dataKind == 1 ? 1 : 0;
    if (!text.empty()) answer.messages.insert(text);
    bool ok = false;
    {
        RefHolder<ReturnDataOrder> order(new ReturnDataOrder(answer), __PRETTY_FUNCTION__);
        {
            ControlGiveUp give_up;
            run_order(requester.orig_host.data(), requester.socket_port, order.get(), 30000);
        }
        // Copied out while the holder still keeps the order; the log line below needs it after the
        // order is let go.
        ok = order->delivered;
    }
    dprintfx(ok ? D_MUSTER : D_ALWAYS, "(MUSTER) %s return data for command %d, rc %d, %s %s:%d.\n",
             dataKind == 1 ? "final" : "intermediate", command, rc,
             ok ? "delivered to" : "could not be delivered to", requester.orig_host.data(),
             requester.socket_port);
    return ok;
}
